#include "loader/signature_check.h"

#include "core/settings.h"
#include "platform/shared_library.h"

#include <QFile>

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

bool verifyFile(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem,
                QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  // Pure Ed25519 takes the message in one piece: the file is mapped, not read
  // into memory, so its pages stay page cache.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    if (fd >= 0)
      ::close(fd);
    *error = QStringLiteral("Datei nicht lesbar: %1").arg(path);
    return false;
  }
  void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *error = QStringLiteral("Datei nicht lesbar: %1").arg(path);
    return false;
  }
  madvise(map, size_t(st.st_size), MADV_SEQUENTIAL);
  const bool ok = verifyEd25519(static_cast<const char *>(map), size_t(st.st_size), signature,
                                publicKeyPem, error);
  munmap(map, size_t(st.st_size));
  return ok;
}

QByteArray configuredKey() {
  const QVariant v = startupSettingSystemWins(QStringLiteral("viewer_signing_key"));
  if (isAbsentSetting(v))
    return QByteArray();
  QByteArray text = v.toString().trimmed().toLatin1();
  if (text.isEmpty())
    return QByteArray();
  // A settings line holds the key most easily as the one base64 line of the
  // PEM form; rewrap it so OpenSSL reads it like the whole file.
  if (!text.startsWith("-----BEGIN")) {
    QByteArray pem = "-----BEGIN PUBLIC KEY-----\n";
    pem += text;
    pem += "\n-----END PUBLIC KEY-----\n";
    return pem;
  }
  return text + '\n';
}

} // namespace signature
