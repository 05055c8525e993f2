// The loader's run: options, network, update check and the launch of the cached viewer.

#include "loader/loader_main.h"

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/tag_area.h"
#include "core/tolvar_core.h"
#include "core/tolvar_core_box.h"
#include "loader/cache_dir.h"
#include "loader/core_wiring.h"
#include "loader/file_functions.h"
#include "loader/network_detect.h"
#include "loader/options.h"
#include "loader/viewer_update.h"
#include "net/rights_client.h"
#include "net/search_archive.h"
#include "net/sync_http.h"
#include "platform/keyboard.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

// How long a loader waits for another loader of its cache to finish that
// one's update (download, check and install) before it starts the version
// it has.
constexpr int kUpdateLockWaitMs = 300000;
// The server name taken from the first archive holds at most this many
// bytes of its host.
constexpr int kMaxServernameBytes = 99;

// The server file `name` in `dir`, by the current archive's transport; a null
// array when the fetch failed. A file longer than maxBytes is not read whole:
// its first maxBytes + 1 bytes come back. `size` gets the file's size: the
// one the server announced, else the bytes read.
QByteArray fetch_server_file(const QByteArray &dir, const QByteArray &name, int maxBytes,
                             qint64 *size) {
  unsigned length = 0;
  qint64 announced = -1;
  char *data = get_remote_file_in_memory(dir.constData(), name.constData(), &length,
                                         unsigned(maxBytes), &announced);
  if (!data)
    return QByteArray();
  QByteArray out(data, int(qMin<unsigned>(length, INT_MAX)));
  free(data);
  *size = announced >= 0 ? announced : out.size();
  return out;
}

// Fetches, checks and installs the viewer archive of `dir` and writes this
// loader's tag into the new viewer. On any failure the cached viewer and its
// version stay, so the next start tries again. `launch` starts the new
// viewer as soon as it is in place; the syncs of the records come after.
void download_viewer(bool viewerExists, bool repaired, const QByteArray &dir,
                     const QByteArray &version, int bits, const std::function<void()> &launch) {
  QProgressDialog progress(viewerExists ? QStringLiteral("Tolvar wird aktualisiert ...")
                                        : QStringLiteral("Tolvar wird geladen ..."),
                           QStringLiteral("Abbruch"), 0, 100);
  progress.setWindowTitle(window_title());
  progress.setValue(0);
  progress.show();
  QCoreApplication::processEvents();

  update::ViewerDownload d;
  d.dir = dir;
  d.compressed = compress_download;
  d.version = version;
  d.signingKey = update::configuredSigningKey();
  d.cacheDir = QDir::currentPath();
  d.tagViewer = tag::isTagged(cfg::config_tagging);
  d.repaired = repaired;
  d.progress = [&progress](int percent) { progress.setValue(percent); };
  d.inPlace = [&] {
    progress.setValue(100);
    progress.hide();
    launch();
  };
  QString error;
  const update::DownloadOutcome outcome = update::downloadViewer(d, &error);
  progress.setValue(100);
  progress.hide();
  if (outcome == update::DownloadOutcome::Installed) {
    log_message("Tolvar %s installiert\n", version_for_log(version).constData());
    return;
  }
  qWarning("Update fehlgeschlagen: %s", log_text(error).constData());
  if (outcome != update::DownloadOutcome::NoArchive)
    return;
  QString what = bits == 64 ? QStringLiteral("64 Bit") : QStringLiteral("32 Bit");
  if (graphics_mode == RASTER_GRAPHICS)
    what += QStringLiteral(" Nogl");
  information(QStringLiteral("Update fehlgeschlagen\nKeine %1 Tolvar auf Server \"%2\".")
                  .arg(what, QString::fromUtf8(servername)));
}

// --- The flow.

void settle_graphics_mode() {
  if (graphics_mode == GRAPHICS_UNSET && config_mode) {
    const int b =
        titled_message_box(QMessageBox::Question, QStringLiteral("Tolvar"),
                           QStringLiteral("Wählen Sie eine Tolvar Version:"),
                           {QStringLiteral("&Ohne OpenGL"), QStringLiteral("&Mit OpenGL")}, 1, 0);
    graphics_mode = b == 1 ? OPENGL_GRAPHICS : RASTER_GRAPHICS;
    log_message("Konfiguration geaendert, loesche updateversion.txt\n");
    setup_cache_dir();
    QFile::remove(QLatin1String(cache_files::kVersionFile));
    writeStartupSetting(QStringLiteral("OPENGL"), QString::number(graphics_mode));
    log_message("Setze OPENGL auf %d\n", graphics_mode);
  } else if (graphics_mode == GRAPHICS_UNSET) {
    bool ok = false;
    const int stored = startupSettingSystemWins(QStringLiteral("OPENGL")).toInt(&ok);
    if (ok && stored == 0) {
      graphics_mode = RASTER_GRAPHICS;
      log_message("Registry OPENGL==0 -> RASTER_GRAPHICS\n");
    } else if (ok && stored == 1) {
      graphics_mode = OPENGL_GRAPHICS;
      log_message("Registry OPENGL==1 -> OPENGL_GRAPHICS\n");
    } else if (citrix_mode) {
      graphics_mode = RASTER_GRAPHICS;
      log_message("Default+Citrix -> RASTER_GRAPHICS\n");
    } else {
      graphics_mode = OPENGL_GRAPHICS;
      log_message("Default -> OPENGL_GRAPHICS\n");
    }
  } else {
    if (config_mode)
      titled_message_box(
          QMessageBox::Critical, QStringLiteral("Tolvar"),
          QStringLiteral("Der Parameter -config ist für diese Version nicht zulässig."),
          {QStringLiteral("OK")}, 0, 0);
    log_message(graphics_mode == OPENGL_GRAPHICS ? "cmd / tagging -gl -> OPENGL_GRAPHICS\n"
                                                 : "cmd / tagging -nogl -> RASTER_GRAPHICS\n");
  }
}

// Another loader of this cache may be updating; its update is waited for, so
// this one sees the new version. Without the lock nothing is changed.
bool take_update_lock(update::UpdateLock &lock) {
  if (lock.acquire(kUpdateLockWaitMs))
    return true;
  if (lock.error() != QLockFile::LockFailedError) {
    // Not another loader: the lock file cannot be made, so say why.
    const int e = ::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0 ? 0 : errno;
    qWarning("Update-Sperre nicht erhalten: Cache Verzeichnis '%s' nicht beschreibbar (%s), "
             "starte vorhandene Version",
             QFile::encodeName(QDir::currentPath()).constData(),
             e ? std::strerror(e) : "Sperrdatei nicht anlegbar");
    return false;
  }
  qWarning("%s", "Update-Sperre nicht erhalten, starte vorhandene Version");
  return false;
}

// Staging left by a run that died is removed by a start that holds the
// update lock or gets it at once; a cached start never waits for it.
void remove_stale_staging(update::UpdateLock &lock) {
  const QString cache = QDir::currentPath();
  if (update::hasStaleStaging(cache) && (lock.held() || lock.acquire(0)))
    update::removeStaleStaging(cache);
}

// The cache holds exactly this version text (read without a log line).
bool cached_version_is(const QByteArray &version) {
  QFile file{QLatin1String(cache_files::kVersionFile)};
  return file.open(QIODevice::ReadOnly) && file.read(kMaxVersionText) == version;
}

// From the network configuration to the download decision and the download.
void update_step(bool networkChanged, int bits, update::UpdateLock &lock,
                 const std::function<void()> &launch) {
  if (requested_netz_name != QLatin1String("search"))
    build_network_archives();

  if (servername.isNull() && !archivList.archives.isEmpty()) {
    QByteArray host = archivList.archives.first()->dns_name.toUtf8();
    servername = host.left(kMaxServernameBytes);
  }

  QByteArray dir;
  ARCHIV *current = archivList.current;
  if (!current || current->protocol == -1) {
    dir = graphics_mode == OPENGL_GRAPHICS ? "/srv/www/htdocs" : "/srv/www/htdocs/ohnegl";
  } else {
    https_login_user = QStringLiteral("download");
    const QVariant pw = startupSettingSystemWins(QStringLiteral("download_password"));
    https_login_password = isAbsentSetting(pw) ? QString() : pw.toString();
    note_login_secrets();
    compress_download = true;
    dir = graphics_mode == OPENGL_GRAPHICS ? "/tolvar" : "/ohnegl";
  }

  const QByteArray versionFile = "macversion.txt";
  qint64 versionSize = 0;
  QByteArray version = fetch_server_file(dir, versionFile, kMaxVersionText, &versionSize);
  if (version.size() > kMaxVersionText) {
    // The cache keeps no more, so a longer text would differ on every start.
    log_message("Version Datei %s/%s auf Server %s zu lang: %d Bytes\n", dir.constData(),
                versionFile.constData(), servername.constData(),
                int(qMin<qint64>(versionSize, INT_MAX)));
    version.clear();
  }
  const bool haveVersion = !version.isEmpty() && version.contains('.');
  bool update = false, lockFree = false, whole = false;
  if (!haveVersion) {
    log_message("Keine Version Datei %s/%s auf Server: %s\n", dir.constData(),
                versionFile.constData(), servername.constData());
  } else {
    if (version_knows_loaderinfo(version))
      viewer_knows_fixedname = viewer_knows_loaderinfo = true;
    log_message("Version auf Server %s: %s\n", servername.constData(),
                version_for_log(version).constData());
    // The lock syncs its file to disk; a start that only launches the cached
    // viewer goes without it, unless another loader may be updating.
    lockFree = !force_reload && !lock.present() && cached_version_is(version) &&
               (whole = cached_viewer_whole(false));
    if (!lockFree && !take_update_lock(lock))
      return;
    update = cached_version_differs(version);
  }

  if (!lockFree && !lock.held() && !take_update_lock(lock))
    return;
  // A bundle that differs from what its update installed counts as absent.
  bool repaired = false;
  const bool viewerExists = lockFree ? whole : cached_viewer_whole(true, &repaired);
  bool download = viewerExists ? (force_reload || update) : true;
  if (update && networkChanged && !force_reload && viewerExists) {
    const int b = titled_message_box(
        QMessageBox::Question, QString(),
        QStringLiteral("Eine neue Tolvar Version ist verfügbar, jetzt updaten ?"),
        {QStringLiteral("&Ja"), QStringLiteral("&Nein")}, 1, 0);
    if (b != 0)
      download = false;
  }
  if (!haveVersion) {
    log_message("Setze Serverversion auf 1000\n");
    version = "1.82.1000";
    if (!download)
      return;
    if (!force_reload)
      information(
          QStringLiteral("Keine Versionsnummer auf Server \"%1\".\nLade unbekannte Version.")
              .arg(QString::fromUtf8(servername)));
  }
  // Installing the cached version again keeps its repair spent.
  if (download)
    download_viewer(viewerExists, repaired && cached_version_is(version), dir, version, bits,
                    launch);
}

} // namespace

int loader_flow(const QString &programPath, const QStringList &commandLine,
                const QStringList &viewerArgs, int bits) {
  if (platform::startModifierHeld())
    information(start_information_text(programPath));

  servername = QByteArray();
  if (parse_options(commandLine) == -1)
    information(QStringLiteral("Ungueltiger Aufruf"));

  if (!tag::isTagged(cfg::config_tagging)) {
    titled_message_box(QMessageBox::Warning, kTolvarLoader,
                       QStringLiteral("Loader nicht konfiguriert"), {QStringLiteral("OK")}, 0, 0);
    return 0;
  }
  parse_options(tag_arguments(QString::fromUtf8(cfg::config_tagging)));

  setup_cache_dir();
  if (requested_netz_name.isEmpty())
    read_viewer_cfg();
  if (!citrix_mode)
    citrix_mode = is_citrix_session();
  settle_graphics_mode();

  update::UpdateLock lock(QDir::currentPath());
  bool offline = false;
  if (requested_netz_name == QLatin1String("search")) {
    const QString host = SearchArchive();
    archivList.clear();
    if (host.isEmpty()) {
      information(QStringLiteral("Kein Archiv gefunden"), QStringLiteral("TOLVAR Loader"));
      qFatal("search archive via tolvar live failed\n");
    }
    archivList.add(QStringLiteral("Archiv"), host, -1);
    netz_name = requested_netz_name;
  } else if (no_ip_lookup) {
    netz_name = requested_netz_name;
  } else if (detect_network() != 0 && netz_name == QLatin1String("unknown") &&
             requested_netz_name.isEmpty()) {
    start_offline = true;
    offline = true;
  }

  // Once: an update starts the new viewer as soon as it is in place.
  bool launched = false;
  const std::function<void()> launch = [&] {
    if (launched)
      return;
    launched = true;
    QStringList args = viewerArgs;
    start_viewer(args);
  };
  if (!offline) {
    bool networkChanged = false;
    if (!requested_netz_name.isEmpty() && requested_netz_name != netz_name) {
      netz_name = requested_netz_name;
      networkChanged = true;
    }
    update_step(networkChanged, bits, lock, launch);
  }
  launch();
  remove_stale_staging(lock);
  return 0;
}

int loader_main(int argc, char **argv) {
  QStringList viewerArgs;
  for (int i = 1; i < argc; ++i)
    viewerArgs << QString::fromUtf8(argv[i]);
  const int bits = process_bits();
  qInstallMessageHandler(console_message_handler);
  QApplication app(argc, argv);
  initSettingsNames();
  install_core_wiring();
  install_rights_server_client();
  QStringList commandLine;
  for (int i = 0; i < argc; ++i)
    commandLine << QString::fromUtf8(argv[i]);
  const int rc = loader_flow(commandLine.value(0), commandLine, viewerArgs, bits);
  // The viewer runs on its own now and nothing is left to save but buffered
  // output. Tearing the GUI platform down would first load the whole font
  // configuration (Qt does so only to free it again), which costs more than
  // the rest of a start with a cached viewer.
  std::fflush(nullptr);
  std::_Exit(rc);
}
