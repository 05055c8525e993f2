/*
 * Checks the archive and receiver records, the tenants of an archive, the global archive list with
 * its current archive, the CD burner lists and the texts made from them. Most tests past the
 * record and tenant groups add entries to archivList, select one with setCurrent() and then read
 * the globals that the selection filled, such as servername, server_address, the HTTPS login and
 * currentCdBurners. That state belongs to the process, so these tests count on an empty list and
 * default globals when they start and do not prepare them themselves. Tenant switches decide
 * whether an archive can be selected at all, which ties the tenant tests to the list tests.
 */
#include "config/archiv_list.h"

#include "config/permissions.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "tests/kit/child_process.h"

#include <QAction>
#include <QSignalSpy>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

// A QSet has no fixed iteration order, so the codes are sorted before joining to make the text
// comparable. An empty code shows up as an empty piece: the set of "" and "S" gives "|S". An empty
// set and a set holding only "" both give "", so a test that must tell them apart checks the size
// as well.
QByteArray codes(const QSet<QByteArray> &s) {
  QList<QByteArray> l = s.values();
  std::sort(l.begin(), l.end());
  return l.join('|');
}

// ---- records -----------------------------------------------------------------

TEST(ArchivRecords, ConstructorsGiveTheirDefaults) {
  // Without arguments the CGI path stays empty; the four-argument constructor below fills it for
  // each protocol tried, even for -1.
  const ARCHIV parsed;
  EXPECT_EQ(parsed.protocol, -1);
  EXPECT_EQ(parsed.port, 0);
  EXPECT_TRUE(parsed.cgidbsrv_path.isEmpty());
  EXPECT_EQ(parsed.houseid_local, -1);
  EXPECT_EQ(parsed.houseid_active, -1);

  // The port follows from the protocol number: 0 gives 80, 1 gives 443, and -1 leaves it at 0.
  struct {
    int protocol;
    int port;
  } cases[] = {{-1, 0}, {0, 80}, {1, 443}};
  for (const auto &c : cases) {
    const ARCHIV a("id", "Name", "host", c.protocol);
    EXPECT_EQ(a.port, c.port) << c.protocol;
    EXPECT_EQ(a.cgidbsrv_path, "/cgi-bin/cgidbsrv");
    // Constructing an archive does not resolve its host. The address stays null until something
    // like hostAddress() or setCurrent() stores one.
    EXPECT_TRUE(a.address_private.isNull());
    EXPECT_FALSE(a.alle_mandanten);
  }
}

// The id follows every change of host, while a menu name that is already set survives. Setting the
// same host again must leave a hand-set id alone, which is why "kept" is still there after the
// repeated call and is replaced only by the move to 192.0.2.7.
TEST(ArchivRecords, SetHostRenamesOnlyOnChange) {
  ARCHIV a;
  a.setHost("pacs.example.invalid");
  EXPECT_EQ(a.menu_name, "pacs.example.invalid");
  EXPECT_EQ(a.id, "pacs.example.invalid");
  a.menu_name = "Haus";
  a.id = "kept";
  a.setHost("pacs.example.invalid");
  EXPECT_EQ(a.id, "kept");
  a.setHost("192.0.2.7");
  EXPECT_EQ(a.menu_name, "Haus");
  EXPECT_EQ(a.id, "192.0.2.7");
}

// The second argument holds the codes separated by single backslashes. The C++ literal "x\\\\y" is
// x, two backslashes, y, so it splits into "x", "" and "y", which sort to "|x|y". codesText()
// joins the codes in sorted order, turning b\a into a\b.
TEST(ArchivRecords, MandantCodesSplitAtBackslashKeepingEmptyPieces) {
  EXPECT_EQ(codes(Mandant("A", "").codes), "");
  // An empty code text yields one empty code and not an empty set; the joined text above cannot
  // show the difference.
  EXPECT_EQ(Mandant("A", "").codes.size(), 1);
  EXPECT_EQ(codes(Mandant("A", "x\\\\y").codes), "|x|y");
  EXPECT_EQ(Mandant("A", "b\\a").codesText(), "a\\b");
  EXPECT_TRUE(Mandant("A", "x").enabled);
}

// Port -1 and empty titles are replaced by defaults here, whereas the receiver built without
// arguments keeps port -1 and is inactive.
TEST(ArchivRecords, DicomReceiverDefaultsAndHttpFlag) {
  const DicomReceiver plain("n", "h", -1, "", "", 0);
  EXPECT_EQ(plain.port, 104);
  EXPECT_EQ(plain.ae_title, "ANY-SCP");
  EXPECT_EQ(plain.own_ae_title, "TOLVAR");
  EXPECT_TRUE(plain.active);
  EXPECT_EQ(plain.flags, 0);

  // The value 2 is added to the given flags when both texts after the port are the same and read
  // "HTTP" or "HTTPS" in capitals. Flags of 1 therefore become 1 + 2 = 3, while a mixed pair or
  // lower case leaves them unchanged.
  EXPECT_EQ(DicomReceiver("n", "h", 1, "HTTPS", "HTTPS", 0).flags, 2);
  EXPECT_EQ(DicomReceiver("n", "h", 1, "HTTP", "HTTP", 1).flags, 3);
  EXPECT_EQ(DicomReceiver("n", "h", 1, "HTTP", "HTTPS", 0).flags, 0);
  EXPECT_EQ(DicomReceiver("n", "h", 1, "https", "https", 0).flags, 0);

  const DicomReceiver empty;
  EXPECT_EQ(empty.port, -1);
  EXPECT_FALSE(empty.active);
  EXPECT_TRUE(archivReceiver.ae_title.isEmpty());
  EXPECT_EQ(dicom_internet.port, -1);
}

// ---- tenants -----------------------------------------------------------------

ARCHIV tenantArchiv() {
  // The tests address these tenants by index, so their order matters: 0 is the all-tenants entry
  // with its single empty code, 1 has two codes, 2 has one.
  ARCHIV a("t", "T", "192.0.2.1", -1);
  a.addMandant("Alle Mandanten", "");
  a.addMandant("Nord", "N1\\N2");
  a.addMandant("Sued", "S");
  return a;
}

TEST(ArchivTenants, EnableNamedTenantsOnly) {
  ARCHIV a = tenantArchiv();
  // Tenants start out enabled, so all are switched off before the named ones are granted.
  a.setAllMandantenEnabled(false);
  a.enableMandanten({"Sued", "Nord"});
  EXPECT_FALSE(a.mandanten[0].enabled);
  EXPECT_TRUE(a.mandanten[1].enabled);
  EXPECT_TRUE(a.mandanten[2].enabled);
  EXPECT_FALSE(a.alle_mandanten);
  // The order of the names passed in does not carry over: "Sued" was given first, yet the codes of
  // "Nord" lead.
  EXPECT_EQ(a.enabledMandantCodes(), (QStringList{"N1", "N2", "S"}));
  // With true only enabled tenants are counted, with false all of them, here 2 of 3.
  EXPECT_EQ(a.mandantCount(true), 2);
  EXPECT_EQ(a.mandantCount(false), 3);
}

// "Alle Mandanten" means all tenants whatever its letter case, both in the
// name list and as the tenant's own name.
TEST(ArchivTenants, AllTenantsLabelIgnoresLetterCase) {
  for (const char *label : {"ALLE MANDANTEN", "Alle Mandanten", "alle mandanten"}) {
    ARCHIV a = tenantArchiv();
    a.setAllMandantenEnabled(false);
    a.enableMandanten({label});
    for (const Mandant &m : a.mandanten)
      EXPECT_TRUE(m.enabled) << label << " " << m.name.toStdString();
    EXPECT_TRUE(a.alle_mandanten) << label;
    // Once the all-tenants entry is on, the list shrinks to one empty code instead of naming N1,
    // N2 and S.
    EXPECT_EQ(a.enabledMandantCodes(), QStringList{QString()}) << label;
  }
  // Without such a tenant the flag stays off, though every tenant is on.
  ARCHIV b("b", "B", "h", -1);
  b.addMandant("Nord", "N");
  b.setAllMandantenEnabled(false);
  b.enableMandanten({"ALLE MANDANTEN"});
  EXPECT_TRUE(b.mandanten[0].enabled);
  EXPECT_FALSE(b.alle_mandanten);
  EXPECT_EQ(b.enabledMandantCodes(), QStringList{"N"});
}

// A default tenant cannot be switched off by the call for all tenants. It stays enabled and keeps
// the archive usable, but its codes are left out of enabled_codes: after switching off the set is
// empty although "Nord" is on, and after switching on it lacks N1 and N2.
TEST(ArchivTenants, SwitchingAllKeepsTheDefaultTenant) {
  ARCHIV a = tenantArchiv();
  a.default_mandant = "Nord";
  a.setAllMandantenEnabled(false);
  EXPECT_TRUE(a.enabled_codes.isEmpty());
  EXPECT_TRUE(a.mandanten[1].enabled);
  EXPECT_FALSE(a.mandanten[2].enabled);
  EXPECT_TRUE(a.isUsable());
  a.setAllMandantenEnabled(true);
  EXPECT_TRUE(a.alle_mandanten);
  EXPECT_EQ(codes(a.enabled_codes), "|S"); // the default tenant adds no codes
  // enabled_mandant_codes is a stored list apart from enabled_codes, so it is brought up to date
  // by its own call before it is read.
  a.updateEnabledMandantCodes();
  EXPECT_EQ(a.enabled_mandant_codes, QStringList{QString()});
}

// With true the menu offers the enabled tenants, with false all of them. If no tenant bears the
// all-tenants name, one more entry is added that carries the codes together: 2 + 1 = 3 actions, or
// 3 + 1 = 4. The archive from tenantArchiv() has such a tenant already and stays at 3.
TEST(ArchivTenants, MenuAddsAllMyTenantsWhenNoSpecialNameIsThere) {
  QObject parent;
  ARCHIV a("a", "A", "h", -1);
  a.addMandant("Nord", "N");
  a.addMandant("Sued", "S");
  a.addMandant("West", "W");
  a.setAllMandantenEnabled(false);
  a.enableMandanten({"Nord", "Sued"});
  const QList<QAction *> acts = a.createMandantActions(&parent, true);
  ASSERT_EQ(acts.size(), 3);
  EXPECT_EQ(acts[0]->text(), "Nord");
  EXPECT_EQ(acts[0]->data().toStringList(), QStringList{"N"});
  EXPECT_EQ(acts[2]->text(), "Alle meine Mandanten");
  EXPECT_EQ(acts[2]->data().toStringList(), (QStringList{"N", "S"}));
  // The actions belong to the object passed in, which deletes them with itself.
  EXPECT_EQ(acts[2]->parent(), &parent);
  EXPECT_EQ(a.createMandantActions(&parent, false).size(), 4);

  ARCHIV b = tenantArchiv();
  EXPECT_EQ(b.createMandantActions(&parent, false).size(), 3); // special name seen
}

// ---- list --------------------------------------------------------------------

TEST(ArchivListOps, AddAppendsDuplicatesDefineRefusesThem) {
  // add() uses the name as the id and accepts it twice, giving two separate entries. Adding does
  // not select anything, so current stays null.
  ARCHIV *a = archivList.add("Haus", "192.0.2.1", -1);
  ARCHIV *b = archivList.add("Haus", "192.0.2.2", -1);
  EXPECT_NE(a, b);
  EXPECT_EQ(b->id, "Haus");
  EXPECT_EQ(archivList.current, nullptr);
  ARCHIV *cd = archivList.defineArchiv("@DICOMDIR", "CD", "", -1);
  // Defining the CD archive again returns the first entry untouched; the new name, host and
  // protocol are dropped. The list thus holds two "Haus" entries and one CD archive.
  EXPECT_EQ(archivList.defineArchiv("@DICOMDIR", "again", "x", 0), cd);
  EXPECT_EQ(archivList.archives.size(), 3);
  EXPECT_EQ(cd->menu_name, "CD");
}

// Unlike the CD archive, an ordinary id defined twice ends the program. Both definitions run in
// the child process of the death test, so the list of the test process gets no "PACS" entry.
TEST(ArchivListDeath, DuplicateDefinitionIsFatal) {
  kit::useThreadsafeDeathTests();
  EXPECT_DEATH(
      {
        archivList.defineArchiv("PACS", "a", "192.0.2.1", -1);
        archivList.defineArchiv("PACS", "b", "192.0.2.2", -1);
      },
      "Archiv PACS doppelt definiert");
}

TEST(ArchivListOps, SearchesByHostIdHouseAndAddress) {
  ARCHIV *a = archivList.add("Ärzte", "192.0.2.1", -1);
  ARCHIV *b = archivList.add("Zwei", "192.0.2.2", 0);
  // The id is stored as Latin-1 bytes, so that finding it under "ÄRZTE" requires folding the
  // single bytes 0xC4 and 0xE4, beyond plain ASCII.
  a->id = QString("ärzte").toLatin1();
  EXPECT_EQ(archivList.findByHost("192.0.2.2"), b);
  // Hosts are compared exactly, down to a trailing blank, while ids match in any letter case.
  EXPECT_EQ(archivList.findByHost("192.0.2.2 "), nullptr);
  EXPECT_EQ(archivList.findById(QString("ÄRZTE").toLatin1()), a); // Latin-1 case rule
  EXPECT_EQ(archivList.findById("zwei"), b);
  EXPECT_EQ(archivList.findById("drei"), nullptr);

  b->houseid_active = 4;
  b->houseid_local = 4;
  // Both archives now carry house 4 and this one comes first in the list. Its only tenant is off,
  // so the search has to pass over it and return the second.
  a->houseid_active = 4;
  a->addMandant("X", "x");
  a->mandanten[0].enabled = false; // unusable
  EXPECT_EQ(archivList.findByHouseId(4), b);
  EXPECT_EQ(archivList.localHouseArchiv(), b);

  // This test stores no address beforehand; the host texts alone have to be enough for the match.
  EXPECT_TRUE(archivList.containsAddress(QHostAddress("192.0.2.2")));
  EXPECT_FALSE(archivList.containsAddress(QHostAddress("192.0.2.3")));
}

// A parsed address is returned and also kept in address_private. The CD archive and a text with
// five number groups give a null address instead.
TEST(ArchivListOps, HostAddressParsesNumbersAndSkipsTheCdArchive) {
  ARCHIV v4("a", "a", "192.0.2.9", -1);
  EXPECT_EQ(v4.hostAddress(), QHostAddress("192.0.2.9"));
  EXPECT_EQ(v4.address_private, QHostAddress("192.0.2.9"));
  ARCHIV v6("a", "a", "::1", -1);
  EXPECT_EQ(v6.hostAddress(), QHostAddress("::1"));
  ARCHIV cd("@DICOMDIR", "cd", "@DICOMDIR/x", -1);
  EXPECT_TRUE(cd.hostAddress().isNull());
  ARCHIV bad("a", "a", "1.2.3.4.5", -1);
  EXPECT_TRUE(bad.hostAddress().isNull());
  ARCHIV named("a", "a", "localhost", -1); // from /etc/hosts
  // "localhost" may resolve to an IPv4 or an IPv6 address, so any loopback address is accepted.
  EXPECT_TRUE(named.hostAddress().isLoopback());
}

TEST(ArchivListCurrent, PublishesServerGlobalsAndTrimsThem) {
  // Set beforehand to show that selecting a server archive clears it.
  dicomdir_path = "/media/cd";
  ARCHIV *a = archivList.add("A", "127.0.0.1 \r\n", -1);
  a->backup_dns_name = "127.0.0.2\n";
  // The spy must be connected before the selection, or it would miss the one signal that is
  // expected.
  QSignalSpy spy(&archivList, &ArchivList::currentChanged);
  ASSERT_TRUE(archivList.setCurrent(a));
  EXPECT_EQ(servername, "127.0.0.1");
  EXPECT_EQ(backup_servername, "127.0.0.2");
  EXPECT_TRUE(dicomdir_path.isNull());
  EXPECT_EQ(a->address_private, QHostAddress("127.0.0.1")); // via check_server_dns
  EXPECT_EQ(server_address, QHostAddress("127.0.0.1"));
  EXPECT_EQ(archivList.current, a);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].value<ARCHIV *>(), a);
}

TEST(ArchivListCurrent, NamedHostResolvesOnceStoredAddressIsReused) {
  ARCHIV *a = archivList.add("A", "localhost", -1);
  ASSERT_TRUE(archivList.setCurrent(a));
  EXPECT_TRUE(a->address_private.isLoopback());
  ARCHIV *b = archivList.add("B", "127.0.0.1", -1);
  b->address_private = QHostAddress("127.0.0.5");
  ASSERT_TRUE(archivList.setCurrent(b));
  EXPECT_EQ(server_address, QHostAddress("127.0.0.5"));
}

// Each refused selection must leave the previous archive and its server name in place, so a good
// one is selected first.
TEST(ArchivListCurrent, RefusesBlankHostsUnusableArchivesAndNull) {
  EXPECT_FALSE(archivList.setCurrent(nullptr));
  ARCHIV *ok = archivList.add("ok", "127.0.0.1", -1);
  ASSERT_TRUE(archivList.setCurrent(ok));
  // The successful selection above has cleared this path, so it is set again for the next check.
  dicomdir_path = "/media/cd";
  // Only blanks at the ends of a host are trimmed; one inside the name makes the host
  // unacceptable.
  ARCHIV *blank = archivList.add("bad", "pacs server", -1);
  EXPECT_FALSE(archivList.setCurrent(blank));
  EXPECT_TRUE(dicomdir_path.isNull()); // released before the host test
  EXPECT_EQ(servername, "127.0.0.1");
  EXPECT_EQ(archivList.current, ok);

  // An archive with tenants needs at least one that is enabled. The archive "ok" has none at all
  // and was accepted, so an empty tenant list does not lock an archive.
  ARCHIV *locked = archivList.add("locked", "127.0.0.1", -1);
  locked->addMandant("X", "x");
  locked->mandanten[0].enabled = false;
  EXPECT_FALSE(archivList.setCurrent(locked));
  EXPECT_EQ(archivList.current, ok);
}

TEST(ArchivListCurrent, WebLoginFollowsTheArchive) {
  ARCHIV *web1 = archivList.add("web1", "127.0.0.1", 1);
  web1->https_user = "anna";
  web1->https_password = "pw-anna";
  ARCHIV *fs = archivList.add("fs", "127.0.0.1", -1);
  ARCHIV *web2 = archivList.add("web2", "127.0.0.1", 1);

  ASSERT_TRUE(archivList.setCurrent(web1));
  EXPECT_EQ(https_login_user, "anna");
  EXPECT_EQ(https_login_password, "pw-anna");
  ASSERT_TRUE(archivList.setCurrent(fs)); // the file server leaves the login
  EXPECT_EQ(https_login_user, "anna");

  // A login typed in for an HTTPS archive without one stays with it.
  ASSERT_TRUE(archivList.setCurrent(web2));
  // This archive has no login of its own, so the one of "web1" must not linger in the globals.
  EXPECT_TRUE(https_login_user.isEmpty());
  // Writing to the globals stands for a login typed in by the user. It is copied into the archive
  // at the moment another HTTPS archive is selected, so "web2" holds it after the switch.
  https_login_user = "bert";
  https_login_password = "pw-bert";
  ASSERT_TRUE(archivList.setCurrent(web1));
  EXPECT_EQ(web2->https_user, "bert");
  EXPECT_EQ(web2->https_password, "pw-bert");
  EXPECT_EQ(https_login_user, "anna");
}

// pickCurrent() looks for the next usable archive behind the current one and continues at the
// start of the list. With nothing usable it keeps the current archive, even if that one is locked,
// and this also holds for a list with a single entry.
TEST(ArchivListCurrent, PickMovesOnAndWraps) {
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  ARCHIV *b = archivList.add("b", "127.0.0.2", -1);
  ARCHIV *c = archivList.add("c", "127.0.0.3", -1);
  for (ARCHIV *x : {a, b, c})
    x->addMandant("M", "m");
  ASSERT_TRUE(archivList.setCurrent(b));
  b->mandanten[0].enabled = false;
  c->mandanten[0].enabled = false;
  archivList.pickCurrent();
  EXPECT_EQ(archivList.current, a); // past c, wrapped to the start

  archivList.setAllMandantenEnabled(false);
  archivList.pickCurrent();
  EXPECT_EQ(archivList.current, a); // nothing acceptable: stays

  archivList.clear();
  EXPECT_EQ(archivList.current, nullptr);
  EXPECT_TRUE(servername.isNull());
  ARCHIV *only = archivList.add("only", "127.0.0.1", -1);
  only->addMandant("M", "m");
  ASSERT_TRUE(archivList.setCurrent(only));
  only->mandanten[0].enabled = false;
  archivList.pickCurrent();
  EXPECT_EQ(archivList.current, only);
}

// The signal is sent even without a current archive, so that listeners learn about the empty
// state.
TEST(ArchivListCurrent, RefreshOnEmptyListEmitsNull) {
  QSignalSpy spy(&archivList, &ArchivList::currentChanged);
  archivList.refreshCurrent();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].value<ARCHIV *>(), nullptr);
}

// Switching all tenants off spares those of the CD archive, which is why its "Nord" stays on while
// the same name in the other archive goes off. A name given twice in the list does no harm.
TEST(ArchivListCurrent, TenantListsSkipTheCdArchive) {
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  a->addMandant("Nord", "N");
  a->addMandant("Sued", "S");
  ARCHIV *cd = archivList.defineArchiv("@DICOMDIR", "CD", "", -1);
  cd->addMandant("Nord", "N");
  archivList.setAllMandantenEnabled(false);
  EXPECT_TRUE(cd->mandanten[0].enabled);
  EXPECT_FALSE(a->mandanten[0].enabled);
  archivList.applyMandantList({"Sued", "Sued"});
  EXPECT_TRUE(a->mandanten[1].enabled);
  EXPECT_FALSE(a->mandanten[0].enabled);
}

// ---- CD burners ----------------------------------------------------------------

TEST(CdBurners, ArchiveBurnersFirstThenSiteBurnersWithoutDuplicates) {
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  // Two burners count as the same when host and directory agree, whatever their names. The first
  // site-wide burner therefore gives way to "Eigener", the second stays because of its directory,
  // and "Zentral doppelt" falls to "Zentral".
  a->cd_burners << CdBurner("Eigener", "192.0.2.5", "/raid/cdbrennjobs");
  cdBurners << CdBurner("Gleicher anders benannt", "192.0.2.5", "/raid/cdbrennjobs")
            << CdBurner("Anderes Verzeichnis", "192.0.2.5", "/raid/other")
            << CdBurner("Zentral", "192.0.2.6", "/raid/cdbrennjobs")
            << CdBurner("Zentral doppelt", "192.0.2.6", "/raid/cdbrennjobs");
  // Appending to cdBurners does not update the current list, so it is rebuilt by hand here. The
  // later setCurrent() does this itself.
  rebuildCurrentCdBurners();
  EXPECT_EQ(currentCdBurners.size(), 3); // no current archive: only site-wide, deduplicated
  ASSERT_TRUE(archivList.setCurrent(a));
  QStringList names;
  for (const CdBurner &b : currentCdBurners)
    names << b.name;
  EXPECT_EQ(names, (QStringList{"Eigener", "Anderes Verzeichnis", "Zentral"}));
  archivList.clear();
  // Clearing the archive list leaves no burners at all, whereas the rebuild without a current
  // archive above gave the three site-wide ones.
  EXPECT_TRUE(currentCdBurners.isEmpty());
}

// ---- texts ---------------------------------------------------------------------

TEST(ArchivTexts, DumpWritesLegacyLines) {
  // The dump uses the form of the keyword lines in a configuration file, with tenant lines
  // following their archive. Protocol 0 leaves the third field empty and 1 writes "https"; fields
  // that are not set, as for "Web", produce no line.
  ARCHIV *a = archivList.add("Haus", "192.0.2.1", 0);
  a->addMandant("Nord", "N1\\N2");
  a->default_mandant = "Nord";
  a->highspeed_fssrv_proxy = QHostAddress("192.0.2.9");
  archivList.add("Web", "192.0.2.2", 1);
  EXPECT_EQ(archivList.dump(), "archiv: Haus,192.0.2.1,\n"
                               "mandant: Nord,N1\\N2\n"
                               "default_mandant: Nord\n"
                               "highspeed_fssrv_proxy: 192.0.2.9\n"
                               "archiv: Web,192.0.2.2,https\n");
}

TEST(ArchivTexts, DescriptionListsTenantsAndBlacklistInCodeOrderAndCuts) {
  // A switched-off tenant is listed in brackets as "gesperrt", and an archive without tenants says
  // "Kein Mandant".
  ARCHIV *a = archivList.add("Haus", "192.0.2.1", -1);
  a->backup_dns_name = "192.0.2.2";
  a->addMandant("Nord", "N");
  a->addMandant("Sued", "S");
  a->mandanten[1].enabled = false;
  archivList.add("Leer", "192.0.2.3", -1);
  // Inserted out of order: the map lists by code.
  mandanten_blacklist.insert("Z9", "Zeta");
  mandanten_blacklist.insert("A1", "Alpha");
  const QByteArray expected = "- Haus : 192.0.2.1  (Backup: 192.0.2.2) Nord, (gesperrt Sued), \n"
                              "- Leer : 192.0.2.3 , Kein Mandant\n"
                              "\n"
                              "Blacklist Mandant : Alpha (A1)\n"
                              "Blacklist Mandant : Zeta (Z9)\n";
  char buf[512];
  // The returned length does not count the closing null byte.
  EXPECT_EQ(archivList.description(buf, sizeof buf), expected.size());
  EXPECT_EQ(QByteArray(buf), expected);

  // The array is one byte longer than the size passed on, so its last byte reveals an overrun. A
  // size of 10 leaves room for 9 characters and the null byte.
  char small[11];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(archivList.description(small, 10), 9);
  EXPECT_EQ(QByteArray(small), expected.left(9));
  EXPECT_EQ(small[10], 'x'); // nothing written past the size
}

TEST(ArchivTexts, MenuEntriesOnlyCdForDicomdirOnly) {
  QObject parent;
  archivList.add("Haus", "192.0.2.1", -1);
  archivList.defineArchiv("@DICOMDIR", "CD", "", -1);
  QList<QAction *> all = archivList.menuEntries(&parent);
  ASSERT_EQ(all.size(), 2);
  // The action's data holds the archive id, which lets a handler find the archive again.
  EXPECT_EQ(all[0]->data().toByteArray(), "Haus");
  // With this title the menu leaves out every archive but the CD one, although both are still in
  // the list.
  cfg::netzwerk_title = "dicomdironly";
  QList<QAction *> cd = archivList.menuEntries(&parent);
  ASSERT_EQ(cd.size(), 1);
  EXPECT_EQ(cd[0]->text(), "CD");
}

} // namespace
