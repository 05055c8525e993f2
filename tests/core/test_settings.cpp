#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/settings.h"
#include "tests/kit/child_process.h"
#include "tests/kit/memory_probe.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/scratch_home.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <gtest/gtest.h>

namespace {

const char *const kAsk = "Zugriff auf systemweite Registry nicht gestattet. Wollen Sie die "
                         "Einstellung für den aktuellen Benutzer abspeichern?";
const char *const kUserFailed =
    "Zugriff auf Benutzer-Registry nicht gestattet. Die Einstellung wird nicht gespeichert.";

QStringList g_warnings;
void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &msg) {
  if (type == QtWarningMsg)
    g_warnings << msg;
}

class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    initSettingsNames();
  }
  QString systemFile() const { return home.systemIniPath("HalcyraPacs", "TolvarViewer"); }
  QString userFile() const { return home.userIniPath("HalcyraPacs", "TolvarViewer"); }
  void writeSystem(const QByteArray &ini) {
    ASSERT_TRUE(kit::ScratchHome::writeFile(systemFile(), ini));
  }
  void writeUser(const QByteArray &ini) {
    ASSERT_TRUE(kit::ScratchHome::writeFile(userFile(), ini));
  }
  // The system file can be read but not written (for root as well).
  void systemReadOnly() {
    writeSystem("[StartupSettings]\nother=1\n");
    ASSERT_TRUE(home.makeReadOnly(systemFile()));
  }

  kit::ScratchHome home;
};

} // namespace

TEST_F(Settings, NamesLiveInTheScratchConfigDirectories) {
  EXPECT_EQ(settingsApplicationName, "TolvarViewer");
  EXPECT_EQ(systemSettingsFile, systemFile());
  EXPECT_EQ(userSettingsFile, userFile());
  EXPECT_EQ(activeSettingsFile, userSettingsFile);
  EXPECT_TRUE(systemSettingsFile.startsWith(home.systemConfigDir() + "/HalcyraPacs/"));
  EXPECT_TRUE(userSettingsFile.startsWith(home.userConfigDir() + "/HalcyraPacs/"));
}

TEST_F(Settings, RegistryIdSuffixOnlyFromSafeCharacters) {
  struct Case {
    const char *id;
    const char *app;
    bool warns;
  } cases[] = {
      {"", "TolvarViewer", false},
      {"site-2.a_B9", "TolvarViewer_site-2.a_B9", false},
      {"../../etc/evil", "TolvarViewer", true},
      {"a/b", "TolvarViewer", true},
      {"with blank", "TolvarViewer", true},
      {"line\nbreak", "TolvarViewer", true},
      {"umlaut\xc3\xa4", "TolvarViewer", true},
      {"%1%s", "TolvarViewer", true},
  };
  for (const Case &c : cases) {
    cfg::registry_id = QString::fromUtf8(c.id);
    g_warnings.clear();
    QtMessageHandler old = qInstallMessageHandler(captureWarnings);
    initSettingsNames();
    qInstallMessageHandler(old);
    EXPECT_EQ(settingsApplicationName, c.app) << c.id;
    EXPECT_EQ(g_warnings.size(), c.warns ? 1 : 0) << c.id;
    EXPECT_EQ(QFileInfo(userSettingsFile).absolutePath(), home.userConfigDir() + "/HalcyraPacs")
        << c.id;
    EXPECT_EQ(QFileInfo(systemSettingsFile).absolutePath(), home.systemConfigDir() + "/HalcyraPacs")
        << c.id;
  }
}

TEST_F(Settings, UserFileWinsForStartupSettingSystemFileForSystemWins) {
  writeSystem("[StartupSettings]\nboth=sys\nsysonly=s\n");
  writeUser("[StartupSettings]\nboth=usr\nuseronly=u\n");
  EXPECT_EQ(startupSetting("both").toString(), "usr");
  EXPECT_EQ(startupSettingSystemWins("both").toString(), "sys");
  EXPECT_EQ(startupSetting("useronly").toString(), "u");
  EXPECT_EQ(startupSettingSystemWins("useronly").toString(), "u");
  EXPECT_EQ(startupSetting("sysonly").toString(), "s");
  EXPECT_EQ(startupSettingSystemWins("sysonly").toString(), "s");
  for (const QVariant &v : {startupSetting("neither"), startupSettingSystemWins("neither")}) {
    EXPECT_EQ(v.userType(), QMetaType::Int);
    EXPECT_EQ(v.toInt(), -1);
  }
  // Other groups do not leak into StartupSettings.
  writeUser("[MonitorSettings]\nboth=mon\n");
  EXPECT_EQ(startupSetting("both").toString(), "sys");
  EXPECT_EQ(monitorSettingSystemWins("both").toString(), "mon");
}

TEST_F(Settings, MissingFilesGiveDefaultsAndAreNotCreatedByReads) {
  int i = 7;
  double d = 7;
  QString s = "keep";
  bool b = true;
  EXPECT_EQ(startupSetting("x").toInt(), -1);
  EXPECT_EQ(startupSettingSystemWins("x").toInt(), -1);
  EXPECT_FALSE(startupSettingInt(i, "x"));
  EXPECT_FALSE(startupSettingDouble(d, "x"));
  EXPECT_FALSE(startupSettingString(s, "x"));
  EXPECT_TRUE(startupSettingBool(b, "x"));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_TRUE(loadMonitorList().isEmpty());
  EXPECT_FALSE(QFile::exists(userFile()));
  EXPECT_FALSE(QFile::exists(systemFile()));
}

TEST_F(Settings, TypedReaders) {
  writeUser("[StartupSettings]\n"
            "num=42\nzero=0\nneg=-3\ntext=abc\nempty=\nfrac=2.5\ncomma=\"2,5\"\n"
            "t=true\nf=false\nnull=0\n");
  struct IntCase {
    const char *key;
    bool ok;
    int value;
  } ints[] = {{"num", true, 42},    {"zero", true, 0},   {"neg", false, 99},   {"text", false, 99},
              {"empty", false, 99}, {"frac", false, 99}, {"absent", false, 99}};
  for (const IntCase &c : ints) {
    int v = 99;
    EXPECT_EQ(startupSettingInt(v, c.key), c.ok) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  struct DoubleCase {
    const char *key;
    bool ok;
    double value;
  } doubles[] = {{"frac", true, 2.5}, {"zero", true, 0},   {"neg", false, 9},
                 {"text", false, 9},  {"comma", false, 9}, {"absent", false, 9}};
  QLocale::setDefault(QLocale(QLocale::German)); // numbers stay in the C locale
  for (const DoubleCase &c : doubles) {
    double v = 9;
    EXPECT_EQ(startupSettingDouble(v, c.key), c.ok) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  QLocale::setDefault(QLocale::c());
  struct BoolCase {
    const char *key;
    bool start, value;
  } bools[] = {{"t", false, true},
               {"f", true, false},
               {"null", true, false},
               {"absent", true, true},
               {"absent", false, false}};
  for (const BoolCase &c : bools) {
    bool v = c.start;
    EXPECT_TRUE(startupSettingBool(v, c.key));
    EXPECT_EQ(v, c.value) << c.key;
  }
  QString s = "keep";
  EXPECT_FALSE(startupSettingString(s, "empty"));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(startupSettingString(s, "text"));
  EXPECT_EQ(s, "abc");
}

TEST_F(Settings, SetAndRemoveWriteTheUserFileInTheCLocale) {
  QLocale::setDefault(QLocale(QLocale::German));
  setStartupSetting("http_username", "anna");
  setStartupSetting("ratio", 1.5);
  setStartupSetting("proxy_port", 3128);
  QLocale::setDefault(QLocale::c());
  const QByteArray ini = kit::ScratchHome::readFile(userFile());
  EXPECT_TRUE(ini.contains("[StartupSettings]")) << ini.constData();
  EXPECT_TRUE(ini.contains("http_username=anna"));
  EXPECT_TRUE(ini.contains("ratio=1.5"));
  EXPECT_TRUE(ini.contains("proxy_port=3128"));
  EXPECT_FALSE(QFile::exists(systemFile()));
  double d = 0;
  EXPECT_TRUE(startupSettingDouble(d, "ratio"));
  EXPECT_EQ(d, 1.5);
  removeStartupSetting("http_username");
  EXPECT_EQ(startupSetting("http_username").toInt(), -1);
  EXPECT_EQ(startupSetting("proxy_port").toInt(), 3128);
}

TEST_F(Settings, WriteGoesToAWritableSystemFileWithoutAQuestion) {
  kit::ModalAnswerer noBoxes; // any box fails the test
  writeStartupSetting("OPENGL", "1");
  EXPECT_TRUE(kit::ScratchHome::readFile(systemFile()).contains("OPENGL=1"));
  EXPECT_FALSE(QFile::exists(userFile()));
  EXPECT_EQ(startupSettingSystemWins("OPENGL").toString(), "1");
}

TEST_F(Settings, ReadOnlySystemFileAsksBeforeTheUserFile) {
  systemReadOnly();
  {
    kit::ModalAnswerer answer;
    answer.expect(kAsk, QMessageBox::No);
    writeStartupSetting("OPENGL", "1");
    ASSERT_EQ(answer.seen().size(), 1);
    const kit::SeenBox &box = answer.seen()[0];
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, window_title(QString()));
    EXPECT_FALSE(box.hadParent);
    EXPECT_EQ(box.defaultButton, "&No");
    EXPECT_EQ(box.buttons.size(), 2);
  }
  EXPECT_FALSE(QFile::exists(userFile())) << "No must write nothing";
  {
    kit::ModalAnswerer answer;
    answer.expect(kAsk, QMessageBox::Yes);
    writeStartupSetting("OPENGL", "1");
  }
  EXPECT_TRUE(kit::ScratchHome::readFile(userFile()).contains("OPENGL=1"));
  EXPECT_FALSE(kit::ScratchHome::readFile(systemFile()).contains("OPENGL"));
  // The system file still reads; its other value is intact.
  EXPECT_EQ(startupSettingSystemWins("other").toString(), "1");
  EXPECT_EQ(startupSettingSystemWins("OPENGL").toString(), "1");
}

TEST_F(Settings, UnwritableUserFileIsReportedAfterYes) {
  ASSERT_TRUE(kit::ScratchHome::blockDirectory(home.systemConfigDir() + "/HalcyraPacs"));
  ASSERT_TRUE(kit::ScratchHome::blockDirectory(home.userConfigDir() + "/HalcyraPacs"));
  kit::ModalAnswerer answer;
  answer.expect(kAsk, QMessageBox::Yes).expect(kUserFailed, QMessageBox::Ok);
  writeMonitorSetting("MonitorId", "X");
  EXPECT_TRUE(answer.allAnswered());
  ASSERT_EQ(answer.seen().size(), 2);
  EXPECT_EQ(answer.seen()[1].buttons.size(), 1);
  EXPECT_EQ(answer.seen()[1].title, window_title(QString()));
}

TEST_F(Settings, MonitorListRoundTripAndFallbacks) {
  QList<MonitorEntry> list;
  MonitorEntry a;
  a.screen = 1;
  a.identifier = "DELL U2412M";
  a.geometry = QRect(1920, 0, 1920, 1200);
  MonitorEntry b;
  b.screen = 0;
  b.identifier = "EIZO";
  b.geometry = QRect(-10, 5, 800, 600);
  list << a << b;
  {
    kit::ModalAnswerer noBoxes;
    saveMonitorList(list, true);
  }
  EXPECT_TRUE(kit::ScratchHome::readFile(systemFile()).contains("Monitor\\size=2"));
  EXPECT_EQ(loadMonitorList(), list);

  // An empty system array falls back to the user file's.
  QFile::remove(systemFile());
  {
    kit::ModalAnswerer noBoxes;
    ASSERT_TRUE(kit::ScratchHome::blockDirectory(home.systemConfigDir() + "/HalcyraPacs"));
    saveMonitorList({b}, false); // not interactive: no question
  }
  EXPECT_EQ(loadMonitorList(), QList<MonitorEntry>{b});
}

// The stored array size is the file's word only: beyond kMaxMonitorEntries
// the rest is ignored with a warning.
TEST_F(Settings, StoredMonitorCountIsBounded) {
  QByteArray entries;
  for (int i = 1; i <= kMaxMonitorEntries + 1; ++i)
    entries += "Monitor\\" + QByteArray::number(i) + "\\screen=" + QByteArray::number(i) +
               "\nMonitor\\" + QByteArray::number(i) + "\\identifier=M" + QByteArray::number(i) +
               "\n";
  const struct {
    int stored;
    bool warned;
  } cases[] = {// neighbours differ in file size, so the settings cache sees each write
               {kMaxMonitorEntries, false},
               {2000000, true},
               {kMaxMonitorEntries + 1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored);
    writeSystem("[MonitorSettings]\nMonitor\\size=" + QByteArray::number(c.stored) + "\n" +
                entries);
    g_warnings.clear();
    QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    const QList<MonitorEntry> l = loadMonitorList();
    qInstallMessageHandler(previous);
    ASSERT_EQ(l.size(), kMaxMonitorEntries);
    EXPECT_EQ(l.last().screen, kMaxMonitorEntries);
    EXPECT_EQ(l.last().identifier, QString("M%1").arg(kMaxMonitorEntries));
    EXPECT_EQ(g_warnings.join('|').contains(
                  QString("the monitor list holds %1 entries; only the first %2 are used")
                      .arg(c.stored)
                      .arg(kMaxMonitorEntries)),
              c.warned)
        << g_warnings.join('|').toStdString();
  }
}

TEST_F(Settings, MonitorIdGivesOneEntryOnThePrimaryScreen) {
  writeSystem("[MonitorSettings]\nMonitor\\size=0\n");
  writeUser("[MonitorSettings]\nMonitor\\size=0\nMonitorId=X\n");
  QList<MonitorEntry> l = loadMonitorList();
  ASSERT_EQ(l.size(), 1);
  QScreen *primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(l[0].identifier, "X");
  EXPECT_EQ(l[0].screen, QGuiApplication::screens().indexOf(primary));
  EXPECT_EQ(l[0].geometry, primary->geometry());
  writeUser("[MonitorSettings]\nMonitor\\size=0\n");
  EXPECT_TRUE(loadMonitorList().isEmpty());
}

TEST_F(Settings, InteractiveMonitorSaveAsksAndNoKeepsEverything) {
  systemReadOnly();
  kit::ModalAnswerer answer;
  answer.expect(kAsk, QMessageBox::No);
  MonitorEntry e;
  e.identifier = "X";
  saveMonitorList({e}, true);
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_FALSE(QFile::exists(userFile()));
}

namespace {
// Every settings operation on an oversize file, the names' set-up included.
void touchEverySetting() {
  initSettingsNames();
  (void)startupSetting("OPENGL");
  (void)startupSettingSystemWins("OPENGL");
  (void)loadMonitorList();
  setStartupSetting("OPENGL", 0);
  removeStartupSetting("http_username");
  saveMonitorList({MonitorEntry()}, false);
}
} // namespace

// QSettings holds a file whole in memory: one past the bound is neither read
// nor written over (a small INI head, then a hole up to 1 GiB).
TEST_F(Settings, OversizeFilesAreNeitherReadNorWrittenOver) {
  const QByteArray head = "[StartupSettings]\nOPENGL=1\nhttp_username=anna\n"
                          "[MonitorSettings]\nMonitorId=X\n";
  const qint64 size = qint64(1) << 30;
  // Taken before the files grow: the kit's names come from QSettings objects.
  const QString system = systemFile(), user = userFile();
  for (const QString &f : {system, user}) {
    ASSERT_TRUE(kit::ScratchHome::writeFile(f, head));
    QFile file(f);
    ASSERT_TRUE(file.resize(size));
  }
  const QDateTime systemTime = QFileInfo(system).lastModified();
  const QDateTime userTime = QFileInfo(user).lastModified();

  kit::useThreadsafeDeathTests();
  EXPECT_EXIT(kit::exitWithinBudget(64 << 20, touchEverySetting), testing::ExitedWithCode(0), "");

  g_warnings.clear();
  QtMessageHandler old = qInstallMessageHandler(captureWarnings);
  EXPECT_TRUE(isAbsentSetting(startupSetting("OPENGL")));
  EXPECT_TRUE(isAbsentSetting(startupSettingSystemWins("OPENGL")));
  QString name;
  EXPECT_FALSE(startupSettingString(name, "http_username"));
  EXPECT_TRUE(loadMonitorList().isEmpty());
  touchEverySetting();
  {
    kit::ModalAnswerer answer;
    answer.expect(kAsk, QMessageBox::Yes);
    answer.expect(kUserFailed, QMessageBox::Ok);
    writeStartupSetting("OPENGL", 0);
    EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  }
  qInstallMessageHandler(old);

  for (const QString &f : {system, user}) {
    SCOPED_TRACE(f.toStdString());
    QFile file(f);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), size);
    EXPECT_EQ(file.read(head.size()), head);
    EXPECT_FALSE(QFile::exists(f + ".lock"));
    const QString warning = f + QString(": settings file of %1 bytes is larger than %2 bytes; it "
                                        "is neither read nor written")
                                    .arg(size)
                                    .arg(kMaxSettingsFileSize);
    EXPECT_EQ(g_warnings.count(warning), 1) << g_warnings.join('|').toStdString();
  }
  EXPECT_EQ(QFileInfo(system).lastModified(), systemTime);
  EXPECT_EQ(QFileInfo(user).lastModified(), userTime);
}

// The bound itself is still read; one byte more is not.
TEST_F(Settings, FileAtTheBoundIsRead) {
  const QString user = userFile();
  for (const qint64 size : {kMaxSettingsFileSize, kMaxSettingsFileSize + 1}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(kit::ScratchHome::writeFile(user, "[StartupSettings]\nOPENGL=1\n"));
    QFile file(user);
    ASSERT_TRUE(file.resize(size));
    EXPECT_EQ(isAbsentSetting(startupSetting("OPENGL")), size > kMaxSettingsFileSize);
  }
}
