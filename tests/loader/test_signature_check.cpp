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
  EXPECT_TRUE(signature::configuredKey().isEmpty());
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
  const QByteArray key = signature::configuredKey();
  EXPECT_TRUE(key.startsWith("-----BEGIN PUBLIC KEY-----\n")) << key.constData();
  EXPECT_FALSE(signature::verifyFile(dir.filePath("data"), sig, key, nullptr));
  EXPECT_TRUE(signature::verifyFile(dir.filePath("data"), readFile(dir.filePath("data.sig")), pem,
                                    nullptr));
}
