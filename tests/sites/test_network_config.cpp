/*
 * Checks what buildNetworkConfig() derives from the site name, the archive list and settings
 * already in place: the current archive, the server names, the default receivers and the CD
 * archive at the end of the list. Input and results are both globals, so a test sets netz_name and
 * other starting values, calls the builder and reads the globals back; it counts on the rest
 * holding their defaults. The first group runs on the default catalogue, the second passes in one
 * extended with sample rows.
 */
#include "sites/network_config.h"

#include "config/archiv_list.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/loader_globals.h"

#include <gtest/gtest.h>

// Every test runs the real site catalogue: "unknown" defines nothing (so the
// builder's own steps act on what the test put into the list), "localhost"
// and the template entries define loopback archives. No test reaches any
// other host.
namespace {

// Keeps the order of the list, so comparing the result checks the position of the CD archive as
// well as its presence.
QStringList ids() {
  QStringList out;
  for (const ARCHIV *a : archivList.archives)
    out << QString::fromUtf8(a->id);
  return out;
}

TEST(NetworkConfig, LocalhostSiteEndsWithTheCdArchive) {
  netz_name = "localhost";
  buildNetworkConfig();
  ASSERT_EQ(ids(), (QStringList{"Archiv", "@DICOMDIR"}));
  ARCHIV *site = archivList.archives[0];
  EXPECT_EQ(archivList.current, site);
  EXPECT_EQ(servername, "127.0.0.1");
  EXPECT_EQ(cfg::ads_server, "127.0.0.1");
  EXPECT_EQ(cfg::config_server, "127.0.0.1");
  EXPECT_EQ(cfg::netzwerk_title, "localhost");
  EXPECT_TRUE(cfg::beliebige_texturgroessen);
  EXPECT_EQ(cfg::non_image_modalities, (QSet<QString>{"SR", "PS", "PR"}));
  EXPECT_EQ(archivList.archives[1]->menu_name, "Externe CD");
  EXPECT_TRUE(archivList.archives[1]->dns_name.isEmpty());

  EXPECT_TRUE(archivReceiver.active);
  EXPECT_EQ(archivReceiver.name, "Archiv");
  EXPECT_EQ(archivReceiver.host, "127.0.0.1");
  EXPECT_EQ(archivReceiver.port, 14440);
  EXPECT_EQ(archivReceiver.ae_title, "HALCYRA");
  EXPECT_EQ(archivReceiver.own_ae_title, "TOLVAR");
  EXPECT_EQ(archivReceiver.flags, 0);
  ASSERT_EQ(dicom_local_archiv_external_objects.size(), 1);
  EXPECT_EQ(dicom_local_archiv_external_objects[0].ae_title, "TCDIMPORT");
  EXPECT_EQ(dicom_local_archiv_external_objects[0].port, 14440);
  EXPECT_EQ(dicom_internet.name, "Internet");
  EXPECT_EQ(dicom_internet.host, "127.0.0.1");
  EXPECT_EQ(dicom_internet.port, 3500);
  EXPECT_EQ(dicom_internet.ae_title, "ANY-SCP");
}

TEST(NetworkConfig, DefaultsComeFromTheFirstAcceptedArchive) {
  netz_name = "unknown";
  ARCHIV *locked = archivList.add("Gesperrt", "127.0.0.9", -1);
  // The archive's single mandant is disabled, so the builder must pass this archive over when it
  // picks the current one. It stays first in the list, though, and the configuration server, its
  // backup and the archive receiver still come from it; the rights server follows the current
  // archive, 127.0.0.2.
  locked->addMandant("M", "m");
  locked->mandanten[0].enabled = false;
  locked->backup_dns_name = "127.0.0.10";
  ARCHIV *open = archivList.add("Offen", "127.0.0.2", -1);
  cfg::netzwerk_title = "Eigener Titel";
  buildNetworkConfig();
  EXPECT_EQ(archivList.current, open);
  EXPECT_EQ(cfg::ads_server, "127.0.0.2");
  // The configuration server is the first archive's host, whether current or not.
  EXPECT_EQ(cfg::config_server, "127.0.0.9");
  EXPECT_EQ(cfg::config_server_backup, "127.0.0.10");
  EXPECT_EQ(archivReceiver.name, "Gesperrt");
  // A title set beforehand survives; with none set, the site name is used, as the test without
  // archives shows.
  EXPECT_EQ(cfg::netzwerk_title, "Eigener Titel");
}

TEST(NetworkConfig, BackupOfTheConfiguredServerArchive) {
  netz_name = "unknown";
  archivList.add("A", "127.0.0.1", -1)->backup_dns_name = "127.0.0.11";
  archivList.add("B", "127.0.0.2", -1)->backup_dns_name = "127.0.0.12";
  cfg::config_server = "127.0.0.2";
  buildNetworkConfig();
  EXPECT_EQ(cfg::config_server_backup, "127.0.0.12");
}

TEST(NetworkConfig, WebFirstArchiveGetsHttpReceiversAndNoConfigServer) {
  netz_name = "unknown";
  rechte_system = 7;
  archivList.add("Web", "127.0.0.1", 1);
  buildNetworkConfig();
  EXPECT_TRUE(cfg::config_server.isEmpty());
  EXPECT_TRUE(cfg::config_server_backup.isEmpty());
  EXPECT_TRUE(cfg::ads_server.isEmpty()); // HTTPS-only sites name no rights server
  // Both default receivers carry flags 2 here, while the localhost site's archive receiver has 0.
  EXPECT_EQ(archivReceiver.flags, 2);
  ASSERT_EQ(dicom_local_archiv_external_objects.size(), 1);
  EXPECT_EQ(dicom_local_archiv_external_objects[0].flags, 2);
}

// The default receivers are never built from the CD pseudo-archive.
TEST(NetworkConfig, NoArchiveLeavesOnlyTheCdArchiveAndNoDefaultReceivers) {
  netz_name = "unknown";
  buildNetworkConfig();
  EXPECT_EQ(ids(), QStringList{"@DICOMDIR"});
  EXPECT_EQ(archivList.current, nullptr);
  EXPECT_FALSE(archivReceiver.active);
  EXPECT_TRUE(archivReceiver.name.isEmpty());
  EXPECT_TRUE(dicom_local_archiv_external_objects.isEmpty());
  // The internet receiver is active even without an archive, but there is no host to give it.
  EXPECT_TRUE(dicom_internet.active);
  EXPECT_TRUE(dicom_internet.host.isEmpty());
  EXPECT_TRUE(cfg::ads_server.isEmpty());
  EXPECT_EQ(cfg::netzwerk_title, "unknown");
}

TEST(NetworkConfig, OverrideReplacesTheSiteArchives) {
  struct {
    int rechte;
    // Expected protocol of the archive made from the override; it depends on the permission
    // system, 0 giving -1 and 7 giving 1.
    int protocol;
  } cases[] = {{0, -1}, {7, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rechte);
    // Both cases run in one test, so what the first one left in the list has to go.
    archivList.clear();
    netz_name = "localhost";
    // The explicit length keeps the NUL and the text behind it in the array: 9 + 1 + 7 = 17 bytes.
    // The expected id and host end before the NUL.
    server_override = QByteArray("127.0.0.3\0ignored", 17);
    cfg::ads_server.clear();
    rechte_system = c.rechte;
    buildNetworkConfig();
    // "localhost" does not set the permission system, so the case's stays.
    ASSERT_EQ(ids(), (QStringList{"127.0.0.3", "@DICOMDIR"}));
    EXPECT_EQ(archivList.archives[0]->protocol, c.protocol);
    EXPECT_EQ(archivList.archives[0]->dns_name, "127.0.0.3");
    EXPECT_EQ(cfg::ads_server, "127.0.0.3");
    EXPECT_EQ(servername, "127.0.0.3");
  }
}

TEST(NetworkConfig, TemplateKeepsItsArchiveOnTheOverrideHost) {
  netz_name = "template_https";
  server_override = "127.0.0.4";
  buildNetworkConfig();
  // Unlike the localhost archive, which the override replaces, the template's archive keeps its
  // name and protocol and just moves to the given host.
  ASSERT_EQ(ids(), (QStringList{"Internet Archiv", "@DICOMDIR"}));
  EXPECT_EQ(archivList.archives[0]->dns_name, "127.0.0.4");
  EXPECT_EQ(archivList.archives[0]->protocol, 1);
  EXPECT_TRUE(Permissions::onlyHttpsAllowed());
}

TEST(NetworkConfig, SecondRunAddsNothingAndKeepsActiveReceivers) {
  netz_name = "unknown";
  archivList.add("Haus", "127.0.0.1", -1);
  // Set before the first run, so the builder must leave this receiver alone both times.
  dicom_internet = DicomReceiver("Eigen", "192.0.2.1", 4000, "X", "Y");
  buildNetworkConfig();
  // Ports the builder would not choose itself: if the second run rebuilt the receivers, 1234 and
  // 1235 would be lost.
  archivReceiver.port = 1234;
  dicom_local_archiv_external_objects[0].port = 1235;
  buildNetworkConfig();
  EXPECT_EQ(ids(), (QStringList{"Haus", "@DICOMDIR"}));
  EXPECT_EQ(archivReceiver.port, 1234);
  EXPECT_EQ(dicom_local_archiv_external_objects.size(), 1);
  EXPECT_EQ(dicom_local_archiv_external_objects[0].port, 1235);
  EXPECT_EQ(dicom_internet.name, "Eigen");
  EXPECT_EQ(cfg::non_image_modalities.size(), 3);
}

TEST(NetworkConfig, RemoteSystemUserRightsForceSystemEleven) {
  netz_name = "unknown";
  cfg::force_rechte_via_remotesystemuser = true;
  buildNetworkConfig();
  EXPECT_EQ(rechte_system, 11);
}

} // namespace

// ---- the builder over a catalogue with sample rows: what the catalogue
// defines and what the builder adds meet here.

#include "sites/site_table.h"

namespace {

const char *const kBuilderSamples = R"(
entry sample_builder_backup
  archive "Archiv Nord" "192.0.2.20" file
  backup "192.0.2.21"
  archive "Archiv Sued" "192.0.2.30" file
  backup "192.0.2.31"
end

entry sample_builder_cd
  archive "Archiv" "192.0.2.40" file
  cd_archive
end

entry sample_builder_no_keys
  archive "Archiv" "192.0.2.50" file
end
)";

// Built on the first call and then shared. The sample rows are added to a copy of the built-in
// catalogue, so its own entries stay available. A parse error is recorded as a failure of the test
// that calls first, but the catalogue is returned all the same.
const sites::Catalogue &builderSamples() {
  static const sites::Catalogue c = [] {
    sites::Catalogue c = sites::builtinCatalogue();
    QString error;
    if (!sites::parseSiteTable(kBuilderSamples, c, &error))
      ADD_FAILURE() << "sample rows: " << qPrintable(error);
    return c;
  }();
  return c;
}

} // namespace

TEST(NetworkConfigWithCatalogue, FirstArchiveIsCurrentWithItsBackupHost) {
  netz_name = "sample_builder_backup";
  buildNetworkConfig(builderSamples());
  ASSERT_EQ(ids(), (QStringList{"Archiv Nord", "Archiv Sued", "@DICOMDIR"}));
  EXPECT_EQ(archivList.current, archivList.archives[0]);
  EXPECT_EQ(servername, "192.0.2.20");
  EXPECT_EQ(backup_servername, "192.0.2.21");
  EXPECT_EQ(cfg::config_server, "192.0.2.20");
  EXPECT_EQ(cfg::config_server_backup, "192.0.2.21");
  EXPECT_EQ(archivReceiver.host, "192.0.2.20");
}

TEST(NetworkConfigWithCatalogue, EntryDefiningTheCdArchiveGetsNoSecondOne) {
  netz_name = "sample_builder_cd";
  buildNetworkConfig(builderSamples());
  EXPECT_EQ(ids(), (QStringList{"Archiv", "@DICOMDIR"}));
  // The second run meets a CD archive already in the list and must not add another, whether from
  // the entry or from the builder's own step.
  buildNetworkConfig(builderSamples());
  EXPECT_EQ(ids().count("@DICOMDIR"), 1);
}

TEST(NetworkConfigWithCatalogue, EntryWithoutNetworkKeysGetsTheBuildersValues) {
  netz_name = "sample_builder_no_keys";
  buildNetworkConfig(builderSamples());
  EXPECT_TRUE(cfg::network_code.isEmpty());
  // The entry names just an archive, so the rights server falls back to that archive's host and
  // the title to the name of the entry.
  EXPECT_EQ(cfg::ads_server, "192.0.2.50");
  EXPECT_EQ(cfg::netzwerk_title, "sample_builder_no_keys");
}
