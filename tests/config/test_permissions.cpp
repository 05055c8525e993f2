/*
 * Checks the process-wide permission flags: their start values, the bulk grant, deny and reset
 * calls, the loaders for systems 0 to 11, the two text parsers, the report and the string
 * scrambling. Most tests set rechte_system or feed text to a parser, then read the global flags,
 * the department sets and the tenants' enabled marks in archivList. A recording client takes the
 * place of the rights server, so system tests see both the query sent and the effect of its
 * answer. Since nearly all of this state is global, tests that expect start values need it fresh
 * on entry, and order matters within a test: deny first, then load, then compare.
 */
#include "config/permissions.h"

#include "config/archiv_list.h"
#include "config/permission_tables.h"
#include "config/rights_server_iface.h"
#include "core/config_record.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/utilities.h"
#include "tests/kit/child_process.h"
#include "tests/kit/scratch_home.h"

#include <QSignalSpy>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

using namespace Permissions;

namespace {

QByteArray report() {
  // The report is a new[] array owned by the caller, so it is held in unique_ptr<char[]> and
  // copied into a QByteArray before it is freed.
  std::unique_ptr<char[]> r(permissionsReport());
  return QByteArray(r.get());
}

// A rights server stand-in that records the query and answers like a real
// reply would: everything denied first, then the reply lines applied.
class RecordingClient : public RightsServerClient {
public:
  QString call;
  QStringList groups;
  QString user;
  bool answer = true;
  bool apply() {
    setAllPermissions(false);
    // The answer grants mpr and the tenant Nord but not vrt or Sued, so a test can tell an applied
    // reply from a blanket grant.
    if (answer)
      parsePermissionLines({"mpr", "mandant=Nord"});
    return answer;
  }
  bool fromGroupList(QStringList &g) override {
    call = "groups";
    groups = g;
    return apply();
  }
  bool fromUser(const QString &u) override {
    call = "user";
    user = u;
    return apply();
  }
  bool fromLoginUser() override {
    call = "login";
    return apply();
  }
  bool fromRemoteSystemUser() override {
    call = "remote";
    return apply();
  }
};

// Installs the recording client and makes a two-tenant archive current, because what
// initPermissions does also depends on the current archive.
class Rights : public testing::Test {
protected:
  RecordingClient client;
  ARCHIV *fs = nullptr;
  void SetUp() override {
    setRightsServerClient(&client);
    fs = archivList.add("fs", "127.0.0.1", -1);
    fs->addMandant("Nord", "N");
    fs->addMandant("Sued", "S");
    ASSERT_TRUE(archivList.setCurrent(fs));
  }
  // The client is a member of the fixture and dies with it, so the global pointer must be cleared
  // first. NoClientDeniesEverything also asserts that it is null.
  void TearDown() override { setRightsServerClient(nullptr); }
};

// ---- the table --------------------------------------------------------------

TEST(RightsTable, StartValuesAndKeys) {
  // Pins the number of rights in the table. The parse order below is shorter, 49 entries, so a
  // change to the rights may need both numbers adjusted.
  EXPECT_EQ(rightTable().size(), 53);
  for (uint8_t *r : {&db_fenster, &spezialabfragen, &dicom_sent, &flags_setzen, &tg18hy_edit})
    EXPECT_EQ(*r, 1);
  for (uint8_t *r :
       {&visualinspection_edit, &datacare, &show_vip_patients, &datacare_create_patient})
    EXPECT_EQ(*r, 0);
  EXPECT_EQ(findRight("dicom_sent"), &dicom_sent);
  EXPECT_EQ(findRight("db_kein_abfragelimit"), &db_kein_abfragelimit);
  EXPECT_EQ(findRight("spezialabfragen"), nullptr); // no key string of its own
  // Key lookup is case-sensitive: "Mpr" finds nothing although mpr is a right.
  EXPECT_EQ(findRight("Mpr"), nullptr);
  EXPECT_EQ(parseOrder().size(), 49);
}

TEST(RightsTable, SetAllFalseAndTrue) {
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  a->addMandant("Nord", "N");
  permission_mandanten << "Nord";
  rapport_view_set << "CT";
  worklist_view_set << "W";
  setAllPermissions(false);
  for (uint8_t *r : {&db_fenster, &spezialabfragen, &dicom_sent_archiv, &flags_setzen, &datacare})
    EXPECT_EQ(*r, 0);
  EXPECT_EQ(pstate_view, 1); // kept while the flag is off
  for (uint8_t *r : {&db_kein_abfragelimit, &unsignierter_ris_einsprung, &change_https_password})
    EXPECT_EQ(*r, 1); // untouched
  // Denying everything switches the tenants off and empties the department sets, yet the list of
  // tenant names in permission_mandanten survives.
  EXPECT_FALSE(a->mandanten[0].enabled);
  EXPECT_TRUE(rapport_view_set.isEmpty());
  EXPECT_TRUE(worklist_view_set.isEmpty());
  EXPECT_EQ(permission_mandanten, QStringList{"Nord"});

  // With this flag on, pstate_view is denied along with the rest; with it off it kept its 1 above.
  evaluate_permission_pstate_view = 1;
  setAllPermissions(false);
  EXPECT_EQ(pstate_view, 0);

  // Set to 0 by hand because denying left it at 1; only then does the 0 below show that granting
  // everything skips it too.
  change_https_password = 0;
  setAllPermissions(true);
  for (uint8_t *r : {&db_fenster, &datacare, &tasklist_admin, &lehrarchiv_publisher, &pstate_view})
    EXPECT_EQ(*r, 1);
  // Granting everything has exceptions: these four stay at 0 and have to be granted some other
  // way.
  for (uint8_t *r :
       {&visualinspection_edit, &visualinspection_view, &show_vip_patients, &change_https_password})
    EXPECT_EQ(*r, 0);
  EXPECT_TRUE(a->mandanten[0].enabled);
}

// A reset is not a return to the start table: dicom_sent starts at 1 but is 0 after this deny and
// reset, while db_fenster comes back to 1.
TEST(RightsTable, ResetKeepsFlagsSetzen) {
  setAllPermissions(false);
  resetPermissions();
  EXPECT_EQ(db_fenster, 1);
  EXPECT_EQ(spezialabfragen, 1);
  EXPECT_EQ(dicom_sent, 0);
  EXPECT_EQ(store_manual_sync, 0);
  EXPECT_EQ(flags_setzen, 0); // unchanged by reset
}

// The highest granted right decides the level: edit gives 2, and admin on top of it gives 3. A
// level n above 0 is allowed when n is at most the current level, whereas 0 is allowed only while
// the level itself is 0.
TEST(RightsTable, Levels) {
  EXPECT_TRUE(tasklistAllowed(0));
  EXPECT_EQ(tasklistLevel(), 0);
  tasklist_edit = 1;
  EXPECT_EQ(tasklistLevel(), 2);
  EXPECT_FALSE(tasklistAllowed(0));
  EXPECT_TRUE(tasklistAllowed(1));
  EXPECT_TRUE(tasklistAllowed(2));
  EXPECT_FALSE(tasklistAllowed(3));
  EXPECT_FALSE(tasklistAllowed(4));
  tasklist_admin = 1;
  EXPECT_EQ(tasklistLevel(), 3);
  // A tasklist right must not raise the demolist level; the two are worked out from separate
  // flags.
  tasklist_workflow = 1;
  EXPECT_EQ(demolistLevel(), 0);
  demolist_superadmin = 1;
  EXPECT_EQ(demolistLevel(), 4);
}

// ---- permission systems, spot-checked at every system -----------------------

struct SystemCase {
  int system;
  const char *call; // expected rights-server query, "" for none
  // Flag addresses with expected values. The flags are read through the pointers after
  // initPermissions has run, so the table can be built beforehand.
  std::vector<std::pair<uint8_t *, int>> rights;
  int ads;      // ads_login_state afterwards
  bool refresh; // refreshCurrent ran
};

TEST_F(Rights, EverySystem) {
  // Each row lists only flags that tell its system apart. Systems 1 and 3 both deny mpr and
  // db_fenster, for example, but 3 ends with ads_login_state 1 and no refresh.
  const std::vector<SystemCase> cases = {
      {0, "", {{&pstate_view, 1}, {&mpr, 0}, {&datacare, 0}}, 0, true},
      {1, "", {{&mpr, 0}, {&db_fenster, 0}, {&db_kein_abfragelimit, 1}}, 0, true},
      {2, "", {{&mpr, 1}, {&datacare, 1}, {&visualinspection_edit, 0}}, 0, true},
      {3, "", {{&mpr, 0}, {&db_fenster, 0}}, 1, false},
      {4, "groups", {{&mpr, 1}, {&vrt, 0}}, 0, true},
      {5, "", {{&mpr, 1}, {&vrt, 1}, {&db_fenster, 0}}, 0, true},
      {6, "groups", {{&mpr, 1}, {&db_fenster, 0}}, 0, true},
      {7,
       "",
       {{&dicom_sent, 0},
        {&pdf_sent, 1},
        {&rapport_view, 1},
        {&rapport_edit, 0},
        {&scapture, 0},
        {&tasklist_admin, 1},
        {&flags_setzen, 0},
        {&pstate_view, 1},
        {&db_kein_abfragelimit, 1}},
       0,
       true},
      {8, "", {{&dicom_sent, 1}, {&dicom_sent_archiv, 0}, {&pdf_sent, 1}}, 0, true},
      {9, "user", {{&mpr, 1}, {&db_fenster, 0}}, 0, true},
      {10, "login", {{&mpr, 1}}, 0, true},
      {11, "remote", {{&mpr, 1}}, 0, true},
  };
  for (const SystemCase &c : cases) {
    SCOPED_TRACE(c.system);
    resetPermissionState();
    // Starting from everything denied means that a 1 for mpr or datacare afterwards was granted by
    // the system under test.
    setAllPermissions(false);
    // Systems 7 and 8 begin at 2 and must end at 0, which shows that the state is cleared; the
    // others begin at 0, so the 1 after system 3 was set by the load.
    ads_login_state = c.system == 7 || c.system == 8 ? 2 : 0;
    // Denying everything does not touch this flag, so it is set by hand; systems 1 and 7 must
    // leave it at 1.
    db_kein_abfragelimit = 1;
    permission_groups = QStringList{"g1", "g2"};
    sap_user = "sapuser";
    client.call.clear();
    // Created anew in each round, so its count starts at zero and holds only signals from this
    // system's load.
    QSignalSpy spy(&archivList, &ArchivList::currentChanged);
    rechte_system = c.system;
    EXPECT_TRUE(initPermissions());
    EXPECT_EQ(client.call, c.call);
    // Iterates by reference because the failure message computes the index from the element's
    // address; a copy would give a meaningless number.
    for (const auto &r : c.rights)
      EXPECT_EQ(*r.first, r.second) << "right #" << (&r - &c.rights[0]);
    EXPECT_EQ(ads_login_state, c.ads);
    EXPECT_EQ(spy.count() > 0, c.refresh);
  }
  // Only the query name is cleared between rounds, so the user recorded in the round for system 9
  // is still there after the loop.
  EXPECT_EQ(client.user, "sapuser");
}

TEST_F(Rights, GroupSystemsPassTheirGroups) {
  rechte_system = 4;
  initPermissions();
  EXPECT_TRUE(client.groups.isEmpty()); // the client fills in the local groups
  // System 6 hands over the configured list as it is, in contrast to system 4 above, which passes
  // an empty one.
  permission_groups = QStringList{"radiologie"};
  rechte_system = 6;
  initPermissions();
  EXPECT_EQ(client.groups, QStringList{"radiologie"});
  // The reply's tenant came back on, the other stays off.
  EXPECT_TRUE(fs->mandanten[0].enabled);
  EXPECT_FALSE(fs->mandanten[1].enabled);
  EXPECT_TRUE(rights_loaded);
}

TEST_F(Rights, PstateViewInSystemZeroAndHttpsSystemsFollowsTheFlag) {
  evaluate_permission_pstate_view = 1;
  for (int system : {0, 7}) {
    // Put back to 1 in each round, since the previous system has just dropped it to 0 and the next
    // check would otherwise prove nothing.
    pstate_view = 1;
    rechte_system = system;
    initPermissions();
    EXPECT_EQ(pstate_view, 0) << system;
  }
}

TEST_F(Rights, WebArchiveOrEmergencyLeavesRightsAlone) {
  ARCHIV *web = archivList.add("web", "127.0.0.1", 1);
  ASSERT_TRUE(archivList.setCurrent(web));
  rechte_system = 7;
  initPermissions();
  // With the file archive current, system 7 sets dicom_sent and scapture to 0, as EverySystem
  // shows; here both keep their start value 1.
  EXPECT_EQ(dicom_sent, 1);
  EXPECT_EQ(scapture, 1);
  // Back to the ordinary archive, so that cfg::notfall is the only reason left for system 1 not to
  // deny mpr.
  ASSERT_TRUE(archivList.setCurrent(fs));
  cfg::notfall = true;
  rechte_system = 1;
  initPermissions();
  EXPECT_EQ(mpr, 1);
}

TEST(RightsDeath, UnknownSystemIsFatal) {
  kit::useThreadsafeDeathTests();
  // The nearest values outside the known range 0 to 11, one on either side. Each death check runs
  // in a child process, so the loop survives the first abort.
  for (int system : {12, -1}) {
    rechte_system = system;
    EXPECT_DEATH(
        initPermissions(),
        QByteArray("Unknown Permission system " + QByteArray::number(system) + " !!!").constData());
  }
}

TEST(RightsSystems, OnlyHttpsInSevenAndEight) {
  for (int s = 0; s <= 11; ++s) {
    rechte_system = s;
    EXPECT_EQ(onlyHttpsAllowed(), s == 7 || s == 8) << s;
  }
  // The mode needs both conditions, this user name and system 11; the checks below break one at a
  // time.
  UserIdentity::set_users("RemoteSystemUser", "");
  rechte_system = 10;
  EXPECT_FALSE(isRemoteSystemUserMode());
  rechte_system = 11;
  EXPECT_TRUE(isRemoteSystemUserMode());
  UserIdentity::set_users("anna", "");
  EXPECT_FALSE(isRemoteSystemUserMode());
}

// Without a rights server client every query fails and leaves all denied.
TEST(RightsServer, NoClientDeniesEverything) {
  ASSERT_EQ(rightsServerClient(), nullptr);
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  a->addMandant("Nord", "N");
  permission_mandanten << "Nord";
  rights_loaded = 1;
  struct {
    int system;
    // A failed query leaves ads_login_state at 1 for systems 9 and 11 and at 0 for 4, 6 and 10. In
    // EverySystem, where the query is answered, all five end at 0.
    int ads;
  } cases[] = {{4, 0}, {6, 0}, {9, 1}, {10, 0}, {11, 1}};
  for (const auto &c : cases) {
    resetPermissionState();
    // Set to 1 after the reset so that the false below shows the failed load clearing it, not
    // merely a flag that was never set.
    rights_loaded = 1;
    rechte_system = c.system;
    initPermissions();
    EXPECT_EQ(mpr, 0) << c.system;
    EXPECT_EQ(db_fenster, 0) << c.system;
    EXPECT_EQ(tasklist_view, 0) << c.system;
    EXPECT_FALSE(rights_loaded) << c.system;
    EXPECT_TRUE(permission_mandanten.isEmpty());
    EXPECT_EQ(ads_login_state, c.ads) << c.system;
  }
  EXPECT_FALSE(a->mandanten[0].enabled);
}

// ---- group mapping (system 5) --------------------------------------------

TEST(RightsGroupMapping, BuiltInTableIsEmpty) {
  EXPECT_TRUE(permission_group_mapping.isEmpty());
  EXPECT_TRUE(permission_full_rights_group.isEmpty());
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  a->addMandant("Nord", "N");
  // Matching no row is not a failure: the rights count as loaded, mpr is on, and the database
  // window and the tenants stay off.
  permissionsFromGroupNames();
  EXPECT_EQ(mpr, 1);
  EXPECT_EQ(db_fenster, 0);
  EXPECT_FALSE(a->mandanten[0].enabled);
  EXPECT_TRUE(rights_loaded);
}

// Sample rows against the user's real groups; false with a note on stderr.
bool sampleGroupMapping(const QString &group) {
  bool ok = true;
  // Collects results by hand instead of using EXPECT, because this function also runs in a child
  // process that can report back only through its exit status.
  auto check = [&ok](bool c, const char *what) {
    if (!c)
      fprintf(stderr, "group mapping: %s\n", what);
    ok = ok && c;
  };
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  a->addMandant("Nord", "N");
  a->addMandant("Sued", "S");
  a->addMandant("West", "W");
  archivList.setCurrent(a);
  // The row that should not match comes first, so the search has to go past it to reach the user's
  // own group.
  permission_group_mapping = {{"sample_no_such_group", {"West"}}, {group, {"Nord", "Sued"}}};
  // This flag starts at 1 and denying everything leaves it alone, so it is cleared here to show
  // that the matching row sets it.
  db_kein_abfragelimit = 0;
  permissionsFromGroupNames();
  check(a->mandanten[0].enabled && a->mandanten[1].enabled, "row tenants on");
  check(!a->mandanten[2].enabled, "other row's tenant off");
  check(db_fenster == 1 && db_kein_abfragelimit == 1, "matching row grants the database");
  check(dicom_sent == 0 && mpr == 1, "everything else denied, mpr and vrt on");
  check(rights_loaded == 1, "loaded");

  // Members of the full-rights group keep what they have.
  resetPermissionState();
  permission_full_rights_group = group;
  // The row matches the same group on purpose: had the mapping run, dicom_sent would be 0 and
  // rights_loaded 1, so the full-rights check must come first.
  permission_group_mapping = {{group, {"West"}}};
  permissionsFromGroupNames();
  check(dicom_sent == 1 && rights_loaded == 0, "full-rights group untouched");
  return ok;
}

TEST(RightsGroupMapping, SampleRowsAgainstTheRealGroups) {
  const QStringList groups = group_names();
  if (!groups.isEmpty() && !groups.first().isEmpty()) {
    EXPECT_TRUE(sampleGroupMapping(groups.first()));
    return;
  }
  // No supplementary group here: give a child process the group "root".
  if (geteuid() != 0)
    GTEST_SKIP() << "the test user belongs to no named group";
  kit::useThreadsafeDeathTests();
  // The child's exit status tells the outcomes apart: 2 if setgroups failed, 1 if a mapping check
  // failed, 0 if all held. The changed group list ends with the child.
  EXPECT_EXIT(
      {
        const gid_t root = 0;
        if (setgroups(1, &root) != 0)
          _exit(2);
        _exit(sampleGroupMapping(group_names().value(0)) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- reply lines ----------------------------------------------------------

TEST(RightsReplyLines, PrefixesExactKeysAndLengths) {
  setAllPermissions(false);
  // The longest accepted line has 990 bytes: 3 + 987 still grants vrt, while 8 + 983 = 991 is
  // dropped and klammern stays 0.
  const QByteArray line990 = "vrt" + QByteArray(987, 'x');
  const QByteArray line991 = "klammern" + QByteArray(983, 'x');
  // Covers the matching rules in one call. "mprXYZ" grants mpr by its prefix, but "rapport_edit"
  // followed by a carriage return grants nothing, since that key must match exactly. The value "
  // Radiologie " is trimmed. The entry with an embedded NUL needs its length of 15 given (10 + 1 +
  // 4), or the array would stop at the NUL.
  parsePermissionLines({"mprXYZ", "rapport_view", "rapport_edit\r", "rapport_edit=  Radiologie ",
                        "pstate", "dicom_sent", "datacare_modify_patient_id", line990, line991, "",
                        QByteArray("db_fenster\0junk", 15), "unknown_right"});
  EXPECT_EQ(mpr, 1);
  EXPECT_EQ(rapport_view, 1);
  EXPECT_EQ(rapport_edit, 0);
  EXPECT_EQ(rapport_edit_set, QSet<QString>{"Radiologie"});
  EXPECT_EQ(pstate, 1);
  EXPECT_EQ(pstate_view, 1); // kept by setAll (flag off), not by the line
  EXPECT_EQ(dicom_sent, 1);
  EXPECT_EQ(dicom_sent_archiv, 1);
  EXPECT_EQ(datacare_modify_patient_id, 1);
  // This key is a prefix of datacare_modify_patient_id, so the longer key has to be tried first,
  // or the line would grant the wrong right.
  EXPECT_EQ(datacare_modify_patient, 0);
  EXPECT_EQ(vrt, 1);
  EXPECT_EQ(klammern, 0);
  EXPECT_EQ(db_fenster, 1);
  EXPECT_TRUE(rights_loaded);
}

TEST(RightsReplyLines, PstateViewLineGrantsOnlyItself) {
  // Without the flag pstate_view would survive the denial as 1, and the check after the line would
  // pass whether or not the line worked.
  evaluate_permission_pstate_view = 1;
  setAllPermissions(false);
  parsePermissionLines({"pstate_view"});
  EXPECT_EQ(pstate_view, 1);
  EXPECT_EQ(pstate, 0);
}

TEST(RightsReplyLines, ValuedLinesAndTenants) {
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  a->addMandant("Nord", "N");
  // A tenant with an empty name, there to be matched by the empty entry between the two commas
  // below.
  a->addMandant("", "E");
  a->addMandant("Sued", "S");
  setAllPermissions(false);
  // Added after the denial, so its absence later shows that a valued line replaces the set and
  // does not add to it.
  varnok_merkmal_set << "old";
  // The tenant value ends at the newline, so West is dropped and the list is Nord, an empty name
  // and Sued. "rapport_view=Labor" fills only the department set; the right itself stays 0.
  parsePermissionLines({"mandant=Nord,,Sued\nWest", "varnok_merkmal=V1", "worklist_view= CT ",
                        "rapport_view=Labor"});
  EXPECT_EQ(permission_mandanten, (QStringList{"Nord", "", "Sued"}));
  for (const Mandant &m : a->mandanten)
    EXPECT_TRUE(m.enabled) << m.name.toStdString();
  EXPECT_EQ(varnok_merkmal_set, QSet<QByteArray>{"V1"});
  EXPECT_EQ(worklist_view_set, QSet<QString>{"CT"});
  EXPECT_EQ(rapport_view_set, QSet<QString>{"Labor"});
  EXPECT_EQ(rapport_view, 0);
}

TEST(RightsAssignments, ResultsAndGrants) {
  QString err;
  EXPECT_EQ(parsePermissionAssignments("mpr=0", err), 1);
  EXPECT_EQ(mpr, 0);
  // The trailing newline alone turns the result from 1 into 3. Empty text gives 0, and text with
  // an error_message gives 2.
  EXPECT_EQ(parsePermissionAssignments("mpr=0\n", err), 3);
  EXPECT_EQ(parsePermissionAssignments("", err), 0);
  EXPECT_EQ(parsePermissionAssignments("db_fenster=1\ndicom_sent=1\nrapport_edit=CT\nbogus", err),
            3);
  EXPECT_EQ(db_fenster, 1);
  EXPECT_EQ(dicom_sent_archiv, 1);
  EXPECT_EQ(rapport_view_set, QSet<QString>{"CT"}); // edit departments may be viewed
  EXPECT_EQ(ads_login_state, 2);
  // The last error_message wins and is decoded as UTF-8. The rights in the same text are still
  // applied, so mpr ends at 1.
  EXPECT_EQ(parsePermissionAssignments("mpr=1\nerror_message=first\nerror_message=zweite ü", err),
            2);
  EXPECT_EQ(err, QString("zweite ü"));
  EXPECT_EQ(mpr, 1);
  EXPECT_EQ(db_fenster, 0); // every load starts from nothing
  // Unlike parsePermissionLines, this parser does not mark the rights as loaded.
  EXPECT_FALSE(rights_loaded);
}

TEST(RightsAssignments, PrefixesAndExactKeys) {
  QString err;
  // "mpr=1junk" still grants mpr, but "rapport_edit=1x" is not a grant: anything other than a
  // plain 1 is taken as a department name, which is then added to the view set as well.
  EXPECT_EQ(parsePermissionAssignments("mpr=1junk\nrapport_view=1\nrapport_edit=1x\nvrt=0\n", err),
            3);
  EXPECT_EQ(mpr, 1);
  EXPECT_EQ(rapport_view, 1);
  EXPECT_EQ(rapport_edit, 0);
  EXPECT_EQ(vrt, 0);
  EXPECT_EQ(rapport_edit_set, QSet<QString>{"1x"});
  EXPECT_EQ(rapport_view_set, QSet<QString>{"1x"});
}

// No archive is made current beforehand; the load has to pick one itself and enable its tenant.
TEST(RightsAssignments, FirstLoadMakesAnArchiveCurrent) {
  ARCHIV *a = archivList.add("a", "127.0.0.1", -1);
  a->addMandant("Nord", "N");
  QString err;
  parsePermissionAssignments("mandant=Nord\n", err);
  EXPECT_EQ(archivList.current, a);
  EXPECT_TRUE(a->mandanten[0].enabled);
}

// ---- report ---------------------------------------------------------------

TEST(RightsReport, LinesConditionsAndDepartmentLists) {
  setAllPermissions(false);
  const QByteArray denied = report();
  EXPECT_TRUE(denied.startsWith("Datenbankfenster         : 0\n"
                                "Spezialabfragen          : 0\n"
                                "DB Kommentare Bearbeiten : 0\n"));
  // In the denied state this is the last line; the conditional lines and department lists checked
  // below come after it.
  EXPECT_TRUE(denied.endsWith("Leerpatienten anlegen : 0\n"));
  EXPECT_FALSE(denied.contains("Datacare"));
  EXPECT_FALSE(denied.contains("Lehrarchiv"));
  EXPECT_FALSE(denied.contains("MPI"));
  EXPECT_FALSE(denied.contains("Manuelle"));

  rapport_view_set << "Labor";
  worklist_view_set << "CT";
  datacare = 1;
  // Any non-zero value is reported as 1, so the 5 must not show up in the text.
  store_manual_sync = 5;
  cfg::db_metatag_field = true;
  const QByteArray r = report();
  EXPECT_TRUE(r.contains("Leerpatienten anlegen : 0\n"
                         "Rapportabteilungen (nur anzeigen) :  Labor\n\n"
                         "Lehrarchiv Publisher            : 0\n"
                         "Datacare                       : 1\n"
                         "Manuelle Synchronisationen speichern : 1\n"
                         "Worklist :  CT\n\n"))
      << r.constData();
  // The set still holds CT, so it is this flag alone that takes the worklist section out of the
  // report.
  evaluate_permission_worklist_view = 1;
  EXPECT_FALSE(report().contains("Worklist"));
}

// ---- scrambling -----------------------------------------------------------

TEST(RightsScramble, TwiceRestoresAndKeyMovesToASetting) {
  ASSERT_EQ(QByteArray(kDefaultRightsScrambleKey).size(), 64);
  // No character meets its key character, so no NUL cuts the second pass.
  char text[] = "GEHEIMER TEXT";
  // Scrambling is an XOR of each character with the key character at the same place, so a second
  // pass with the same key restores the text.
  scrambleString(text);
  EXPECT_NE(QByteArray(text, 13), "GEHEIMER TEXT");
  EXPECT_EQ(int(std::strlen(text)), 13);
  scrambleString(text);
  EXPECT_EQ(QByteArray(text), "GEHEIMER TEXT");

  // A character equal to the key character at its place turns into NUL.
  char same[] = {kDefaultRightsScrambleKey[0], 'x', 0};
  scrambleString(same);
  EXPECT_EQ(same[0], 0);
  // A null pointer must be accepted and do nothing.
  scrambleString(nullptr);

  kit::ScratchHome home;
  ASSERT_TRUE(home.isValid());
  initSettingsNames();
  EXPECT_EQ(rightsScrambleKey(), kDefaultRightsScrambleKey);
  const QByteArray other(64, 'a');
  setStartupSetting("rights_scramble_key", QString::fromLatin1(other));
  EXPECT_EQ(rightsScrambleKey(), other);
  char one[] = "A";
  scrambleString(one);
  // Worked out: 0x41 ^ 0x61 = 0x20, which shows that the key from the setting was used and not the
  // default one.
  EXPECT_EQ(one[0], 'A' ^ 'a');
  // A key of four characters is not accepted and the default takes over, whereas the 64-character
  // one above was used.
  setStartupSetting("rights_scramble_key", "kurz");
  EXPECT_EQ(rightsScrambleKey(), kDefaultRightsScrambleKey);
  resetSettingsNames();
}

} // namespace
