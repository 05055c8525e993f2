// Updates on a cache whose file system cannot exchange two names (NFS, CIFS,
// FUSE; a bindfs mount here): the swap is two renames. A kill or a failure
// between them leaves the live place empty, and a start puts a whole tree
// back without a download.
#include "loader/cache_dir.h"
#include "tests/loader/test_update_e2e_image_cache.h"

#include <QStandardPaths>

#include <cstring>
#include <dirent.h>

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

namespace {

// The staging folders in the order readdir lists them, as a start reads them.
QStringList stagingListed(const QString &cache) {
  QStringList names;
  DIR *dir = ::opendir(QFile::encodeName(cache).constData());
  if (!dir)
    return names;
  while (const dirent *e = ::readdir(dir))
    if (std::strncmp(e->d_name, ".staging-", 9) == 0)
      names << QFile::decodeName(e->d_name);
  ::closedir(dir);
  return names;
}

// Renames the staging folder `*name` until readdir lists it first.
bool makeListedFirst(const QString &cache, QString *name) {
  for (int i = 0; i < 64; ++i) {
    if (stagingListed(cache).value(0) == *name)
      return true;
    const QString next = QStringLiteral(".staging-older%1").arg(i);
    if (!QDir(cache).rename(*name, next))
      return false;
    *name = next;
  }
  return false;
}

struct Older {
  const char *name;
  bool sameLayout; // the older tree has the names, types and sizes of the set-aside one
  bool serverUp;   // at the start after the cut; else the server is down
};

void PrintTo(const Older &o, std::ostream *os) { *os << o.name; }

// On a tmpfs below the FUSE mount, whose listing puts the folder made last
// first; the rename loop below covers other orders.
class SetAsideBesideAnOlderTree : public FuseCacheE2E, public testing::WithParamInterface<Older> {
protected:
  bool backingInMemory() const override { return true; }
};

} // namespace

// A kill between the two renames, while another staging folder keeps an
// older tree for a viewer that still ran from it, listed first: the next
// start puts back the tree the swap set aside (or finishes the new one's
// commit), never the older one.
TEST_P(SetAsideBesideAnOlderTree, TheNextStartPutsBackOnlyTheTreeTheSwapSetAside) {
  const Older &o = GetParam();
  installGood("4.13.1");
  waitForLastViewer();
  serve("4.13.2", makeArchive("4.13.2"));
  QProcessEnvironment env = childEnv();
  env.insert("LD_PRELOAD", buildDir() + "/tests/preload/libpower_cut.so");
  env.insert("POWER_CUT_AFTER", cache_files::kViewerBundle);
  const LoaderRun cut = runLoader(loader, {}, env, tmp.filePath("cut.json"), false);
  ASSERT_FALSE(cut.finished) << "never killed: " << cut.describe().toStdString();
  ASSERT_FALSE(QFileInfo::exists(cache + "/" + cache_files::kViewerBundle));
  const QStringList cutStaging = stagingIn(cache);
  ASSERT_EQ(cutStaging.size(), 1);

  QString older = ".staging-older";
  const QString olderApp = cache + "/" + older + "/" + cache_files::kViewerBundle;
  ASSERT_TRUE(QDir().mkpath(cache + "/" + older));
  QByteArray out;
  ASSERT_TRUE(run(
      "cp", {"-a", cache + "/" + cutStaging.first() + "/" + cache_files::kViewerBundle, olderApp},
      &out))
      << out.constData();
  ASSERT_TRUE(
      writeFile(olderApp + "/Contents/Resources/version", o.sameLayout ? "4.13.0" : "4.13"));
  ASSERT_TRUE(makeListedFirst(cache, &older)) << stagingListed(cache).join(' ').toStdString();

  if (!o.serverUp)
    peer.stop();
  const LoaderRun r = start();
  expectViewerStarted(r);
  const QByteArray want = o.serverUp ? "4.13.2" : "4.13.1";
  EXPECT_EQ(r.viewer.version, want) << r.describe().toStdString();
  EXPECT_EQ(installedVersion(), want);
  EXPECT_EQ(versionFile(), want);
  if (o.serverUp) {
    EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
  }
  EXPECT_EQ(stagingIn(cache), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Trees, SetAsideBesideAnOlderTree,
                         testing::Values(Older{"OlderOfTheSameLayoutServerUp", true, true},
                                         Older{"OlderOfTheSameLayoutServerDown", true, false},
                                         Older{"OlderOfAnotherLayoutServerUp", false, true},
                                         Older{"OlderOfAnotherLayoutServerDown", false, false}),
                         [](const testing::TestParamInfo<Older> &i) {
                           return std::string(i.param.name);
                         });

namespace {

// A bundle with a hidden file and a link inside it, as viewers have: a copy
// of the tree must keep both.
QString withHiddenFileAndLink() {
  return QStringLiteral("echo x > kalmiranrt.app/Contents/Resources/.settings && "
                        "ln -s Resources/version kalmiranrt.app/Contents/current");
}

} // namespace

// The viewer of a cache that came with the system image lies in an overlay's
// lower layer and cannot be moved: the update copies it aside and installs.
// The next update finds its tree in the upper layer and swaps as usual.
TEST_F(OverlayCacheE2E, UpdatesAViewerOfTheLowerLayer) {
  serve("4.13.1", makeArchiveWith("4.13.1", withHiddenFileAndLink()));
  LoaderRun r = start();
  expectViewerStarted(r);
  waitForLastViewer();
  ASSERT_NO_FATAL_FAILURE(intoLowerLayer());
  if (IsSkipped())
    return;
  for (const QByteArray &version : {QByteArray("4.13.2"), QByteArray("4.13.3")}) {
    SCOPED_TRACE(version.constData());
    serve(version, makeArchiveWith(version, withHiddenFileAndLink()));
    r = start();
    expectViewerStarted(r);
    EXPECT_FALSE(r.output.contains("fehlgeschlagen")) << r.describe().toStdString();
    EXPECT_EQ(r.viewer.version, version);
    EXPECT_EQ(installedVersion(), version);
    EXPECT_EQ(versionFile(), version);
    EXPECT_EQ(stagingIn(cache), QStringList());
    EXPECT_FALSE(QFileInfo::exists(cache + "/.set-aside"));
    waitForLastViewer();
    r = start();
    expectViewerStarted(r);
    EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
    waitForLastViewer();
  }
}

namespace {

struct CopyCut {
  const char *name;
  // strace's injection that kills the update on entry of that call: the
  // removal of the lower-layer tree begins with an unlinkat and ends with
  // the rmdir of the bundle; the update renames its staged record into place
  // and then the new bundle into the live place (the second rename).
  const char *inject;
  const char *killedAt; // a text of the killed call's line in strace's log
  bool serverUp;
};

void PrintTo(const CopyCut &c, std::ostream *os) { *os << c.name; }

class OverlaySwapCut : public OverlayCacheE2E, public testing::WithParamInterface<CopyCut> {};

} // namespace

// A kill at any step after the lower-layer tree was copied aside leaves a
// start (server up or down) that launches a whole viewer without a
// download: the new one when its commit can be finished, else the old one.
TEST_P(OverlaySwapCut, LeavesAStartThatLaunchesAWholeViewer) {
  const CopyCut &c = GetParam();
  const QString strace = QStandardPaths::findExecutable("strace");
  if (strace.isEmpty())
    GTEST_SKIP() << "needs strace";
  serve("4.13.1", makeArchiveWith("4.13.1", withHiddenFileAndLink()));
  LoaderRun r = start();
  expectViewerStarted(r);
  waitForLastViewer();
  ASSERT_NO_FATAL_FAILURE(intoLowerLayer());
  if (IsSkipped())
    return;
  serve("4.13.2", makeArchiveWith("4.13.2", withHiddenFileAndLink()));
  const QString trace = tmp.filePath("strace.log");
  const QString syscall = QString::fromLatin1(c.inject).section(':', 0, 0);
  const LoaderRun cut =
      runLoader(strace,
                {"-y", "-o", trace, "-e", "trace=" + syscall, "-e",
                 QStringLiteral("inject=%1:error=EIO:signal=KILL").arg(c.inject), loader},
                childEnv(), tmp.filePath("cut.json"), false);
  ASSERT_FALSE(cut.viewer.started) << cut.describe().toStdString();
  const QByteArray log = readFile(trace);
  ASSERT_TRUE(log.contains("+++ killed by SIGKILL")) << log.constData();
  const QList<QByteArray> lines = log.trimmed().split('\n');
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[lines.size() - 2].contains(c.killedAt)) << log.constData();
  ASSERT_TRUE(QFileInfo::exists(cache + "/.set-aside")) << log.constData();
  EXPECT_EQ(versionFile(), "4.13.1");

  if (!c.serverUp)
    peer.stop();
  r = start();
  expectViewerStarted(r);
  const QByteArray want = c.serverUp ? "4.13.2" : "4.13.1";
  EXPECT_EQ(r.viewer.version, want) << r.describe().toStdString();
  EXPECT_EQ(installedVersion(), want);
  EXPECT_EQ(versionFile(), want);
  EXPECT_EQ(readFile(cache + "/kalmiranrt.app/Contents/Resources/.settings"), "x\n");
  EXPECT_EQ(QFileInfo(cache + "/kalmiranrt.app/Contents/current").symLinkTarget(),
            cache + "/kalmiranrt.app/Contents/Resources/version");
  EXPECT_EQ(stagingIn(cache), QStringList());
  EXPECT_FALSE(QFileInfo::exists(cache + "/.set-aside"));
  if (!c.serverUp)
    return;
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
  waitForLastViewer();
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OverlaySwapCut,
    testing::Values(
        CopyCut{"BeforeTheRemovalServerUp", "unlinkat:when=1", "/cache/kalmiranrt.app/", true},
        CopyCut{"BeforeTheRemovalServerDown", "unlinkat:when=1", "/cache/kalmiranrt.app/", false},
        CopyCut{"RemovedAllButTheBundleServerUp", "rmdir:when=1", "/cache/kalmiranrt.app\")", true},
        CopyCut{"RemovedAllButTheBundleServerDown", "rmdir:when=1", "/cache/kalmiranrt.app\")",
                false},
        CopyCut{"BeforeTheNewTreeTakesThePlaceServerUp", "rename:when=2",
                "/root/kalmiranrt.app\", ", true},
        CopyCut{"BeforeTheNewTreeTakesThePlaceServerDown", "rename:when=2",
                "/root/kalmiranrt.app\", ", false}),
    [](const testing::TestParamInfo<CopyCut> &i) { return std::string(i.param.name); });
