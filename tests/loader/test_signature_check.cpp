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

namespace {

// `text` as the bytes of a UTF-16 file with its byte order mark.
QByteArray utf16File(const QByteArray &text) {
  const QString s = QString::fromLatin1(text);
  return "\xff\xfe" + QByteArray(reinterpret_cast<const char *>(s.utf16()), 2 * s.size());
}

} // namespace

// A system file that names the key in its StartupSettings, in whatever form
// the reader makes of it, and yields no usable key refuses every archive; so
// does one the reader cannot parse. What names no key there is no key.
TEST_F(Signature, KeyFormsThatHoldNoUsableKeyRefuseEveryArchive) {
  kit::ScratchHome home;
  initSettingsNames();
  const QByteArray signer = readFile(dir.filePath("pub.pem")).split('\n').value(1);
  ASSERT_FALSE(signer.isEmpty());
  const QByteArray minusOne = "@Variant(\\0\\0\\0\\x2\\xff\\xff\\xff\\xff)";
  const char *const noKey = "viewer_signing_key enthaelt keinen Schluessel";
  const char *const unparsable = "nicht lesbar";
  const struct {
    const char *name;
    QByteArray file; // "%1" the signer's base64 line
    bool utf16;      // written as UTF-16
    const char *why; // in the refusal; null: nothing configured
  } cases[] = {
      {"an int -1", "[StartupSettings]\nviewer_signing_key=" + minusOne + "\n", false, noKey},
      {"an int -1 in a second group after a key",
       "[StartupSettings]\nviewer_signing_key=%1\n[Other]\nx=1\n[StartupSettings]\n"
       "viewer_signing_key=" +
           minusOne + "\n",
       false, noKey},
      {"a quoted name", "[StartupSettings]\n\"viewer_signing_key\"=%1\n", false, noKey},
      {"a quoted name with blanks", "[ StartupSettings ]\n  \"viewer_signing_key\" = %1\n", false,
       noKey},
      {"a name without a value", "[StartupSettings]\nviewer_signing_key\n", false, noKey},
      {"UTF-16", "[StartupSettings]\nviewer_signing_key=%1\n", true, unparsable},
      {"NUL bytes", "[StartupSettings]\nviewer_signing_key=%1\n" + QByteArray(2, '\0'), false,
       unparsable},
      // The reader takes the names as they are written: another letter case
      // names another setting, and the site means its key.
      {"the group in another letter case", "[startupsettings]\nviewer_signing_key=%1\n", false,
       noKey},
      {"the key in another letter case", "[StartupSettings]\nViewer_Signing_Key=%1\n", false,
       noKey},
      {"both in capitals, quoted", "[STARTUPSETTINGS]\n \"VIEWER_SIGNING_KEY\" = %1\n", false,
       noKey},
      {"a stored value the reader cannot take in",
       "[StartupSettings]\nviewer_signing_key=%1\nx=@Variant(\\0\\0\\0\\t7f\\0\\0\\0)\n", false,
       unparsable},
      {"a comment", "[StartupSettings]\n; viewer_signing_key=%1\n# viewer_signing_key=%1\n", false,
       nullptr},
      {"another group", "[Other]\nviewer_signing_key=%1\n", false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray file = c.file;
    file.replace("%1", signer);
    if (c.utf16)
      file = utf16File(file);
    ASSERT_TRUE(home.writeFile(systemSettingsFile, file));
    const signature::SigningKeys keys = signature::configuredKey();
    if (!c.why) {
      EXPECT_FALSE(keys.configured()) << keys.refusal.toStdString();
      continue;
    }
    EXPECT_TRUE(keys.configured());
    EXPECT_TRUE(keys.refusal.contains(QLatin1String(c.why))) << keys.refusal.toStdString();
    EXPECT_FALSE(signature::verifyFile(dir.filePath("data"), sig, keys, nullptr));
  }
  // Beside the key under its exact names, another case is no refusal.
  ASSERT_TRUE(home.writeFile(systemSettingsFile, "[StartupSettings]\nViewer_Signing_Key=x\n"
                                                 "viewer_signing_key=" +
                                                     signer + "\n"));
  const signature::SigningKeys keys = signature::configuredKey();
  EXPECT_EQ(keys.pems.size(), 1);
  EXPECT_TRUE(signature::verifyFile(dir.filePath("data"), sig, keys, nullptr))
      << keys.refusal.toStdString();
}

// A desktop session's own folder in front of the site's (an empty one, or
// one in the home): the site's key still counts, and a key of any of the
// files may sign.
TEST_F(Signature, KeyBehindAFrontFolderCounts) {
  const QByteArray signer = readFile(dir.filePath("pub.pem")).split('\n').value(1);
  const QByteArray other = readFile(dir.filePath("pub2.pem")).split('\n').value(1);
  for (const bool inHome : {false, true}) {
    SCOPED_TRACE(inHome ? "front folder in the home" : "empty front folder");
    kit::ScratchHome home;
    const QString front =
        inHome ? home.userConfigDir() + "/kdedefaults" : home.root() + "/etc-xdg-ubuntu";
    home.setFrontConfigDir(front);
    initSettingsNames();
    ASSERT_TRUE(home.writeFile(home.siteIniPath(),
                               "[StartupSettings]\nviewer_signing_key=" + signer + "\n"));
    signature::SigningKeys keys = signature::configuredKey();
    EXPECT_EQ(keys.pems.size(), 1) << keys.refusal.toStdString();
    QString error;
    EXPECT_TRUE(signature::verifyFile(dir.filePath("data"), sig, keys, &error))
        << error.toStdString();
    // Another key in front: either may sign.
    ASSERT_TRUE(home.writeFile(front + "/HalcyraPacs/TolvarViewer.ini",
                               "[StartupSettings]\nviewer_signing_key=" + other + "\n"));
    keys = signature::configuredKey();
    EXPECT_EQ(keys.pems.size(), 2) << keys.refusal.toStdString();
    EXPECT_TRUE(signature::verifyFile(dir.filePath("data"), sig, keys, &error))
        << error.toStdString();
    // The site's file unreadable behind a readable front one: nothing passes.
    QFile::remove(home.siteIniPath());
    ASSERT_TRUE(QDir().mkpath(home.siteIniPath()));
    keys = signature::configuredKey();
    EXPECT_TRUE(keys.pems.isEmpty());
    EXPECT_TRUE(keys.refusal.contains(home.siteIniPath())) << keys.refusal.toStdString();
    EXPECT_FALSE(signature::verifyFile(dir.filePath("data"), sig, keys, nullptr));
  }
}

// A system file that another ordinary user could change (the file, or a
// folder or link on its way) could carry that user's key: every archive is
// refused. Root's and the loader's own user's are fine. As root and as an
// ordinary user.
TEST_F(Signature, SystemFileOthersCouldChangeRefusesEveryArchive) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give the settings to other users";
  const QByteArray line = readFile(dir.filePath("pub.pem")).split('\n').value(1);
  const struct {
    const char *name;
    const char *make; // "$F" the file, "$D" its folder, "$U" the loader's user
    bool refused;
  } cases[] = {
      {"root's", "", false},
      {"of the loader's user", "chown \"$U\" \"$F\"", false},
      {"of another user", "chown 65533 \"$F\"", true},
      {"writable by others", "chmod 666 \"$F\"", true},
      {"writable by its group", "chmod 664 \"$F\"", true},
      {"in a folder of another user", "chown 65533 \"$D\"", true},
      {"in a folder others can write", "chmod 777 \"$D\"", true},
      {"through a link of another user",
       "mv \"$D\" \"$D.real\" && ln -s \"$D.real\" \"$D\" && chown -h 65533 \"$D\"", true},
  };
  for (const uid_t as : {uid_t(0), uid_t(65534)})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as ? " as an ordinary user" : " as root"));
      kit::ScratchHome home;
      initSettingsNames();
      const QString system = systemSettingsFile;
      ASSERT_TRUE(home.writeFile(system, "[StartupSettings]\nviewer_signing_key=" + line + "\n"));
      shell(home.root(), QStringLiteral("chmod 755 . && F='%1' && D=\"${F%/*}\" && U=%2 && "
                                        "chmod 644 \"$F\" && %3 true")
                             .arg(system)
                             .arg(as)
                             .arg(*c.make ? QString::fromLatin1(c.make) + " &&" : QString()));
      auto check = [&] {
        const signature::SigningKeys keys = signature::configuredKey();
        int wrong = wrongIf(!keys.configured(), "not configured");
        if (c.refused) {
          wrong += wrongIf(!keys.pems.isEmpty(), "keys taken");
          wrong += wrongIf(
              keys.refusal != QStringLiteral("Einstellungsdatei %1 von anderen Benutzern aenderbar")
                                  .arg(system),
              "refusal: " + keys.refusal);
          wrong += wrongIf(signature::verifyFile(dir.filePath("data"), sig, keys, nullptr),
                           "signature passes");
        } else {
          wrong +=
              wrongIf(keys.pems.size() != 1 || !keys.refusal.isEmpty(), "refused: " + keys.refusal);
        }
        return wrong;
      };
      if (as == 0)
        EXPECT_EQ(check(), 0);
      else
        expectAsNobody(check);
    }
}
