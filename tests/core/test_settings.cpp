/*
 * Runs the settings functions against real INI files in a scratch home and checks which file
 * supplies a value, where a write ends up and which boxes appear. The fixture creates the home,
 * then calls initSettingsNames, which fills the global file names that reads and writes go by.
 * Later tests use files that must be refused before QSettings parses them: too large, of another
 * kind, unparsable, or holding a stored value with impossible claims. Reads that could block or
 * exhaust memory run in child processes. Warnings collect in g_warnings through Qt's process-wide
 * message handler, so tests clear the list before they count.
 */
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "tests/kit/child_process.h"
#include "tests/kit/memory_probe.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/scratch_home.h"

#include <QBitArray>
#include <QColor>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QPolygonF>
#include <QRegExp>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTimeZone>
#include <QUrl>
#include <QUuid>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The tests tell the two boxes apart by these texts. This one offers the user file when the system
// file cannot be written; the next one reports that the user file could not be written either.
const char *const kAsk = "Zugriff auf systemweite Registry nicht gestattet. Wollen Sie die "
                         "Einstellung für den aktuellen Benutzer abspeichern?";
const char *const kUserFailed =
    "Zugriff auf Benutzer-Registry nicht gestattet. Die Einstellung wird nicht gespeichert.";

// A global, because Qt's message handler is a plain function pointer and has no place for a test's
// own data.
QStringList g_warnings;
// Messages of other kinds are dropped while this handler is installed, so tests keep it in place
// just for the calls they watch and then put the former handler back.
void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &msg) {
  if (type == QtWarningMsg)
    g_warnings << msg;
}

// GoogleTest builds a new fixture object for each test, so each one starts with a home of its own
// and without the files of the test before.
class Settings : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    // Has to follow the check of the home: the file names are globals, and until this call they
    // may still point into the home of an earlier test. A test that changes the config folders
    // later must call it again.
    initSettingsNames();
  }
  // The expected path comes from the kit and not from systemSettingsFile, so the names test
  // compares two separate sources.
  QString systemFile() const { return home.systemIniPath("HalcyraPacs", "TolvarViewer"); }
  QString userFile() const { return home.userIniPath("HalcyraPacs", "TolvarViewer"); }
  // An ASSERT macro leaves only the function it stands in, which must return void. When the write
  // fails here, the failure is recorded but the calling test goes on.
  void writeSystem(const QByteArray &ini) {
    ASSERT_TRUE(kit::ScratchHome::writeFile(systemFile(), ini));
  }
  void writeUser(const QByteArray &ini) {
    ASSERT_TRUE(kit::ScratchHome::writeFile(userFile(), ini));
  }
  // The system file can be read but not written (for root as well).
  void systemReadOnly() {
    // The file is filled before it is locked. Its one value lets a test show that a refused write
    // left the old content readable.
    writeSystem("[StartupSettings]\nother=1\n");
    ASSERT_TRUE(home.makeReadOnly(systemFile()));
  }

  kit::ScratchHome home;
};

} // namespace

// The prefix checks tie both names to the scratch directories. If they fail, the other tests in
// this fixture may be working on files outside the scratch home.
TEST_F(Settings, NamesLiveInTheScratchConfigDirectories) {
  EXPECT_EQ(settingsApplicationName, "TolvarViewer");
  EXPECT_EQ(systemSettingsFile, systemFile());
  EXPECT_EQ(userSettingsFile, userFile());
  EXPECT_EQ(activeSettingsFile, userSettingsFile);
  EXPECT_TRUE(systemSettingsFile.startsWith(home.systemConfigDir() + "/HalcyraPacs/"));
  EXPECT_TRUE(userSettingsFile.startsWith(home.userConfigDir() + "/HalcyraPacs/"));
}

// The id becomes part of a file name. An accepted one is appended after an underscore; a refused
// one is dropped whole instead of being stripped of its bad characters, and that costs exactly one
// warning. An umlaut is refused although it is a letter.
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
    // The folder is compared as well as the name: an id such as "../../etc/evil", taken as it is,
    // would lead the file out of it.
    EXPECT_EQ(QFileInfo(userSettingsFile).absolutePath(), home.userConfigDir() + "/HalcyraPacs")
        << c.id;
    EXPECT_EQ(QFileInfo(systemSettingsFile).absolutePath(), home.systemConfigDir() + "/HalcyraPacs")
        << c.id;
  }
}

// The two readers look at the same pair of files in opposite order. The order matters just for a
// key that both files hold; a key held by one file is found by either reader.
TEST_F(Settings, UserFileWinsForStartupSettingSystemFileForSystemWins) {
  writeSystem("[StartupSettings]\nboth=sys\nsysonly=s\n");
  writeUser("[StartupSettings]\nboth=usr\nuseronly=u\n");
  EXPECT_EQ(startupSetting("both").toString(), "usr");
  EXPECT_EQ(startupSettingSystemWins("both").toString(), "sys");
  EXPECT_EQ(startupSetting("useronly").toString(), "u");
  EXPECT_EQ(startupSettingSystemWins("useronly").toString(), "u");
  EXPECT_EQ(startupSetting("sysonly").toString(), "s");
  EXPECT_EQ(startupSettingSystemWins("sysonly").toString(), "s");
  // Without a value both readers return the int -1, and its type is part of the contract. A caller
  // that must tell this from a stored -1 uses the find functions, which return an empty optional.
  for (const QVariant &v : {startupSetting("neither"), startupSettingSystemWins("neither")}) {
    EXPECT_EQ(v.userType(), QMetaType::Int);
    EXPECT_EQ(v.toInt(), -1);
  }
  // Other groups do not leak into StartupSettings.
  writeUser("[MonitorSettings]\nboth=mon\n");
  // writeUser replaced the whole file, so both=usr is gone and the system value shows through. The
  // new entry sits in another group and is seen by the monitor reader alone.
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
  // Unlike the other typed readers this one returns true without a stored value. It leaves b as it
  // was, so the caller's preset acts as the default.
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
  // 99 is the preset and marks a variable that was left alone. Zero is accepted, while a negative
  // number, a fraction, a text and an empty value are refused; 2.5 is not rounded to an int.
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
  // The comma case shows that the default locale has no say: a German reader would take "2,5" as
  // 2.5. The INI text quotes it because a bare comma would make QSettings read a list.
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
  // The default locale belongs to the whole process, so it is set back before anything else reads
  // or writes numbers.
  QLocale::setDefault(QLocale::c());
  // Where a value is stored, start is its opposite, so a reader that does nothing fails. The
  // absent key is tried from both presets, and both must survive.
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
  // An empty text counts as no value for this reader, although the key is in the file.
  EXPECT_FALSE(startupSettingString(s, "empty"));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(startupSettingString(s, "text"));
  EXPECT_EQ(s, "abc");
}

// Under the German locale 1.5 could be written as "1,5", which QSettings would read back as a list
// of two texts. Both the raw file and the typed reader are checked, so a matching error in writer
// and reader would still show.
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
  // Removal takes out one key: the first is absent again, while its neighbour in the same group
  // stays.
  EXPECT_EQ(startupSetting("http_username").toInt(), -1);
  EXPECT_EQ(startupSetting("proxy_port").toInt(), 3128);
}

// The write functions differ from setStartupSetting, which goes straight to the user file: they
// try the system file first and leave the user file alone when that works.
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
    // Must hold before the first element is used below.
    ASSERT_EQ(answer.seen().size(), 1);
    const kit::SeenBox &box = answer.seen()[0];
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, window_title(QString()));
    EXPECT_FALSE(box.hadParent);
    // No is the default, so pressing Enter without reading stores nothing. The text contains the
    // ampersand that marks the shortcut key.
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
  // The system file has no such key, so even the reader that prefers it goes on to the value just
  // written to the user file.
  EXPECT_EQ(startupSettingSystemWins("OPENGL").toString(), "1");
}

// With both folders blocked, Yes leads to a second failure. The user must then be told that
// nothing was saved, in a box that has a single button and the same title as the question.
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

// The entries are chosen to catch silent changes: screen 1 stands before screen 0, so a sorted
// list would differ, and one rectangle starts at a negative x.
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
  // This is how QSettings stores an array: the entries are numbered from 1 and the count sits
  // beside them under "size".
  EXPECT_TRUE(kit::ScratchHome::readFile(systemFile()).contains("Monitor\\size=2"));
  EXPECT_EQ(loadMonitorList(), list);

  // An empty system array falls back to the user file's.
  QFile::remove(systemFile());
  {
    kit::ModalAnswerer noBoxes;
    ASSERT_TRUE(kit::ScratchHome::blockDirectory(home.systemConfigDir() + "/HalcyraPacs"));
    // The system folder is blocked, so the list can land only in the user file. Saving b alone
    // makes the result different from the list saved before, which a stale read would return.
    saveMonitorList({b}, false); // not interactive: no question
  }
  EXPECT_EQ(loadMonitorList(), QList<MonitorEntry>{b});
}

// The stored array size is the file's word only: beyond kMaxMonitorEntries
// the rest is ignored with a warning.
TEST_F(Settings, StoredMonitorCountIsBounded) {
  // The file really holds one entry more than the limit, so it is the limit that cuts the list and
  // not the end of the data.
  QByteArray entries;
  for (int i = 1; i <= kMaxMonitorEntries + 1; ++i)
    entries += "Monitor\\" + QByteArray::number(i) + "\\screen=" + QByteArray::number(i) +
               "\nMonitor\\" + QByteArray::number(i) + "\\identifier=M" + QByteArray::number(i) +
               "\n";
  // The first case stores exactly the limit and gets no warning, although a further entry follows
  // in the file: the stored count decides. The second claims far more entries than there are, and
  // the list still ends at the limit.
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
    // Entry i was written with screen i, so the last one kept must carry the limit as its number.
    EXPECT_EQ(l.last().screen, kMaxMonitorEntries);
    EXPECT_EQ(l.last().identifier, QString("M%1").arg(kMaxMonitorEntries));
    // The warning has to name the stored count and not the number of entries found.
    EXPECT_EQ(g_warnings.join('|').contains(
                  QString("the monitor list holds %1 entries; only the first %2 are used")
                      .arg(c.stored)
                      .arg(kMaxMonitorEntries)),
              c.warned)
        << g_warnings.join('|').toStdString();
  }
}

// Both files hold an array of size 0, so neither supplies a list, and MonitorId alone makes the
// one entry. Screen number and geometry are not stored and come from the primary screen. Without
// MonitorId the list stays empty.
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
  // The second argument allows the question. The same save with false, as in the round-trip test,
  // goes to the user file without asking.
  saveMonitorList({e}, true);
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_FALSE(QFile::exists(userFile()));
}

namespace {
// Every settings operation on an oversize file, the names' set-up included.
void touchEverySetting() {
  // The results are thrown away: what counts is that each call returns and stays within the
  // caller's memory budget. The list is saved without interaction because nobody could answer a
  // box in the child process.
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
  // The head holds valid keys at the very start of the file, so a reader that looked at even a
  // part of it would find OPENGL and return a value.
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
  // Taken after the resize, which changes the times itself, and compared at the end to show that
  // nothing wrote to the files.
  const QDateTime systemTime = QFileInfo(system).lastModified();
  const QDateTime userTime = QFileInfo(user).lastModified();

  kit::useThreadsafeDeathTests();
  // The budget is 64 << 20, or 67108864 bytes, against 1073741824 for each file, so loading just
  // one of them whole would exceed it.
  EXPECT_EXIT(kit::exitWithinBudget(64 << 20, touchEverySetting), testing::ExitedWithCode(0), "");

  g_warnings.clear();
  QtMessageHandler old = qInstallMessageHandler(captureWarnings);
  EXPECT_FALSE(findStartupSetting("OPENGL"));
  EXPECT_FALSE(findStartupSettingSystemWins("OPENGL"));
  QString name;
  EXPECT_FALSE(startupSettingString(name, "http_username"));
  EXPECT_TRUE(loadMonitorList().isEmpty());
  touchEverySetting();
  {
    // The system file is refused as a target, which brings up the question. Yes then leads to the
    // user file, which is refused too, so both boxes must appear in this single write.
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
    // QSettings takes a lock file when it writes, so one left here would show that a write was at
    // least begun.
    EXPECT_FALSE(QFile::exists(f + ".lock"));
    const QString warning = f + QString(": settings file of %1 bytes is larger than %2 bytes; it "
                                        "is neither read nor written")
                                    .arg(size)
                                    .arg(kMaxSettingsFileSize);
    // Many calls above ran into each file, yet the warning must appear once per file. A repeated
    // one would flood the log, since settings are read often.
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
    // Padded with blank lines: NUL bytes would make it a file the reader
    // cannot parse.
    const QByteArray head = "[StartupSettings]\nOPENGL=1\n";
    ASSERT_TRUE(
        kit::ScratchHome::writeFile(user, head + QByteArray(int(size) - head.size(), '\n')));
    // The user file is the only one present, so no other file can supply the key: it must be found
    // at the limit and be missing at one byte more.
    EXPECT_EQ(!findStartupSetting("OPENGL"), size > kMaxSettingsFileSize);
  }
}

// A desktop session puts a folder of its own in front of the site's: every
// folder of XDG_CONFIG_DIRS is read in order, /etc/xdg after them when the
// list lacks it, and for each key the first file that holds it wins.
TEST_F(Settings, SystemSettingsComeFromEveryConfigFolderInOrder) {
  const QString front = home.userConfigDir() + "/kdedefaults";
  home.setFrontConfigDir(front);
  initSettingsNames();
  const QString site = home.siteIniPath();
  const QString frontFile = front + "/HalcyraPacs/TolvarViewer.ini";
  // systemSettingsFile names the file of the first folder, while systemSettingsFiles lists all of
  // them in reading order.
  EXPECT_EQ(systemSettingsFile, frontFile);
  EXPECT_EQ(systemSettingsFiles,
            QStringList({frontFile, site, "/etc/xdg/HalcyraPacs/TolvarViewer.ini"}));
  ASSERT_TRUE(
      kit::ScratchHome::writeFile(site, "[StartupSettings]\nsiteonly=s\nboth=site\nuseralso=site\n"
                                        "[MonitorSettings]\nMonitor\\size=1\nMonitor\\1\\screen=0\n"
                                        "Monitor\\1\\identifier=X\n"));
  ASSERT_TRUE(kit::ScratchHome::writeFile(frontFile, "[StartupSettings]\nboth=front\n"));
  writeUser("[StartupSettings]\nuseralso=user\n");
  // The front file holds just "both", so the site supplies the rest of the system side. For
  // "useralso" the two readers differ: system first gives the site's value, user first gives the
  // user's.
  EXPECT_EQ(startupSettingSystemWins("siteonly").toString(), "s");
  EXPECT_EQ(startupSettingSystemWins("both").toString(), "front");
  EXPECT_EQ(startupSettingSystemWins("useralso").toString(), "site");
  EXPECT_EQ(startupSetting("siteonly").toString(), "s");
  EXPECT_EQ(startupSetting("both").toString(), "front");
  EXPECT_EQ(startupSetting("useralso").toString(), "user");
  // The front file has no monitor array, so the search must go on to the site's file instead of
  // stopping at the first file that exists.
  ASSERT_EQ(loadMonitorList().size(), 1);
  EXPECT_EQ(loadMonitorList().first().identifier, "X");

  // Empty and relative entries are no folders; /etc/xdg is not read twice.
  qputenv("XDG_CONFIG_DIRS",
          QFile::encodeName("::relative/dir:" + home.systemConfigDir() + ":/etc/xdg/:" + front));
  initSettingsNames();
  // Of the listed entries, the empty ones and the relative one drop out. /etc/xdg keeps the place
  // it has in the list despite its trailing slash, and is not added again at the end. The site now
  // stands before the front folder, so "both" changes to the site's value.
  EXPECT_EQ(systemSettingsFiles,
            QStringList({site, "/etc/xdg/HalcyraPacs/TolvarViewer.ini", frontFile}));
  EXPECT_EQ(startupSettingSystemWins("both").toString(), "site");
}

// No stored value stands for "absent": an int -1 or a text "-1" is a value.
TEST_F(Settings, AbsenceIsToldApartFromEveryStoredValue) {
  // The stored bytes are type 2, an int, followed by four bytes of 0xff, which is -1: the very
  // value that startupSetting returns when nothing is stored.
  writeSystem("[StartupSettings]\nminus=@Variant(\\0\\0\\0\\x2\\xff\\xff\\xff\\xff)\n"
              "text=-1\nempty=\n");
  writeUser("[StartupSettings]\nuserminus=@Variant(\\0\\0\\0\\x2\\xff\\xff\\xff\\xff)\n");
  for (const char *key : {"minus", "userminus"}) {
    SCOPED_TRACE(key);
    const std::optional<QVariant> v = findStartupSettingSystemWins(key);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->userType(), QMetaType::Int);
    EXPECT_EQ(v->toInt(), -1);
    ASSERT_TRUE(findStartupSetting(key));
  }
  EXPECT_EQ(findStartupSettingSystemWins("text").value_or(QVariant()).toString(), "-1");
  // An empty text is a value here, whereas startupSettingString treats it as none.
  EXPECT_TRUE(findStartupSettingSystemWins("empty"));
  EXPECT_FALSE(findStartupSettingSystemWins("none"));
  EXPECT_FALSE(findStartupSetting("none"));
}

namespace {

// Runs `reads` in a child that an alarm ends when a read blocks; the child's
// exit code is the number of things wrong.
void expectNoBlock(const std::function<int()> &reads) {
  kit::useThreadsafeDeathTests();
  // A read that blocks is ended by the alarm signal. That is no exit with code 0, so the test
  // fails instead of hanging.
  EXPECT_EXIT(
      {
        ::alarm(20);
        std::fflush(nullptr);
        ::_exit(reads());
      },
      testing::ExitedWithCode(0), "");
}

// Expectations that fail in a child process do not reach the parent's test result. So the reason
// goes to stderr, and the 1 is added to the sum that becomes the exit code.
int wrongIf(bool wrong, const std::string &what) {
  if (wrong)
    std::fprintf(stderr, "wrong: %s\n", what.c_str());
  return wrong ? 1 : 0;
}

} // namespace

// A FIFO, a device or a folder in a settings file's place is no settings
// file: every read and write passes it by at once with a warning that names
// it, and the other file is read as before.
TEST_F(Settings, FileOfAnotherKindIsPassedByAndNeverBlocks) {
  // Each kind harms a plain read in its own way: opening a FIFO for reading waits for a writer,
  // /dev/zero has no end, and a folder can exist at the path without being a file.
  const struct {
    const char *name;
    const char *make; // "$F" the file
  } kinds[] = {
      {"fifo", "mkfifo \"$F\""},
      {"device", "ln -s /dev/zero \"$F\""},
      {"folder", "mkdir \"$F\""},
  };
  // Taken first: the kit's names come from QSettings objects, which read
  // the files.
  const QString system = systemFile(), user = userFile();
  for (const auto &k : kinds)
    for (const bool systemSide : {false, true}) {
      SCOPED_TRACE(std::string(k.name) +
                   (systemSide ? " as the system file" : " as the user file"));
      const QString odd = systemSide ? system : user;
      const QString other = systemSide ? user : system;
      for (const QString &f : {system, user}) {
        // The round before may have left a file, a FIFO or a link, which remove() unlinks, or a
        // folder, which it cannot. Both names must be free, because mkfifo, ln and mkdir fail on
        // an existing one.
        QFile::remove(f);
        QDir(f).removeRecursively();
        QDir().mkpath(QFileInfo(f).path());
      }
      ASSERT_TRUE(kit::ScratchHome::writeFile(other, "[StartupSettings]\nOPENGL=1\n"
                                                     "[MonitorSettings]\nMonitorId=X\n"));
      ASSERT_EQ(std::system(qPrintable("F='" + odd + "' && " + k.make)), 0);
      EXPECT_FALSE(settingsFileUnreadable(odd).isEmpty());
      expectNoBlock([&] {
        g_warnings.clear();
        // Not put back, since this runs in the child, which ends right after the reads.
        qInstallMessageHandler(captureWarnings);
        int wrong = wrongIf(startupSettingSystemWins("OPENGL").toString() != "1", "system wins");
        wrong += wrongIf(startupSetting("OPENGL").toString() != "1", "user wins");
        wrong += wrongIf(loadMonitorList().size() != 1, "monitor list");
        // The writes come last because they may change the other file, whose values the reads
        // above expect.
        setStartupSetting("http_username", "anna");
        removeStartupSetting("http_username");
        saveMonitorList({MonitorEntry()}, false);
        wrong += wrongIf(g_warnings.filter(odd).isEmpty(), "no warning names the file");
        return wrong;
      });
    }
}

// What the reader cannot parse (UTF-16, NUL bytes) is unreadable, not a
// file without keys. Lines it reads past ('#' comments) are no such case.
TEST_F(Settings, FileTheReaderCannotParseIsUnreadable) {
  const QByteArray ini = "[StartupSettings]\nOPENGL=1\n";
  const struct {
    const char *name;
    // The UTF-16 case can take twice the length of the INI text because the text is ASCII, one
    // unit of two bytes for each character. The last case gives its length, 28, because a literal
    // with a NUL inside would otherwise be cut short there.
    QByteArray bytes;
  } cases[] = {
      {"UTF-16", "\xff\xfe" + QByteArray(reinterpret_cast<const char *>(QString(ini).utf16()),
                                         2 * ini.size())},
      {"NUL at the end", ini + QByteArray(4, '\0')},
      {"NUL inside", QByteArray("[StartupSettings]\nOPE\0NGL=1\n", 28)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeSystem(c.bytes);
    EXPECT_FALSE(settingsFileUnreadable(systemFile()).isEmpty());
    // No user file exists in this test, so the value could come only from the damaged file.
    EXPECT_FALSE(findStartupSettingSystemWins("OPENGL"));
  }
  writeSystem("# the site's settings\n" + ini);
  EXPECT_EQ(settingsFileUnreadable(systemFile()), QString());
  EXPECT_TRUE(findStartupSettingSystemWins("OPENGL"));
}

namespace {

// A stored value as QSettings writes it: "@Variant(" and the QDataStream
// bytes of `write` at Qt_4_0, escaped as a settings file holds them.
QByteArray storedVariant(const std::function<void(QDataStream &)> &write) {
  // The stream is built at the version QSettings uses, then each byte is escaped on its own.
  QByteArray stream;
  {
    QDataStream s(&stream, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_0);
    write(s);
  }
  QByteArray text = "@Variant(";
  // Two hex digits are written even for small bytes. QSettings reads hex digits for as long as
  // they follow, and here a backslash or the closing parenthesis ends each escape.
  for (const char c : stream)
    text += QByteArray("\\x") + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
  return text + ")";
}

// At this stream version a variant is its type number with the data right behind it; later
// versions put a null flag in between.
QByteArray typeThen(quint32 type, const std::function<void(QDataStream &)> &rest) {
  return storedVariant([&](QDataStream &s) {
    s << type;
    rest(s);
  });
}

// `depth` lists, each holding the next.
QByteArray nestedLists(int depth) {
  // Each level writes type 9, a list, and a count of 1; the innermost element is the int 7. Depth
  // 1 therefore gives the four numbers 9, 1, 2, 7, which is a list holding 7.
  return storedVariant([&](QDataStream &s) {
    for (int i = 0; i < depth; ++i)
      s << quint32(9) << quint32(1);
    s << quint32(2) << qint32(7);
  });
}

} // namespace

// A stored value that QSettings could not take in (a count its bytes cannot
// hold, a stream that ends early, a type it is not known to read safely)
// makes the whole file unreadable, with a warning that names the key: the
// group is never parsed, so the start goes on, whichever file holds it and
// however the value is escaped.
TEST_F(Settings, StoredValueQtCannotTakeInMakesTheFileUnreadable) {
  // Still positive as a signed 32-bit number, so a check for negative counts would not catch it;
  // the claim has to be measured against the bytes that are left.
  const quint32 huge = 0x7f000000;
  const struct {
    const char *name;
    QByteArray value;
    // A word that the reason must contain, so that a case does not pass by being refused for
    // something else.
    const char *why;
  } cases[] = {
      {"list of 1.7 billion entries", "@Variant(\\0\\0\\0\\t7f\\0\\0\\0)", "Liste"},
      {"variant list", typeThen(9, [&](QDataStream &s) { s << huge; }), "Liste"},
      {"string list", typeThen(11, [&](QDataStream &s) { s << huge << quint32(0); }), "Textliste"},
      {"map", typeThen(8, [&](QDataStream &s) { s << huge; }), "Zuordnung"},
      {"hash", typeThen(28, [&](QDataStream &s) { s << huge; }), "Zuordnung"},
      {"byte array", typeThen(12, [&](QDataStream &s) { s << huge; }), "Bytefolge"},
      {"byte array list", typeThen(146, [&](QDataStream &s) { s << huge; }), "Bytefolgenliste"},
      {"string", typeThen(10, [&](QDataStream &s) { s << quint32(0x7ffffffe); }), "Text"},
      {"string of odd length", typeThen(10, [&](QDataStream &s) { s << quint32(3) << qint32(0); }),
       "ungerade"},
      {"bit array", typeThen(13, [&](QDataStream &s) { s << quint32(0xffffffff); }), "Bitfeld"},
      {"polygon", typeThen(71, [&](QDataStream &s) { s << huge << qint64(0); }), "Polygon"},
      {"polygon of points with fractions",
       typeThen(127,
                [&](QDataStream &s) {
                  // A type given by name: writeBytes puts the length first, and 10 counts the nine
                  // letters and the closing NUL.
                  s.writeBytes("QPolygonF", 10);
                  // Two points are claimed, which need four doubles, but one point follows.
                  s << quint32(2) << 1.0 << 2.0;
                }),
       "Polygon"},
      {"list that claims two and holds one",
       typeThen(9, [&](QDataStream &s) { s << quint32(2) << quint32(2) << qint32(1); }),
       "Daten enden"},
      {"int cut short", "@Variant(\\0\\0\\0\\x2\\0\\x1)", "Daten enden"},
      {"no type", "@Variant(\\0\\0)", "Daten enden"},
      {"rect cut short", typeThen(19, [&](QDataStream &s) { s << qint32(1) << qint32(2); }),
       "Daten enden"},
      {"map value cut short",
       typeThen(8, [&](QDataStream &s) { s << quint32(1) << QString("key"); }), "Daten enden"},
      {"unknown type id", typeThen(200, [&](QDataStream &s) { s << qint32(0); }),
       "unbekannter Typ 200"},
      {"type known by an unknown name",
       typeThen(127, [&](QDataStream &s) { s.writeBytes("QWidget*", 9); }), "unbekannter Typ"},
      {"image data", typeThen(70, [&](QDataStream &s) { s << qint32(1); }), "Bilddaten"},
      {"nested past the bound", nestedLists(kMaxSettingsValueDepth + 1), "verschachtelt"},
      {"date and time with a huge zone name",
       "@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x84\\xe3\\0\\x38\\xce\\xf8\\x3\\x7f\\0\\0\\0)",
       "Text"},
      {"date and time in a zone that names a path",
       "@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x84\\xe3\\0\\x38\\xce\\xf8\\x3\\0\\0\\0\\n\\0."
       "\\0.\\0/\\0\\x64\\0v)",
       "Zeitzone"},
      {"@DateTime of another type", "@DateTime(\\0\\0\\0\\t\\0\\x7f\\0\\0\\0)", "@DateTime"},
      // The same claim in the other forms the reader unescapes.
      {"quoted", "\"@Variant(\\0\\0\\0\\t7f\\0\\0\\0)\"", "Liste"},
      {"blanks around it", "   @Variant(\\0\\0\\0\\t7f\\0\\0\\0)  \t", "Liste"},
      {"'@' as a hex escape", "\\x40Variant(\\0\\0\\0\\t7f\\0\\0\\0)", "Liste"},
      {"octal escapes", "@Variant(\\0\\0\\0\\11\\67f\\0\\0\\0)", "Liste"},
      {"a line that goes on", "@Vari\\\nant(\\0\\0\\0\\t7f\\0\\0\\0)", "Liste"},
      {"an element of a list", "1, @Variant(\\0\\0\\0\\t7f\\0\\0\\0)", "Liste"},
      {"after a comment", "@Variant(\\0\\0\\0\\t7f\\0\\0\\0) ;note", "Liste"},
  };
  const QString system = systemFile(), user = userFile();
  for (const bool systemSide : {true, false})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (systemSide ? " in the system file" : " in the user file"));
      // The good key stands in the same group, after the bad one. If any part of the file were
      // used, "bad" would turn up instead of the other file's value.
      const QByteArray ini = "[StartupSettings]\nx=" + c.value + "\nOPENGL=bad\n";
      writeSystem(systemSide ? ini : "[StartupSettings]\nOPENGL=site\n");
      writeUser(systemSide ? "[StartupSettings]\nOPENGL=user\n" : ini);
      const QString odd = systemSide ? system : user;
      const QString why = settingsFileUnreadable(odd);
      EXPECT_TRUE(why.contains("StartupSettings/x")) << why.toStdString();
      EXPECT_TRUE(why.contains(c.why)) << why.toStdString();
      g_warnings.clear();
      qInstallMessageHandler(captureWarnings);
      EXPECT_EQ(startupSetting("OPENGL").toString(), systemSide ? "user" : "site");
      EXPECT_FALSE(settingInFile(odd, "StartupSettings", "OPENGL"));
      qInstallMessageHandler(nullptr);
      // One warning for each file and reason.
      if (&c == &cases[0]) {
        // Several cases give the same reason for the same path, so just the first one can count on
        // a new warning.
        EXPECT_FALSE(g_warnings.filter(odd).filter("StartupSettings/x").isEmpty());
      }
    }
  // A UTF-8 mark makes QSettings read the file as UTF-8: 'ÿ' (two bytes)
  // is then the one byte 0xff of the stream.
  writeSystem("\xef\xbb\xbf[StartupSettings]\nx=@Variant(\\0\\0\\0\\t\xc3\xbf\xc3\xbf\\0\\0)\n");
  // The list's count is 0xffff0000 when the mark is honoured.
  EXPECT_TRUE(settingsFileUnreadable(system).contains("Liste"));
  writeSystem("\xef\xbb\xbf[StartupSettings]\nx=@Variant(\\0\\0\\0\\x2\xc3\xbf\xc3\xbf\\0\\0)\n");
  EXPECT_EQ(settingsFileUnreadable(system), QString());
  // Read as raw bytes, the int would begin with 0xc3bf and two bytes would be left over; decoded
  // as UTF-8 it is 0xffff0000.
  EXPECT_EQ(findStartupSettingSystemWins("x").value_or(QVariant()).toInt(), int(0xffff0000));
  // Nested to the bound, an empty list, a value with no stream syntax.
  writeSystem("[StartupSettings]\ndeep=" + nestedLists(kMaxSettingsValueDepth) +
              "\nempty=@Variant(\\0\\0\\0\\t\\0\\0\\0\\0)\nplain=@Variant(\\0\\0\\0\\t7f\n"
              "[Other]\nlater=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
  // "plain" starts like a stored list with a huge count but has no closing parenthesis, so it is
  // ordinary text and must not condemn the file. The valid value after it, in another group, must
  // pass as well.
  EXPECT_EQ(settingsFileUnreadable(system), QString());
  EXPECT_TRUE(findStartupSettingSystemWins("deep"));
  EXPECT_EQ(findStartupSettingSystemWins("empty").value_or(QVariant(1)).toList().size(), 0);
}

// What QSettings itself writes, of every type a settings file may hold,
// passes the check and reads back as it was.
TEST_F(Settings, ValuesQSettingsWritesOfEveryTypeStillRead) {
  QBitArray bits(10);
  bits.setBit(3);
  const QDate date(2020, 1, 2);
  const QTime time(1, 2, 3, 4);
  // Besides ordinary values the list has null and empty ones, a text that starts with the "@" of
  // the stored forms, nested containers, and a list of 200 rectangles, whose count is large but
  // backed by its bytes.
  const QVariantList values = {
      true,
      5,
      5u,
      qlonglong(-5),
      qulonglong(5),
      1.5,
      1.5f,
      QChar('x'),
      QVariant::fromValue<short>(-5),
      QVariant::fromValue<ushort>(5),
      QVariant::fromValue<long>(-5),
      QVariant::fromValue<ulong>(5),
      QVariant::fromValue<char>('a'),
      QVariant::fromValue<signed char>('a'),
      QVariant::fromValue<uchar>('a'),
      QString("text, with = and ; and \"quotes\""),
      QString(),
      QStringList{"a", "b, c"},
      QStringList{"@x"},
      QByteArray("\x01\x02\0\xff", 4),
      QByteArray(),
      QVariant::fromValue(QByteArrayList{"a", QByteArray("\0", 1)}),
      bits,
      QBitArray(),
      date,
      time,
      QDateTime(date, time, Qt::UTC),
      QDateTime(date, time, Qt::OffsetFromUTC, 3600),
      QDateTime(date, time, QTimeZone("Europe/Berlin")),
      QDateTime(date, time, QTimeZone("X", 3600, "n", "a")),
      QDateTime(date, time),
      QDateTime(),
      QUrl("http://127.0.0.1/a b?c=d"),
      QLocale("de_DE"),
      QRect(1, 2, 3, 4),
      QRectF(1.5, 2, 3, 4),
      QSize(1, 2),
      QSizeF(1.5, 2),
      QLine(1, 2, 3, 4),
      QLineF(1.5, 2, 3, 4),
      QPoint(1, 2),
      QPointF(1.5, 2),
      QRegExp("a.*"),
      QRegularExpression("a+", QRegularExpression::CaseInsensitiveOption),
      QUuid("{67c8770b-44f1-410a-ab9a-f9b5446f13ee}"),
      QColor(1, 2, 3, 4),
      QColor::fromHsv(10, 20, 30),
      QFont("Sans", 10),
      QPolygon(QVector<QPoint>{{1, 2}, {3, 4}}),
      QPolygonF(QVector<QPointF>{{1.5, 2}, {3, 4}}),
      QVariantMap{{"a", 1}, {"b", QStringList{"x"}}, {"d", QDateTime(date, time, Qt::UTC)}},
      QVariantHash{{"a", QVariantList{1, "x", QVariant()}}},
      QVariantList{QVariantList{QVariantMap{{"k", QStringList{"x"}}}}, QString(), QByteArray()},
      QVariantList{QDateTime(date, time, Qt::UTC), QDateTime(date, time, Qt::UTC)},
      QVariant::fromValue(QVector<QVariant>(200, QVariant(QRect(1, 2, 3, 4))).toList()),
  };
  {
    // The inner scope matters: the QSettings destructor writes the file, which has to be on disk
    // before the check below reads it.
    QSettings s(systemFile(), QSettings::IniFormat);
    s.beginGroup("StartupSettings");
    for (int i = 0; i < values.size(); ++i)
      s.setValue(QStringLiteral("v%1").arg(i), values[i]);
  }
  // Refusal applies to the file as a whole, so a single type that is wrongly refused would make
  // the values below unreadable.
  ASSERT_EQ(settingsFileUnreadable(systemFile()), QString());
  for (int i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(std::string(values[i].typeName()) + " v" + std::to_string(i));
    const std::optional<QVariant> v = findStartupSettingSystemWins(QStringLiteral("v%1").arg(i));
    ASSERT_TRUE(v);
    // An INI file keeps simple values as text, so the number 5 comes back as "5" and is compared
    // through toString. Lists and types without a text form must be equal as variants.
    if (values[i].userType() == QMetaType::QFont)
      EXPECT_EQ(v->value<QFont>(), values[i].value<QFont>());
    else if (values[i].userType() == QMetaType::Bool)
      EXPECT_EQ(v->toBool(), true);
    else if (values[i].canConvert<QString>() && !v->canConvert<QVariantList>())
      EXPECT_EQ(v->toString(), values[i].toString());
    else
      EXPECT_EQ(*v, values[i]);
  }
}

namespace {

// What QSettings itself makes of `file`, in a child with a bounded address
// space: 0 it decodes no stream there, 1 it decodes one (a value of no
// type), 2 or more it runs out of memory or ends.
int qtDecodes(const QString &file) {
  // Output still in the buffer would be copied by fork and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // The limit is 2147483648 bytes. A huge claim then fails to allocate inside the child instead
    // of using up the memory of the machine.
    const struct rlimit limit = {1ull << 31, 1ull << 31};
    ::setrlimit(RLIMIT_AS, &limit);
    // A stream of an unknown type decodes to an invalid variant, which may also sit inside a list,
    // so lists are searched in depth. It is a std::function because the lambda calls itself.
    std::function<bool(const QVariant &)> typeless = [&](const QVariant &v) {
      if (!v.isValid())
        return true;
      if (v.userType() == QMetaType::QVariantList)
        for (const QVariant &e : v.toList())
          if (typeless(e))
            return true;
      return false;
    };
    try {
      QSettings s(file, QSettings::IniFormat);
      // value() of an absent key is invalid too, so contains() has to hold before an invalid
      // result can count as a decoded stream.
      for (const QString &k : s.allKeys())
        if (!k.isEmpty() && s.contains(k) && typeless(s.value(k)))
          ::_exit(1);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return -1;
  // A child ended by a signal, for instance after a failed allocation that nothing caught, gives
  // 3; a failed fork or wait gives -1 above, which the caller treats as an error of the test.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

} // namespace

// The check finds every stream QSettings would decode, however the file
// escapes, quotes, splits or continues it: stored streams of an unknown type
// (decoded to a value of no type) and of huge claims, with bits of INI
// syntax put in at random places, against QSettings itself.
TEST_F(Settings, EveryStreamQSettingsDecodesIsChecked) {
  // The first stream has type 0xc8, which is 200, the id used as unknown in the test above. The
  // others make claims that their bytes cannot back.
  const char *const bases[] = {
      "[G]\nx=@Variant(\\0\\0\\0\\xc8)\n",
      "[G]\nx=@Variant(\\0\\0\\0\\t7f\\0\\0\\0)\n",
      "[G]\nx=@Variant(\\0\\0\\0\\v\\x7f\\0\\0\\0)\n",
      "[G]\nx=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%"
      "\\x84\\xe3\\0\\x38\\xce\\xf8\\x3\\x7f\\0\\0\\0)\n",
  };
  // Many fragments are different spellings of one character. "\\xc8", "\\310", the raw byte and
  // the UTF-8 pair c3 88 can all stand for byte 200, and "\\x40" and "\\100" both mean "@".
  const char *const fragments[] = {"\"",        "\\",
                                   ",",         ";",
                                   "=",         "\n",
                                   "\r",        "\t",
                                   " ",         "@",
                                   "\\x40",     "\\100",
                                   "\\\n",      "\\\r\n",
                                   "[G]",       "\n[G]\n",
                                   "Variant(",  "\\0",
                                   "\\x0",      "\\xc8",
                                   "\\310",     "\xc8",
                                   "\xc3\x88",  "x",
                                   "y=",        ")",
                                   "\\\"",      "\\,",
                                   "\\;",       "\\x",
                                   "\\u",       "@@",
                                   "\\a",       "\\0\\0\\0\\xc8",
                                   "\\t7f",     "\\x7f",
                                   "\\t",       "\"\n\"",
                                   "\\xff\\xff"};
  // The fixed seed makes a failure come back when the same build runs again.
  std::mt19937 random(777);
  int decoded[5][2] = {}; // by what QSettings does, by the check's verdict
  const QString file = home.root() + "/random.ini";
  for (int round = 0; round < 2000; ++round) {
    QByteArray ini = random() % 4 == 0 ? "\xef\xbb\xbf" : "";
    ini += bases[random() % (sizeof bases / sizeof *bases)];
    // Between none and five fragments go in, at any position including the very end. With none,
    // the base stream is tested as it stands.
    for (int n = random() % 6; n > 0; --n)
      ini.insert(int(random() % uint(ini.size() + 1)),
                 fragments[random() % (sizeof fragments / sizeof *fragments)]);
    ASSERT_TRUE(kit::ScratchHome::writeFile(file, ini));
    const bool refused = !settingsValuesProblem(ini).isEmpty();
    const int qt = qtDecodes(file);
    ASSERT_GE(qt, 0);
    ++decoded[qMin(qt, 4)][refused];
    // The comparison goes one way: refusing a file from which QSettings decodes no stream is
    // allowed, accepting one from which it does is a failure. The file is printed as hex because
    // it may hold control bytes.
    EXPECT_TRUE(refused || qt == 0) << "QSettings: " << qt << "\n" << ini.toHex().constData();
  }
  // These three guard against a test that passes without proving anything: refused files with a
  // typeless value and with a fatal claim must both have occurred, and so must harmless files that
  // were accepted, which a check refusing everything would not give.
  EXPECT_GT(decoded[1][1], 0);
  EXPECT_GT(decoded[2][1] + decoded[3][1], 0);
  EXPECT_GT(decoded[0][0], 0);
}
