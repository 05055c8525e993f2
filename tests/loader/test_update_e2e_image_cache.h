#pragma once

// The update fixture with the cache base on a file system of its own: a
// sparse loop image, a FUSE mount, an overlay or what a test mounts there
// itself, mounted in private mounts so that it goes with the test.

#include "tests/loader/test_update_e2e_fixture.h"

#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace e2e {

// The update fixture in private mounts: what a test mounts at the cache base
// (and says so in `mounted`) is detached when it ends.
class MountedCacheE2E : public UpdateE2E {
protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const QString why = enterPrivateMounts();
    if (!why.isEmpty())
      GTEST_SKIP() << why.toStdString();
  }
  void TearDown() override {
    if (mounted)
      ::umount2(QFile::encodeName(cacheBase).constData(), MNT_DETACH);
    UpdateE2E::TearDown();
  }

  bool mounted = false;
};

class ImageCacheE2E : public MountedCacheE2E {
protected:
  void SetUp() override {
    MountedCacheE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    image = tmp.filePath("cache.img");
    ASSERT_TRUE(QDir().mkpath(cacheBase));
  }

  // An image of `bytes` (sparse) of the file system `fsType`, made by the
  // command `mkfs` with the image last, and mounted at the cache base.
  void makeImage(off_t bytes, const QStringList &mkfs) {
    ASSERT_TRUE(writeFile(image, QByteArray()));
    ASSERT_EQ(::truncate(QFile::encodeName(image).constData(), bytes), 0);
    QByteArray out;
    ASSERT_TRUE(run(mkfs.first(), mkfs.mid(1) + QStringList{image}, &out)) << out.constData();
    if (!mountImage(&out)) {
      if (!QFileInfo::exists("/dev/loop-control"))
        GTEST_SKIP() << "no loop devices here: " << out.constData();
      if (fsType == "xfs" && !readFile("/proc/filesystems").contains("\txfs\n"))
        GTEST_SKIP() << "this kernel has no xfs: " << out.constData();
      FAIL() << "the image does not mount: " << out.constData();
    }
  }
  bool mountImage(QByteArray *out) {
    mounted = run("mount", {"-t", fsType, "-o", "loop", image, cacheBase}, out);
    return mounted;
  }
  // Unmounted (once the viewer, whose working directory is the cache, has
  // ended) and mounted again, which replays the journal.
  void remount() {
    QByteArray out;
    ASSERT_TRUE(waitFor([&] { return run("umount", {cacheBase}, &out); }, 20000))
        << out.constData();
    mounted = false;
    ASSERT_TRUE(mountImage(&out)) << out.constData();
  }

  QString image;
  QString fsType = QStringLiteral("ext4");
};

// The cache base on a FUSE mount (bindfs over a folder of the test), which
// refuses to exchange two names as NFS and CIFS do: the update swaps by two
// renames there.
class FuseCacheE2E : public UpdateE2E {
protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    if (IsSkipped() || HasFatalFailure() || !onFuse())
      return;
    const QString why = enterPrivateMounts();
    if (!why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    if (QStandardPaths::findExecutable("bindfs").isEmpty() || !QFileInfo::exists("/dev/fuse"))
      GTEST_SKIP() << "needs bindfs and /dev/fuse";
    const QString backing = tmp.filePath("backing");
    ASSERT_TRUE(QDir().mkpath(backing));
    ASSERT_TRUE(QDir().mkpath(cacheBase));
    if (backingInMemory()) {
      backingMounted =
          ::mount("tmpfs", QFile::encodeName(backing).constData(), "tmpfs", 0, "mode=0755") == 0;
      ASSERT_TRUE(backingMounted) << std::strerror(errno);
    }
    QByteArray out;
    mounted = run("bindfs", {backing, cacheBase}, &out);
    ASSERT_TRUE(mounted) << out.constData();
    // What the tests rely on: the mount refuses the exchange.
    ASSERT_TRUE(QDir().mkpath(cacheBase + "/x") && QDir().mkpath(cacheBase + "/y"));
    errno = 0;
    EXPECT_NE(::renameat2(AT_FDCWD, QFile::encodeName(cacheBase + "/x").constData(), AT_FDCWD,
                          QFile::encodeName(cacheBase + "/y").constData(), RENAME_EXCHANGE),
              0);
    ASSERT_EQ(errno, EINVAL) << "this FUSE mount exchanges names";
    ASSERT_TRUE(QDir().rmdir(cacheBase + "/x") && QDir().rmdir(cacheBase + "/y"));
  }
  void TearDown() override {
    if (mounted)
      ::umount2(QFile::encodeName(cacheBase).constData(), MNT_DETACH);
    if (backingMounted)
      ::umount2(QFile::encodeName(tmp.filePath("backing")).constData(), MNT_DETACH);
    UpdateE2E::TearDown();
  }

  // A test that runs on both caches says where.
  virtual bool onFuse() const { return true; }
  // The folder below the mount on a tmpfs, which lists the entry made (or
  // renamed) last first; else on the disk of the test's folder.
  virtual bool backingInMemory() const { return false; }

  bool mounted = false, backingMounted = false;
};

// The cache base in an overlay whose lower layer holds a cache made before,
// as a system image brings it (containers, thin clients, kiosks): a folder of
// the lower layer cannot be renamed (EXDEV), the upper layer takes every
// change.
class OverlayCacheE2E : public MountedCacheE2E {
protected:
  // What the cache base holds now becomes the lower layer of an overlay
  // mounted in its place; skips where no overlay can be mounted.
  void intoLowerLayer() {
    const QString lower = tmp.filePath("lower"), upper = tmp.filePath("upper"),
                  work = tmp.filePath("work");
    ASSERT_TRUE(QDir().rename(cacheBase, lower));
    ASSERT_TRUE(QDir().mkpath(cacheBase) && QDir().mkpath(upper) && QDir().mkpath(work));
    QByteArray out;
    mounted = run("mount",
                  {"-t", "overlay", "overlay", "-o",
                   "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work, cacheBase},
                  &out);
    if (!mounted)
      GTEST_SKIP() << "no overlay mounts here: " << out.constData();
  }
};

} // namespace e2e
