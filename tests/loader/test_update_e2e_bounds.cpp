// Archives that unpack without end: the cache on a small file system of its
// own, the whole loader run. The unpack stops at its bound, leaves the room
// it promises, the cached viewer starts and a good update still installs.
#include "tests/loader/test_update_e2e_image_cache.h"

#include "loader/staged_unpack.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

using namespace e2e;

namespace {

// The ustar header of a regular file.
QByteArray fileHeader(const QByteArray &name, qint64 size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.constData());
  std::memcpy(h + 100, "0000644", 8);
  std::memcpy(h + 108, "0000000", 8);
  std::memcpy(h + 116, "0000000", 8);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::memcpy(h + 136, "14000000000", 12);
  std::memset(h + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h)
    sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return QByteArray(h, 512);
}

// A ustar stream of `count` empty files below `dir`, with its end blocks.
QByteArray emptyFiles(const QByteArray &dir, int count) {
  QByteArray out;
  out.reserve((count + 2) * 512);
  for (int i = 0; i < count; ++i)
    out += fileHeader(dir + "/f" + QByteArray::number(i), 0);
  out.append(QByteArray(1024, '\0'));
  return out;
}

// What the cache's file system went through while the loader ran.
struct Watch {
  qint64 minFree = std::numeric_limits<qint64>::max();
  qint64 maxInodes = 0;
  qint64 maxStaged = 0; // the largest staged archive copy
  QList<qint64> stages; // decompressors and tars seen
};

class UpdateBounds : public MountedCacheE2E {
protected:
  void SetUp() override {
    MountedCacheE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    QDir().mkpath(cacheBase);
    base = QFile::encodeName(cacheBase);
    // Room for the cached viewer and the floor, and not much more.
    const QByteArray size =
        "size=" + QByteArray::number((unpack::kMinFreeCacheBytes >> 20) + 96) + "m,mode=0700";
    if (::mount("tolvar-test", base.constData(), "tmpfs", 0, size.constData()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted = true;
  }

  // Compresses `tar`, followed by `zeros` zero bytes, and pads it past the
  // archive size rule.
  QByteArray compress(const QByteArray &tar, qint64 zeros = 0) {
    EXPECT_TRUE(writeFile(tmp.filePath("bomb.tar"), tar));
    QByteArray out;
    EXPECT_TRUE(sh(tmp.path(),
                   QStringLiteral("{ cat bomb.tar; head -c %1 /dev/zero; } | lbzip2 -9 > "
                                  "bomb.tar.bz2 && rm bomb.tar")
                       .arg(zeros),
                   &out))
        << out.constData();
    QByteArray bytes = readFile(tmp.filePath("bomb.tar.bz2"));
    EXPECT_LT(bytes.size(), 5000000);
    bytes.append(QByteArray(5100000, '\0'));
    return bytes;
  }

  // Runs the loader and watches the cache's file system and its stages;
  // `also` runs with every look.
  LoaderRun startWatched(Watch *w, const QStringList &args = {},
                         const std::function<void()> &also = {}) {
    return start(args, true, [&](qint64 pid) {
      struct statvfs st;
      if (statvfs(base.constData(), &st) == 0) {
        w->minFree = qMin(w->minFree, freeBytes());
        w->maxInodes = qMax(w->maxInodes, qint64(st.f_files - st.f_ffree));
      }
      for (const QString &d : QDir(cache).entryList({".staging-*"}, QDir::Dirs | QDir::Hidden))
        w->maxStaged = qMax(w->maxStaged, QFileInfo(cache + "/" + d + "/" + kArchive).size());
      for (const char *stage : {"tar", "lbzip2", "bzip2"})
        for (qint64 p : childrenWith(pid, {stage}))
          if (!w->stages.contains(p))
            w->stages << p;
      if (also)
        also();
      return false;
    });
  }

  qint64 freeBytes() const {
    struct statvfs st;
    return statvfs(base.constData(), &st) == 0 ? qint64(st.f_bavail) * qint64(st.f_frsize) : -1;
  }

  // A site key in the system settings: every archive served from now on is
  // signed with it.
  void useSigningKey() {
    ASSERT_TRUE(sh(tmp.path(), "openssl genpkey -algorithm ed25519 -out site.pem && "
                               "openssl pkey -in site.pem -pubout -out site.pub"));
    const QByteArray keyLine = readFile(tmp.filePath("site.pub")).split('\n').value(1);
    ASSERT_TRUE(writeFile(home.systemIniPath("HalcyraPacs", "TolvarViewer"),
                          "[StartupSettings]\nviewer_signing_key=" + keyLine + "\n"));
    afterServe = [this] { signServed(); };
  }
  void signServed() {
    ASSERT_TRUE(sh(htdocs, QStringLiteral("openssl pkeyutl -sign -rawin -inkey %1 -in "
                                          "kalmiranrt.tar.bz2 -out kalmiranrt.tar.bz2.sig")
                               .arg(tmp.filePath("site.pem"))));
  }

  qint64 inodesUsed() const {
    struct statvfs st;
    return statvfs(base.constData(), &st) == 0 ? qint64(st.f_files - st.f_ffree) : -1;
  }

  // Refused: the cached viewer starts, nothing is left staged, every stage
  // has ended; then a good update installs on the same file system.
  void expectRefusedThenUpdates(const LoaderRun &r, const Watch &w, const char *bound) {
    expectViewerStarted(r);
    EXPECT_EQ(installedVersion(), "4.12.1");
    EXPECT_EQ(versionFile(), "4.12.1");
    EXPECT_TRUE(r.output.contains(bound)) << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains("No space left")) << r.describe().toStdString();
    EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden),
              QStringList());
    // Stages stopped at once may have come and gone between two looks.
    for (qint64 p : w.stages)
      EXPECT_TRUE(processGone(p)) << p;
    EXPECT_EQ(processesMentioning(QFile::encodeName(cache)), QList<qint64>());
    serve("4.12.2", makeArchive("4.12.2"));
    if (afterServe)
      afterServe();
    const LoaderRun again = start();
    expectViewerStarted(again);
    EXPECT_EQ(installedVersion(), "4.12.2") << again.describe().toStdString();
  }

  QByteArray base;
  std::function<void()> afterServe; // runs whenever an archive is served here
};

} // namespace

// Zeros in one member, far more than the cache's file system holds: stopped
// at the floor of free space, which the unpack never passes.
TEST_F(UpdateBounds, ZeroBombStopsAtTheFreeSpaceFloor) {
  installGood("4.12.1");
  // One member of 256 MiB zeros (and the tar's end) as some kB.
  const qint64 size = qint64(256) << 20;
  serve("4.12.2", compress(fileHeader("kalmiranrt.app/zeros", size), size + 1024));
  Watch w;
  const LoaderRun r = startWatched(&w);
  EXPECT_GE(w.minFree, unpack::kMinFreeCacheBytes) << w.minFree;
  std::printf("least free: %lld MiB\n", static_cast<long long>(w.minFree >> 20));
  expectRefusedThenUpdates(r, w, "Zu wenig Platz im Cache: weniger als 128 MiB frei");
}

// Far more members than the bound, each empty: stopped at the bound, so the
// file system never holds more entries than it.
TEST_F(UpdateBounds, MemberBombStopsAtTheEntryBound) {
  installGood("4.12.1");
  serve("4.12.2", compress(emptyFiles("kalmiranrt.app/m", 2 * unpack::kMaxUnpackedEntries)));
  const qint64 before = inodesUsed();
  Watch w;
  const LoaderRun r = startWatched(&w);
  // The bound, plus the lock, the staging folders and the entries tar makes
  // while the loader reacts (about a hundred on a busy machine; the bomb
  // holds twice the bound).
  EXPECT_LE(w.maxInodes - before, unpack::kMaxUnpackedEntries + 1000) << w.maxInodes - before;
  std::printf("entries above the start: %lld\n", static_cast<long long>(w.maxInodes - before));
  expectRefusedThenUpdates(r, w, "Archiv hat mehr als 50000 Eintraege");
}

// A cache without room for the new viewer, a server that sends slowly: the
// unpack stops at its first listing line and the transfer with it, so the
// cached viewer starts and most of the archive is never sent.
TEST_F(UpdateBounds, FullCacheEndsTheTransferAtOnce) {
  installGood("4.12.1");
  const qint64 size = qint64(256) << 20;
  QByteArray archive = compress(fileHeader("kalmiranrt.app/zeros", size), size + 1024);
  archive.append(QByteArray(40 << 20, '\0'));
  serve("4.12.2", archive);
  // About 3 MB/s: the whole archive would take fourteen seconds.
  peer.faults("--for=kalmiranrt.tar.bz2\n--pace=65536/20\n");
  Watch w;
  const LoaderRun r = startWatched(&w);
  std::printf("loader ended after %lld ms, least free: %lld MiB\n",
              static_cast<long long>(r.wallMs), static_cast<long long>(w.minFree >> 20));
  const qint64 sent = peer.mostSent(2);
  EXPECT_GE(sent, 0);
  EXPECT_LT(sent, archive.size() / 4) << sent;
  peer.faults("");
  expectRefusedThenUpdates(r, w, "Zu wenig Platz im Cache: weniger als 128 MiB frei");
}

namespace {

struct Refused {
  const char *name;
  mode_t type;
  char listed;      // the type letter of tar's listing
  bool signedRoute; // staged whole, checked, then unpacked from the staged copy
};

void PrintTo(const Refused &m, std::ostream *os) { *os << m.name; }

class RefusedMember : public UpdateBounds, public testing::WithParamInterface<Refused> {};

} // namespace

// A member the viewer cannot be made of, with large files behind it: the
// first refused member ends the unpack at once (and, as the archive comes,
// the transfer), none of the files behind it is unpacked, and as root tar
// makes no device node on the way. The cache stays clean and the next good
// archive installs.
TEST_P(RefusedMember, EndsTheUnpackAtOnce) {
  const Refused &m = GetParam();
  if (m.signedRoute)
    useSigningKey();
  const auto sign = [&] {
    if (afterServe)
      afterServe();
  };
  serve("4.12.1", makeArchive("4.12.1"));
  sign();
  expectViewerStarted(start());
  ASSERT_EQ(installedVersion(), "4.12.1");
  makeArchive("4.12.2", Kind::Good, 0);
  const QString dir = tmp.filePath(QStringLiteral("pack-%1").arg(packs));
  const QByteArray node = QFile::encodeName(dir + "/kalmiranrt.app/Contents/Resources/node");
  const int made = m.type == S_IFIFO ? ::mkfifo(node.constData(), 0644)
                                     : ::mknod(node.constData(), m.type | 0666, makedev(1, 1));
  ASSERT_EQ(made, 0) << strerror(errno);
  QByteArray out;
  ASSERT_TRUE(sh(dir,
                 "for i in 1 2 3 4; do head -c 8000000 /dev/urandom > kalmiranrt.app/big$i; "
                 "done && rm -f a.tar.bz2 && tar --owner=0 --group=0 -cf a.tar "
                 "kalmiranrt.app/Contents kalmiranrt.app/big1 kalmiranrt.app/big2 "
                 "kalmiranrt.app/big3 kalmiranrt.app/big4 && lbzip2 a.tar",
                 &out))
      << out.constData();
  const QByteArray archive = readFile(dir + "/a.tar.bz2");
  ASSERT_GT(archive.size(), 30000000);
  serve("4.12.2", archive);
  sign();
  // Unsigned, the archive is unpacked as it comes, at about 3 MB/s (the
  // whole would take ten seconds). The server holds it after 2 MB until tar
  // has gone past the member (the file behind it appears): the member's
  // listing line is then waiting for the loader before the rest comes.
  std::optional<kit::PeerHold> hold;
  if (!m.signedRoute)
    hold.emplace(peer.hold(kArchive, 2000000, "--pace=65536/20\n"));
  Watch w;
  bool deviceSeen = false;
  qint64 mostBehind = 0; // the largest file behind the member seen unpacked
  const LoaderRun r = start({}, true, [&](qint64 pid) {
    QDirIterator it(cache, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      struct stat st;
      if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        continue;
      deviceSeen = deviceSeen || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
      if (it.fileName().startsWith("big")) {
        mostBehind = qMax(mostBehind, qint64(st.st_size));
        if (hold)
          hold->release();
      }
    }
    for (const char *stage : {"tar", "lbzip2", "bzip2"})
      for (qint64 p : childrenWith(pid, {stage}))
        if (!w.stages.contains(p))
          w.stages << p;
    return false;
  });
  EXPECT_FALSE(deviceSeen);
  EXPECT_LT(mostBehind, 8000000);
  EXPECT_TRUE(r.output.contains(QByteArray("Unerlaubter Eintrag im Archiv: ") + m.listed))
      << r.describe().toStdString();
  if (!m.signedRoute) {
    const qint64 sent = peer.mostSent(2);
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, archive.size() / 4) << sent;
    hold.reset();
    peer.faults("");
  }
  expectRefusedThenUpdates(r, w, "Unerlaubter Eintrag im Archiv");
}

INSTANTIATE_TEST_SUITE_P(Members, RefusedMember,
                         testing::Values(Refused{"CharacterDevice", S_IFCHR, 'c', false},
                                         Refused{"BlockDevice", S_IFBLK, 'b', false},
                                         Refused{"Fifo", S_IFIFO, 'p', false},
                                         Refused{"CharacterDeviceSigned", S_IFCHR, 'c', true}),
                         [](const testing::TestParamInfo<Refused> &i) {
                           return std::string(i.param.name);
                         });

namespace {

struct Stall {
  const char *name;
  const char *decompressor; // the one the loader finds on its PATH
  // Where the server stalls: right after the part that makes the
  // decompressor give out the bomb. lbzip2 gives out a block only once it
  // has read on past it.
  qint64 holdAt;
};

void PrintTo(const Stall &s, std::ostream *os) { *os << s.name; }

class StalledBomb : public UpdateBounds, public testing::WithParamInterface<Stall> {};

} // namespace

// The whole bomb in the archive's first 256 KiB, which the loader passes on
// to tar in one go, then a server that stalls, with a few bytes now and then
// so that its silence never ends the transfer. The bounds are judged while
// nothing arrives: tar stops at the free-space floor, the transfer ends at
// the server's next bytes and the cached viewer starts.
TEST_P(StalledBomb, StopsAtTheFloorWhileTheServerStalls) {
  const Stall &s = GetParam();
  if (std::strcmp(s.decompressor, "bzip2") == 0) {
    // A PATH without lbzip2.
    const QString bin = tmp.filePath("bin");
    QDir().mkpath(bin);
    for (const char *tool : {"tar", "bzip2"})
      ASSERT_TRUE(QFile::link(QStandardPaths::findExecutable(tool), bin + "/" + tool)) << tool;
    extraEnv.insert("PATH", bin);
  } else if (QStandardPaths::findExecutable(s.decompressor).isEmpty()) {
    GTEST_SKIP() << "no " << s.decompressor << " here";
  }
  installGood("4.12.1");
  // Random bytes, then a member of zeros larger than the file system: the
  // zeros begin in the batch's last tens of KiB, which the decompressor
  // reads after the loader handed the batch over.
  QByteArray noise(232 << 10, '\0');
  QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(noise.data()),
                                        noise.size() / 4);
  const qint64 size = qint64(256) << 20;
  const QByteArray archive = compress(fileHeader("kalmiranrt.app/noise", noise.size()) + noise +
                                          fileHeader("kalmiranrt.app/zeros", size),
                                      size + 1024);
  ASSERT_LT(archive.size() - 5100000, 256 << 10);
  serve("4.12.2", archive);
  kit::PeerHold hold = peer.hold(kArchive, s.holdAt);
  Watch w;
  QElapsedTimer clock;
  clock.start();
  qint64 heldAt = -1;
  const LoaderRun r = startWatched(&w, {}, [&] {
    if (heldAt < 0 && hold.heldCount() > 0)
      heldAt = clock.elapsed();
  });
  std::printf("loader ended %lld ms after the stall, least free: %lld MiB\n",
              static_cast<long long>(r.wallMs - heldAt), static_cast<long long>(w.minFree >> 20));
  EXPECT_GE(heldAt, 0) << "the server never stalled";
  EXPECT_GE(w.minFree, unpack::kMinFreeCacheBytes) << w.minFree;
  // A bound for a broken run only: the viewer starts within a second here.
  EXPECT_LT(r.wallMs - heldAt, 30000);
  const qint64 sent = peer.mostSent(2);
  EXPECT_GE(sent, 0);
  EXPECT_LT(sent, 1 << 20) << sent;
  hold.release();
  peer.faults("");
  expectRefusedThenUpdates(r, w, "Zu wenig Platz im Cache: weniger als 128 MiB frei");
}

INSTANTIATE_TEST_SUITE_P(Decompressors, StalledBomb,
                         testing::Values(Stall{"Lbzip2", "lbzip2", 512 << 10},
                                         Stall{"Bzip2", "bzip2", 256 << 10}),
                         [](const testing::TestParamInfo<Stall> &i) {
                           return std::string(i.param.name);
                         });

namespace {

struct StagedStall {
  const char *name;
  bool compressed; // fetched in its .qz form (-compress)
  // The archive fits when it starts, and the file system fills beside it
  // while it comes; else it is announced past the room.
  bool roomGoes;
};

void PrintTo(const StagedStall &s, std::ostream *os) { *os << s.name; }

class StalledStagedArchive : public UpdateBounds,
                             public testing::WithParamInterface<StagedStall> {};

} // namespace

// With a signing key the archive is stored whole before its signature is
// fetched, and keeps the unpack's floor: one announced past the room is
// refused before a byte of it is stored, one whose room goes while it comes
// ends there. Either way the cached viewer starts at once, however long the
// server would hold the rest.
TEST_P(StalledStagedArchive, KeepsTheFreeSpaceFloor) {
  const StagedStall &c = GetParam();
  useSigningKey();
  serve("4.12.1", makeArchive("4.12.1"));
  afterServe();
  expectViewerStarted(start());
  ASSERT_EQ(installedVersion(), "4.12.1");
  const qint64 size =
      c.roomGoes ? qint64(64) << 20 : freeBytes() - unpack::kMinFreeCacheBytes + (16 << 20);
  serve("4.12.2", makeArchive("4.12.2", Kind::Good, size));
  afterServe();
  QByteArray name = kArchive;
  qint64 holdAt = c.roomGoes ? qint64(8) << 20 : size - (1 << 20);
  if (c.compressed) {
    const QByteArray qz = qCompress(readFile(htdocs + "/" + kArchive), 1);
    name += ".qz";
    ASSERT_TRUE(writeFile(htdocs + "/" + name, qz));
    holdAt = qz.size() - 1024;
  }
  kit::PeerHold hold = peer.hold(name, holdAt);
  const QString fill = cacheBase + "/fill.bin";
  const auto filler = afterServe;
  afterServe = [&] {
    QFile::remove(fill);
    filler();
  };
  Watch w;
  QElapsedTimer clock;
  clock.start();
  qint64 heldAt = -1;
  qint64 freeAfterFill = -1;
  const LoaderRun r =
      startWatched(&w, c.compressed ? QStringList{"-compress"} : QStringList(), [&] {
        if (heldAt >= 0 || hold.heldCount() == 0)
          return;
        heldAt = clock.elapsed();
        if (!c.roomGoes)
          return;
        // Another writer takes all but 16 MiB above the floor.
        const int fd = ::open(QFile::encodeName(fill).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(
            ::posix_fallocate(fd, 0, off_t(freeBytes() - unpack::kMinFreeCacheBytes - (16 << 20))),
            0);
        ::close(fd);
        freeAfterFill = freeBytes();
        hold.release();
      });
  std::printf("loader ended %lld ms after the stall, least free: %lld MiB, most staged: %lld\n",
              static_cast<long long>(r.wallMs - heldAt), static_cast<long long>(w.minFree >> 20),
              static_cast<long long>(w.maxStaged));
  EXPECT_GE(w.minFree, unpack::kMinFreeCacheBytes) << w.minFree;
  if (c.roomGoes) {
    EXPECT_GE(heldAt, 0) << "the server never stalled";
    EXPECT_GT(freeAfterFill, unpack::kMinFreeCacheBytes);
  } else {
    EXPECT_EQ(w.maxStaged, 0);
  }
  if (!c.compressed && !c.roomGoes) {
    const qint64 sent = peer.mostSent(2);
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, holdAt / 2) << sent;
  }
  // A bound for a broken run only: the viewer starts within a second here.
  EXPECT_LT(r.wallMs - qMax<qint64>(heldAt, 0), 30000);
  hold.release();
  peer.faults("");
  expectRefusedThenUpdates(r, w, "Zu wenig Platz im Cache: weniger als 128 MiB frei");
}

INSTANTIATE_TEST_SUITE_P(Routes, StalledStagedArchive,
                         testing::Values(StagedStall{"AnnouncedPastTheRoom", false, false},
                                         StagedStall{"CompressedAnnouncedPastTheRoom", true, false},
                                         StagedStall{"RoomGoesWhileItComes", false, true}),
                         [](const testing::TestParamInfo<StagedStall> &i) {
                           return std::string(i.param.name);
                         });
