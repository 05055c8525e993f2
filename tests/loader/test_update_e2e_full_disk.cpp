// Updates on a cache whose file system is all but full, on an ext4 loop
// image of its own: the old tree makes room for the records before they are
// written, and a start after a crash between the swap and the version file
// finishes the commit without a download, which would find no room.
#include "loader/cache_dir.h"
#include "loader/staged_unpack.h"
#include "tests/loader/test_update_e2e_image_cache.h"

#include <QDirIterator>

#include <fcntl.h>
#include <sys/statvfs.h>

using namespace e2e;

namespace {

class FullCache : public ImageCacheE2E {
protected:
  // An image with room for the free-space floor and some more, made with
  // `mkfsOptions`.
  void makeExt4(const QStringList &mkfsOptions) {
    makeImage(off_t(unpack::kMinFreeCacheBytes + (64 << 20)),
              QStringList{"mkfs.ext4", "-q", "-F"} + mkfsOptions);
  }

  struct statvfs fileSystem() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(QFile::encodeName(cacheBase).constData(), &st), 0);
    return st;
  }
  // Files beside the cache take inodes until exactly `n` are free.
  void leaveFreeInodes(qint64 n) {
    const QString fill = cacheBase + "/fill";
    QDir().mkpath(fill);
    qint64 free = qint64(fileSystem().f_favail);
    for (; free > n; --free) {
      const QByteArray name = QFile::encodeName(fill + "/" + QString::number(++fillers));
      const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << strerror(errno);
      ::close(fd);
    }
    for (; free < n && fillers > 0; ++free)
      ASSERT_TRUE(QFile::remove(fill + "/" + QString::number(fillers--)));
    ASSERT_EQ(qint64(fileSystem().f_favail), n);
  }
  // A file beside the cache takes blocks until about `n` bytes are free.
  void leaveFreeBytes(qint64 n) {
    const struct statvfs st = fileSystem();
    const qint64 free = qint64(st.f_bavail) * qint64(st.f_frsize);
    ASSERT_GT(free, n);
    const int fd = ::open(QFile::encodeName(cacheBase + "/fill.bin").constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(::posix_fallocate(fd, 0, off_t(free - n)), 0);
    ::close(fd);
  }
  // Entries of the bundle of the last packed archive.
  int packedEntries() const {
    const QString app = tmp.filePath(QStringLiteral("pack-%1/kalmiranrt.app").arg(packs));
    int n = 1;
    QDirIterator it(app, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    for (; it.hasNext(); it.next())
      ++n;
    return n;
  }

  int fillers = 0;
};

} // namespace

// Inodes for the old tree and the new one, not one more: the update's own
// files (the lock and two staging folders) and the new bundle's entries are
// free, nothing for the records. The old tree leaves before them, so every
// update ends installed.
TEST_F(FullCache, UpdatesEndInstalledWithInodesForJustTheNewTree) {
  makeExt4({"-N", "64"});
  if (HasFatalFailure() || IsSkipped())
    return;
  installGood("4.12.1");
  for (const QByteArray version : {"4.12.2", "4.12.3", "4.12.4", "4.12.5"}) {
    SCOPED_TRACE(version.constData());
    waitForLastViewer();
    serve(version, makeArchive(version));
    leaveFreeInodes(packedEntries() + 3);
    const LoaderRun r = start();
    expectViewerStarted(r);
    EXPECT_FALSE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
    EXPECT_EQ(installedVersion().toStdString(), version.toStdString());
    EXPECT_EQ(versionFile().toStdString(), version.toStdString());
  }
  waitForLastViewer();
  const LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
}

// Cut right after the install record, before the version file, then the
// disk fills below the unpack's floor: the next start finds the new tree
// whole and recorded with the server's version, writes the version file and
// downloads nothing.
TEST_F(FullCache, CrashBeforeTheVersionFileIsFinishedWithoutADownload) {
  makeExt4({});
  if (HasFatalFailure() || IsSkipped())
    return;
  installGood("4.11.1");
  waitForLastViewer();
  serve("4.11.2", makeArchive("4.11.2"));
  QProcessEnvironment env = childEnv();
  env.insert("LD_PRELOAD", buildDir() + "/tests/preload/libpower_cut.so");
  env.insert("POWER_CUT_AFTER", cache_files::kInstallRecord);
  env.insert("POWER_CUT_DIR", cacheBase);
  const LoaderRun cut = runLoader(loader, {}, env, tmp.filePath("cut.json"), false);
  ASSERT_FALSE(cut.finished) << "never cut: " << cut.describe().toStdString();
  remount();
  ASSERT_EQ(installedVersion(), "4.11.2");
  ASSERT_EQ(versionFile(), "4.11.1");

  leaveFreeBytes(unpack::kMinFreeCacheBytes - (16 << 20));
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
  EXPECT_EQ(versionFile().toStdString(), "4.11.2");
  EXPECT_EQ(installedVersion().toStdString(), "4.11.2");
  EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
  waitForLastViewer();
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
}
