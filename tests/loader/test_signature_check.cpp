// Ed25519 signatures of viewer archives: checked over the staged file, with
// the key a site configures, and refused when libcrypto cannot be loaded.
#include "loader/signature_check.h"

#include "core/settings.h"
#include "tests/kit/child_process.h"
#include "tests/kit/file_text.h"
#include "tests/kit/scratch_home.h"
#include "tests/kit/shell.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kit::shell;

using kit::readFile;

class Signature : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    shell(dir.path(),
          "openssl genpkey -algorithm ed25519 -out k.pem && openssl pkey -in k.pem "
          "-pubout -out pub.pem && "
          "openssl genpkey -algorithm ed25519 -out k2.pem && openssl pkey -in k2.pem "
          "-pubout -out pub2.pem && "
          "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
          "openssl pkey -in ec.pem -pubout -out ecpub.pem && "
          "head -c 100000 /dev/urandom > data && "
          "openssl pkeyutl -sign -inkey k.pem -rawin -in data -out data.sig");
    data = readFile(dir.filePath("data"));
    sig = readFile(dir.filePath("data.sig"));
  }
  // `bytes` as a file of its own in the test's folder.
  QString file(const char *name, const QByteArray &bytes) {
    const QString path = dir.filePath(QLatin1String(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    return path;
  }
  QTemporaryDir dir;
  QByteArray data, sig;
};

TEST_F(Signature, VerifiesOnlyTheSignedBytesWithTheRightKey) {
  QString error;
  const QString signedFile = dir.filePath("data");
  EXPECT_TRUE(signature::verifyFile(signedFile, sig, readFile(dir.filePath("pub.pem")), &error))
      << error.toStdString();
  QByteArray tampered = data;
  tampered[500] = char(tampered[500] ^ 1);
  EXPECT_FALSE(signature::verifyFile(file("tampered", tampered), sig,
                                     readFile(dir.filePath("pub.pem")), &error));
  EXPECT_FALSE(signature::verifyFile(signedFile, sig, readFile(dir.filePath("pub2.pem")), &error));
  EXPECT_FALSE(
      signature::verifyFile(signedFile, QByteArray(), readFile(dir.filePath("pub.pem")), &error));
  EXPECT_FALSE(signature::verifyFile(signedFile, sig, readFile(dir.filePath("ecpub.pem")), &error));
  EXPECT_FALSE(signature::verifyFile(signedFile, sig, "not a key", &error));
  // The file itself must be there and hold bytes; a link is not followed.
  EXPECT_FALSE(signature::verifyFile(dir.filePath("missing"), sig,
                                     readFile(dir.filePath("pub.pem")), &error));
  EXPECT_FALSE(signature::verifyFile(file("empty", QByteArray()), sig,
                                     readFile(dir.filePath("pub.pem")), &error));
  ASSERT_TRUE(QFile::link(signedFile, dir.filePath("link")));
  EXPECT_FALSE(
      signature::verifyFile(dir.filePath("link"), sig, readFile(dir.filePath("pub.pem")), &error));
}

// Runs in the child of the test below, which cannot load libcrypto.
TEST(SignatureChild, RefusedWithoutLibcrypto) {
  const QString dir = qEnvironmentVariable("TOLVAR_SIGNATURE_DIR");
  if (dir.isEmpty())
    GTEST_SKIP() << "runs only as the child of RefusesWhenLibcryptoCannotBeLoaded";
  QString error;
  EXPECT_FALSE(signature::verifyFile(dir + "/data", readFile(dir + "/data.sig"),
                                     readFile(dir + "/pub.pem"), &error));
  EXPECT_TRUE(error.contains("libcrypto")) << error.toStdString();
}

// libcrypto is loaded only for a check; when it cannot be, nothing passes.
TEST_F(Signature, RefusesWhenLibcryptoCannotBeLoaded) {
  ASSERT_TRUE(
      signature::verifyFile(dir.filePath("data"), sig, readFile(dir.filePath("pub.pem")), nullptr));
  QTemporaryDir libs;
  QFile broken(libs.filePath("libcrypto.so.3"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a library\n");
  broken.close();
  kit::ChildOptions o;
  o.env.insert("LD_LIBRARY_PATH", libs.path());
  o.env.insert("TOLVAR_SIGNATURE_DIR", dir.path());
  o.args = QStringList{"--gtest_filter=SignatureChild.RefusedWithoutLibcrypto"};
  const kit::ChildResult r = kit::runChild(QCoreApplication::applicationFilePath(), o);
  ASSERT_TRUE(r.exitedWith(0)) << r.describe().toStdString() << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains("SKIPPED")) << r.out.toStdString();
}

} // namespace

// The key comes from the settings, the system file first; a settings line
// holds either the one base64 line of the PEM form or the PEM with escapes.
TEST_F(Signature, ConfiguredKeyFromTheSettings) {
  kit::ScratchHome home;
  initSettingsNames();
  EXPECT_FALSE(signature::configuredKey().configured());
  const QByteArray pem = readFile(dir.filePath("pub.pem"));
  const QByteArray line = pem.split('\n').value(1);
  ASSERT_FALSE(line.isEmpty());
  const QString user = home.userIniPath("HalcyraPacs", "TolvarViewer");
  const QString system = home.systemIniPath("HalcyraPacs", "TolvarViewer");
  ASSERT_TRUE(home.writeFile(user, "[StartupSettings]\nviewer_signing_key=" + line + "\n"));
  EXPECT_TRUE(
      signature::verifyFile(dir.filePath("data"), sig, signature::configuredKey(), nullptr));
  // The system file wins: the other key no longer verifies this signature.
  const QByteArray other = readFile(dir.filePath("pub2.pem"));
  QByteArray escaped = other.trimmed();
  escaped.replace("\n", "\\n");
  ASSERT_TRUE(
      home.writeFile(system, "[StartupSettings]\nviewer_signing_key=\"" + escaped + "\"\n"));
  const signature::SigningKeys keys = signature::configuredKey();
  ASSERT_EQ(keys.pems.size(), 1);
  const QByteArray key = keys.pems.first();
  EXPECT_TRUE(key.startsWith("-----BEGIN PUBLIC KEY-----\n")) << key.constData();
  EXPECT_FALSE(signature::verifyFile(dir.filePath("data"), sig, key, nullptr));
  EXPECT_FALSE(signature::verifyFile(dir.filePath("data"), sig, keys, nullptr));
  EXPECT_TRUE(signature::verifyFile(dir.filePath("data"), readFile(dir.filePath("data.sig")), pem,
                                    nullptr));
}

// Every form the INI reader gives the value counts: a text, a list (a value
// with commas), a quoted text with commas, a byte array. Any one key of a
// list may sign; a value that is there but holds no key refuses everything.
TEST_F(Signature, ConfiguredKeyInEveryFormOfTheValue) {
  kit::ScratchHome home;
  initSettingsNames();
  const QByteArray signer = readFile(dir.filePath("pub.pem")).split('\n').value(1);
  const QByteArray other = readFile(dir.filePath("pub2.pem")).split('\n').value(1);
  ASSERT_FALSE(signer.isEmpty());
  ASSERT_FALSE(other.isEmpty());
  const struct {
    const char *value; // "%1" the signer's base64 line, "%2" the other key's
    int keys;
    bool verifies;
    const char *error; // contained in the refusal or the failed check
  } cases[] = {
      {"%1", 1, true, ""},
      {"%2", 1, false, "Signatur ungueltig"},
      {"%2, %1", 2, true, ""},
      {"%2,%1", 2, true, ""},
      {"%1, %2", 2, true, ""},
      {"%1,", 1, true, ""},
      {",%1 , ,", 1, true, ""},
      {"\"%2, %1\"", 2, true, ""},
      {"@ByteArray(%1)", 1, true, ""},
      {"not a key, %1", 2, true, ""},
      {"not a key", 1, false, "Kein Ed25519-Schluessel"},
      {"not a key, %2", 2, false, "Kein Ed25519-Schluessel; Signatur ungueltig"},
      {"", 0, false, "viewer_signing_key enthaelt keinen Schluessel"},
      {",", 0, false, "viewer_signing_key enthaelt keinen Schluessel"},
      {" , , ", 0, false, "viewer_signing_key enthaelt keinen Schluessel"},
      {"\"\"", 0, false, "viewer_signing_key enthaelt keinen Schluessel"},
      {"@Invalid()", 0, false, "viewer_signing_key enthaelt keinen Schluessel"},
      {"@Variant(\\0\\0\\0\\x2\\0\\0\\0\\0\\x7)", 0, false,
       "viewer_signing_key enthaelt keinen Schluessel"},
  };
  const QString system = home.systemIniPath("HalcyraPacs", "TolvarViewer");
  for (const auto &c : cases) {
    const QByteArray value = QByteArray(c.value).replace("%1", signer).replace("%2", other);
    SCOPED_TRACE(value.constData());
    ASSERT_TRUE(home.writeFile(system, "[StartupSettings]\nviewer_signing_key=" + value + "\n"));
    const signature::SigningKeys keys = signature::configuredKey();
    EXPECT_TRUE(keys.configured());
    EXPECT_EQ(keys.pems.size(), c.keys);
    EXPECT_EQ(keys.refusal.isEmpty(), c.keys > 0) << keys.refusal.toStdString();
    QString error;
    EXPECT_EQ(signature::verifyFile(dir.filePath("data"), sig, keys, &error), c.verifies)
        << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
  }
}

namespace {

// Runs `pass` in a child that has become nobody; its exit code is the number
// of things wrong.
void expectAsNobody(const std::function<int()> &pass) {
  const uid_t nobody = 65534;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      _exit(100);
    _exit(pass());
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see stderr (100: setuid failed)";
}

int wrongIf(bool wrong, const QString &what) {
  if (wrong)
    std::fprintf(stderr, "wrong: %s\n", qPrintable(what));
  return wrong ? 1 : 0;
}

} // namespace

// A system settings file that exists but cannot be read may hold the key: it
// refuses every archive and says which file and why, also when the user's
// own file has a key. As an ordinary user, for whom the file's mode counts.
TEST_F(Signature, UnreadableSystemFileRefusesEveryArchiveAsAnOrdinaryUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to hand the settings to another user";
  kit::ScratchHome home;
  const QByteArray line = readFile(dir.filePath("pub.pem")).split('\n').value(1);
  const QString user = home.userIniPath("HalcyraPacs", "TolvarViewer");
  const QString system = home.systemIniPath("HalcyraPacs", "TolvarViewer");
  ASSERT_TRUE(home.writeFile(user, "[StartupSettings]\nviewer_signing_key=" + line + "\n"));
  ASSERT_TRUE(home.writeFile(system, "[StartupSettings]\nviewer_signing_key=" + line + "\n"));
  shell(home.root(), "chmod 755 . && chown -R 65534:65534 home && chmod 644 '" + system + "'");
  initSettingsNames();
  const QString expected = QStringLiteral("Einstellungsdatei %1 nicht lesbar: %2")
                               .arg(system, QString::fromLocal8Bit(std::strerror(EACCES)));
  // Readable to the user, the key is there; at 0600 nothing passes.
  expectAsNobody([&] {
    const signature::SigningKeys keys = signature::configuredKey();
    return wrongIf(keys.pems.size() != 1 || !keys.refusal.isEmpty(), "readable file: no key");
  });
  ASSERT_TRUE(QFile::setPermissions(system, QFile::ReadOwner | QFile::WriteOwner));
  expectAsNobody([&] {
    const signature::SigningKeys keys = signature::configuredKey();
    int wrong = wrongIf(!keys.configured() || !keys.pems.isEmpty(), "unreadable file: keys");
    wrong += wrongIf(keys.refusal != expected, "refusal: " + keys.refusal);
    // The user's file is read as before for other keys.
    wrong += wrongIf(startupSetting(QStringLiteral("viewer_signing_key")).toByteArray() != line,
                     "user file not read");
    return wrong;
  });
}

// The same for a system file in a place that is no readable file: a folder,
// a link that leads nowhere, a file too large to read. A missing file, or a
// path through a file, is no settings file: nothing is configured.
TEST_F(Signature, SystemFileThatCannotBeReadRefusesEveryArchive) {
  kit::ScratchHome home;
  initSettingsNames();
  const QString system = home.systemIniPath("HalcyraPacs", "TolvarViewer");
  ASSERT_EQ(system, systemSettingsFile);
  const struct {
    const char *name;
    const char *make; // shell commands with "$F" the file
    const char *why;  // empty: not configured
  } cases[] = {
      {"missing", "rm -rf \"$F\"", ""},
      {"folder", "rm -rf \"$F\" && mkdir \"$F\"", "keine regulaere Datei"},
      {"dangling link", "rm -rf \"$F\" && ln -s \"$F.gone\" \"$F\"", "Verweis ohne Ziel"},
      {"larger than a settings file may be",
       "rm -rf \"$F\" && printf '[StartupSettings]\\nOPENGL=1\\n' > \"$F\" && "
       "truncate -s 16777217 \"$F\"",
       "groesser als 16777216 Bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    shell(home.root(), "F='" + system + "' && mkdir -p \"${F%/*}\" && " + c.make);
    const signature::SigningKeys keys = signature::configuredKey();
    EXPECT_TRUE(keys.pems.isEmpty());
    if (!*c.why) {
      EXPECT_FALSE(keys.configured()) << keys.refusal.toStdString();
      continue;
    }
    EXPECT_EQ(keys.refusal,
              QStringLiteral("Einstellungsdatei %1 nicht lesbar: %2").arg(system, c.why));
    QString error;
    EXPECT_FALSE(signature::verifyFile(dir.filePath("data"), sig, keys, &error));
    EXPECT_EQ(error, keys.refusal);
  }
  // A folder part of the path that is a file: no settings file can be there.
  QDir(home.systemConfigDir()).removeRecursively();
  ASSERT_TRUE(home.writeFile(home.systemConfigDir(), "a file\n"));
  EXPECT_FALSE(signature::configuredKey().configured());
}
