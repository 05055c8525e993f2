// An update never replaces the tree of a viewer that is still running: the
// user keeps the viewer open and starts the loader again.
#include "tests/loader/test_update_e2e_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

class RunningViewer : public UpdateE2E {
protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    stay = tmp.filePath("stay");
    keptStay = tmp.filePath("stay-kept");
    liveExe = cache + "/kalmiranrt.app/Contents/MacOS/kalmiranrt";
  }
  void TearDown() override {
    writeFile(stay, "");
    writeFile(keptStay, "");
    if (watched > 0) {
      ::kill(watched, SIGKILL);
      ::waitpid(watched, nullptr, 0);
    }
    for (pid_t pid : direct)
      ::waitpid(pid, nullptr, 0);
  }

  // A start whose viewer stays open until release().
  LoaderRun startStaying() {
    extraEnv["FAKE_VIEWER_STAY"] = stay;
    const LoaderRun r = start();
    extraEnv.remove("FAKE_VIEWER_STAY");
    return r;
  }
  // The cached viewer started by hand, as a user may; it stays open until
  // release(). Returns once it has written its record.
  qint64 startCachedByHand() {
    const QString record = tmp.filePath(QStringLiteral("byhand-%1.json").arg(direct.size()));
    QProcessEnvironment env = childEnv();
    env.insert("FAKE_VIEWER_RECORD", record);
    env.insert("FAKE_VIEWER_STAY", stay);
    ExecEnv envp(env);
    const QByteArray program = QFile::encodeName(liveExe), dir = QFile::encodeName(cache);
    char *argv[] = {const_cast<char *>(program.constData()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.constData()) == 0)
        ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    if (pid > 0)
      direct << pid;
    waitFor([&] { return QFile::exists(record); }, 10000);
    return readViewerRecord(record).pid;
  }
  void release(const QList<qint64> &pids) {
    ASSERT_TRUE(writeFile(stay, ""));
    for (qint64 pid : pids) {
      ViewerStart v;
      v.started = true;
      v.pid = pid;
      EXPECT_TRUE(viewerEnded(v)) << pid;
    }
    QFile::remove(stay);
  }
  // Where the process runs from; " (deleted)" behind it when that is gone.
  static std::string exeOf(qint64 pid) {
    char buf[4096];
    const ssize_t n =
        ::readlink(QStringLiteral("/proc/%1/exe").arg(pid).toLatin1().constData(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  static ino_t inode(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
  }
  QStringList staging() const {
    return QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden);
  }
  // A start under strace: how often it looked at the whole process list, and
  // read the executable link and the maps of `watched`, a process of this
  // user (root) that runs all along. Each full look reads the status of every
  // process whose /proc folder is root's, `watched` among them, once; its
  // link at most once, as a look ends once every tree is answered, which may
  // be before `watched` when the pids wrapped after it.
  struct Looks {
    int lists = 0, links = 0, maps = 0;
  };
  LoaderRun startTraced(pid_t watched, Looks *looks) {
    const QString trace = tmp.filePath(QStringLiteral("trace-%1").arg(runs + 1));
    peer.clearLog();
    const LoaderRun r = runLoader(
        QStringLiteral("/usr/bin/strace"),
        {"-f", "-b", "execve", "-qq", "-e", "trace=openat,readlinkat", "-o", trace, loader},
        childEnv(), tmp.filePath(QStringLiteral("run-%1.json").arg(++runs)), true, {},
        keyboard.get());
    const QByteArray text = readFile(trace), name = '"' + QByteArray::number(watched);
    looks->lists = text.count(name + "/status\"");
    looks->links = text.count(name + "/exe\"");
    looks->maps = text.count(name + "/maps\"");
    EXPECT_LE(looks->links, looks->lists);
    return r;
  }

  QString stay, keptStay, liveExe;
  QList<pid_t> direct;
  pid_t watched = -1;
};

} // namespace

// While a viewer runs from the live bundle, a new version or a repair of the
// damaged bundle waits: the cached viewer starts at once, nothing is
// downloaded and the tree stays as it is. The first start after the viewer
// has ended updates, with the one download the update needs.
TEST_F(RunningViewer, UpdateWaitsUntilNoViewerRunsFromTheBundle) {
  installGood("4.12.1");
  struct Case {
    const char *name;
    QByteArray served;    // the server's version afterwards
    bool damage;          // the bundle loses a file
    QByteArray installed; // what the update brings
  } cases[] = {
      {"a new version", "4.12.2", false, "4.12.2"},
      {"a damaged bundle", "4.12.2", true, "4.12.2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray version = versionFile();
    const LoaderRun open = startStaying();
    expectViewerStarted(open);
    const qint64 viewer = open.viewer.pid;
    ASSERT_EQ(exeOf(viewer), liveExe.toStdString());
    const ino_t exe = inode(liveExe);
    if (c.damage)
      ASSERT_TRUE(QFile::remove(cache + "/kalmiranrt.app/Contents/Resources/version"));
    else
      serve(c.served, makeArchive(c.installed));
    const QByteArray bundleVersion = installedVersion();
    int downloads = 0;

    LoaderRun r = start();
    downloads += peer.fetched().count(kArchive);
    expectViewerStarted(r);
    EXPECT_LT(r.wallMs, 10000) << r.describe().toStdString();
    EXPECT_TRUE(r.output.contains(QByteArray("Tolvar laeuft noch (PID ") +
                                  QByteArray::number(viewer) +
                                  "), Update wartet bis es beendet ist"))
        << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(exeOf(viewer), liveExe.toStdString());
    EXPECT_EQ(inode(liveExe), exe);
    EXPECT_EQ(installedVersion(), bundleVersion);
    EXPECT_EQ(versionFile(), version);
    EXPECT_EQ(staging(), QStringList());

    release({viewer});
    r = start();
    downloads += peer.fetched().count(kArchive);
    expectViewerStarted(r);
    EXPECT_FALSE(r.output.contains("Update wartet")) << r.describe().toStdString();
    EXPECT_EQ(installedVersion(), c.installed);
    EXPECT_EQ(versionFile(), c.served);
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(staging(), QStringList());
  }
}

// A viewer started while the archive arrives is seen right before the swap:
// the live bundle stays, the staged one goes, and the cached viewer starts.
// The server holds the archive until that viewer runs.
TEST_F(RunningViewer, ViewerStartedDuringTheDownloadKeepsItsBundle) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  kit::PeerHold hold = peer.hold(kArchive);
  qint64 byHand = 0;
  LoaderRun r = start({}, true, [&](qint64) {
    if (hold.heldCount() == 0)
      return false;
    byHand = startCachedByHand();
    hold.release();
    return true;
  });
  peer.faults("");
  ASSERT_GT(byHand, 0) << r.describe().toStdString();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched().count(kArchive), 1);
  EXPECT_TRUE(
      r.output.contains(QByteArray("Tolvar laeuft noch (PID ") + QByteArray::number(byHand) + ")"))
      << r.describe().toStdString();
  EXPECT_FALSE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
  EXPECT_EQ(exeOf(byHand), liveExe.toStdString());
  EXPECT_EQ(installedVersion(), "4.12.1");
  EXPECT_EQ(versionFile(), "4.12.1");
  EXPECT_EQ(staging(), QStringList());

  release({byHand});
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.2");
  EXPECT_EQ(versionFile(), "4.12.2");
}

// An old bundle that a process still runs from stays in staging; a later
// start removes it once that process has ended.
TEST_F(RunningViewer, OldBundleInStagingGoesOnceUnused) {
  installGood("4.12.1");
  const QString old = cache + "/.staging-left/root";
  ASSERT_TRUE(QDir().mkpath(old));
  ASSERT_TRUE(sh(cache, "cp -a kalmiranrt.app .staging-left/root/"));
  liveExe = old + "/kalmiranrt.app/Contents/MacOS/kalmiranrt";
  const qint64 oldViewer = startCachedByHand();
  ASSERT_GT(oldViewer, 0);
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(staging(), QStringList{".staging-left"});
  EXPECT_EQ(exeOf(oldViewer), liveExe.toStdString());

  release({oldViewer});
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(staging(), QStringList());
}

// One look at the process list before the download and one right before the
// swap, whatever staging keeps; the executable links come first, so a start
// that waits for a running viewer reads no maps; a cached start looks only
// while staging keeps a tree, and then once for all of them.
TEST_F(RunningViewer, ProcessListIsReadOnceBeforeTheDownloadAndOnceBeforeTheSwap) {
  if (!QFileInfo::exists(QStringLiteral("/usr/bin/strace")))
    GTEST_SKIP() << "counting needs strace";
  watched = ::fork();
  if (watched == 0) {
    for (;;)
      ::pause();
  }
  ASSERT_GT(watched, 0);
  installGood("4.12.1");
  // Two old trees kept in staging, each run by a viewer that stays until the
  // end of the test.
  const QString live = liveExe, openStay = stay;
  stay = keptStay;
  QList<qint64> kept;
  for (const QString name : {".staging-a", ".staging-b"}) {
    ASSERT_TRUE(QDir().mkpath(cache + "/" + name + "/root"));
    ASSERT_TRUE(sh(cache, "cp -a kalmiranrt.app " + name + "/root/"));
    liveExe = cache + "/" + name + "/root/kalmiranrt.app/Contents/MacOS/kalmiranrt";
    kept << startCachedByHand();
  }
  stay = openStay;
  liveExe = live;
  Looks looks;

  LoaderRun r = startTraced(watched, &looks);
  expectViewerStarted(r);
  EXPECT_EQ(looks.lists, 1) << "a cached start while staging keeps trees";
  waitForLastViewer();

  const qint64 open = startCachedByHand();
  serve("4.12.2", makeArchive("4.12.2"));
  r = startTraced(watched, &looks);
  expectViewerStarted(r);
  EXPECT_TRUE(r.output.contains("Update wartet")) << r.describe().toStdString();
  EXPECT_EQ(looks.lists, 1) << "a start that waits for the running viewer";
  EXPECT_EQ(looks.maps, 0) << "a start that waits for the running viewer";
  release({open});

  r = startTraced(watched, &looks);
  expectViewerStarted(r);
  waitForLastViewer();
  EXPECT_EQ(versionFile(), "4.12.2");
  EXPECT_LE(looks.lists, 2) << "an update start";
  EXPECT_LE(looks.maps, 2) << "an update start";
  EXPECT_EQ(staging(), QStringList({".staging-a", ".staging-b"}));

  stay = keptStay;
  release(kept);
  stay = openStay;
  r = startTraced(watched, &looks);
  expectViewerStarted(r);
  waitForLastViewer();
  EXPECT_EQ(looks.lists, 1) << "the cached start that removes the unused trees";
  EXPECT_EQ(staging(), QStringList());
  r = startTraced(watched, &looks);
  expectViewerStarted(r);
  EXPECT_EQ(looks.lists, 0) << "a cached start with nothing kept";
}
