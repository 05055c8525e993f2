// Updates on a cache whose file system cannot exchange two names (NFS, CIFS,
// FUSE; a bindfs mount here): the swap is two renames. A kill or a failure
// between them leaves the live place empty, and a start puts a whole tree
// back without a download.
#include "loader/cache_dir.h"
#include "tests/loader/test_update_e2e_image_cache.h"

#include <QStandardPaths>

using namespace e2e;

namespace {

QStringList stagingIn(const QString &cache) {
  return QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden);
}

} // namespace

TEST_F(FuseCacheE2E, UpdateInstallsAndTheNextStartFetchesOnlyTheVersion) {
  installGood("4.13.1");
  waitForLastViewer();
  serve("4.13.2", makeArchive("4.13.2"));
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_FALSE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
  EXPECT_EQ(installedVersion(), "4.13.2");
  EXPECT_EQ(versionFile(), "4.13.2");
  EXPECT_EQ(stagingIn(cache), QStringList());
  waitForLastViewer();
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
  EXPECT_EQ(installedVersion(), "4.13.2");
}

namespace {

struct Break {
  const char *name;
  // Killed right after the first rename of the swap; else renames fail with
  // EIO, as strace's "when" counts them: the update renames its staged
  // record into place, the live bundle aside, then the new one into place
  // (the third).
  bool kill;
  const char *failWhen;
  bool serverKeepsVersion; // at the next start; else it names none
  const char *sameStart;   // the version the broken start launched; null: none
  const char *next;        // what the next start launches; null: it updates again
};

void PrintTo(const Break &b, std::ostream *os) { *os << b.name; }

class SwapBroken : public FuseCacheE2E, public testing::WithParamInterface<Break> {};

} // namespace

TEST_P(SwapBroken, LeavesAStartThatLaunchesAWholeViewerWithoutADownload) {
  const Break &b = GetParam();
  installGood("4.13.1");
  waitForLastViewer();
  serve("4.13.2", makeArchive("4.13.2"));
  const QString live = cache + "/" + cache_files::kViewerBundle;

  QProcessEnvironment env = childEnv();
  QString program = loader;
  QStringList args;
  const QString trace = tmp.filePath("strace.log");
  if (b.kill) {
    // The first rename that ends in the bundle's name sets the live one aside.
    env.insert("LD_PRELOAD", buildDir() + "/tests/preload/libpower_cut.so");
    env.insert("POWER_CUT_AFTER", cache_files::kViewerBundle);
  } else {
    program = QStandardPaths::findExecutable("strace");
    if (program.isEmpty())
      GTEST_SKIP() << "needs strace";
    args = QStringList{"-o",  trace,
                       "-e",  "trace=rename,renameat,renameat2",
                       "-e",  QStringLiteral("inject=rename:error=EIO:when=") + b.failWhen,
                       loader};
  }
  peer.clearLog();
  const LoaderRun broken =
      runLoader(program, args, env, tmp.filePath("broken.json"), b.sameStart, {}, keyboard.get());
  if (b.kill) {
    ASSERT_FALSE(broken.finished) << "never killed: " << broken.describe().toStdString();
  } else {
    const QList<QByteArray> injected = [&] {
      QList<QByteArray> lines;
      for (const QByteArray &l : readFile(trace).split('\n'))
        if (l.contains("(INJECTED)"))
          lines << l;
      return lines;
    }();
    ASSERT_FALSE(injected.isEmpty()) << readFile(trace).constData();
    EXPECT_TRUE(injected.first().contains("/root/kalmiranrt.app\", \"" + QFile::encodeName(live)))
        << readFile(trace).constData();
    EXPECT_TRUE(broken.output.contains("Update fehlgeschlagen")) << broken.describe().toStdString();
  }
  if (b.sameStart) {
    expectViewerStarted(broken);
    EXPECT_EQ(installedVersion(), b.sameStart);
    EXPECT_EQ(stagingIn(cache), QStringList());
    waitForLastViewer();
  } else {
    EXPECT_FALSE(broken.viewer.started);
    ASSERT_FALSE(QFileInfo::exists(live)) << broken.describe().toStdString();
  }
  EXPECT_EQ(versionFile(), "4.13.1");

  if (!b.serverKeepsVersion)
    QFile::remove(htdocs + "/macversion.txt");
  const LoaderRun r = start();
  expectViewerStarted(r);
  if (b.next) {
    EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
    EXPECT_EQ(installedVersion(), b.next);
    EXPECT_EQ(versionFile(), b.serverKeepsVersion ? b.next : "4.13.1");
  } else {
    EXPECT_EQ(installedVersion(), "4.13.2") << r.describe().toStdString();
    EXPECT_EQ(versionFile(), "4.13.2");
  }
  EXPECT_EQ(stagingIn(cache), QStringList());
  // The tree is whole against its record: a further start downloads nothing.
  waitForLastViewer();
  const LoaderRun again = start();
  expectViewerStarted(again);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << again.describe().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Points, SwapBroken,
    testing::Values(Break{"KilledBetweenTheRenames", true, nullptr, true, nullptr, "4.13.2"},
                    Break{"KilledBetweenAndTheServerNamesNoVersion", true, nullptr, false, nullptr,
                          "4.13.1"},
                    Break{"SecondRenameFails", false, "3", true, "4.13.1", nullptr},
                    Break{"SecondRenameAndThePutBackFail", false, "3+", true, nullptr, "4.13.2"}),
    [](const testing::TestParamInfo<Break> &i) { return std::string(i.param.name); });
