// The built loader against our file server with the signing key in the
// forms a site writes into its system settings file: one key, two keys while
// the key changes, a trailing comma, a value that holds no key, and a file
// the user cannot read. A key setting that is there never lets an unsigned
// archive through; without one the archive installs unverified, as before.
#include "tests/loader/test_update_e2e_fixture.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

struct KeyCase {
  const char *name;
  // The value of viewer_signing_key ("%1" the signing key's base64 line,
  // "%2" another key's); null: no such line.
  const char *setting;
  // The system file is root's, mode 0600, and the loader runs as an ordinary
  // user who cannot read it.
  bool unreadable;
  bool unsignedInstalls;
  bool signedInstalls; // signed with the key of "%1"
  // Logged when the setting itself refuses every archive.
  const char *refusal;
  // The rest of the file after "[StartupSettings]\nOPENGL=1\n" in place of
  // the one line of `setting` ("%1", "%2" as there, "%0" a NUL byte);
  // written as UTF-16 when utf16.
  const char *file = nullptr;
  bool utf16 = false;
  // The system file's owner when not root.
  uid_t owner = 0;
  // The loader runs as an ordinary user (as it does when unreadable).
  bool asUser = false;
  // A folder of the session in front of the site's in XDG_CONFIG_DIRS.
  enum Front { NoFront, EmptyFront, FrontInTheHome } front = NoFront;
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

const char kUnverified[] =
    "kalmiranrt.tar.bz2 ist nicht signaturgeprueft: kein viewer_signing_key eingerichtet";
const char kVerified[] = "Signatur von kalmiranrt.tar.bz2 geprueft";

class SigningKeyForms : public UpdateE2E, public testing::WithParamInterface<KeyCase> {
protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(sh(tmp.path(), "openssl genpkey -algorithm ed25519 -out site.pem && "
                               "openssl pkey -in site.pem -pubout -out site.pub && "
                               "openssl genpkey -algorithm ed25519 -out next.pem && "
                               "openssl pkey -in next.pem -pubout -out next.pub"));
    siteLine = readFile(tmp.filePath("site.pub")).split('\n').value(1);
    nextLine = readFile(tmp.filePath("next.pub")).split('\n').value(1);
    ASSERT_FALSE(siteLine.isEmpty());
    ASSERT_FALSE(nextLine.isEmpty());
    if (GetParam().unreadable || GetParam().asUser)
      handOverToUser();
    if (GetParam().front != KeyCase::NoFront)
      home.setFrontConfigDir(GetParam().front == KeyCase::EmptyFront
                                 ? home.root() + "/etc-xdg-ubuntu"
                                 : home.userConfigDir() + "/kdedefaults");
  }

  void serveSigned(const QByteArray &version, bool sign) {
    serve(version, makeArchive(version));
    QFile::remove(htdocs + "/kalmiranrt.tar.bz2.sig");
    if (sign) {
      ASSERT_TRUE(sh(htdocs, QStringLiteral("openssl pkeyutl -sign -rawin -inkey '%1' -in "
                                            "kalmiranrt.tar.bz2 -out kalmiranrt.tar.bz2.sig")
                                 .arg(tmp.filePath("site.pem"))));
    }
  }

  // The run installs `version` or keeps `kept` and logs why.
  void expectRun(const LoaderRun &r, bool installs, const QByteArray &version,
                 const QByteArray &kept, bool sign) {
    const KeyCase &c = GetParam();
    expectViewerStarted(r);
    const std::string out = r.describe().toStdString();
    if (installs) {
      EXPECT_EQ(installedVersion(), version) << out;
      EXPECT_EQ(versionFile(), version);
      EXPECT_TRUE(r.output.contains(c.setting ? kVerified : kUnverified)) << out;
      return;
    }
    EXPECT_EQ(installedVersion(), kept) << out;
    EXPECT_EQ(versionFile(), kept);
    EXPECT_TRUE(r.output.contains("Update fehlgeschlagen")) << out;
    EXPECT_FALSE(r.output.contains(kUnverified)) << out;
    EXPECT_FALSE(r.output.contains(kVerified)) << out;
    if (c.refusal) {
      EXPECT_TRUE(r.output.contains(c.refusal)) << out;
      // Nothing is fetched that could not be installed.
      EXPECT_FALSE(peer.fetched().contains(kArchive)) << out;
    } else if (!sign) {
      EXPECT_TRUE(r.output.contains("Signatur kalmiranrt.tar.bz2.sig fehlt")) << out;
    }
    EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden),
              QStringList());
  }

  QByteArray siteLine, nextLine;
};

} // namespace

// First a viewer without any key; then the setting, an unsigned archive and
// one signed with the site's key.
TEST_P(SigningKeyForms, UnsignedAndSignedArchive) {
  const KeyCase &c = GetParam();
  serveSigned("4.12.1", false);
  LoaderRun r = startHere();
  expectViewerStarted(r);
  ASSERT_EQ(installedVersion(), "4.12.1") << r.describe().toStdString();

  const QString system = home.siteIniPath();
  QByteArray ini = "[StartupSettings]\nOPENGL=1\n";
  if (c.file)
    ini += c.file;
  else if (c.setting)
    ini += QByteArray("viewer_signing_key=") + c.setting + "\n";
  ini.replace("%1", siteLine).replace("%2", nextLine).replace("%0", QByteArray(1, '\0'));
  if (c.utf16) {
    const QString text = QString::fromLatin1(ini);
    ini = "\xff\xfe" + QByteArray(reinterpret_cast<const char *>(text.utf16()), 2 * text.size());
  }
  ASSERT_TRUE(writeFile(system, ini));
  if (c.unreadable) {
    ASSERT_TRUE(QFile::setPermissions(system, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_EQ(::chown(QFile::encodeName(system).constData(), 0, 0), 0);
  }
  if (c.owner) {
    ASSERT_EQ(::chown(QFile::encodeName(system).constData(), c.owner, c.owner), 0);
  }

  serveSigned("4.12.2", false);
  r = startHere();
  expectRun(r, c.unsignedInstalls, "4.12.2", "4.12.1", false);
  if (c.unreadable) {
    EXPECT_TRUE(r.output.contains(system.toUtf8())) << r.describe().toStdString();
    EXPECT_TRUE(r.output.contains(std::strerror(EACCES))) << r.describe().toStdString();
  }

  const QByteArray kept = installedVersion();
  serveSigned("4.12.3", true);
  r = startHere();
  expectRun(r, c.signedInstalls, "4.12.3", kept, true);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SigningKeyForms,
    testing::Values(KeyCase{"NoKey", nullptr, false, true, true, nullptr},
                    KeyCase{"OneKey", "%1", false, false, true, nullptr},
                    KeyCase{"TwoKeysWhileTheKeyChanges", "%2, %1", false, false, true, nullptr},
                    KeyCase{"TrailingComma", "%1,", false, false, true, nullptr},
                    KeyCase{"NoKeyInTheValue", " , ", false, false, false,
                            "viewer_signing_key enthaelt keinen Schluessel"},
                    KeyCase{"UnreadableSystemFile", "%1", true, false, false, "nicht lesbar"},
                    KeyCase{"BehindAnEmptyFrontFolder", "%1", false, false, true, nullptr, nullptr,
                            false, 0, false, KeyCase::EmptyFront},
                    KeyCase{"BehindAFrontFolderInTheHome", "%1", false, false, true, nullptr,
                            nullptr, false, 0, false, KeyCase::FrontInTheHome},
                    KeyCase{"BehindAFrontFolderInTheHomeAsAnOrdinaryUser", "%1", false, false, true,
                            nullptr, nullptr, false, 0, true, KeyCase::FrontInTheHome},
                    KeyCase{"SystemFileOfAnotherUser", "%1", false, false, false,
                            "von anderen Benutzern aenderbar", nullptr, false, 65533},
                    KeyCase{"SystemFileOfAnotherUserAsAnOrdinaryUser", "%1", false, false, false,
                            "von anderen Benutzern aenderbar", nullptr, false, 65533, true},
                    KeyCase{"IntMinusOne", "%1", false, false, false,
                            "viewer_signing_key enthaelt keinen Schluessel",
                            "viewer_signing_key=@Variant(\\0\\0\\0\\x2\\xff\\xff\\xff\\xff)\n"},
                    KeyCase{"IntMinusOneInASecondGroupAfterAKey", "%1", false, false, false,
                            "viewer_signing_key enthaelt keinen Schluessel",
                            "viewer_signing_key=%1\n[StartupSettings]\n"
                            "viewer_signing_key=@Variant(\\0\\0\\0\\x2\\xff\\xff\\xff\\xff)\n"},
                    KeyCase{"QuotedName", "%1", false, false, false,
                            "viewer_signing_key enthaelt keinen Schluessel",
                            "\"viewer_signing_key\"=%1\n"},
                    KeyCase{"Utf16File", "%1", false, false, false, "nicht lesbar", nullptr, true},
                    KeyCase{"NulBytes", "%1", false, false, false, "nicht lesbar",
                            "viewer_signing_key=%1\n%0%0"},
                    // A stored list that claims more entries than its bytes hold.
                    KeyCase{"StoredValueQtCannotTakeIn", "%1", false, false, false,
                            "Wert StartupSettings/x nicht lesbar",
                            "viewer_signing_key=%1\nx=@Variant(\\0\\0\\0\\t7f\\0\\0\\0)\n"},
                    // The names are exact: the reader finds no key in another
                    // letter case, and the site would believe its archives checked.
                    KeyCase{"GroupInAnotherCase", "%1", false, false, false,
                            "viewer_signing_key enthaelt keinen Schluessel",
                            "[startupsettings]\nviewer_signing_key=%1\n"},
                    KeyCase{"KeyInAnotherCase", "%1", false, false, false,
                            "viewer_signing_key enthaelt keinen Schluessel",
                            "Viewer_Signing_Key=%1\n"},
                    KeyCase{"KeyInAnotherCaseBesideTheKey", "%1", false, false, true, nullptr,
                            "Viewer_Signing_Key=%2\nviewer_signing_key=%1\n"}),
    [](const testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

namespace {

class SettingsFifo : public UpdateE2E, public testing::WithParamInterface<bool> {};

} // namespace

// A FIFO in the place of the user's or the system settings file holds no
// start: the cached viewer starts, and the log names the file. In the
// system file's place it may hold the key: no archive is installed then.
TEST_P(SettingsFifo, CachedViewerStarts) {
  const bool systemSide = GetParam();
  installGood("4.12.1");
  waitForLastViewer();
  const QString file =
      systemSide ? home.siteIniPath() : home.userIniPath("HalcyraPacs", "TolvarViewer");
  QFile::remove(file);
  QDir().mkpath(QFileInfo(file).path());
  ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
  serve("4.12.2", makeArchive("4.12.2"));
  peer.clearLog();
  const LoaderRun r = runLoader(loader, {}, childEnv(), tmp.filePath("run-fifo.json"), true, {},
                                keyboard.get(), Keyboard::Return, 30000);
  std::printf("loader with a FIFO as the %s settings file: %lld ms\n",
              systemSide ? "system" : "user", static_cast<long long>(r.wallMs));
  expectViewerStarted(r);
  EXPECT_TRUE(r.output.contains(file.toUtf8())) << r.describe().toStdString();
  if (systemSide) {
    EXPECT_EQ(installedVersion(), "4.12.1") << r.describe().toStdString();
    EXPECT_TRUE(r.output.contains("nicht lesbar: keine regulaere Datei"))
        << r.describe().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Place, SettingsFifo, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "SystemFile" : "UserFile");
                         });

namespace {

class StoredValueQtCannotTakeIn : public UpdateE2E, public testing::WithParamInterface<bool> {};

} // namespace

// A stored list that claims more entries than its bytes hold, in the user's
// or the system settings file, ends no start: the file is passed by with a
// warning that names it, and the cached viewer starts. In the system file it
// may hold the key: no archive is installed then.
TEST_P(StoredValueQtCannotTakeIn, CachedViewerStarts) {
  const bool systemSide = GetParam();
  installGood("4.12.1");
  waitForLastViewer();
  const QString file =
      systemSide ? home.siteIniPath() : home.userIniPath("HalcyraPacs", "TolvarViewer");
  QDir().mkpath(QFileInfo(file).path());
  ASSERT_TRUE(
      writeFile(file, "[StartupSettings]\nOPENGL=1\nx=@Variant(\\0\\0\\0\\t7f\\0\\0\\0)\n"));
  serve("4.12.2", makeArchive("4.12.2"));
  peer.clearLog();
  const LoaderRun r = start();
  expectViewerStarted(r);
  const std::string out = r.describe().toStdString();
  EXPECT_TRUE(r.output.contains(file.toUtf8())) << out;
  EXPECT_TRUE(r.output.contains("Wert StartupSettings/x nicht lesbar")) << out;
  EXPECT_FALSE(r.output.contains("bad_alloc")) << out;
  EXPECT_EQ(installedVersion(), systemSide ? "4.12.1" : "4.12.2") << out;
}

INSTANTIATE_TEST_SUITE_P(Place, StoredValueQtCannotTakeIn, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "SystemFile" : "UserFile");
                         });
