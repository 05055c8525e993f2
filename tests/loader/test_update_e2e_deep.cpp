// Trees deeper than one descriptor a level allows, the loader under the
// usual limit of 1,024 open files: an archive of such a tree is refused and
// leaves nothing behind, start after start, and such a folder that the
// viewer made in its bundle goes with the next update.
#include "tests/kit/deep_tree.h"
#include "tests/loader/test_update_e2e_fixture.h"

#include <algorithm>
#include <sys/resource.h>

using namespace e2e;

namespace {

constexpr int kLevels = 1500;

class DeepTrees : public UpdateE2E {
protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // The loader and everything it starts inherit it.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit usual = saved;
    usual.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    limited = true;
  }
  void TearDown() override {
    if (limited)
      ::setrlimit(RLIMIT_NOFILE, &saved);
  }

  // The good archive of `version` with a folder kLevels deep in its
  // Resources.
  QByteArray deepArchive(const QByteArray &version) {
    makeArchive(version, Kind::Good, 0);
    const QString dir = tmp.filePath(QStringLiteral("pack-%1").arg(packs));
    EXPECT_TRUE(kit::makeDeepTree(
        QFile::encodeName(dir + "/kalmiranrt.app/Contents/Resources/deep"), kLevels,
        [](int fd, int level) { return level != kLevels || kit::putAt(fd, "bottom", "b"); }));
    QByteArray out;
    EXPECT_TRUE(sh(dir,
                   "rm -f a.tar.bz2 && tar --owner=0 --group=0 -cjf a.tar.bz2 kalmiranrt.app && "
                   "chmod -R u+rwx kalmiranrt.app && rm -rf kalmiranrt.app",
                   &out))
        << out.constData();
    QByteArray bytes = readFile(dir + "/a.tar.bz2");
    bytes.append(QByteArray(5100000, '\0'));
    return bytes;
  }

  // Every entry of the cache with its type, and its size when it is no
  // folder, sorted; the system's find reaches any depth.
  QStringList cacheListing() {
    QByteArray out;
    EXPECT_TRUE(sh(cache,
                   "find . -mindepth 1 \\( -type d -printf '%y %P\\n' \\) -o "
                   "-printf '%y %s %P\\n' | LC_ALL=C sort",
                   &out));
    QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    // The lock file holds the pid of its last holder.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &l) { return l.endsWith(" .update.lock"); }),
                lines.end());
    return lines;
  }

  // What one listing has that the other has not, shortened for the eye.
  static QString differences(const QStringList &before, const QStringList &after) {
    QStringList out;
    for (const QString &l : after)
      if (!before.contains(l))
        out << "+ " + l.left(160);
    for (const QString &l : before)
      if (!after.contains(l))
        out << "- " + l.left(160);
    return out.mid(0, 8).join('\n') + QStringLiteral("\n(%1 lines differ)").arg(out.size());
  }

  struct rlimit saved {};
  bool limited = false;
};

} // namespace

TEST_F(DeepTrees, DeepArchiveIsRefusedAndLeavesNothingStartAfterStart) {
  installGood("4.12.1");
  const QStringList before = cacheListing();
  ASSERT_FALSE(before.isEmpty());
  serve("4.12.2", deepArchive("4.12.2"));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const LoaderRun r = start();
    expectViewerStarted(r);
    EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
    EXPECT_TRUE(r.output.contains("Pfad im Archiv tiefer als 128 Ebenen: "
                                  "kalmiranrt.app/Contents/Resources/deep/d/d/"))
        << r.describe().toStdString();
    EXPECT_EQ(installedVersion(), "4.12.1");
    EXPECT_EQ(versionFile(), "4.12.1");
    const QStringList after = cacheListing();
    EXPECT_TRUE(after == before) << differences(before, after).toStdString();
  }
}

// The viewer's own writes into its bundle may go as deep as they like: the
// old tree goes whole after the swap, and no leftover waits for later starts.
TEST_F(DeepTrees, DeepFolderOfTheViewerGoesWithTheNextUpdate) {
  installGood("4.12.1");
  const QByteArray deep = QFile::encodeName(cache + "/kalmiranrt.app/Contents/Resources/deep");
  ASSERT_TRUE(kit::makeDeepTree(deep, kLevels, [](int fd, int level) {
    return kit::putAt(fd, "log", QByteArray(level % 100, 'l'));
  }));
  installGood("4.12.2");
  struct stat st;
  EXPECT_NE(::lstat(deep.constData(), &st), 0);
  const QStringList after = cacheListing();
  for (const char *left : {".staging-", "/deep"})
    EXPECT_EQ(after.filter(QLatin1String(left)).join('\n').left(2000).toStdString(), "") << left;
  const LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
  const QStringList later = cacheListing();
  EXPECT_TRUE(later == after) << differences(after, later).toStdString();
}
