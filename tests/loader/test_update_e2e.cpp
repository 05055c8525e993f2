// The whole update and launch with the built loader against the file server.
#include "tests/loader/test_update_e2e_fixture.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const QStringList kLoaderInfo = {"-tolvarloaderinfo", "5.2.124422"};

} // namespace

TEST_F(UpdateE2E, FirstRunInstallsThenOnlyTheVersionIsFetchedUntilItChanges) {
  // Packed by the site tool, as a site would.
  QByteArray out;
  ASSERT_TRUE(run(
      buildDir() + "/tools/pack_viewer",
      {"--viewer", buildDir() + "/tests/peers/fake_viewer", "--out", htdocs, "--version", "4.12.1"},
      &out))
      << out.constData();
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
  EXPECT_EQ(r.viewer.args, kLoaderInfo);
  EXPECT_EQ(versionFile(), "4.12.1");
  EXPECT_TRUE(r.output.contains("nicht signaturgeprueft")) << r.describe().toStdString();
  // Nothing of the download is left behind.
  EXPECT_EQ(
      QDir(cache).entryList({"kalmiranrt.tar.bz2", ".staging-*"}, QDir::AllEntries | QDir::Hidden),
      QStringList());

  r = start({"-viewerflag"});
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
  EXPECT_EQ(r.viewer.args, QStringList{"-viewerflag"} + kLoaderInfo);

  serve("4.12.2", makeArchive("4.12.2"));
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
  EXPECT_EQ(installedVersion(), "4.12.2");
  EXPECT_EQ(versionFile(), "4.12.2");
}

// A version file that is not there counts as a changed version: "-config"
// (answered with the mode in use) removes it, and so may a site or a user
// who wants the viewer fetched again. Each downloads the archive once, and
// the log says why.
TEST_F(UpdateE2E, MissingVersionFileDownloadsTheViewerOnce) {
  installGood("4.12.1");
  const QString versionPath = cache + "/updateversion.txt";
  for (const bool config : {true, false}) {
    SCOPED_TRACE(config ? "-config" : "removed by hand");
    waitForLastViewer();
    if (!config) {
      ASSERT_TRUE(QFile::remove(versionPath));
    }
    LoaderRun r = start(config ? QStringList{"-config"} : QStringList());
    expectViewerStarted(r);
    if (config) {
      EXPECT_TRUE(r.output.contains("Setze OPENGL auf 1")) << r.describe().toStdString();
    }
    EXPECT_TRUE(r.output.contains("Datei updateversion.txt existiert nicht"))
        << r.describe().toStdString();
    EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}))
        << r.describe().toStdString();
    EXPECT_EQ(versionFile(), "4.12.1");
    waitForLastViewer();
    r = start();
    expectViewerStarted(r);
    EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
  }
}

// The version text is bounded by what the cache keeps (4096 bytes): the
// longest is installed once; a longer one counts as no version, so it is not
// downloaded on every start. The log shows only the text's beginning.
TEST_F(UpdateE2E, VersionTextIsBoundedAndLoggedShort) {
  installGood("4.12.1");
  const QByteArray longest = "4.12.2-" + QByteArray(4096 - 7, 'x');
  serve(longest, makeArchive("4.12.2"));
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
  EXPECT_EQ(versionFile(), longest);
  EXPECT_FALSE(r.output.contains(QByteArray(100, 'x'))) << r.describe().toStdString();
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}); // unchanged

  serve(longest + "y", makeArchive("4.12.3"));
  for (int run = 0; run < 2; ++run) {
    r = start();
    expectViewerStarted(r);
    EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
    EXPECT_TRUE(r.output.contains("zu lang: 4097 Bytes")) << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains(QByteArray(100, 'x')));
  }
  EXPECT_EQ(installedVersion(), "4.12.2");
}

TEST_F(UpdateE2E, ForceReloadDownloadsTheSameVersionAgain) {
  installGood("4.12.1");
  serve("4.12.1", makeArchive("4.12.1 rebuilt"));
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.1");
  r = start({"-forcereload"});
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
  EXPECT_EQ(installedVersion(), "4.12.1 rebuilt");
  EXPECT_EQ(r.viewer.args, QStringList{"-forcereload"} + kLoaderInfo);
}

// The plain archive must be above 5,000,000 bytes, the compressed form (with
// "-compress") above 1,000,000; a refused archive keeps the cached viewer.
TEST_F(UpdateE2E, ArchiveSizeLimits) {
  installGood("4.12.1");
  struct Case {
    const char *name;
    bool compressed;
    int size; // of the file on the server
    bool installed;
  } cases[] = {
      {"plain at the limit", false, 5000000, false},
      {"plain above the limit", false, 5000001, true},
      {"compressed at the limit", true, 1000000, false},
      {"compressed above the limit", true, 1000001, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray version = "4.13." + QByteArray::number(++n);
    QFile::remove(htdocs + "/" + kArchive);
    QFile::remove(htdocs + "/kalmiranrt.tar.bz2.qz");
    const QByteArray before = installedVersion();
    if (c.compressed) {
      // A small compressed form of an archive above its own limit; zlib and
      // bzip2 both ignore the zeros behind their streams.
      QByteArray qz = qCompress(makeArchive(version), 9);
      ASSERT_LT(qz.size(), c.size);
      qz.append(QByteArray(c.size - qz.size(), '\0'));
      serve(version);
      ASSERT_TRUE(writeFile(htdocs + "/kalmiranrt.tar.bz2.qz", qz));
    } else {
      serve(version, makeArchive(version, Kind::Good, c.size));
    }
    const LoaderRun r = start(c.compressed ? QStringList{"-compress"} : QStringList());
    expectViewerStarted(r);
    EXPECT_EQ(
        peer.fetched(),
        (QList<QByteArray>{"macversion.txt", c.compressed ? "kalmiranrt.tar.bz2.qz" : kArchive}));
    EXPECT_EQ(installedVersion(), c.installed ? version : before);
    EXPECT_EQ(versionFile(), c.installed ? version : before);
    EXPECT_EQ(r.output.contains("Update fehlgeschlagen"), !c.installed)
        << r.describe().toStdString();
  }
}

// The server holds the first loader's archive until the second loader has
// asked for the version: the second starts while the first provably waits
// inside its download, with the update lock.
TEST_F(UpdateE2E, TwoLoadersAtOnceInstallOnceAndBothStartTheViewer) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  kit::PeerHold hold = peer.hold(kArchive);
  LoaderRun second;
  std::unique_ptr<QThread> other;
  const LoaderRun first = start({}, true, [&](qint64) {
    if (!other) {
      if (hold.heldCount() == 0)
        return false;
      const QProcessEnvironment env = childEnv();
      other.reset(QThread::create(
          [&, env] { second = runLoader(loader, {}, env, tmp.filePath("second.json"), true); }));
      other->start();
      return false;
    }
    if (peer.fetched().count("macversion.txt") < 2)
      return false;
    hold.release();
    return true;
  });
  ASSERT_TRUE(other) << "the first loader's archive was never held: "
                     << first.describe().toStdString();
  other->wait();
  EXPECT_TRUE(hold.released()) << "the second loader never asked for the version: "
                               << second.describe().toStdString();
  expectViewerStarted(first);
  expectViewerStarted(second);
  EXPECT_EQ(installedVersion(), "4.12.2");
  EXPECT_EQ(versionFile(), "4.12.2");
  EXPECT_EQ(peer.fetched().count(kArchive), 1);
}

// Names created or moved into `dir` since the watch began (inotify, read
// without waiting).
static QStringList createdNames(int fd) {
  QStringList names;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      return names;
    for (ssize_t off = 0; off < n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(buf + off);
      if (e->len)
        names << QString::fromUtf8(e->name);
      off += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
}

// A start that only launches the cached viewer takes no update lock and
// rewrites the unchanged version text in place; while another loader holds
// the lock (it may be updating) it waits for the lock.
TEST_F(UpdateE2E, CachedStartTakesTheLockOnlyWhenAnotherLoaderHoldsIt) {
  installGood("4.12.1");
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(cache + "/updateversion.txt").constData(), &before), 0);
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, QFile::encodeName(cache).constData(), IN_CREATE | IN_MOVED_TO),
            0);
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
  EXPECT_TRUE(r.output.contains("SVN Version 4.12.1 -> 4.12.1, update = 0"))
      << r.describe().toStdString();
  const QStringList created = createdNames(fd);
  EXPECT_FALSE(created.contains(".update.lock")) << created.join(' ').toStdString();
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(cache + "/updateversion.txt").constData(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(versionFile(), "4.12.1");

  // The lock is held here: the loader launches only after it is given up.
  int held = ::open(QFile::encodeName(cache + "/.update.lock").constData(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  createdNames(fd);
  QElapsedTimer t;
  t.start();
  bool launchedWhileHeld = false;
  r = start({}, true, [&](qint64) {
    launchedWhileHeld |= QFile::exists(tmp.filePath(QStringLiteral("run-%1.json").arg(runs)));
    if (t.elapsed() < 1500)
      return false;
    ::close(held);
    return true;
  });
  expectViewerStarted(r);
  EXPECT_FALSE(launchedWhileHeld);
  EXPECT_GE(t.elapsed(), 1500);
  EXPECT_EQ(versionFile(), "4.12.1");
  ::close(fd);
}

// The viewer is not the loader's to wait for: it runs on after the loader has
// ended, in a session of its own.
TEST_F(UpdateE2E, ViewerRunsOnAfterTheLoaderEnds) {
  installGood("4.12.1");
  const QString hold = tmp.filePath("hold"), record = tmp.filePath("held.json");
  QProcessEnvironment env = childEnv();
  env.insert("FAKE_VIEWER_HOLD", hold);
  qint64 loaderPid = 0;
  const LoaderRun r = runLoader(loader, {}, env, record, false, [&](qint64 pid) {
    loaderPid = pid;
    return true;
  });
  EXPECT_TRUE(r.finished) << r.describe().toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
  EXPECT_FALSE(QFile::exists(record));
  ASSERT_TRUE(writeFile(hold, ""));
  ASSERT_TRUE(waitFor([&] { return QFile::exists(record); }, 20000));
  const QJsonObject rec = QJsonDocument::fromJson(readFile(record)).object();
  EXPECT_NE(rec["sid"].toInt(), int(::getsid(0)));
  EXPECT_NE(rec["ppid"].toInt(), int(loaderPid));
  EXPECT_EQ(rec["cwd"].toString(), cache);
}

// A start that shows nothing ends right after the launch: the GUI is not torn
// down, since that alone would load the font configuration (here one that
// fails to parse and says so).
TEST_F(UpdateE2E, CachedStartEndsWithoutLoadingTheFontConfiguration) {
  installGood("4.12.1");
  const QString fonts = tmp.filePath("fonts.conf");
  ASSERT_TRUE(writeFile(fonts, "<fontconfig><unclosed"));
  QProcessEnvironment env = childEnv();
  env.insert("FONTCONFIG_FILE", fonts);
  const LoaderRun r = runLoader(loader, {}, env, tmp.filePath("fonts.json"), true);
  expectViewerStarted(r);
  EXPECT_FALSE(r.output.contains("Fontconfig")) << r.describe().toStdString();
}

// With a key configured only archives with a valid signature beside them are
// installed, and no byte of one reaches the decompressor or tar before its
// signature holds; the cached viewer starts either way.
TEST_F(UpdateE2E, SignedArchivesWhenAKeyIsConfigured) {
  ASSERT_TRUE(sh(tmp.path(), "openssl genpkey -algorithm ed25519 -out site.pem && "
                             "openssl pkey -in site.pem -pubout -out site.pub && "
                             "openssl genpkey -algorithm ed25519 -out other.pem"));
  const QByteArray keyLine = readFile(tmp.filePath("site.pub")).split('\n').value(1);
  ASSERT_TRUE(writeFile(home.systemIniPath("HalcyraPacs", "TolvarViewer"),
                        "[StartupSettings]\nviewer_signing_key=" + keyLine + "\n"));
  // Every decompressor and tar the loader starts notes its name first.
  pathFirst = tmp.filePath("bin");
  const QString ran = tmp.filePath("stages-ran");
  for (const char *stage : {"tar", "lbzip2", "bzip2"}) {
    const QString name = QString::fromLatin1(stage);
    const QString real = QStandardPaths::findExecutable(name);
    ASSERT_FALSE(real.isEmpty()) << name.toStdString();
    const QString wrapper = pathFirst + "/" + name;
    ASSERT_TRUE(writeFile(wrapper, QStringLiteral("#!/bin/sh\necho %1 >> '%2'\nexec '%3' \"$@\"\n")
                                       .arg(name, ran, real)
                                       .toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::ExeOwner));
  }
  auto serveSigned = [&](const QByteArray &version, const char *key) {
    serve(version, makeArchive(version));
    QFile::remove(htdocs + "/kalmiranrt.tar.bz2.sig");
    if (key) {
      ASSERT_TRUE(sh(htdocs, QStringLiteral("openssl pkeyutl -sign -rawin -inkey %1 -in "
                                            "kalmiranrt.tar.bz2 -out kalmiranrt.tar.bz2.sig")
                                 .arg(tmp.filePath(key))));
    }
    QFile::remove(ran);
  };
  serveSigned("4.12.1", "site.pem");
  LoaderRun r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.1");
  EXPECT_EQ(peer.fetched(),
            (QList<QByteArray>{"macversion.txt", kArchive, "kalmiranrt.tar.bz2.sig"}));
  EXPECT_TRUE(readFile(ran).contains("tar")) << "the wrappers were not used";

  struct Case {
    const char *name;
    const char *key; // null: no signature file
    const char *logged;
  } bad[] = {{"signed with another key", "other.pem", "Signatur ungueltig"},
             {"no signature", nullptr, "Signatur kalmiranrt.tar.bz2.sig fehlt"}};
  for (const Case &c : bad) {
    SCOPED_TRACE(c.name);
    serveSigned("4.12.2", c.key);
    r = start();
    expectViewerStarted(r);
    EXPECT_EQ(installedVersion(), "4.12.1");
    EXPECT_EQ(versionFile(), "4.12.1");
    EXPECT_TRUE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
    EXPECT_TRUE(r.output.contains(c.logged)) << r.describe().toStdString();
    EXPECT_TRUE(peer.fetched().contains(kArchive));
    EXPECT_FALSE(QFileInfo::exists(ran)) << readFile(ran).constData();
    EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden),
              QStringList());
  }
  serveSigned("4.12.2", "site.pem");
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.2");
}

// A version file changed by hand to another version than the server's is an
// update, even while the install record names the server's version: only
// the text the update replaced marks the crash a start finishes without a
// download.
TEST_F(UpdateE2E, VersionFileEditedToAnotherVersionDownloads) {
  installGood("4.12.1");
  waitForLastViewer();
  serve("4.12.2", makeArchive("4.12.2"));
  LoaderRun r = start();
  expectViewerStarted(r);
  ASSERT_EQ(versionFile(), "4.12.2");
  waitForLastViewer();
  ASSERT_TRUE(writeFile(cache + "/updateversion.txt", "4.12.0"));
  r = start();
  expectViewerStarted(r);
  EXPECT_TRUE(r.output.contains("Version im Cache  : 4.12.0")) << r.describe().toStdString();
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}))
      << r.describe().toStdString();
  EXPECT_EQ(versionFile(), "4.12.2");
  waitForLastViewer();
  r = start();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
}

// A kill after the swap, while a record is written, leaves its temporary
// file; the next start, which holds the update lock, removes it. Killed at
// the version file the commit is finished without a download; killed at the
// install record the tree is under the old record, and the update repeats.
TEST_F(UpdateE2E, TemporaryRecordFilesOfAKilledUpdateGoAtTheNextStart) {
  const QString strace = QStandardPaths::findExecutable("strace");
  if (strace.isEmpty())
    GTEST_SKIP() << "needs strace";
  struct Row {
    const char *record;
    const char *when; // of the renames after the exchange: the record, then the version
    bool downloads;
  } rows[] = {{"installrecord.txt", "1", true}, {"updateversion.txt", "2", false}};
  installGood("4.12.1");
  QByteArray next = "4.12.1";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.record);
    waitForLastViewer();
    next[next.size() - 1] = char(next.at(next.size() - 1) + 1);
    serve(next, makeArchive(next));
    const QString trace = tmp.filePath("strace.log");
    peer.clearLog();
    const LoaderRun cut =
        runLoader(strace,
                  {"-o", trace, "-e", "trace=rename", "-e",
                   QStringLiteral("inject=rename:error=EIO:signal=KILL:when=") + row.when, loader},
                  childEnv(), tmp.filePath("cut.json"), true);
    ASSERT_TRUE(cut.viewer.started) << cut.describe().toStdString();
    ASSERT_TRUE(viewerEnded(cut.viewer));
    const QByteArray log = readFile(trace);
    ASSERT_TRUE(log.contains("+++ killed by SIGKILL")) << log.constData();
    const QStringList temps =
        QDir(cache).entryList({QString(row.record) + ".??????"}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(temps.size(), 1) << log.constData();
    const LoaderRun r = start();
    expectViewerStarted(r);
    const QList<QByteArray> fetched = row.downloads ? QList<QByteArray>{"macversion.txt", kArchive}
                                                    : QList<QByteArray>{"macversion.txt"};
    EXPECT_EQ(peer.fetched(), fetched) << r.describe().toStdString();
    EXPECT_EQ(versionFile(), next);
    EXPECT_EQ(installedVersion(), next);
    EXPECT_EQ(QDir(cache).entryList({"*.??????", ".staging-*"}, QDir::AllEntries | QDir::Hidden),
              QStringList())
        << r.describe().toStdString();
  }
}
