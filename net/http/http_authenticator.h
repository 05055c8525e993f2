#pragma once

// Credentials and state of one HTTP authentication exchange (server or
// proxy): Basic, Digest (MD5, MD5-sess, qop "auth") and NTLMv2.

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantHash>

class QAuthenticator;
class QHttpResponseHeader;
class HttpAuthenticatorPrivate;

class HttpAuthenticator {
public:
  HttpAuthenticator();
  ~HttpAuthenticator();
  HttpAuthenticator(const HttpAuthenticator &other);
  HttpAuthenticator &operator=(const HttpAuthenticator &other);

  // Same shared data, or equal user, password, realm, method and options.
  bool operator==(const HttpAuthenticator &other) const;
  bool operator!=(const HttpAuthenticator &other) const { return !(*this == other); }

  QString user() const;
  void setUser(const QString &user); // splits "domain\user" while the method is NTLM
  QString password() const;
  void setPassword(const QString &password);
  QString realm() const;

  QVariant option(const QString &opt) const;
  QVariantHash options() const;
  void setOption(const QString &opt, const QVariant &value);

  bool isNull() const;
  // Gives the value its own data (creating it when null) and puts the phase
  // back to Start.
  void detach();

  QAuthenticator toQAuthenticator() const;
  void fromQAuthenticator(const QAuthenticator &auth);

  // The data for the engine's exchange steps; null while isNull(). Does not
  // detach.
  static HttpAuthenticatorPrivate *getPrivate(HttpAuthenticator &auth) { return auth.d; }
  static const HttpAuthenticatorPrivate *getPrivate(const HttpAuthenticator &auth) {
    return auth.d;
  }

private:
  HttpAuthenticatorPrivate *d;
};

class HttpAuthenticatorPrivate {
public:
  enum Method { None = 0, Basic = 1, Ntlm = 4, DigestMd5 = 6 };
  enum Phase { Start = 0, Phase2 = 1, Done = 2, Invalid = 3 };

  // Bounds on what a server may send: a longer challenge header is ignored,
  // and a longer challenge or one with more parameters reads as no parameters.
  static constexpr int MaxChallengeLength = 16 * 1024;
  static constexpr int MaxChallengeParams = 64;

  HttpAuthenticatorPrivate(); // draws a fresh cnonce

  QAtomicInt ref{1};
  QString user;
  QString extractedUser;
  QString password;
  QVariantHash options;
  Method method = None;
  QString realm;
  QByteArray challenge;
  bool hasFailed = false;
  Phase phase = Start;
  QByteArray cnonce; // 32 lower-case hexadecimal digits from the system CSPRNG
  int nonceCount = 0;
  QString workstation;
  QString userDomain;

  void parseHttpResponse(const QHttpResponseHeader &header, bool isProxy);
  void parseHttpResponse(const QList<QPair<QByteArray, QByteArray>> &values, bool isProxy);

  // Value of the "Authorization" / "Proxy-Authorization" header for the next
  // request; never holds CR, LF or NUL.
  QByteArray calculateResponse(const QByteArray &requestMethod, const QByteArray &path);

  // NTLM authenticates a connection, not a request: on a new connection the
  // exchange starts again with a negotiate message and the same credentials.
  void restartOnNewConnection();

  static QHash<QByteArray, QByteArray> parseDigestChallenge(const QByteArray &challenge);
  // Raises the nonce count; quoted values are escaped.
  QByteArray digestMd5Response(const QByteArray &challenge, const QByteArray &method,
                               const QByteArray &path);

  static QByteArray makeCnonce();
};
