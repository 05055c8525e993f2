// Loaders of one cache started together: the update lock is the kernel's, a
// file left behind holds no start, and a start that meets an update under
// way waits for it and starts what it installed.
#include "tests/loader/test_update_e2e_fixture.h"

#include "loader/update_lock.h"

#include <QDateTime>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

// Words of the log of a start that waits for another one's update.
constexpr const char *kWaits = "Warte auf das Update eines anderen Starts";
constexpr const char *kGivesUp = "Update-Sperre nicht erhalten, starte vorhandene Version";
// The archive comes in about five seconds.
constexpr const char *kSlowArchive = "--for=kalmiranrt.tar.bz2\n--pace=65536/64\n";

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

class UpdateLockE2E : public UpdateE2E {
protected:
  QString lockPath() const { return cache + "/.update.lock"; }
  // The time of the lock file, which a holder renews.
  timespec lockTime() const {
    struct stat st {};
    ::stat(QFile::encodeName(lockPath()).constData(), &st);
    return st.st_mtim;
  }
  QString record(const QString &name) const { return tmp.filePath(name + ".json"); }
  // The loader, from another thread; its record is `name`.json.
  std::unique_ptr<QThread> startInThread(const QString &name, LoaderRun *into,
                                         int timeoutMs = 60000) {
    const QProcessEnvironment env = childEnv();
    std::unique_ptr<QThread> t(QThread::create([this, env, name, into, timeoutMs] {
      *into =
          runLoader(loader, {}, env, record(name), true, {}, nullptr, Keyboard::Return, timeoutMs);
    }));
    t->start();
    return t;
  }
  // `faults` pace the archive; empty: the peer holds it until the second
  // start says that it waits.
  void secondStartDuringADownload(const QByteArray &faults, int timeoutMs);
  // True when `name`'s log holds `text` by now.
  bool logged(const QString &name, const char *text) const {
    return readFile(record(name) + ".out").contains(text);
  }
};

} // namespace

// A lock file that a killed loader left (empty, or holding anything) beside
// the cached viewer holds no start: it takes the lock at once, and the viewer
// it starts holds nothing of it. A link or a folder in its place is replaced
// by the lock file.
TEST_F(UpdateLockE2E, LockFileLeftBehindHoldsNoStart) {
  installGood("4.12.1");
  enum class Entry { File, Link, Folder };
  struct Case {
    const char *name;
    QByteArray content;
    bool newVersion;
    Entry entry;
  } cases[] = {
      {"empty, same version", "", false, Entry::File},
      {"empty, new version", "", true, Entry::File},
      {"garbage, same version", "\x01garbage 99999999 host:\n\xff", false, Entry::File},
      {"garbage, new version", "4711\nnot a pid", true, Entry::File},
      {"a link, new version", "", true, Entry::Link},
      {"a folder, same version", "", false, Entry::Folder},
      {"a folder, new version", "", true, Entry::Folder},
  };
  const QString outside = tmp.filePath("outside");
  ASSERT_TRUE(writeFile(outside, "keep"));
  QByteArray version = "4.12.1";
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(lockPath());
    if (c.entry == Entry::File)
      ASSERT_TRUE(writeFile(lockPath(), c.content));
    else if (c.entry == Entry::Link)
      ASSERT_TRUE(QFile::link(outside, lockPath()));
    else
      ASSERT_TRUE(writeFile(lockPath() + "/left", "x"));
    if (c.newVersion) {
      version = "4.13." + QByteArray::number(++n);
      serve(version, makeArchive(version));
    }
    const LoaderRun r = start();
    expectViewerStarted(r);
    EXPECT_EQ(r.viewer.version, version);
    EXPECT_EQ(versionFile(), version);
    const QList<QByteArray> fetched = c.newVersion ? QList<QByteArray>{"macversion.txt", kArchive}
                                                   : QList<QByteArray>{"macversion.txt"};
    EXPECT_EQ(peer.fetched(), fetched);
    EXPECT_FALSE(r.output.contains(kWaits)) << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains("Update-Sperre")) << r.describe().toStdString();
    EXPECT_TRUE(QFileInfo(lockPath()).isFile() && !QFileInfo(lockPath()).isSymLink());
    EXPECT_EQ(readFile(outside), "keep");
  }

  // A viewer that stays open does not hold the lock: it is free as soon as
  // its loader has ended.
  const QString stay = tmp.filePath("stay");
  extraEnv["FAKE_VIEWER_STAY"] = stay;
  const LoaderRun r = start({"-forcereload"});
  extraEnv.remove("FAKE_VIEWER_STAY");
  expectViewerStarted(r);
  const int fd = ::open(QFile::encodeName(lockPath()).constData(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is held while the viewer runs";
  ::close(fd);
  ASSERT_TRUE(writeFile(stay, ""));
  EXPECT_TRUE(viewerEnded(r.viewer));
}

// Ten loaders at once over a download of seconds: one downloads and installs,
// the nine others wait for it and start what it installed, as soon as it has
// ended.
TEST_F(UpdateLockE2E, TenLoadersAtOnceDownloadOnceAndAllStartTheNewViewer) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  peer.faults(kSlowArchive);
  peer.clearLog();
  constexpr int kLoaders = 10;
  std::vector<LoaderRun> runs(kLoaders);
  std::vector<qint64> began(kLoaders);
  std::vector<std::unique_ptr<QThread>> threads;
  for (int i = 0; i < kLoaders; ++i) {
    began[size_t(i)] = nowMs();
    threads.push_back(startInThread(QStringLiteral("at-once-%1").arg(i), &runs[size_t(i)]));
  }
  for (auto &t : threads)
    t->wait();
  int installers = 0;
  qint64 installerEnd = 0, lastViewer = 0;
  for (int i = 0; i < kLoaders; ++i) {
    SCOPED_TRACE(i);
    const LoaderRun &r = runs[size_t(i)];
    expectViewerStarted(r);
    EXPECT_EQ(r.viewer.version, "4.12.2") << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains(kGivesUp)) << r.describe().toStdString();
    if (r.output.contains("Tolvar 4.12.2 installiert")) {
      ++installers;
      installerEnd = began[size_t(i)] + r.wallMs;
    } else {
      const QFileInfo viewer(record(QStringLiteral("at-once-%1").arg(i)));
      lastViewer = qMax(lastViewer, viewer.lastModified().toMSecsSinceEpoch());
    }
  }
  EXPECT_EQ(installers, 1);
  EXPECT_EQ(peer.fetched().count(kArchive), 1);
  EXPECT_EQ(versionFile(), "4.12.2");
  std::printf("[ figure ] installer's end to the last waiting start's viewer: %lld ms\n",
              static_cast<long long>(lastViewer - installerEnd));
}

// A second start during a download says at once that it waits, and starts
// the viewer the first one installs: one download, nothing thrown away.
// The loaders may take up to `timeoutMs`. A held archive is held until the
// first start has renewed the lock (the time of its file moved), which a
// waiting start takes for progress.
void UpdateLockE2E::secondStartDuringADownload(const QByteArray &faults, int timeoutMs) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  peer.clearLog();
  std::unique_ptr<kit::PeerHold> hold;
  if (faults.isEmpty())
    hold.reset(new kit::PeerHold(peer.hold(kArchive)));
  else
    peer.faults(faults);
  LoaderRun second;
  std::unique_ptr<QThread> other;
  qint64 downloading = 0, secondBegan = 0, waitShown = 0;
  timespec heldTime{};
  bool renewed = false;
  const auto whileFirstRuns = [&](qint64) {
    if (!downloading) {
      if (hold ? hold->heldCount() > 0 : peer.fetched().contains(kArchive)) {
        downloading = nowMs();
        heldTime = lockTime();
      }
      return false;
    }
    if (!other) {
      if (!hold && nowMs() - downloading < 1000)
        return false;
      secondBegan = nowMs();
      other = startInThread("second", &second, timeoutMs);
      return false;
    }
    // Polled while the first loader still runs.
    if (!waitShown && logged("second", kWaits))
      waitShown = nowMs();
    if (!waitShown)
      return false;
    if (hold) {
      const timespec t = lockTime();
      renewed = t.tv_sec != heldTime.tv_sec || t.tv_nsec != heldTime.tv_nsec;
      if (!renewed && nowMs() - downloading < 3 * cache_state::kRenewLockMs)
        return false;
      hold->release();
    }
    return true;
  };
  const LoaderRun first = runLoader(loader, {}, childEnv(), record("first"), true, whileFirstRuns,
                                    nullptr, Keyboard::Return, timeoutMs);
  ASSERT_TRUE(other) << first.describe().toStdString();
  other->wait();
  EXPECT_GT(waitShown, 0) << "no wait shown while the first loader ran: "
                          << second.describe().toStdString();
  expectViewerStarted(first);
  expectViewerStarted(second);
  EXPECT_EQ(first.viewer.version, "4.12.2");
  EXPECT_EQ(second.viewer.version, "4.12.2") << second.describe().toStdString();
  EXPECT_EQ(installedVersion(), "4.12.2");
  EXPECT_EQ(versionFile(), "4.12.2");
  EXPECT_EQ(peer.fetched().count(kArchive), 1);
  EXPECT_FALSE(second.output.contains(kGivesUp)) << second.describe().toStdString();
  if (hold) {
    EXPECT_TRUE(renewed) << "the lock file's time did not move while the archive was held";
  }
  if (waitShown)
    std::printf("[ figure ] second start to its wait in the log: %lld ms; the first loader "
                "took %lld ms\n",
                static_cast<long long>(waitShown - secondBegan),
                static_cast<long long>(first.wallMs));
}

TEST_F(UpdateLockE2E, SecondStartDuringADownloadWaitsForItAndStartsTheNewViewer) {
  secondStartDuringADownload(QByteArray(), 60000);
}

// By hand (it takes six minutes): a download longer than any wait for the
// lock once was, and longer than two minutes without an end.
TEST_F(UpdateLockE2E, DISABLED_SecondStartDuringADownloadOfMinutes) {
  secondStartDuringADownload("--for=kalmiranrt.tar.bz2\n--pace=16384/1000\n", 600000);
}

// A holder that shows no progress (stopped here) is given up after the
// waiter's two minutes: the cached viewer starts. Going on, the holder
// finishes its own start.
TEST_F(UpdateLockE2E, StuckHolderIsGivenUpAndTheCachedViewerStarts) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  peer.clearLog();
  kit::PeerHold hold = peer.hold(kArchive, 1 << 20);
  LoaderRun second;
  bool stopped = false;
  const LoaderRun first = runLoader(
      loader, {}, childEnv(), record("holder"), true,
      [&](qint64 pid) {
        if (hold.heldCount() == 0)
          return false;
        stopped = ::kill(pid_t(pid), SIGSTOP) == 0;
        second = runLoader(loader, {}, childEnv(), record("waiter"), true, {}, nullptr,
                           Keyboard::Return, 200000);
        hold.release();
        ::kill(pid_t(pid), SIGCONT);
        return true;
      },
      nullptr, Keyboard::Return, 400000);
  ASSERT_TRUE(stopped);
  expectViewerStarted(second);
  EXPECT_EQ(second.viewer.version, "4.12.1");
  EXPECT_TRUE(second.output.contains(kWaits)) << second.describe().toStdString();
  EXPECT_TRUE(second.output.contains(kGivesUp)) << second.describe().toStdString();
  if (second.finished)
    std::printf("[ figure ] the waiter gave up after %lld ms\n",
                static_cast<long long>(second.wallMs));
  expectViewerStarted(first);
  std::printf("[ figure ] the holder went on and started %s\n", first.viewer.version.constData());
}
