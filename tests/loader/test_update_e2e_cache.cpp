// The cached viewer on later starts: a damaged bundle is downloaded again,
// leftovers of a dead update are cleared, a read-only cache is reported for
// what it is, and a loader started without standard descriptors still
// updates.
#include "loader/cache_dir.h"
#include "tests/loader/test_update_e2e_fixture.h"

#include <sys/mount.h>

using namespace e2e;

namespace {

enum class How { Emptied, Halved, Removed };

struct Damage {
  const char *name;
  const char *file; // below the cache
  How how;
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class DamagedCache : public UpdateE2E, public testing::WithParamInterface<Damage> {};

// The viewer of the run before may still be on its way out after writing
// its record; its executable stays busy (ETXTBSY) until it is gone.
bool truncateTo(const QString &path, qint64 size) {
  const QByteArray name = QFile::encodeName(path);
  QElapsedTimer t;
  t.start();
  for (;;) {
    if (::truncate(name.constData(), off_t(size)) == 0)
      return true;
    if (errno != ETXTBSY || t.elapsed() > 10000)
      return false;
    QThread::msleep(10);
  }
}

} // namespace

// The version agrees with the server, but the bundle is not what its update
// installed: it counts as not cached and is downloaded again.
TEST_P(DamagedCache, IsDownloadedAgain) {
  const Damage &d = GetParam();
  installGood("4.12.1");
  const QString path = cache + "/" + d.file;
  const qint64 size = QFileInfo(path).size();
  ASSERT_GT(size, 1);
  if (d.how == How::Removed) {
    ASSERT_TRUE(QFile::remove(path));
  } else {
    ASSERT_TRUE(truncateTo(path, d.how == How::Emptied ? 0 : size / 2));
  }
  const LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
  EXPECT_EQ(QFileInfo(path).size(), size);
  EXPECT_EQ(installedVersion(), "4.12.1");
  EXPECT_EQ(versionFile(), "4.12.1");
  if (d.how != How::Removed) {
    EXPECT_TRUE(r.output.contains("Tolvar im Cache unvollstaendig: " + QByteArray(d.file)))
        << r.describe().toStdString();
  }
  // Whole again: the next start only asks for the version.
  EXPECT_TRUE(start().viewer.started);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCache,
    testing::Values(Damage{"EmptiedExecutable", cache_files::kViewerExecutable, How::Emptied},
                    Damage{"HalvedExecutable", cache_files::kViewerExecutable, How::Halved},
                    Damage{"MissingExecutable", cache_files::kViewerExecutable, How::Removed},
                    Damage{"EmptiedResource", "kalmiranrt.app/Contents/Resources/version",
                           How::Emptied}),
    [](const testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

// A viewer that writes into its own bundle at every start (a log grows,
// preferences shrink, a scratch file goes, new files come) looks damaged
// once: that costs one download of its version, never more. Its executable
// is still checked and repaired after that.
TEST_F(UpdateE2E, ViewerWritingItsOwnBundleCostsAtMostOneDownload) {
  serve("4.12.1", makeArchiveWith("4.12.1", "cd kalmiranrt.app/Contents/Resources && "
                                            "printf 'first\\n' > log && "
                                            "head -c 1000 /dev/zero > prefs && printf x > "
                                            "scratch && cd ../../.."));
  extraEnv.insert("FAKE_VIEWER_SCRIBBLE", "1");
  expectViewerStarted(start());
  int downloads = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const LoaderRun r = start();
    expectViewerStarted(r);
    downloads += int(peer.fetched().count(kArchive));
  }
  EXPECT_LE(downloads, 1);
  EXPECT_EQ(installedVersion(), "4.12.1");
  ASSERT_TRUE(truncateTo(cache + "/" + cache_files::kViewerExecutable, 100));
  expectViewerStarted(start());
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
}

// A cache from before install records were kept is taken as it is; the next
// update writes the record.
TEST_F(UpdateE2E, CacheWithoutInstallRecordIsTakenAsWhole) {
  installGood("4.12.1");
  const QString record = cache + "/" + cache_files::kInstallRecord;
  ASSERT_TRUE(QFile::remove(record));
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
  EXPECT_FALSE(QFileInfo::exists(record));
  installGood("4.12.2");
  EXPECT_TRUE(readFile(record).contains("kalmiranrt.app/Contents/MacOS/kalmiranrt"));
}

// A loader killed after the update's last step leaves the old tree in its
// staging directory: the next start clears it, also when it only launches
// the cached viewer.
TEST_F(UpdateE2E, CachedStartRemovesStagingLeftBehind) {
  installGood("4.12.1");
  const QString stale = cache + "/.staging-AbC123";
  ASSERT_TRUE(
      writeFile(stale + "/root/kalmiranrt.app/Contents/Resources/big", QByteArray(1 << 20, 'x')));
  const LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
  EXPECT_FALSE(QFileInfo::exists(stale));
}

// A cache that cannot be written: the old viewer starts and the log says why
// the update did not run.
TEST_F(UpdateE2E, ReadOnlyCacheIsNamedInTheLog) {
  const QString why = enterPrivateMounts();
  if (!why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  const QByteArray dir = QFile::encodeName(cache);
  ASSERT_EQ(::mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0)
      << strerror(errno);
  const LoaderRun r = start();
  ::umount2(dir.constData(), MNT_DETACH);
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.1");
  EXPECT_TRUE(r.output.contains("Update-Sperre nicht erhalten: Cache Verzeichnis '" + dir +
                                "' nicht beschreibbar (Read-only file system)"))
      << r.describe().toStdString();
}

// Started from a launcher with descriptors 0, 1 and 2 closed, the loader
// still installs the update and starts it. The archive has no padding, so
// the decompressor is still reading while the loader logs.
TEST_F(UpdateE2E, UpdatesWithClosedStandardDescriptors) {
  installGood("4.12.1");
  makeArchive("4.12.2", Kind::Good, 0);
  const QString dir = tmp.filePath(QStringLiteral("pack-%1").arg(packs));
  ASSERT_TRUE(sh(dir, "head -c 5200000 /dev/urandom > kalmiranrt.app/Contents/Resources/data && "
                      "tar --owner=0 --group=0 -cjf a.tar.bz2 kalmiranrt.app"));
  serve("4.12.2", readFile(dir + "/a.tar.bz2"));
  const QString record = tmp.filePath("closed.json");
  QProcessEnvironment env = childEnv();
  env.insert("FAKE_VIEWER_RECORD", record);
  ExecEnv envp(env);
  const QByteArray program = QFile::encodeName(loader);
  char *argv[] = {const_cast<char *>(program.constData()), nullptr};
  peer.clearLog();
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(record); }, 10000));
  EXPECT_EQ(readViewerRecord(record).cwd, cache);
  EXPECT_EQ(installedVersion(), "4.12.2");
  EXPECT_EQ(versionFile(), "4.12.2");
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
}
