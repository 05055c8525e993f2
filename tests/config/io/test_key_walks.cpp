// The walks over all keys (INI export, HTML report) against the key list in
// tests/config/data/config_keys.tsv.
#include "config/io/config_ini.h"
#include "config/io/settings_report.h"
#include "core/config_record.h"
#include "tests/config/table_file.h"
#include "tests/kit/process_state.h"
#include "tests/kit/scratch_home.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QStringList listedKeys() {
  QStringList keys;
  for (const QStringList &f : tables::read("config_keys.tsv", 4))
    keys << f[1];
  return keys;
}

// The file's lines as written, so a value's form (plain number or a tagged
// variant) is seen, not what a reader would convert it to.
QStringList iniLines(const QString &path) {
  return QString::fromUtf8(kit::ScratchHome::readFile(path)).split('\n');
}

TEST(KeyWalks, IniExportWritesOneByteIntsAndIntsAsPlainNumbers) {
  QTemporaryDir dir;
  const QString path = dir.filePath("all.ini");
  kit::resetProcessState();
  cfg::jpeg_quality = 90;
  cfg::fester_cd_laufwerksbuchstabe = -3;
  cfg::RIS_PORT = -12;
  cfg::work_offline = 2;
  ASSERT_TRUE(saveConfigIni(path));
  const QStringList lines = iniLines(path);
  for (const char *want :
       {"jpeg_quality=90", "fester_cd_laufwerksbuchstabe=-3", "RIS_PORT=-12", "work_offline=2"})
    EXPECT_TRUE(lines.contains(QString::fromLatin1(want))) << want;
  kit::resetProcessState();
}

TEST(KeyWalks, IniExportWritesEveryListedKeyOnce) {
  QTemporaryDir dir;
  const QString path = dir.filePath("all.ini");
  kit::resetProcessState();
  ASSERT_TRUE(saveConfigIni(path));
  QStringList names;
  for (const QString &line : iniLines(path)) {
    const int eq = line.indexOf('=');
    if (eq > 0)
      names << line.left(eq);
  }
  QStringList keys = listedKeys();
  keys.sort();
  names.sort();
  EXPECT_EQ(names, keys);
}

TEST(KeyWalks, ReportRowsFollowTheListedOrder) {
  kit::ScratchHome home; // no stored geometry from the machine's own settings
  kit::resetProcessState();
  const QString html = settingsReportHtml();
  QStringList rows;
  const QRegularExpression row(QStringLiteral("<tr><td>([A-Za-z0-9_]+)</td>"));
  for (auto it = row.globalMatch(html); it.hasNext();)
    rows << it.next().captured(1);
  const QStringList keys = listedKeys();
  ASSERT_GE(rows.size(), keys.size());
  EXPECT_EQ(rows.mid(0, keys.size()), keys);
}

} // namespace
