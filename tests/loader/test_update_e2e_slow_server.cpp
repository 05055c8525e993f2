// The built loader against a file server that floods, trickles or refuses:
// every run ends in time and in little memory with the cached viewer, and a
// slow but steady download still installs. The trickle runs last as long as
// the bounds they meet (a minute each); each is a test of its own, so they
// run side by side.
#include "tests/loader/fixtures/web_e2e.h"
#include "tests/loader/test_update_e2e_fixture.h"

#include <unistd.h>

using namespace e2e;

namespace {

class SlowServer : public UpdateE2E {
protected:
  // A run that may take up to the bounds of a slow server.
  LoaderRun startSlow(const QStringList &args = {}) {
    peer.clearLog();
    return runLoader(loader, args, childEnv(),
                     tmp.filePath(QStringLiteral("slow-%1.json").arg(++runs)), true, {},
                     keyboard.get(), Keyboard::Return, 240000);
  }
  void expectOldViewerKept(const LoaderRun &r) {
    expectViewerStarted(r);
    EXPECT_EQ(installedVersion(), "4.12.1") << r.describe().toStdString();
    EXPECT_EQ(versionFile(), "4.12.1");
  }
};

} // namespace

// A version file announced at 2,000,000,000 bytes with a gigabyte behind it:
// the loader reads a few kilobytes, closes and starts the cached viewer.
TEST_F(SlowServer, FloodedVersionFileIsCutShortInTimeAndMemory) {
  installGood("4.12.1");
  ASSERT_EQ(::truncate(QFile::encodeName(htdocs + "/macversion.txt").constData(), 1000000000), 0);
  peer.faults("total=2000000000");
  const LoaderRun r = start();
  expectOldViewerKept(r);
  EXPECT_LT(r.peakRssKb, 64 * 1024) << r.describe().toStdString();
  EXPECT_LT(r.wallMs, 15000);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
  EXPECT_TRUE(r.output.contains("macversion.txt auf Server 127.0.0.1 zu lang: 2000000000 Bytes"))
      << r.describe().toStdString();
}

// The same for the archive's signature when a key is configured: the
// archive is refused on its first 4,096 signature bytes, as before, without
// the rest being read.
TEST_F(SlowServer, FloodedSignatureIsCutShortInTimeAndMemory) {
  installGood("4.12.1");
  ASSERT_TRUE(sh(tmp.path(), "openssl genpkey -algorithm ed25519 -out site.pem && "
                             "openssl pkey -in site.pem -pubout -out site.pub"));
  const QByteArray keyLine = readFile(tmp.filePath("site.pub")).split('\n').value(1);
  ASSERT_TRUE(writeFile(home.systemIniPath("HalcyraPacs", "TolvarViewer"),
                        "[StartupSettings]\nviewer_signing_key=" + keyLine + "\n"));
  serve("4.12.2", makeArchive("4.12.2"));
  const QString sig = htdocs + "/kalmiranrt.tar.bz2.sig";
  ASSERT_TRUE(writeFile(sig, QByteArray()));
  ASSERT_EQ(::truncate(QFile::encodeName(sig).constData(), 1000000000), 0);
  peer.faults("for=kalmiranrt.tar.bz2.sig\ntotal=2000000000");
  const LoaderRun r = start();
  expectOldViewerKept(r);
  EXPECT_LT(r.peakRssKb, 64 * 1024) << r.describe().toStdString();
  EXPECT_LT(r.wallMs, 20000);
  EXPECT_TRUE(r.output.contains("Signatur ungueltig")) << r.describe().toStdString();
}

// The version file and the archive a server trickles: the version file ends
// at its deadline although it comes fast enough for the low-speed limit (and
// would pass its bound only after more than three minutes), the archive at
// the low-speed limit.
TEST_F(SlowServer, TrickledVersionFileEndsAtItsDeadline) {
  installGood("4.12.1");
  serve("4.12.2" + QByteArray(99994, ' '));
  peer.faults("for=macversion.txt\npace=12/600"); // 20 bytes a second
  const LoaderRun r = startSlow();
  expectOldViewerKept(r);
  EXPECT_LT(r.wallMs, 180000);
  EXPECT_TRUE(r.output.contains("transfer not done after 60 s")) << r.describe().toStdString();
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"});
}

TEST_F(SlowServer, TrickledArchiveEndsAtTheLowSpeedLimit) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  peer.faults(QByteArray("for=") + kArchive + "\npace=1/100"); // 600 bytes a minute
  const LoaderRun r = startSlow();
  expectOldViewerKept(r);
  EXPECT_LT(r.wallMs, 180000);
  EXPECT_TRUE(r.output.contains("fewer than 1024 bytes in 60 s")) << r.describe().toStdString();
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
}

// 20 KiB/s for more than a minute of the compressed archive.
TEST_F(SlowServer, SlowSteadyArchiveStillInstalls) {
  installGood("4.12.1");
  QString why;
  const QByteArray qz = webe2e::makeViewerArchiveQz(tmp.path(), "4.12.2", 1300000, &why);
  ASSERT_FALSE(qz.isEmpty()) << why.toStdString();
  serve("4.12.2");
  ASSERT_TRUE(writeFile(htdocs + "/kalmiranrt.tar.bz2.qz", qz));
  peer.faults("for=kalmiranrt.tar.bz2.qz\npace=2048/100");
  const LoaderRun r = startSlow({"-compress"});
  expectViewerStarted(r);
  EXPECT_EQ(installedVersion(), "4.12.2") << r.describe().toStdString();
  EXPECT_GT(r.wallMs, 62000); // past the first window of the limit
}

// The archive comes streaming, and a refusal is reported with the texts of
// the in-memory get that the flow has there.
TEST_F(SlowServer, RefusedArchiveIsReportedWithTheTextsOfTheInMemoryGet) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  struct Case {
    QByteArray faults;
    const char *text;
  } cases[] = {
      {"error-text=no such file",
       "FSSRV Error from 127.0.0.1 (laenge==15 statt 8): no such file\n"},
      {"first-status=1,0", "FSSRV Fehler Code 0x01 0x00\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    peer.faults("for=" + QByteArray(kArchive) + "\n" + c.faults);
    const LoaderRun r = start();
    expectOldViewerKept(r);
    EXPECT_TRUE(r.output.contains(c.text)) << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains("get_file fssrv error")) << r.describe().toStdString();
  }
}
