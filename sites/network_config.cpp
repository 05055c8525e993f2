/*
 * Applies a site catalogue to the global configuration and then fills in what is still empty. The
 * order matters: an override replaces the archive list before the current archive is chosen, and
 * the first archive then supplies the key servers and default receivers. The external-CD entry is
 * added only after the key servers are settled, so it cannot become their source.
 */
#include "sites/network_config.h"

#include "config/archiv_list.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "sites/site_catalogue.h"
#include "sites/site_table.h"

#include <QCoreApplication>

namespace {

constexpr int kArchivReceiverPort = 14440;
constexpr int kInternetReceiverPort = 3500;

// The override text as given, up to its first NUL.
QString overrideText() {
  const int nul = server_override.indexOf('\0');
  return QString::fromUtf8(nul < 0 ? server_override : server_override.left(nul));
}

} // namespace

void buildNetworkConfig() { buildNetworkConfig(sites::builtinCatalogue()); }

void buildNetworkConfig(const sites::Catalogue &catalogue) {
  sites::applyCatalogue(catalogue);

  // Must come before the tests against 7 below: with the forced 11, an override passes -1 to
  // add(), not 1.
  if (cfg::force_rechte_via_remotesystemuser)
    rechte_system = 11;

  // The override replaces the whole list with a single host and also overwrites an ads_server set
  // by the catalogue. Networks whose name starts with "template" keep their own list.
  if (!server_override.isEmpty() && !netz_name.startsWith(QLatin1String("template"))) {
    const QString host = overrideText();
    archivList.clear();
    archivList.add(host, host, rechte_system == 7 ? 1 : -1);
    cfg::ads_server = host;
  }

  // Stops at the first archive that setCurrent() accepts, so list order decides.
  for (ARCHIV *a : archivList.archives)
    if (archivList.setCurrent(a))
      break;

  if (cfg::ads_server.isEmpty() && rechte_system != 7)
    cfg::ads_server = QString::fromLocal8Bit(servername);

  ARCHIV *first = archivList.archives.isEmpty() ? nullptr : archivList.archives.first();
  if (cfg::config_server.isEmpty() && first && first->protocol == -1)
    cfg::config_server = first->dns_name;

  // The backup should belong to the archive that is the config server, which need not be the first
  // one; the first is used only when no archive has that host.
  if (cfg::config_server_backup.isEmpty()) {
    ARCHIV *a = archivList.findByHost(cfg::config_server);
    if (!a)
      a = first;
    if (a && a->protocol == -1)
      cfg::config_server_backup = a->backup_dns_name;
  }

  cfg::beliebige_texturgroessen = true;
  cfg::non_image_modalities << QStringLiteral("SR") << QStringLiteral("PS") << QStringLiteral("PR");

  archivList.defineArchiv(QByteArrayLiteral("@DICOMDIR"),
                          QCoreApplication::translate("networkconfig", "Externe CD"), QString(),
                          -1);

  // The default receivers name the first archive's node, never the
  // external-CD pseudo-archive: a list that starts with it gets none.
  ARCHIV *node = archivList.archives.first();
  if (node && node->id == "@DICOMDIR")
    node = nullptr;
  // A receiver that is already active is left as it is.
  if (!archivReceiver.active && node) {
    archivReceiver = DicomReceiver(node->menu_name, node->dns_name, kArchivReceiverPort,
                                   QStringLiteral("HALCYRA"), QStringLiteral("TOLVAR"));
    if (node->protocol != -1)
      archivReceiver.flags |= kDicomReceiverViaHttp;
  }
  if (dicom_local_archiv_external_objects.isEmpty() && node) {
    dicom_local_archiv_external_objects.append(
        DicomReceiver(node->menu_name, node->dns_name, kArchivReceiverPort,
                      QStringLiteral("TCDIMPORT"), QStringLiteral("TOLVAR")));
    // The list was empty before the append, so first() is the entry just added.
    if (node->protocol != -1)
      dicom_local_archiv_external_objects.first().flags |= kDicomReceiverViaHttp;
  }
  // Built from servername and not from an archive, so it is set even when node is null.
  if (!dicom_internet.active)
    dicom_internet =
        DicomReceiver(QStringLiteral("Internet"), QString::fromLocal8Bit(servername),
                      kInternetReceiverPort, QStringLiteral("ANY-SCP"), QStringLiteral("TOLVAR"));

  if (cfg::netzwerk_title.isEmpty())
    cfg::netzwerk_title = netz_name;
}
