// The built loader, tagged for the web template network, against apache on
// 127.0.0.1:443 in a private network: version check, download, unpack, tag
// and launch, and what it does when the site answers badly.
#include "tests/kit/scratch_home.h"
#include "tests/loader/fixtures/web_e2e.h"

#include <QDirIterator>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <sys/mount.h>

namespace {

using namespace e2e;

const QByteArray kPassword = "dl-Pa55&=wort";

// Our scripted HTTP peer on 127.0.0.1:443 with the site's certificate, for
// answers no real server gives: floods and trickles.
class ScriptedSite {
public:
  bool start(const QString &dir, const kit::TestCa &ca, const QByteArray &script) {
    if (!writeFile(dir + "/script", script))
      return false;
    p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p_.start(buildDir() + "/tests/peers/http_script",
             {"--script", dir + "/script", "--log", dir + "/requests.log", "--port", "443", "--tls",
              ca.valid.certFile, ca.valid.keyFile});
    if (!p_.waitForStarted(5000))
      return false;
    QByteArray line;
    while (!line.contains('\n') && p_.waitForReadyRead(5000))
      line += p_.readAllStandardOutput();
    return line.trimmed() == "PORT 443";
  }
  ~ScriptedSite() {
    p_.kill();
    p_.waitForFinished(2000);
  }

private:
  QProcess p_;
};

// The script of one connection: a request, then 200 with these header lines
// (each ending in "\\r\\n") and the body commands.
QByteArray answer(const QByteArray &headers, const QByteArray &body) {
  return "conn\nexpect\nsend HTTP/1.1 200 OK\\r\\n" + headers + "\\r\\n\n" + body + "\n";
}

// The site of a version and its archive: the version at once, then the
// archive's file at the pace `rate` ("rate B MS").
QByteArray versionThenArchive(const QByteArray &version, const QString &archiveFile,
                              const QByteArray &rate) {
  const qint64 size = QFileInfo(archiveFile).size();
  return answer("Content-Length: " + QByteArray::number(version.size()) + "\\r\\n",
                "send " + version) +
         answer("Content-Length: " + QByteArray::number(size) + "\\r\\n",
                rate + "\nsendfile " + QFile::encodeName(archiveFile));
}

class WebUpdateE2E : public testing::Test {
protected:
  static void SetUpTestSuite() {
    certs = webe2e::prepareTrustedLoopback(&why);
    if (!certs)
      return;
    archiveDir = std::make_unique<QTemporaryDir>();
    archive1 = webe2e::makeViewerArchiveQz(archiveDir->path(), webe2e::kVersion1, 1200000, &why);
    archive2 = webe2e::makeViewerArchiveQz(archiveDir->path(), webe2e::kVersion2, 1200000, &why);
  }
  static void TearDownTestSuite() { archiveDir.reset(); }

  void SetUp() override {
    if (!certs)
      GTEST_SKIP() << why.toStdString();
    ASSERT_FALSE(archive1.isEmpty()) << why.toStdString();
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(home.isValid());
    cacheBase = tmp.filePath("cachebase");
    cache = cacheBase + "/cache";
    keyboard = std::make_unique<Keyboard>(tmp.filePath("keyboard"));
    ASSERT_TRUE(keyboard->ok());
    loader = tmp.filePath("tolvarloader");
    QByteArray out;
    ASSERT_TRUE(tagLoaderCopy(
        loader, "-netz template_https -s 127.0.0.1 -noiplookup -cachedir " + cacheBase, &out))
        << out.constData();
    setting("download_password", QString::fromLatin1(kPassword));
    setting("OPENGL", "1");
  }

  // A StartupSettings value in the system settings file, as a site installs it.
  void setting(const QString &key, const QVariant &value) {
    QSettings s(home.systemIniPath("HalcyraPacs", "TolvarViewer"), QSettings::IniFormat);
    s.setValue("StartupSettings/" + key, value);
  }

  void startSite(kit::SiteOptions o = kit::SiteOptions()) {
    site.reset();
    site = std::make_unique<kit::WebSite>();
    o.tlsPort = 443;
    o.password = kPassword;
    ASSERT_TRUE(site->start(o)) << site->describe().toStdString();
  }
  void serve(const QString &dir, const QByteArray &version, const QByteArray &archive) {
    if (!version.isNull()) {
      ASSERT_TRUE(site->addFile(dir + "/macversion.txt", version));
    }
    if (!archive.isNull()) {
      ASSERT_TRUE(site->addFile(dir + "/" + webe2e::kArchiveQz, archive));
    }
  }

  LoaderRun start(int timeoutMs = 60000, Keyboard::Key key = Keyboard::Return) {
    QProcessEnvironment env = home.childEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const QString record = tmp.filePath(QStringLiteral("run-%1.json").arg(++runs));
    logStart = site ? site->accessLog().size() : 0;
    LoaderRun r = runLoader(loader, {}, env, record, true, {}, keyboard.get(), key, timeoutMs);
    outputs += r.output;
    return r;
  }
  // What the site answered during the last run.
  QStringList lastRequests() const {
    return site ? site->accessLog().mid(logStart) : QStringList();
  }

  void expectCachedViewerStarted(const LoaderRun &r) {
    EXPECT_TRUE(r.finished) << r.describe().toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    ASSERT_TRUE(r.viewer.started) << r.describe().toStdString();
    EXPECT_EQ(r.viewer.cwd, cache);
  }
  QByteArray installedVersion() const {
    return readFile(cache + "/kalmiranrt.app/Contents/Resources/version");
  }
  QByteArray versionFile() const { return readFile(cache + "/updateversion.txt"); }

  // A good first run with version 1 over /tolvar.
  void installVersion1() {
    startSite();
    serve("tolvar", webe2e::kVersion1, archive1);
    const LoaderRun r = start();
    expectCachedViewerStarted(r);
    ASSERT_EQ(installedVersion(), webe2e::kVersion1) << r.describe().toStdString();
  }

  static const kit::TestCa *certs;
  static QString why;
  static std::unique_ptr<QTemporaryDir> archiveDir;
  static QByteArray archive1, archive2;

  QTemporaryDir tmp;
  kit::ScratchHome home;
  std::unique_ptr<kit::WebSite> site;
  std::unique_ptr<Keyboard> keyboard;
  QString cacheBase, cache, loader;
  QByteArray outputs;
  int runs = 0;
  int logStart = 0;
};

const kit::TestCa *WebUpdateE2E::certs = nullptr;
QString WebUpdateE2E::why;
std::unique_ptr<QTemporaryDir> WebUpdateE2E::archiveDir;
QByteArray WebUpdateE2E::archive1;
QByteArray WebUpdateE2E::archive2;

TEST_F(WebUpdateE2E, UpdatesUnpacksTagsAndLaunchesBehindBasicAndDigest) {
  struct Case {
    const char *name;
    const char *opengl;
    const char *dir;
  } cases[] = {{"OpenGL, Basic", "1", "tolvar"}, {"raster, Digest", "0", "ohnegl"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QDir(cacheBase).removeRecursively();
    setting("OPENGL", c.opengl);
    startSite();
    serve(c.dir, webe2e::kVersion1, archive1);
    const LoaderRun r = start();
    expectCachedViewerStarted(r);
    EXPECT_EQ(installedVersion(), webe2e::kVersion1) << r.describe().toStdString();
    EXPECT_EQ(versionFile(), webe2e::kVersion1);
    EXPECT_EQ(r.viewer.tag, "-netz template_https -s 127.0.0.1 -cachedir " + cache);
    EXPECT_TRUE(r.viewer.args.contains("-tolvarloaderinfo"))
        << r.viewer.args.join(' ').toStdString();
    const QStringList seen = lastRequests();
    const QString d = QStringLiteral("/") + c.dir;
    EXPECT_TRUE(seen.contains("GET " + d + "/macversion.txt HTTP/1.1 200"))
        << seen.join('\n').toStdString();
    EXPECT_TRUE(seen.contains("GET " + d + "/kalmiranrt.tar.bz2.qz HTTP/1.1 200"))
        << seen.join('\n').toStdString();
  }

  // Nothing the loader wrote anywhere holds the login.
  QStringList secrets{QString::fromLatin1(kPassword),
                      QString::fromLatin1(("download:" + kPassword).toBase64())};
  QByteArray written = outputs;
  for (const QString &root : {home.root(), tmp.path()}) {
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString f = it.next();
      // The settings file holds the password by design; the bundle is our own.
      if (f.endsWith(".ini") || f.contains("kalmiranrt.app") || QFileInfo(f).size() > 4000000)
        continue;
      written += readFile(f);
    }
  }
  for (const QString &s : secrets)
    EXPECT_FALSE(written.contains(s.toUtf8())) << "secret written: " << s.toStdString();
}

// A desktop session's folder in front of the site's in XDG_CONFIG_DIRS: the
// site's download password still logs in, no login dialog asks for it.
TEST_F(WebUpdateE2E, DownloadPasswordBehindAFrontFolderIsUsed) {
  home.setFrontConfigDir(home.root() + "/etc-xdg-ubuntu");
  startSite();
  serve("tolvar", webe2e::kVersion1, archive1);
  const LoaderRun r = start();
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1) << r.describe().toStdString();
  const QStringList seen = lastRequests();
  EXPECT_TRUE(seen.contains("GET /tolvar/kalmiranrt.tar.bz2.qz HTTP/1.1 200"))
      << seen.join('\n').toStdString();
}

TEST_F(WebUpdateE2E, MissingVersionFileStartsTheCachedViewer) {
  installVersion1();
  QFile::remove(site->docRoot() + "/tolvar/macversion.txt");
  const LoaderRun r = start();
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  EXPECT_TRUE(r.output.contains("http status code 404")) << r.describe().toStdString();
  EXPECT_TRUE(r.output.contains("Keine Version Datei /tolvar/macversion.txt auf Server: 127.0.0.1"))
      << r.describe().toStdString();
  EXPECT_EQ(lastRequests(), QStringList{"GET /tolvar/macversion.txt HTTP/1.1 404"});
}

TEST_F(WebUpdateE2E, RedirectedArchiveIsNotInstalled) {
  installVersion1();
  kit::SiteOptions o;
  o.extraConfig = "Redirect 302 /tolvar/kalmiranrt.tar.bz2.qz /tolvar/elsewhere.qz\n";
  startSite(o);
  serve("tolvar", webe2e::kVersion2, QByteArray());
  ASSERT_TRUE(site->addFile("tolvar/elsewhere.qz", archive2));
  const LoaderRun r = start();
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  EXPECT_EQ(versionFile(), webe2e::kVersion1);
  EXPECT_TRUE(r.output.contains("http status code 302")) << r.describe().toStdString();
  const QStringList seen = lastRequests();
  EXPECT_TRUE(seen.contains("GET /tolvar/kalmiranrt.tar.bz2.qz HTTP/1.1 302"))
      << seen.join('\n').toStdString();
  for (const QString &l : seen)
    EXPECT_FALSE(l.contains("elsewhere")) << l.toStdString();
}

TEST_F(WebUpdateE2E, SilentServerStartsTheCachedViewer) {
  installVersion1();
  site.reset();
  QTcpServer silent; // takes the connection and never says a word
  ASSERT_TRUE(silent.listen(QHostAddress("127.0.0.1"), 443));
  setting("http_idle_timeout", 1);
  const LoaderRun r = start(30000);
  expectCachedViewerStarted(r);
  EXPECT_LT(r.wallMs, 15000);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  EXPECT_TRUE(r.output.contains("no answer from the server")) << r.describe().toStdString();
}

TEST_F(WebUpdateE2E, CertificateProblemsAskAndStartTheCachedViewer) {
  struct Case {
    kit::TestCa::ServerCert kit::TestCa::*cert;
    Keyboard::Key key;
    const char *text;
  } cases[] = {{&kit::TestCa::unknownCa, Keyboard::Return, "SSL error:"},
               {&kit::TestCa::wrongHost, Keyboard::Return,
                "The host name did not match any of the valid hosts"},
               // Ignore and Abort: Return and Escape both refuse.
               {&kit::TestCa::expired, Keyboard::Return, "The certificate has expired"},
               {&kit::TestCa::expired, Keyboard::Escape, "The certificate has expired"}};
  installVersion1();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    SCOPED_TRACE(c.key == Keyboard::Return ? "Return" : "Escape");
    kit::SiteOptions o;
    o.tlsCert = c.cert;
    startSite(o);
    serve("tolvar", webe2e::kVersion2, archive2);
    const LoaderRun r = start(60000, c.key);
    expectCachedViewerStarted(r);
    EXPECT_EQ(installedVersion(), webe2e::kVersion1);
    EXPECT_TRUE(r.output.contains("SyncHTTP::errorhandler SSL error:"))
        << r.describe().toStdString();
    EXPECT_TRUE(r.output.contains(c.text)) << r.describe().toStdString();
    // Not a request, so not a login, reached the server.
    EXPECT_TRUE(lastRequests().isEmpty()) << lastRequests().join('\n').toStdString();
  }
}

TEST_F(WebUpdateE2E, WithoutTlsNothingIsSentAndTheCachedViewerStarts) {
  installVersion1();
  serve("tolvar", webe2e::kVersion2, archive2);
  // The TLS library vanishes for the loader: an empty file lies over each
  // copy in this process's private mounts, so Qt cannot load it.
  QStringList hidden;
  const QDir libs(QLibraryInfo::location(QLibraryInfo::LibrariesPath));
  for (const QString &name : libs.entryList({"libssl.so*"}, QDir::Files)) {
    const QString real = QFileInfo(libs.filePath(name)).canonicalFilePath();
    if (hidden.contains(real))
      continue;
    ASSERT_EQ(::mount("/dev/null", QFile::encodeName(real).constData(), nullptr, MS_BIND, nullptr),
              0)
        << real.toStdString();
    hidden << real;
  }
  ASSERT_FALSE(hidden.isEmpty()) << libs.path().toStdString();
  const LoaderRun r = start();
  for (const QString &h : hidden)
    ::umount(QFile::encodeName(h).constData());
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  EXPECT_TRUE(r.output.contains("TLS is unavailable")) << r.describe().toStdString();
  // Not one byte reached the server: no request in its log, plain or not.
  EXPECT_TRUE(lastRequests().isEmpty()) << lastRequests().join('\n').toStdString();
}

// A gigabyte answered for the version file, announced or not: the loader
// reads a few kilobytes, closes and starts the cached viewer.
TEST_F(WebUpdateE2E, FloodedVersionFileIsCutShortInTimeAndMemory) {
  installVersion1();
  site.reset();
  struct Case {
    QByteArray headers;
    const char *logged;
  } cases[] = {{"Content-Length: 1000000000\\r\\n", "zu lang: 1000000000 Bytes"},
               {"Connection: close\\r\\n", "zu lang: 4097 Bytes"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logged);
    ScriptedSite flood;
    ASSERT_TRUE(flood.start(tmp.path(), *certs, answer(c.headers, "fill 1000000000")));
    const LoaderRun r = start();
    expectCachedViewerStarted(r);
    EXPECT_EQ(installedVersion(), webe2e::kVersion1);
    EXPECT_LT(r.peakRssKb, 64 * 1024) << r.describe().toStdString();
    EXPECT_LT(r.wallMs, 15000);
    EXPECT_TRUE(r.output.contains(c.logged)) << r.describe().toStdString();
  }
}

// Trickled answers end in time with the cached viewer: the version file at
// its deadline although it comes fast enough for the low-speed limit (and
// would pass its bound only after more than three minutes), the archive at
// the low-speed limit. A minute each, so tests of their own.
TEST_F(WebUpdateE2E, TrickledVersionFileEndsAtItsDeadline) {
  installVersion1();
  site.reset();
  ScriptedSite trickle;
  ASSERT_TRUE(trickle.start(tmp.path(), *certs,
                            answer("Connection: close\\r\\n", "rate 12 600\nfill 100000")));
  const LoaderRun r = start(240000);
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  EXPECT_LT(r.wallMs, 180000);
  EXPECT_TRUE(r.output.contains("not done after 60 s")) << r.describe().toStdString();
}

TEST_F(WebUpdateE2E, TrickledArchiveEndsAtTheLowSpeedLimit) {
  installVersion1();
  site.reset();
  const QByteArray version = webe2e::kVersion2;
  ScriptedSite trickle;
  ASSERT_TRUE(
      trickle.start(tmp.path(), *certs,
                    answer("Content-Length: " + QByteArray::number(version.size()) + "\\r\\n",
                           "send " + version) +
                        answer("Connection: close\\r\\n", "rate 1 100\nfill 100000")));
  const LoaderRun r = start(240000);
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  EXPECT_LT(r.wallMs, 180000);
  EXPECT_TRUE(r.output.contains("fewer than 1024 bytes in 60 s")) << r.describe().toStdString();
}

// 20 KiB/s for more than a minute still installs.
TEST_F(WebUpdateE2E, SlowSteadyArchiveStillInstalls) {
  installVersion1();
  site.reset();
  const QByteArray version = "4.12.90003";
  QString why;
  const QByteArray qz = webe2e::makeViewerArchiveQz(tmp.path(), version, 1300000, &why);
  ASSERT_FALSE(qz.isEmpty()) << why.toStdString();
  ASSERT_TRUE(writeFile(tmp.filePath("archive.qz"), qz));
  ScriptedSite slow;
  ASSERT_TRUE(slow.start(tmp.path(), *certs,
                         versionThenArchive(version, tmp.filePath("archive.qz"), "rate 2048 100")));
  const LoaderRun r = start(240000);
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), version) << r.describe().toStdString();
  EXPECT_GT(r.wallMs, 62000); // past the first window of the limit
}

// A cache without room for the new viewer, a site that sends slowly: the
// unpack stops at its first listing line, and the download with it, so the
// cached viewer starts soon and most of the archive is never sent.
TEST_F(WebUpdateE2E, FullCacheEndsTheDownloadAtOnce) {
  QDir().mkpath(cacheBase);
  const QByteArray base = QFile::encodeName(cacheBase);
  ASSERT_EQ(::mount("tolvar-web-cache", base.constData(), "tmpfs", 0, "size=160m,mode=0700"), 0)
      << strerror(errno);
  struct Unmount {
    QByteArray at;
    ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
  } unmount{base};
  installVersion1();
  site.reset();
  // A member far larger than the room left, as a sparse file: a tiny
  // archive, followed by noise that only makes the download long.
  QByteArray out;
  ASSERT_TRUE(sh(tmp.path(),
                 "mkdir -p big/kalmiranrt.app && cd big && "
                 "truncate -s 256M kalmiranrt.app/zeros && "
                 "tar --owner=0 --group=0 -cSjf ../big.tar.bz2 kalmiranrt.app && "
                 "cd .. && head -c 30000000 /dev/urandom >> big.tar.bz2",
                 &out))
      << out.constData();
  const QByteArray qz = qCompress(readFile(tmp.filePath("big.tar.bz2")), 1);
  ASSERT_TRUE(writeFile(tmp.filePath("archive.qz"), qz));
  const QByteArray version = webe2e::kVersion2;
  ScriptedSite slow;
  // About 3 MB/s: the whole archive would take ten seconds.
  ASSERT_TRUE(slow.start(tmp.path(), *certs,
                         versionThenArchive(version, tmp.filePath("archive.qz"), "rate 65536 20")));
  const LoaderRun r = start();
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  EXPECT_TRUE(r.output.contains("Zu wenig Platz im Cache: weniger als 128 MiB frei"))
      << r.describe().toStdString();
  EXPECT_LT(r.wallMs, 6000) << r.describe().toStdString();
  qint64 sent = -1;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const QByteArray &l : readFile(tmp.filePath("requests.log")).split('\n'))
          if (l.startsWith("+++ 2 sent "))
            sent = l.mid(11).toLongLong();
        return sent >= 0;
      },
      10000));
  EXPECT_LT(sent, qz.size() / 4) << sent;
}

// A refused archive is reported with the text of the in-memory get that the
// flow has there, and its error page never reaches the decompressor.
TEST_F(WebUpdateE2E, MissingArchiveIsReportedAsTheInMemoryGetAndNotUnpacked) {
  installVersion1();
  serve("tolvar", webe2e::kVersion2, QByteArray());
  QFile::remove(site->docRoot() + "/tolvar/" + webe2e::kArchiveQz);
  const LoaderRun r = start();
  expectCachedViewerStarted(r);
  EXPECT_EQ(installedVersion(), webe2e::kVersion1);
  const QRegularExpression text(
      "SyncHTTP:https_get_file_in_memory /tolvar/kalmiranrt.tar.bz2.qz, status==false, "
      "laenge [1-9][0-9]*, error ");
  EXPECT_TRUE(text.match(QString::fromUtf8(r.output)).hasMatch()) << r.describe().toStdString();
  EXPECT_TRUE(r.output.contains("http status code 404")) << r.describe().toStdString();
  EXPECT_FALSE(r.output.contains("broken compressed stream")) << r.describe().toStdString();
  EXPECT_FALSE(r.output.contains("SyncHTTP:https_get_file ")) << r.describe().toStdString();
}

} // namespace
