// Failed updates: whatever goes wrong, the cached viewer and its version
// stay, the viewer still starts, and the next good run installs the update.
#include "tests/loader/test_update_e2e_fixture.h"
#include "tests/loader/test_update_e2e_image_cache.h"

#include "loader/staged_unpack.h"

#include <sys/statvfs.h>

using namespace e2e;

namespace {

struct Fault {
  const char *name;
  Kind kind;
  const char *peerFaults; // fault lines of the file server, for every file
  // The version fetch fails too under a fault of every file; the forced
  // download still goes for the archive.
  bool force = false;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class UpdateFault : public UpdateE2E, public testing::WithParamInterface<Fault> {};

} // namespace

TEST_P(UpdateFault, KeepsTheOldViewerAndTheNextGoodRunUpdates) {
  const Fault &f = GetParam();
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2", f.kind));
  peer.faults(f.peerFaults);
  LoaderRun r = start(f.force ? QStringList{"-forcereload"} : QStringList());
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.1");
  EXPECT_EQ(versionFile(), "4.12.1");
  EXPECT_TRUE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
  EXPECT_TRUE(peer.fetched().contains(kArchive));
  // Nothing was written outside the cache, nothing half-done is left in it.
  EXPECT_FALSE(QFileInfo::exists(outsideDir()));
  EXPECT_FALSE(QFileInfo::exists(cacheBase + "/evil"));
  EXPECT_FALSE(QFileInfo::exists(cache + "/" + kArchive));
  EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden), QStringList());

  peer.faults("");
  serve("4.12.2", makeArchive("4.12.2"));
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.2");
  EXPECT_EQ(versionFile(), "4.12.2");
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, UpdateFault,
    testing::Values(Fault{"ClosedMidArchive", Kind::Good, "close-after=2000000\n"},
                    Fault{"TotalTooLarge", Kind::Good, "wrong-total=1000\n", true},
                    Fault{"TotalTooSmall", Kind::Good, "wrong-total=-1000\n", true},
                    Fault{"CorruptBzip2", Kind::Corrupt, ""},
                    Fault{"NoViewerExecutable", Kind::NoViewer, ""},
                    Fault{"AbsolutePath", Kind::AbsolutePath, ""},
                    Fault{"DotDotMember", Kind::DotDot, ""},
                    Fault{"EscapingSymlink", Kind::EscapingLink, ""}),
    [](const testing::TestParamInfo<Fault> &i) { return std::string(i.param.name); });

namespace {

// The floor of free space and 64 MiB more.
const QByteArray roomy =
    "size=" + QByteArray::number((unpack::kMinFreeCacheBytes >> 20) + 64) + "m";

// The cache's base on a tmpfs of its own, that roomy, in private mounts;
// empty, or why not.
QString mountRoomyCache(const QString &cacheBase) {
  const QString why = enterPrivateMounts();
  if (!why.isEmpty())
    return why;
  QDir().mkpath(cacheBase);
  if (::mount("tolvar-test", QFile::encodeName(cacheBase).constData(), "tmpfs", 0,
              (roomy + ",mode=0700").constData()) != 0)
    return QStringLiteral("cannot mount a tmpfs here: %1")
        .arg(QString::fromLocal8Bit(strerror(errno)));
  return QString();
}

} // namespace

// The cache on a small file system of its own that is full for the update:
// with too few bytes left the floor of free space refuses it before tar
// starts; with no inode left tar fails, and the log says what tar said.
TEST_F(UpdateE2E, FullDiskKeepsTheOldViewer) {
  const QString why = mountRoomyCache(cacheBase);
  if (!why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  const QByteArray base = QFile::encodeName(cacheBase);
  installGood("4.12.1");
  struct statvfs st;
  ASSERT_EQ(statvfs(base.constData(), &st), 0);
  const qint64 used = qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize);
  const qint64 inodes = qint64(st.f_files - st.f_ffree);
  const struct {
    const char *name;
    QByteArray options;
    const char *logged;
  } cases[] = {
      // Room for the staging directory, not for a second viewer.
      {"bytes", "size=" + QByteArray::number((used + (128 << 10)) / 1024) + "k",
       "Zu wenig Platz im Cache: weniger als 128 MiB frei"},
      // The lock, the staging folders and a part of the bundle's six entries.
      {"inodes", roomy + ",nr_inodes=" + QByteArray::number(inodes + 6), "No space left on device"},
  };
  int version = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount("tolvar-test", base.constData(), "tmpfs", MS_REMOUNT, c.options.constData()),
              0)
        << strerror(errno);
    const QByteArray next = "4.12." + QByteArray::number(++version);
    serve(next, makeArchive(next));
    LoaderRun r = start();
    expectViewerStarted(r);
    EXPECT_EQ(installedVersion(), "4.12.1");
    EXPECT_EQ(versionFile(), "4.12.1");
    EXPECT_TRUE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
    EXPECT_TRUE(r.output.contains(c.logged)) << r.describe().toStdString();
    EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden),
              QStringList());
  }
  ASSERT_EQ(::mount("tolvar-test", base.constData(), "tmpfs", MS_REMOUNT,
                    (roomy + ",nr_inodes=100000").constData()),
            0);
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.3");
  ::umount2(base.constData(), MNT_DETACH);
}

// Staging that an earlier run left takes room the update needs: the start
// that holds the lock removes it before it unpacks, so the update fits.
TEST_F(UpdateE2E, StagingLeftBehindMakesRoomBeforeTheUnpack) {
  const QString why = mountRoomyCache(cacheBase);
  if (!why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  const QByteArray base = QFile::encodeName(cacheBase);
  installGood("4.12.1");
  // Left behind, it leaves a little less than the floor of free space.
  struct statvfs st;
  ASSERT_EQ(statvfs(base.constData(), &st), 0);
  const qint64 free = qint64(st.f_bavail) * qint64(st.f_frsize);
  const QString stale = cache + "/.staging-AbC123";
  ASSERT_TRUE(writeFile(stale + "/root/kalmiranrt.app/Contents/Resources/big",
                        QByteArray(int(free - unpack::kMinFreeCacheBytes + (1 << 20)), 'x')));
  serve("4.12.2", makeArchive("4.12.2"));
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.2") << r.describe().toStdString();
  EXPECT_FALSE(QFileInfo::exists(stale));
  ::umount2(base.constData(), MNT_DETACH);
}

namespace {

// On the local disk, and on a FUSE mount, where the swap is two renames.
class LoaderKilled : public FuseCacheE2E, public testing::WithParamInterface<bool> {
protected:
  bool onFuse() const override { return GetParam(); }
};

} // namespace

// Killed while tar unpacks: the old viewer starts on the next run (which
// takes over the dead loader's lock) and a later update installs cleanly.
TEST_P(LoaderKilled, DuringUnpacking) {
  installGood("4.12.1");
  QByteArray archive = makeArchive("4.12.2", Kind::Good, 0);
  const qint64 compressed = archive.size();
  archive.append(QByteArray(int(5100000 - compressed), '\0'));
  serve("4.12.2", archive);
  // Held halfway through the compressed viewer: tar is at it and cannot end.
  kit::PeerHold hold = peer.hold(kArchive, compressed / 2);
  qint64 tarPid = 0;
  // While the archive is held tar cannot end, but its fork may not have
  // become tar yet: looked for until it has.
  LoaderRun r = start({}, false, [&](qint64 pid) {
    if (hold.heldCount() == 0)
      return false;
    tarPid = childrenWith(pid, {"tar", "-x"}).value(0);
    if (tarPid == 0)
      return false;
    ::kill(pid_t(pid), SIGKILL);
    return true;
  });
  ASSERT_GT(tarPid, 0) << "no tar while the archive was held: " << r.describe().toStdString();
  EXPECT_FALSE(r.finished);
  hold.release();
  peer.faults("");
  // The orphaned tar fails on its own, its archive cut short.
  EXPECT_TRUE(waitFor([&] { return processGone(tarPid); }, 60000));
  EXPECT_EQ(installedVersion(), "4.12.1");
  EXPECT_EQ(versionFile(), "4.12.1");

  serve("4.12.1");
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});

  serve("4.12.2", makeArchive("4.12.2"));
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.2");
  EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Caches, LoaderKilled, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "Fuse" : "Local");
                         });
