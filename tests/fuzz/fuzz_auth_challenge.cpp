// Authentication challenges from a peer: header values, Digest parameters and
// NTLM challenge messages, each followed by the answer we would send.
#include "net/http/http_authenticator.h"
#include "net/http/ntlm.h"
#include "net/http/qhttp_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void checkValue(const QByteArray &value) {
  if (value.contains('\r') || value.contains('\n') || value.contains('\0'))
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const QByteArray in(reinterpret_cast<const char *>(data + 1),
                      int(qMin<size_t>(size - 1, 1 << 20)));

  // The first byte picks the path; the rest is the peer's bytes.
  switch (data[0] % 3) {
  case 0: { // header text of a 401/407
    const QHttpResponseHeader header(QString::fromLatin1(in));
    for (bool proxy : {false, true}) {
      HttpAuthenticator auth;
      auth.setUser(QStringLiteral("DOM\\user"));
      auth.setPassword(QStringLiteral("pw"));
      HttpAuthenticatorPrivate *d = HttpAuthenticator::getPrivate(auth);
      d->parseHttpResponse(header, proxy);
      checkValue(d->calculateResponse("GET", "/p"));
      checkValue(d->calculateResponse("GET", "/p"));
    }
    break;
  }
  case 1: { // a Digest or Basic parameter list
    (void)HttpAuthenticatorPrivate::parseDigestChallenge(in);
    HttpAuthenticatorPrivate d;
    d.user = QStringLiteral("u");
    d.method = HttpAuthenticatorPrivate::DigestMd5;
    d.challenge = in;
    checkValue(d.calculateResponse("GET", "/p"));
    break;
  }
  default: { // a decoded NTLM challenge message
    NtlmChallenge ch;
    (void)ntlmPhase2Parse(in, &ch);
    HttpAuthenticatorPrivate d;
    d.extractedUser = QStringLiteral("user");
    d.password = QStringLiteral("pw");
    (void)ntlmPhase3Message(&d, in, QByteArray(8, 'c'), 0);
    break;
  }
  }
  return 0;
}
