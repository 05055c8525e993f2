// The loader's flow in this process against apache on 127.0.0.1:443 (private
// network), where the login dialog is answered by the test kit: no stored
// password, a wrong one, and the way through squid with a proxy login.
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/settings.h"
#include "core/tag_area.h"
#include "loader/loader_main.h"
#include "loader/options.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/platform/secrets_out_of_log.h"
#include "tests/kit/real_peers.h"
#include "tests/kit/scratch_home.h"
#include "tests/loader/fixtures/web_e2e.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// The site is started with this password and the dialogs type it; the fixture's secrets list
// begins with it, so each test also looks for it in the log.
const QByteArray kPassword = "dl-Pa55&=wort";

// SetUp hands this list to the secrets guard by address, so it lives at file level and outlasts
// each fixture object.
QStringList logged;

class WebUpdateDialog : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // A null result leaves the reason in `why`, and SetUp then skips each test instead of failing
    // it.
    certs = webe2e::prepareTrustedLoopback(&why);
    if (!certs)
      return;
    archiveDir = std::make_unique<QTemporaryDir>();
    // Built once for the suite, as the bytes never change between tests. An empty result means
    // failure, which SetUp reports with the text in `why`.
    archive = webe2e::makeViewerArchiveQz(archiveDir->path(), webe2e::kVersion1, 1200000, &why);
  }
  static void TearDownTestSuite() {
    // The proxy is shared by the suite and held in a static, so it is stopped here and not left to
    // run until static destruction.
    squid.reset();
    archiveDir.reset();
  }

  void SetUp() override {
    if (!certs)
      GTEST_SKIP() << why.toStdString();
    ASSERT_FALSE(archive.isEmpty()) << why.toStdString();
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(dir.isValid());
    secretsGuard_.start(&logged);
    // The flow runs in this process and takes its options from the tag area, so the contents are
    // kept before the test's own tag overwrites them.
    std::memcpy(savedTag, tag::area(), sizeof savedTag);
    // canonicalFilePath() gives an empty string for a path that does not exist, so it is applied
    // to the existing temporary folder and "/base" is added afterwards.
    base = QFileInfo(dir.path()).canonicalFilePath() + "/base";
    record = dir.path() + "/record.json";
    // A started viewer inherits this variable; launched() waits for the file it names.
    qputenv("FAKE_VIEWER_RECORD", QFile::encodeName(record));
    // strncpy fills the rest of its range with zeros, so no tail of a longer earlier tag stays
    // behind this one. The cache folder is not in the tag here; it comes from TOLVAR_CACHEDIR
    // below.
    std::strncpy(tag::area(), "-netz template_https -s 127.0.0.1 -noiplookup", tag::kAreaSize - 1);
    qputenv("TOLVAR_CACHEDIR", QFile::encodeName(base));
    initSettingsNames();
    // With 1 the loader asks under /tolvar, the folder that the site is given below.
    setting("OPENGL", "1");

    site = std::make_unique<kit::WebSite>();
    kit::SiteOptions o;
    o.tlsPort = 443;
    o.password = kPassword;
    ASSERT_TRUE(site->start(o)) << site->describe().toStdString();
    ASSERT_TRUE(site->addFile("tolvar/macversion.txt", webe2e::kVersion1));
    ASSERT_TRUE(site->addFile(QString("tolvar/") + webe2e::kArchiveQz, archive));
  }
  void TearDown() override {
    std::memcpy(tag::area(), savedTag, sizeof savedTag);
    qunsetenv("FAKE_VIEWER_RECORD");
    qunsetenv("TOLVAR_CACHEDIR");
    // savedCwd is read when the fixture is constructed, before the flow can change the working
    // directory of the whole test process.
    QDir::setCurrent(savedCwd);
    // Tests append to `secrets` while they run, so the list is handed over only now, when it is
    // complete.
    secretsGuard_.finish(secrets);
  }

  // The QSettings object is destroyed on return, which writes the value out, so a flow started
  // afterwards finds it in the file.
  void setting(const QString &key, const QVariant &value) {
    QSettings s(home.systemIniPath("HalcyraPacs", "TolvarViewer"), QSettings::IniFormat);
    s.setValue("StartupSettings/" + key, value);
  }
  // Runs the flow on the test's own thread, so the answers to its dialogs must be queued before
  // this call.
  int flow() {
    return loader_flow("/opt/tolvarloader", QStringList{"/opt/tolvarloader"}, QStringList(), 64);
  }
  // Waits up to 10 s for the viewer's record, looking every 20 ms, since the flow may return
  // before the viewer has written it. The last look decides, so a file that appears right at the
  // deadline still counts.
  bool launched() {
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(record) && !deadline.hasExpired())
      QThread::msleep(20);
    return QFile::exists(record);
  }
  // The version is checked twice: inside the unpacked bundle and in the loader's own note beside
  // it.
  void expectInstalledAndLaunched() {
    EXPECT_TRUE(launched());
    EXPECT_EQ(e2e::readFile(base + "/cache/kalmiranrt.app/Contents/Resources/version"),
              webe2e::kVersion1);
    EXPECT_EQ(e2e::readFile(base + "/cache/updateversion.txt"), webe2e::kVersion1);
  }

  static const kit::TestCa *certs;
  static QString why;
  static std::unique_ptr<QTemporaryDir> archiveDir;
  static QByteArray archive;
  // Null until the first test that needs the proxy starts it.
  static std::unique_ptr<kit::Squid> squid;

  kit::ScratchHome home;
  QTemporaryDir dir;
  std::unique_ptr<kit::WebSite> site;
  QString base, record, savedCwd = QDir::currentPath();
  char savedTag[tag::kAreaSize];
  QStringList secrets{QString::fromLatin1(kPassword)};
  kit::SecretsOutOfLog secretsGuard_;
};

const kit::TestCa *WebUpdateDialog::certs = nullptr;
QString WebUpdateDialog::why;
std::unique_ptr<QTemporaryDir> WebUpdateDialog::archiveDir;
QByteArray WebUpdateDialog::archive;
std::unique_ptr<kit::Squid> WebUpdateDialog::squid;

TEST_F(WebUpdateDialog, NoStoredPasswordAsksThenUpdates) {
  // A site with Yubikey login: the code goes nowhere near a log either.
  cfg::yubikey = true;
  const QString code = "cccjgjgkhcbbirdrfdnlnghhfgrtnnlgedjlftrbdeut";
  secrets << code;
  kit::ModalAnswerer answer;
  answer.expectDialog(
      "Anmeldung",
      {{"login", "download"}, {"password", QString::fromLatin1(kPassword)}, {"yubikey", code}},
      "OK", kit::Match::Contains);
  EXPECT_EQ(flow(), 0);
  EXPECT_TRUE(answer.waitDone());
  expectInstalledAndLaunched();
  // The loader keeps the code with a dash behind it; what follows the dash is not checked.
  EXPECT_TRUE(https_yubikey_code.startsWith(code + "-"));
}

// The stored password is tried first, so its refusal brings the message box before the dialog,
// whereas without one the dialog comes at once.
TEST_F(WebUpdateDialog, WrongStoredPasswordGivesTheBoxThenTheDialog) {
  setting("download_password", "not-the-password");
  secrets << "not-the-password";
  kit::ModalAnswerer answer;
  answer.expect("Login/Passwort falsch", "OK")
      .expectDialog("Anmeldung",
                    {{"login", "download"}, {"password", QString::fromLatin1(kPassword)}}, "OK",
                    kit::Match::Contains);
  EXPECT_EQ(flow(), 0);
  EXPECT_TRUE(answer.waitDone());
  expectInstalledAndLaunched();
}

TEST_F(WebUpdateDialog, ThroughSquidWithAProxyLogin) {
  if (!squid) {
    squid = std::make_unique<kit::Squid>();
    ASSERT_TRUE(squid->start(kit::Squid::Auth::Basic)) << squid->describe().toStdString();
  }
  secrets << kit::kPeerPassword;
  kit::ModalAnswerer answer;
  answer.expectDialog("Anmeldung",
                      {{"login", "download"},
                       {"password", QString::fromLatin1(kPassword)},
                       {"proxyHost", "127.0.0.1"},
                       {"proxyPort", QString::number(squid->port)},
                       {"proxyUser", kit::kPeerUser},
                       {"proxyPassword", kit::kPeerPassword}},
                      "OK", kit::Match::Contains);
  EXPECT_EQ(flow(), 0);
  EXPECT_TRUE(answer.waitDone());
  expectInstalledAndLaunched();
  EXPECT_FALSE(cfg::https_immer_mit_username); // the proxy way was taken
  const QByteArray access = e2e::readFile(squid->dir() + "/access.log");
  // The site is reached over TLS, so the proxy's log shows the tunnel's host and port.
  EXPECT_TRUE(access.contains("CONNECT 127.0.0.1:443")) << access.constData();
}

// The second login dialog empties the proxy (it has gone away): the request
// in flight goes again the way the user has just given, not through the
// tunnel of the old proxy.
TEST_F(WebUpdateDialog, ProxyEmptiedInASecondDialogIsLeftAtOnce) {
  // A proxy of this test's own, because it is destroyed halfway through; it asks for no login, so
  // the first dialog fills in only host and port.
  auto proxy = std::make_unique<kit::Squid>();
  ASSERT_TRUE(proxy->start(kit::Squid::Auth::None)) << proxy->describe().toStdString();
  secrets << "falsch-123";
  kit::ModalAnswerer answer;
  answer.expectDialog("Anmeldung",
                      {{"login", "download"},
                       {"password", "falsch-123"},
                       {"proxyHost", "127.0.0.1"},
                       {"proxyPort", QString::number(proxy->port)}},
                      "OK", kit::Match::Contains);
  // The proxy works at this point; it is the site that refuses the wrong password, which leads to
  // the second dialog.
  answer.expect("Login/Passwort falsch", "OK");
  kit::ExpectedBox second;
  second.text = "Anmeldung";
  second.match = kit::Match::Contains;
  // The empty strings clear the proxy fields that the first dialog filled.
  second.fill = {{"login", "download"}, {"password", QString::fromLatin1(kPassword)},
                 {"proxyHost", ""},     {"proxyPort", ""},
                 {"proxyUser", ""},     {"proxyPassword", ""}};
  // Once the proxy is gone, a retry through its old tunnel cannot succeed, so the flow gets
  // through only if it drops the connection and goes straight to the site.
  second.prepare = [&](QWidget *) { proxy.reset(); };
  second.buttonText = "OK";
  answer.expectBox(second);
  EXPECT_EQ(flow(), 0);
  EXPECT_TRUE(answer.waitDone());
  EXPECT_EQ(proxy, nullptr); // the second dialog came
  expectInstalledAndLaunched();
  EXPECT_TRUE(site->accessLog().contains("GET /tolvar/macversion.txt HTTP/1.1 200"))
      << site->accessLog().join('\n').toStdString();
}

} // namespace
