#pragma once

// The data and exchange steps behind HttpAuthenticator. A header of its own
// so the NTLM messages can read the credentials without the public class.

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantHash>

class QHttpResponseHeader;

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
