// The built loader as a process: a copy tagged with the tag tool, a private
// HOME with XDG settings, a temporary cache and the fake viewer.
//
// The loader is a GUI program and shows real message boxes on the offscreen
// platform. A child process cannot be reached by the in-process answerer, so
// the test types on a keyboard: Qt's evdev keyboard input plugin
// (QT_QPA_GENERIC_PLUGINS) reads key events from a FIFO that the test writes
// to, and Return or Escape answers each box as a user would. Which box showed
// what text is covered by the in-process tests; here it is the process's
// behaviour: exit code, what was launched, with which arguments, from where.

#include "loader/set_aside.h"
#include "loader/viewer_tag.h"
#include "tests/kit/child_process.h"
#include "tests/kit/file_text.h"
#include "tests/kit/scratch_home.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "tests/kit/child_keyboard.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Keyboard = kit::ChildKeyboard;
using Key = kit::ChildKeyboard::Key;
constexpr Key Return = kit::ChildKeyboard::Return;
constexpr Key Escape = kit::ChildKeyboard::Escape;

struct LoaderRun {
  int exitCode = -1;
  bool finished = false;
  QByteArray err;
};

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

mode_t modeOf(const QString &path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool haveUnshare() {
  static const bool ok = QProcess::execute("unshare", {"-m", "-n", "true"}) == 0;
  return ok;
}

class LoaderProcess : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(dir.isValid());
    root = QFileInfo(dir.path()).canonicalFilePath();
    base = root + "/base";
    record = root + "/record.json";
    keyboard = std::make_unique<Keyboard>(root + "/keyboard");
    ASSERT_TRUE(keyboard->ok());
    env = home.childEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QPA_GENERIC_PLUGINS", keyboard->pluginSetting());
    env.insert("FAKE_VIEWER_RECORD", record);
    env.insert("TOLVAR_CACHEDIR", root + "/fallback");
  }

  // A copy of the built loader carrying `tag`. `raw` writes it without the
  // tool, which refuses tags the loader does not read as written: how the
  // loader reads those is tested here all the same.
  QString taggedLoader(const QString &tag, bool raw = false) {
    const QString copy = root + "/tolvarloader";
    QFile::remove(copy);
    if (raw) {
      QByteArray image = kit::readFile(kit::loaderPath());
      EXPECT_GE(write_tag_text(image.data(), image.size(), tag.toUtf8()), 0);
      QFile out(copy);
      EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(image) == image.size());
      out.close();
      EXPECT_EQ(::chmod(QFile::encodeName(copy).constData(), 0755), 0);
      return copy;
    }
    kit::ChildOptions o;
    o.args = QStringList{kit::loaderPath(), copy, tag};
    kit::ChildResult r = kit::runChild(kit::buildDir() + "/tools/tagtool", o);
    EXPECT_TRUE(r.exitedWith(0)) << r.describe().toStdString();
    return copy;
  }

  // The fake viewer as the cached viewer of the cache below `cacheBase`.
  void installViewer(const QString &cacheBase) {
    const QString exe = cacheBase + "/cache/kalmiranrt.app/Contents/MacOS/kalmiranrt";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(exe).path()));
    ::chmod(QFile::encodeName(cacheBase + "/cache").constData(), 0700);
    QFile::remove(exe);
    ASSERT_TRUE(QFile::copy(kit::buildDir() + "/tests/peers/fake_viewer", exe));
    ASSERT_EQ(::chmod(QFile::encodeName(exe).constData(), 0700), 0);
  }

  // Runs the program, pressing `key` until it ends (at most 30 s).
  LoaderRun run(const QString &program, const QStringList &args, Key key = Return) {
    LoaderRun r;
    keyboard->drain();
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(root);
    p.start(program, args);
    if (!p.waitForStarted(10000))
      return r;
    QDeadlineTimer deadline(30000);
    while (!p.waitForFinished(100) && !deadline.hasExpired())
      keyboard->press(key);
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished(5000);
    } else {
      r.finished = p.exitStatus() == QProcess::NormalExit;
      r.exitCode = p.exitCode();
    }
    r.err = p.readAllStandardError();
    return r;
  }

  // The loader inside fresh namespaces: `setup` runs first in a shell.
  LoaderRun runIsolated(const QString &unshareFlags, const QString &setup, const QString &loader,
                        const QStringList &args, const QString &after = QString(),
                        Key key = Return) {
    const QString script = "set -e\n" + setup + "\n\"$@\"\nrc=$?\n" + after + "\nexit $rc\n";
    return run("unshare",
               QStringList{unshareFlags, "--", "/bin/sh", "-c", script, "sh", loader} + args, key);
  }

  // The viewer's record, waited for (the launch is detached).
  QJsonObject launched(int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!QFile::exists(record) && !deadline.hasExpired())
      QThread::msleep(20);
    return QJsonDocument::fromJson(readAll(record)).object();
  }
  QStringList launchedArgs() { return launched()["args"].toVariant().toStringList(); }

  kit::ScratchHome home;
  QTemporaryDir dir;
  QString root, base, record;
  std::unique_ptr<Keyboard> keyboard;
  QProcessEnvironment env;
};

TEST_F(LoaderProcess, UntaggedLoaderEndsWithoutLaunch) {
  installViewer(root + "/fallback");
  const LoaderRun r = run(kit::loaderPath(), {"-netz", "localhost"});
  ASSERT_TRUE(r.finished) << r.err.constData();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(launched(1000).isEmpty());
  EXPECT_FALSE(r.err.contains("OPENGL")); // stopped before the graphics mode
}

TEST_F(LoaderProcess, LaunchesCachedViewerWithArguments) {
  installViewer(base);
  const QString loader =
      taggedLoader("-netz localhost -noiplookup -cachedir " + base + " -norisport");
  const LoaderRun r = run(loader, {"-norisport", "Müller Anna", "-s"});
  ASSERT_TRUE(r.finished) << r.err.constData();
  EXPECT_EQ(r.exitCode, 0);
  const QJsonObject rec = launched();
  EXPECT_EQ(rec["args"].toVariant().toStringList(),
            (QStringList{"-norisport", "Müller Anna", "-s"}));
  EXPECT_EQ(rec["cwd"].toString(), base + "/cache");
  EXPECT_EQ(modeOf(base + "/cache/kalmiranrt.app/Contents/MacOS/kalmiranrt"), 0755u);
  EXPECT_TRUE(r.err.contains("Default -> OPENGL_GRAPHICS")) << r.err.constData();
}

// Graphics mode from command line, tag and settings, as the process logs it
// and as it picks the server directory.
TEST_F(LoaderProcess, GraphicsModeSources) {
  installViewer(base);
  const QString cache = " -cachedir " + base;
  struct Case {
    QString tag;
    QStringList args;
    QByteArray systemIni;
    const char *log;
    const char *dir;
    bool raw = false; // a tag the tool refuses
  } cases[] = {
      // "-gl" on the command line, "-nogl" in the tag: the tag wins.
      {"-netz localhost -noiplookup -nogl" + cache,
       {"-gl"},
       "",
       "cmd / tagging -nogl -> RASTER_GRAPHICS",
       "/srv/www/htdocs/ohnegl/macversion.txt"},
      // Two blanks give an empty token, the options behind still count.
      {"-netz localhost  -nogl -noiplookup" + cache,
       {},
       "",
       "cmd / tagging -nogl -> RASTER_GRAPHICS",
       "/srv/www/htdocs/ohnegl/",
       true},
      // The tenth token is dropped.
      {"-netz localhost -noiplookup" + cache + " a b c d -nogl",
       {},
       "",
       "Default -> OPENGL_GRAPHICS",
       "/srv/www/htdocs/macversion.txt",
       true},
      {"-netz localhost -noiplookup" + cache,
       {},
       "[StartupSettings]\nOPENGL=0\n",
       "Registry OPENGL==0 -> RASTER_GRAPHICS",
       "/srv/www/htdocs/ohnegl/"},
      {"-netz localhost -noiplookup -citrix" + cache,
       {},
       "",
       "Default+Citrix -> RASTER_GRAPHICS",
       "/srv/www/htdocs/ohnegl/"},
  };
  const QString ini = home.systemIniPath("HalcyraPacs", "TolvarViewer");
  for (const Case &c : cases) {
    QFile::remove(ini);
    if (!c.systemIni.isEmpty()) {
      ASSERT_TRUE(kit::ScratchHome::writeFile(ini, c.systemIni));
    }
    QFile::remove(record);
    const LoaderRun r = run(taggedLoader(c.tag, c.raw), c.args);
    ASSERT_TRUE(r.finished) << c.tag.toStdString() << r.err.constData();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(c.log)) << c.tag.toStdString() << "\n" << r.err.constData();
    EXPECT_TRUE(r.err.contains(c.dir)) << c.tag.toStdString() << "\n" << r.err.constData();
    EXPECT_FALSE(launched().isEmpty()) << c.tag.toStdString();
  }
}

// "-config" asks; Escape means "Ohne OpenGL", Return the default "Mit OpenGL".
TEST_F(LoaderProcess, ConfigQuestionStoresTheMode) {
  installViewer(base);
  const QString loader = taggedLoader("-netz localhost -noiplookup -config -cachedir " + base);
  const QString ini = home.systemIniPath("HalcyraPacs", "TolvarViewer");
  struct Case {
    Key key;
    int mode;
  } cases[] = {{Escape, 0}, {Return, 1}};
  for (const Case &c : cases) {
    ASSERT_TRUE(kit::ScratchHome::writeFile(base + "/cache/updateversion.txt", "4.11.1"));
    QFile::remove(record);
    const LoaderRun r = run(loader, {}, c.key);
    ASSERT_TRUE(r.finished) << r.err.constData();
    EXPECT_TRUE(r.err.contains(QByteArray("Setze OPENGL auf ") + QByteArray::number(c.mode)))
        << r.err.constData();
    EXPECT_EQ(QSettings(ini, QSettings::IniFormat).value("StartupSettings/OPENGL").toString(),
              QString::number(c.mode));
    EXPECT_FALSE(QFile::exists(base + "/cache/updateversion.txt"));
    EXPECT_FALSE(launched().isEmpty());
  }
}

// A configured place that cannot be used: warning, the default place is used.
TEST_F(LoaderProcess, UnusableCacheFallsBackToDefault) {
  const QString fallback = root + "/fallback";
  installViewer(fallback);
  ASSERT_TRUE(kit::ScratchHome::blockDirectory(root + "/blocked/cache"));
  const LoaderRun r =
      run(taggedLoader("-netz localhost -noiplookup -cachedir " + root + "/blocked"), {});
  ASSERT_TRUE(r.finished) << r.err.constData();
  EXPECT_EQ(launched()["cwd"].toString(), fallback + "/cache");
}

// Without TOLVAR_CACHEDIR (or with one that cannot be made) the per-user
// place below /var/tmp is used; here /var/tmp is a private one.
TEST_F(LoaderProcess, DefaultPlaceIsPerUserBelowVarTmp) {
  if (!haveUnshare())
    GTEST_SKIP() << "no private mount namespace (needs root and unshare)";
  const QString loader = taggedLoader("-netz localhost -noiplookup");
  const QString out = root + "/modes.txt";
  for (bool blockedEnv : {false, true}) {
    if (blockedEnv) {
      ASSERT_TRUE(kit::ScratchHome::blockDirectory(root + "/fallback"));
    } else {
      env.remove("TOLVAR_CACHEDIR");
    }
    QFile::remove(out);
    const QString user = QString::number(::geteuid());
    const LoaderRun r = runIsolated(
        "-m", "mount --make-rprivate /\nmount -t tmpfs -o mode=1777 tmpfs /var/tmp", loader, {},
        "stat -c '%a %u' /var/tmp/tolvar-" + user + " /var/tmp/tolvar-" + user + "/cache > " + out);
    ASSERT_TRUE(r.finished) << r.err.constData();
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(readAll(out), QString("700 %1\n700 %1\n").arg(user).toUtf8()) << r.err.constData();
  }
}

// Runs the tagged loader with network "unknown" in /etc/viewer.cfg and no
// address at all: an offline start. Skips where no overlay can be mounted.
#define RUN_OFFLINE(r)                                                                             \
  ASSERT_TRUE(kit::ScratchHome::writeFile(root + "/etc-upper/viewer.cfg", "netz unknown\n"));      \
  ASSERT_TRUE(QDir().mkpath(root + "/etc-work"));                                                  \
  const LoaderRun r = runIsolated("-mn",                                                           \
                                  "mount --make-rprivate /\n"                                      \
                                  "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +          \
                                      root + "/etc-upper,workdir=" + root + "/etc-work /etc",      \
                                  taggedLoader("-cachedir " + base + " -norisport"), {"-x"});      \
  ASSERT_TRUE(r.finished) << r.err.constData();                                                    \
  if (r.err.contains("overlay"))                                                                   \
  GTEST_SKIP() << "no overlay mounts here: " << r.err.constData()

// The cached viewer starts offline without any server access.
TEST_F(LoaderProcess, OfflineStartWithoutNetwork) {
  if (!haveUnshare())
    GTEST_SKIP() << "no private namespaces (needs root and unshare)";
  installViewer(base);
  RUN_OFFLINE(r);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(launchedArgs(), (QStringList{"-x", "-offline"}));
  EXPECT_FALSE(r.err.contains("macversion.txt")) << r.err.constData();
}

// A swap cut between its two renames left the live place empty and the old
// tree in the staging folder it marked; an offline start cannot finish the
// new one's commit, so it puts the old tree back and launches it.
TEST_F(LoaderProcess, OfflineStartPutsBackTheTreeASwapSetAside) {
  if (!haveUnshare())
    GTEST_SKIP() << "no private namespaces (needs root and unshare)";
  installViewer(base);
  const QString staging = base + "/cache/.staging-cut";
  ASSERT_TRUE(QDir().mkpath(staging + "/root"));
  ASSERT_EQ(::rename(QFile::encodeName(base + "/cache/kalmiranrt.app").constData(),
                     QFile::encodeName(staging + "/kalmiranrt.app").constData()),
            0);
  ASSERT_TRUE(set_aside::mark(base + "/cache", staging, set_aside::Kind::Renamed));
  RUN_OFFLINE(r);
  EXPECT_EQ(launchedArgs(), (QStringList{"-x", "-offline"})) << r.err.constData();
  EXPECT_TRUE(QFileInfo::exists(base + "/cache/kalmiranrt.app/Contents/MacOS/kalmiranrt"));
}

// Detection on real interfaces (a namespace with one veth pair): an address
// that no row knows gives "unknown", which is a network, so no "-offline".
TEST_F(LoaderProcess, DetectionOnNamespaceInterfaces) {
  if (!haveUnshare())
    GTEST_SKIP() << "no private network namespace (needs root and unshare)";
  installViewer(base);
  const QString setup = "ip link add tv0 type veth peer name tv1\n"
                        "ip addr add 192.0.2.10/24 dev tv0\n"
                        "ip link set tv0 up\nip link set tv1 up\nip link set lo up\n"
                        // the carrier comes a moment after "up"
                        "for i in $(seq 200); do ip -o link show tv0 | grep -q LOWER_UP && break; "
                        "sleep 0.05; done";
  const LoaderRun r = runIsolated("-n", setup, taggedLoader("-cachedir " + base), {"-x"});
  ASSERT_TRUE(r.finished) << r.err.constData();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(launchedArgs(), QStringList{"-x"});
  EXPECT_FALSE(QFile::exists(base + "/cache/netzinfo.txt"));
}

} // namespace
