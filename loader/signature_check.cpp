#include "loader/signature_check.h"
#include "platform/shared_library.h"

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

} // namespace signature
