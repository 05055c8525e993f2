#pragma once

// Credentials and state of one HTTP authentication exchange (server or
// proxy): Basic, Digest (MD5, MD5-sess, qop "auth") and NTLMv2.

// For the users of getPrivate(), which hands out the private data.
#include "net/http/http_authenticator_p.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantHash>

class QAuthenticator;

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
