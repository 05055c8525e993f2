// Archives that unpack without end: the cache on a small file system of its
// own, the whole loader run. The unpack stops at its bound, leaves the room
// it promises, the cached viewer starts and a good update still installs.
#include "tests/loader/test_update_e2e_fixture.h"

#include "loader/viewer_update.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/statvfs.h>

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
  QList<qint64> stages; // decompressors and tars seen
};

class UpdateBounds : public UpdateE2E {
protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const QString why = enterPrivateMounts();
    if (!why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    QDir().mkpath(cacheBase);
    base = QFile::encodeName(cacheBase);
    // Room for the cached viewer and the floor, and not much more.
    const QByteArray size =
        "size=" + QByteArray::number((update::kMinFreeCacheBytes >> 20) + 96) + "m,mode=0700";
    if (::mount("tolvar-test", base.constData(), "tmpfs", 0, size.constData()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted)
      ::umount2(base.constData(), MNT_DETACH);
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

  // Runs the loader and watches the cache's file system and its stages.
  LoaderRun startWatched(Watch *w) {
    return start({}, true, [&](qint64 pid) {
      struct statvfs st;
      if (statvfs(base.constData(), &st) == 0) {
        w->minFree = qMin(w->minFree, qint64(st.f_bavail) * qint64(st.f_frsize));
        w->maxInodes = qMax(w->maxInodes, qint64(st.f_files - st.f_ffree));
      }
      for (const char *stage : {"tar", "lbzip2", "bzip2"})
        for (qint64 p : childrenWith(pid, {stage}))
          if (!w->stages.contains(p))
            w->stages << p;
      return false;
    });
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
    EXPECT_FALSE(w.stages.isEmpty());
    for (qint64 p : w.stages)
      EXPECT_TRUE(processGone(p)) << p;
    serve("4.12.2", makeArchive("4.12.2"));
    const LoaderRun again = start();
    expectViewerStarted(again);
    EXPECT_EQ(installedVersion(), "4.12.2") << again.describe().toStdString();
  }

  QByteArray base;
  bool mounted = false;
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
  EXPECT_GE(w.minFree, update::kMinFreeCacheBytes) << w.minFree;
  std::printf("least free: %lld MiB\n", static_cast<long long>(w.minFree >> 20));
  expectRefusedThenUpdates(r, w, "Zu wenig Platz im Cache: weniger als 128 MiB frei");
}

// Far more members than the bound, each empty: stopped at the bound, so the
// file system never holds more entries than it.
TEST_F(UpdateBounds, MemberBombStopsAtTheEntryBound) {
  installGood("4.12.1");
  serve("4.12.2", compress(emptyFiles("kalmiranrt.app/m", 2 * update::kMaxUnpackedEntries)));
  const qint64 before = inodesUsed();
  Watch w;
  const LoaderRun r = startWatched(&w);
  // The bound, plus the lock, the staging folders and the entries tar makes
  // while the loader reacts (about a hundred on a busy machine; the bomb
  // holds twice the bound).
  EXPECT_LE(w.maxInodes - before, update::kMaxUnpackedEntries + 1000) << w.maxInodes - before;
  std::printf("entries above the start: %lld\n", static_cast<long long>(w.maxInodes - before));
  expectRefusedThenUpdates(r, w, "Archiv hat mehr als 50000 Eintraege");
}
