#include "loader/signature_check.h"

#include "core/private_path.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "platform/shared_library.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace signature {

namespace {

#define TOLVAR_TEXT2(x) #x
#define TOLVAR_TEXT(x) TOLVAR_TEXT2(x)

struct Crypto {
  decltype(&BIO_new_mem_buf) bioNewMemBuf = nullptr;
  decltype(&BIO_free) bioFree = nullptr;
  decltype(&PEM_read_bio_PUBKEY) readPubkey = nullptr;
  decltype(&EVP_PKEY_get_id) pkeyId = nullptr;
  decltype(&EVP_PKEY_free) pkeyFree = nullptr;
  decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
  decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
  decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
  decltype(&EVP_DigestVerify) verify = nullptr;
  bool loaded = false;
};

const Crypto &crypto() {
  static const Crypto c = [] {
    Crypto r;
    // The major version the loader was built against.
    r.loaded = platform::openLibrary("libcrypto.so." TOLVAR_TEXT(OPENSSL_SHLIB_VERSION),
                                     {{"BIO_new_mem_buf", &r.bioNewMemBuf},
                                      {"BIO_free", &r.bioFree},
                                      {"PEM_read_bio_PUBKEY", &r.readPubkey},
                                      {"EVP_PKEY_get_id", &r.pkeyId},
                                      {"EVP_PKEY_free", &r.pkeyFree},
                                      {"EVP_MD_CTX_new", &r.ctxNew},
                                      {"EVP_MD_CTX_free", &r.ctxFree},
                                      {"EVP_DigestVerifyInit", &r.verifyInit},
                                      {"EVP_DigestVerify", &r.verify}});
    return r;
  }();
  return c;
}

} // namespace

bool verifyEd25519(const char *data, size_t size, const QByteArray &signature,
                   const QByteArray &publicKeyPem, QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  const Crypto &c = crypto();
  if (!c.loaded) {
    *error = QStringLiteral("libcrypto nicht ladbar, Signatur nicht pruefbar");
    return false;
  }
  BIO *bio = c.bioNewMemBuf(publicKeyPem.constData(), publicKeyPem.size());
  if (!bio) {
    *error = QStringLiteral("Schluessel nicht lesbar");
    return false;
  }
  EVP_PKEY *key = c.readPubkey(bio, nullptr, nullptr, nullptr);
  c.bioFree(bio);
  if (!key || c.pkeyId(key) != EVP_PKEY_ED25519) {
    c.pkeyFree(key);
    *error = QStringLiteral("Kein Ed25519-Schluessel");
    return false;
  }
  bool ok = false;
  EVP_MD_CTX *ctx = c.ctxNew();
  if (ctx && c.verifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
    ok = c.verify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()),
                  size_t(signature.size()), reinterpret_cast<const unsigned char *>(data),
                  size) == 1;
  c.ctxFree(ctx);
  c.pkeyFree(key);
  if (!ok)
    *error = QStringLiteral("Signatur ungueltig");
  return ok;
}

bool verifyFile(const QString &path, const QByteArray &signature, const SigningKeys &keys,
                QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  if (!keys.refusal.isEmpty()) {
    *error = keys.refusal;
    return false;
  }
  if (keys.pems.isEmpty()) {
    *error = QStringLiteral("kein Schluessel");
    return false;
  }
  // Pure Ed25519 takes the message in one piece: the file is mapped, not read
  // into memory, so its pages stay page cache.
  UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    *error = QStringLiteral("Datei nicht lesbar: %1").arg(path);
    return false;
  }
  void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  fd.reset();
  if (map == MAP_FAILED) {
    *error = QStringLiteral("Datei nicht lesbar: %1").arg(path);
    return false;
  }
  madvise(map, size_t(st.st_size), MADV_SEQUENTIAL);
  QStringList why;
  bool ok = false;
  for (const QByteArray &pem : keys.pems) {
    QString one;
    ok = verifyEd25519(static_cast<const char *>(map), size_t(st.st_size), signature, pem, &one);
    if (ok)
      break;
    if (!why.contains(one))
      why << one;
  }
  munmap(map, size_t(st.st_size));
  if (!ok)
    *error = why.join(QStringLiteral("; "));
  return ok;
}

bool verifyFile(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem,
                QString *error) {
  SigningKeys one;
  one.pems << publicKeyPem;
  return verifyFile(path, signature, one, error);
}

namespace {

// One key text of the setting in the PEM form OpenSSL reads.
QByteArray asPem(const QByteArray &text) {
  // A settings line holds the key most easily as the one base64 line of the
  // PEM form; rewrap it so OpenSSL reads it like the whole file.
  if (text.startsWith("-----BEGIN"))
    return text + '\n';
  return "-----BEGIN PUBLIC KEY-----\n" + text + "\n-----END PUBLIC KEY-----\n";
}

} // namespace

namespace {

const QString kKeySetting = QStringLiteral("viewer_signing_key");

// Adds the keys `file` holds. False when the file names the setting but
// yields no key: in any form the reader makes of it (an int, a quoted name,
// a second group), a setting that is there counts.
bool takeKeys(const QString &file, SigningKeys &keys, bool &named) {
  const std::optional<QVariant> v =
      settingInFile(file, QStringLiteral("StartupSettings"), kKeySetting);
  if (!v && !settingsFileNamesKey(file, QStringLiteral("StartupSettings"), kKeySetting))
    return true;
  named = true;
  // The INI reader turns a value with commas into a list; a quoted value
  // keeps them in one text.
  QStringList texts;
  if (v && v->userType() == QMetaType::QStringList)
    texts = v->toStringList();
  else if (v && (v->userType() == QMetaType::QString || v->userType() == QMetaType::QByteArray))
    texts << v->toString();
  const int before = keys.pems.size();
  for (const QString &t : qAsConst(texts))
    for (const QString &part : t.split(QLatin1Char(','))) {
      const QByteArray key = part.trimmed().toLatin1();
      if (!key.isEmpty())
        keys.pems << asPem(key);
    }
  return keys.pems.size() > before;
}

} // namespace

SigningKeys configuredKey() {
  SigningKeys keys;
  bool named = false;
  // Every system file counts: a key in any of them switches the check on
  // and may sign. One that cannot be read may well hold a key, and one that
  // another user could change may hold theirs: nothing passes then.
  for (const QString &file : qAsConst(systemSettingsFiles)) {
    const QString unreadable = settingsFileUnreadable(file);
    if (!unreadable.isEmpty()) {
      keys.pems.clear();
      keys.refusal = QStringLiteral("Einstellungsdatei %1 nicht lesbar: %2").arg(file, unreadable);
      return keys;
    }
    if (!QFileInfo::exists(file))
      continue;
    if (!path_is_private(file)) {
      keys.pems.clear();
      keys.refusal =
          QStringLiteral("Einstellungsdatei %1 von anderen Benutzern aenderbar").arg(file);
      return keys;
    }
    if (!takeKeys(file, keys, named)) {
      keys.pems.clear();
      keys.refusal = QStringLiteral("viewer_signing_key enthaelt keinen Schluessel: %1").arg(file);
      return keys;
    }
  }
  // The user's own file only when no system file has the setting.
  if (!named && !takeKeys(activeSettingsFile, keys, named))
    keys.refusal =
        QStringLiteral("viewer_signing_key enthaelt keinen Schluessel: %1").arg(activeSettingsFile);
  return keys;
}

} // namespace signature
