// Every right against the list in tests/config/data/rights.tsv: start value,
// reset, set-all, the HTTPS-only systems 7 and 8, the reply line that grants
// it and its line in the rights report.
#include "config/archiv_list.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "tests/config/table_file.h"
#include "tests/kit/child_process.h"
#include "tests/kit/process_state.h"

#include <QMap>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

namespace {

struct Right {
  QString name;
  QString initial, reset, setAll, https78;
  bool reply;
  int reportPlace;
  QString reportMode, condition;
  QByteArray line; // "%d" for the value
  uint8_t *storage;
};

std::vector<Right> rights() {
  QMap<QString, uint8_t *> storage;
  for (const Permissions::RightInfo &r : Permissions::rightTable())
    storage.insert(QString::fromLatin1(r.var), r.storage);
  std::vector<Right> out;
  for (const QStringList &f : tables::read("rights.tsv", 10)) {
    Right r{f[0],
            f[1],
            f[2],
            f[3],
            f[4],
            f[5] == "yes",
            f[6].toInt(),
            f[7],
            f[8],
            f[9].toUtf8(),
            storage.value(f[0])};
    r.line.replace("\\n", "\n");
    EXPECT_NE(r.storage, nullptr) << "no right " << f[0].toStdString();
    out.push_back(r);
  }
  EXPECT_EQ(int(out.size()), Permissions::rightTable().size());
  return out;
}

constexpr uint8_t kMarker = 7; // a value no operation writes

void setEvery(const std::vector<Right> &rs, uint8_t v) {
  for (const Right &r : rs)
    *r.storage = v;
}

// The value a column gives; keep gives the marker the right held before.
int columnValue(const QString &column, bool v, bool pstateFlag, int system) {
  if (column == "keep")
    return kMarker;
  if (column == "v")
    return v;
  if (column == "pstate") // set all: v with the flag, else 1; systems 7/8: 1 without the flag
    return system ? !pstateFlag : (pstateFlag ? v : 1);
  if (column == "dsent78")
    return system == 8;
  return column.toInt();
}

// The rights whose value is not the expected one; empty when all are.
template <typename F> std::string wrongRights(const std::vector<Right> &rs, F expected) {
  QStringList out;
  for (const Right &r : rs)
    if (int(*r.storage) != expected(r))
      out << QStringLiteral("%1=%2 (want %3)").arg(r.name).arg(*r.storage).arg(expected(r));
  return out.join(", ").toStdString();
}

// The values at program start: checked in a child that has run nothing else.
TEST(RightsTableDeathTest, StartValues) {
  const std::vector<Right> rs = rights();
  kit::useThreadsafeDeathTests();
  EXPECT_EXIT(
      {
        const std::string wrong = wrongRights(rs, [](const Right &r) { return r.initial.toInt(); });
        fprintf(stderr, "%s\n", wrong.c_str());
        _exit(wrong.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RightsTable, StartUpStateOfTheTestKitIsTheStartValues) {
  const std::vector<Right> rs = rights();
  kit::resetProcessState();
  EXPECT_EQ(wrongRights(rs, [](const Right &r) { return r.initial.toInt(); }), "");
}

TEST(RightsTable, Reset) {
  const std::vector<Right> rs = rights();
  setEvery(rs, kMarker);
  resetPermissions();
  EXPECT_EQ(wrongRights(rs, [](const Right &r) { return columnValue(r.reset, false, false, 0); }),
            "");
}

TEST(RightsTable, SetAll) {
  const std::vector<Right> rs = rights();
  for (bool flag : {false, true}) {
    for (bool v : {false, true}) {
      SCOPED_TRACE(testing::Message() << "value " << v << ", pstate flag " << flag);
      kit::resetProcessState();
      evaluate_permission_pstate_view = flag;
      setEvery(rs, kMarker);
      setAllPermissions(v);
      EXPECT_EQ(wrongRights(rs, [&](const Right &r) { return columnValue(r.setAll, v, flag, 0); }),
                "");
    }
  }
  kit::resetProcessState();
}

TEST(RightsTable, HttpsOnlySystems) {
  const std::vector<Right> rs = rights();
  for (int system : {7, 8}) {
    for (bool flag : {false, true}) {
      SCOPED_TRACE(testing::Message() << "system " << system << ", pstate flag " << flag);
      kit::resetProcessState();
      evaluate_permission_pstate_view = flag;
      setEvery(rs, kMarker);
      rechte_system = system;
      ASSERT_TRUE(initPermissions());
      EXPECT_TRUE(Permissions::onlyHttpsAllowed());
      EXPECT_EQ(ads_login_state, 0);
      EXPECT_EQ(wrongRights(
                    rs, [&](const Right &r) { return columnValue(r.https78, true, flag, system); }),
                "");
    }
  }
  kit::resetProcessState();
}

TEST(RightsTable, AReplyLineOfTheRightsNameGrantsExactlyThatRight) {
  const std::vector<Right> rs = rights();
  for (const Right &r : rs) {
    SCOPED_TRACE(r.name.toStdString());
    kit::resetProcessState();
    setEvery(rs, 0);
    parsePermissionLines({r.name.toUtf8()});
    QStringList granted;
    if (r.reply)
      granted << r.name;
    // One key grants both; a line that begins with it is taken by it.
    if (r.name.startsWith("dicom_sent"))
      granted << "dicom_sent"
              << "dicom_sent_archiv";
    EXPECT_EQ(wrongRights(rs, [&](const Right &x) { return int(granted.contains(x.name)); }), "");
  }
  kit::resetProcessState();
}

// The report as the list says it reads in the current state.
QByteArray expectedReport(std::vector<Right> rs) {
  rs.erase(std::remove_if(rs.begin(), rs.end(), [](const Right &r) { return r.reportPlace == 0; }),
           rs.end());
  std::sort(rs.begin(), rs.end(),
            [](const Right &a, const Right &b) { return a.reportPlace < b.reportPlace; });
  QByteArray out;
  for (const Right &r : rs) {
    if (r.condition != "-" && !cfg::keyValue(*cfg::findKey(r.condition)).toBool())
      continue;
    int v = *r.storage;
    if (r.reportMode != "always" && v == 0)
      continue;
    if (r.reportMode == "granted1")
      v = 1;
    out += QByteArray(r.line).replace("%d", QByteArray::number(v));
  }
  return out;
}

QByteArray report() {
  std::unique_ptr<char[]> text(permissionsReport());
  return QByteArray(text.get());
}

// Each right granted alone, with every condition on: each line shows its own
// right's value; then everything granted and every condition off.
TEST(RightsTable, ReportLines) {
  const std::vector<Right> rs = rights();
  ASSERT_EQ(std::count_if(rs.begin(), rs.end(), [](const Right &r) { return r.reportPlace; }), 48);
  for (const Right &r : rs) {
    if (r.reportPlace == 0)
      continue;
    SCOPED_TRACE(r.name.toStdString());
    kit::resetProcessState();
    cfg::db_metatag_field = cfg::show_tolvar2edossier = cfg::db_mpi_houseid_supported = true;
    setEvery(rs, 0);
    *r.storage = 1;
    const QByteArray want = expectedReport(rs);
    ASSERT_TRUE(want.contains(QByteArray(r.line).replace("%d", "1")));
    EXPECT_EQ(report(), want);
  }
  kit::resetProcessState();
  setEvery(rs, 1);
  const QByteArray all = expectedReport(rs);
  EXPECT_FALSE(all.contains("MPI") || all.contains("Lehrarchiv") || all.contains("eDossier"));
  EXPECT_EQ(report(), all);
  kit::resetProcessState();
}

} // namespace
