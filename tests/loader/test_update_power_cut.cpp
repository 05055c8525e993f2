// A power cut during or after an update, on a file system of its own (a
// loop image of ext4, or of xfs, which does not force the data of a file
// renamed over another): the file system is shut down at a point of the
// update as a power cut leaves the disk (journal committed, data still in
// the page cache lost), unmounted and mounted again. The cache must then hold
// a whole viewer, old or new, and the next start must end with the new one.
// The same where the file system refuses the exchange and the swap is two
// renames: a cut between them leaves the live place empty, and the next
// start puts the new tree in place without a download.
#include "loader/cache_dir.h"
#include "loader/staged_unpack.h"
#include "tests/loader/test_update_e2e_image_cache.h"
#include "tests/preload/power_cut.h"

#include <QDirIterator>
#include <algorithm>

using namespace e2e;

namespace {

struct Cut {
  const char *name;
  const char *fs;          // "ext4" or "xfs"
  const char *afterRename; // the loader is cut right after this rename; null: after it ended
  int waitMs;              // after the loader ended, before the cut
  bool versionRecorded;    // the cut comes after the version file's rename
  // The install record that names the new version is on the disk: the next
  // start finishes the commit without a download.
  bool recordNamesNew = false;
  bool twoRenames = false; // the exchange is refused
  bool liveEmpty = false;  // cut between the two renames
};

void PrintTo(const Cut &c, std::ostream *os) { *os << c.name; }

class PowerCut : public ImageCacheE2E, public testing::WithParamInterface<Cut> {
protected:
  void SetUp() override {
    ImageCacheE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    fsType = GetParam().fs;
    const bool xfs = fsType == "xfs";
    // xfs wants 300 MB at least, and an update leaves the cache's free-space
    // floor untouched.
    const off_t room = 64 << 20;
    const off_t bytes = std::max<off_t>(xfs ? 320 << 20 : 0, unpack::kMinFreeCacheBytes + room);
    makeImage(bytes,
              xfs ? QStringList{"mkfs.xfs", "-q", "-f"} : QStringList{"mkfs.ext4", "-q", "-F"});
  }

  // "old" or "new" when the cached bundle holds every file of that packed
  // tree with its size and (the tagged executable aside) its bytes; else
  // what is wrong.
  QString cachedTree(const QString &oldPack, const QString &newPack) const {
    QString why;
    for (const QString &pack : {oldPack, newPack}) {
      const QString root = pack + "/kalmiranrt.app";
      QString differs;
      QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
      while (it.hasNext() && differs.isEmpty()) {
        const QString packed = it.next();
        const QString rel = packed.mid(pack.size() + 1);
        const QString cached = cache + "/" + rel;
        if (QFileInfo(cached).size() != QFileInfo(packed).size())
          differs = QStringLiteral("%1 has %2 bytes, not %3")
                        .arg(rel)
                        .arg(QFileInfo(cached).size())
                        .arg(QFileInfo(packed).size());
        else if (rel != cache_files::kViewerExecutable && readFile(cached) != readFile(packed))
          differs = rel + " differs";
      }
      if (differs.isEmpty())
        return pack == oldPack ? "old" : "new";
      why += QStringLiteral("[against %1: %2] ").arg(pack == oldPack ? "old" : "new", differs);
    }
    return why;
  }
};

} // namespace

TEST_P(PowerCut, LeavesAWholeViewerAndTheNextStartEndsWithTheNewOne) {
  const Cut &c = GetParam();
  installGood("4.11.1");
  const QString oldPack = tmp.filePath(QStringLiteral("pack-%1").arg(packs));
  serve("4.11.2", makeArchive("4.11.2"));
  const QString newPack = tmp.filePath(QStringLiteral("pack-%1").arg(packs));

  QProcessEnvironment env = childEnv();
  if (c.afterRename || c.twoRenames)
    env.insert("LD_PRELOAD", buildDir() + "/tests/preload/libpower_cut.so");
  if (c.afterRename) {
    env.insert("POWER_CUT_AFTER", c.afterRename);
    env.insert("POWER_CUT_DIR", cacheBase);
  }
  if (c.twoRenames)
    env.insert("POWER_CUT_NO_EXCHANGE", "1");
  peer.clearLog();
  const LoaderRun r =
      runLoader(loader, {}, env, tmp.filePath("cut.json"), !c.afterRename, {}, keyboard.get());
  if (c.afterRename) {
    ASSERT_FALSE(r.finished) << "never cut: " << r.describe().toStdString();
  } else {
    expectViewerStarted(r);
    QThread::msleep(c.waitMs);
    ASSERT_TRUE(power_cut::shutDown(QFile::encodeName(cacheBase).constData())) << strerror(errno);
  }
  remount();

  const QString tree = cachedTree(oldPack, newPack);
  const QByteArray version = versionFile();
  if (c.liveEmpty) {
    EXPECT_FALSE(QFileInfo::exists(cache + "/kalmiranrt.app")) << tree.toStdString();
  } else if (c.versionRecorded) {
    EXPECT_EQ(tree, "new") << "version file: " << version.constData();
  } else {
    EXPECT_TRUE(tree == "old" || tree == "new") << tree.toStdString();
  }
  EXPECT_EQ(version, c.versionRecorded ? "4.11.2" : "4.11.1");

  const LoaderRun next = start();
  expectViewerStarted(next);
  EXPECT_EQ(installedVersion(), "4.11.2") << next.describe().toStdString();
  EXPECT_EQ(versionFile(), "4.11.2");
  EXPECT_EQ(cachedTree(oldPack, newPack), "new");
  EXPECT_EQ(peer.fetched().contains(kArchive), !c.versionRecorded && !c.recordNamesNew);
}

// After the loader ended nothing of it runs any more, and the cut commits
// the journal itself, so waiting longer before it only lets the kernel's
// own writeback run (after 30 s by default, 600 s on some machines), which
// can only save more: one second shows what ten do.
INSTANTIATE_TEST_SUITE_P(
    Points, PowerCut,
    testing::Values(
        Cut{"RightAfterTheSwap", "ext4", "kalmiranrt.app", 0, false},
        Cut{"RightAfterTheInstallRecord", "ext4", "installrecord.txt", 0, false, true},
        Cut{"RightAfterTheVersionFile", "ext4", "updateversion.txt", 0, true},
        Cut{"RightAfterTheLoaderEnded", "ext4", nullptr, 0, true},
        Cut{"ASecondAfterTheLoaderEnded", "ext4", nullptr, 1000, true},
        Cut{"XfsRightAfterTheSwap", "xfs", "kalmiranrt.app", 0, false},
        Cut{"XfsRightAfterTheVersionFile", "xfs", "updateversion.txt", 0, true},
        Cut{"XfsRightAfterTheLoaderEnded", "xfs", nullptr, 0, true},
        // The first rename into the bundle's name sets the live
        // one aside, the second puts the new one in place.
        Cut{"TwoRenamesBetweenThem", "ext4", "kalmiranrt.app", 0, false, true, true, true},
        Cut{"TwoRenamesAfterTheSecond", "ext4", "cache/kalmiranrt.app", 0, false, false, true},
        Cut{"TwoRenamesAfterTheInstallRecord", "ext4", "cache/installrecord.txt", 0, false, true,
            true},
        Cut{"TwoRenamesAfterTheVersionFile", "ext4", "updateversion.txt", 0, true, false, true},
        Cut{"TwoRenamesAfterTheLoaderEnded", "ext4", nullptr, 0, true, false, true},
        Cut{"XfsTwoRenamesBetweenThem", "xfs", "kalmiranrt.app", 0, false, true, true, true}),
    [](const testing::TestParamInfo<Cut> &i) { return std::string(i.param.name); });
