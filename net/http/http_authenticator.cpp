/*
 * Picks an authentication scheme from a server's or proxy's challenge headers and computes the
 * header value that answers it. HttpAuthenticator is a handle to a reference-counted
 * HttpAuthenticatorPrivate; its setters call detach() first, so a change does not reach other
 * copies. On the private object parseHttpResponse must run before calculateResponse, because it
 * sets the method, challenge and realm the answer is built from. The phase field records how far
 * the exchange has come, and NTLM needs two rounds of it where Basic and Digest need one.
 */
#include "net/http/http_authenticator.h"

#include "net/http/ntlm.h"
#include "net/http/qhttp_header.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QRandomGenerator>

namespace {

// "domain\user" as NTLM wants it: the domain, and the user without it.
void splitDomainUser(const QString &user, QString *domain, QString *name) {
  // Splits at the first backslash: "corp\ann" gives "corp" and "ann". Without one the domain is
  // null and the name is the whole text.
  const int sep = user.indexOf(QLatin1Char('\\'));
  *domain = sep == -1 ? QString() : user.left(sep);
  *name = sep == -1 ? user : user.mid(sep + 1);
}

// Only MD5 and MD5-sess hashes are computed: an answer to another algorithm
// would be an MD5 hash under its name, which the server refuses after the
// user was asked. Such a challenge is passed over like an unknown scheme.
bool computesDigest(const QByteArray &challenge) {
  const QByteArray algorithm =
      HttpAuthenticatorPrivate::parseDigestChallenge(challenge).value("algorithm").toLower();
  // A challenge that names no algorithm means MD5. Lowercasing lets "MD5-sess" match, while
  // "SHA-256" matches none of these.
  return algorithm.isEmpty() || algorithm == "md5" || algorithm == "md5-sess";
}

// Escapes a value for a quoted-string.
QByteArray quoted(const QByteArray &value) {
  QByteArray out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    // A quote or backslash gets a backslash before it, so a"b becomes "a\"b" and cannot end the
    // quoted-string early.
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

} // namespace

// ---------------------------------------------------------------------------
// HttpAuthenticator

HttpAuthenticator::HttpAuthenticator() : d(nullptr) {}

HttpAuthenticator::~HttpAuthenticator() {
  // deref() returns false when the count reaches zero, so the last handle deletes the shared
  // object.
  if (d && !d->ref.deref())
    delete d;
}

HttpAuthenticator::HttpAuthenticator(const HttpAuthenticator &other) : d(other.d) {
  if (d)
    d->ref.ref();
}

HttpAuthenticator &HttpAuthenticator::operator=(const HttpAuthenticator &other) {
  if (d == other.d)
    return *this;
  // The new object is referenced before the old one is released; both may be null.
  if (other.d)
    other.d->ref.ref();
  if (d && !d->ref.deref())
    delete d;
  d = other.d;
  return *this;
}

bool HttpAuthenticator::operator==(const HttpAuthenticator &other) const {
  if (d == other.d)
    return true;
  if (!d || !other.d)
    return false;
  // Only credentials, realm, method and options count; phase and challenge do not. A null handle
  // differs from one with an empty object.
  return d->user == other.d->user && d->password == other.d->password &&
         d->realm == other.d->realm && d->method == other.d->method &&
         d->options == other.d->options;
}

QString HttpAuthenticator::user() const { return d ? d->user : QString(); }

void HttpAuthenticator::setUser(const QString &user) {
  detach();
  // The domain split depends on the method known at this moment. If NTLM is chosen later,
  // parseHttpResponse repeats it.
  if (d->method == HttpAuthenticatorPrivate::Ntlm) {
    splitDomainUser(user, &d->userDomain, &d->extractedUser);
    d->user = user;
    d->realm.clear();
  } else {
    d->user = user;
    d->userDomain.clear();
  }
}

QString HttpAuthenticator::password() const { return d ? d->password : QString(); }

void HttpAuthenticator::setPassword(const QString &password) {
  detach();
  d->password = password;
}

QString HttpAuthenticator::realm() const { return d ? d->realm : QString(); }

QVariant HttpAuthenticator::option(const QString &opt) const {
  return d ? d->options.value(opt) : QVariant();
}

QVariantHash HttpAuthenticator::options() const { return d ? d->options : QVariantHash(); }

void HttpAuthenticator::setOption(const QString &opt, const QVariant &value) {
  detach();
  d->options.insert(opt, value);
}

bool HttpAuthenticator::isNull() const { return !d; }

void HttpAuthenticator::detach() {
  if (!d) {
    d = new HttpAuthenticatorPrivate;
    return;
  }
  // A count other than 1 means another handle shares the object, so this one takes its own copy
  // before it is changed.
  if (d->ref.loadRelaxed() != 1) {
    auto *copy = new HttpAuthenticatorPrivate(*d);
    // The copy constructor may bring the old count along; the copy has exactly one owner.
    copy->ref.storeRelaxed(1);
    // The other handles may have let go since the check above, which makes this one the last.
    if (!d->ref.deref())
      delete d;
    d = copy;
  }
  // Changed credentials or options restart the exchange.
  d->phase = HttpAuthenticatorPrivate::Start;
}

QAuthenticator HttpAuthenticator::toQAuthenticator() const {
  QAuthenticator out;
  out.setUser(user());
  out.setPassword(password());
  const QVariantHash opts = options();
  for (auto it = opts.cbegin(); it != opts.cend(); ++it)
    out.setOption(it.key(), it.value());
  return out;
}

void HttpAuthenticator::fromQAuthenticator(const QAuthenticator &auth) {
  detach();
  d->user = auth.user();
  d->password = auth.password();
  d->options = auth.options();
  // Credentials typed in after an NTLM challenge still need the domain split.
  if (d->method == HttpAuthenticatorPrivate::Ntlm)
    setUser(d->user);
}

// ---------------------------------------------------------------------------
// HttpAuthenticatorPrivate

HttpAuthenticatorPrivate::HttpAuthenticatorPrivate() : cnonce(makeCnonce()) {}

QByteArray HttpAuthenticatorPrivate::makeCnonce() {
  // 16 random bytes become 32 hex digits, which need no escaping in the header.
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

void HttpAuthenticatorPrivate::parseHttpResponse(const QHttpResponseHeader &header, bool isProxy) {
  const QList<QPair<QString, QString>> values = header.values();
  QList<QPair<QByteArray, QByteArray>> raw;
  raw.reserve(values.size());
  for (const auto &pair : values)
    raw.append(qMakePair(pair.first.toLatin1(), pair.second.toUtf8()));
  parseHttpResponse(raw, isProxy);
}

void HttpAuthenticatorPrivate::parseHttpResponse(const QList<QPair<QByteArray, QByteArray>> &values,
                                                 bool isProxy) {
  const QByteArray search = isProxy ? "proxy-authenticate" : "www-authenticate";

  // Each response chooses afresh; a method left from an earlier one would block lower-ranked
  // schemes in the comparisons below.
  method = None;
  QByteArray data;
  for (const auto &pair : values) {
    if (pair.first.toLower() != search)
      continue;
    // An oversized challenge is not read at all.
    if (pair.second.size() > MaxChallengeLength)
      continue;
    const QByteArray str = pair.second.toLower();
    // The comparisons rank schemes by enum value. A later header replaces the choice only with a
    // higher-ranked scheme, and of two with the same scheme the first stays. Offered Basic, Digest
    // and NTLM in that order, the result is Digest.
    if (method < Basic && str.startsWith("basic")) {
      method = Basic;
      data = pair.second.mid(6);
    } else if (method < Ntlm && str.startsWith("ntlm")) {
      method = Ntlm;
      // A bare "NTLM" leaves the data empty, which calculateResponse takes as the request for the
      // first message.
      data = pair.second.mid(5);
    } else if (method < DigestMd5 && str.startsWith("digest") &&
               computesDigest(pair.second.mid(7).trimmed())) {
      method = DigestMd5;
      data = pair.second.mid(7);
    }
  }

  challenge = data.trimmed();
  const QHash<QByteArray, QByteArray> params = parseDigestChallenge(challenge);

  switch (method) {
  case Basic:
    realm = QString::fromLatin1(params.value("realm"));
    options.insert(QStringLiteral("realm"), realm);
    if (user.isEmpty() && password.isEmpty())
      phase = Done;
    break;
  case DigestMd5:
    realm = QString::fromLatin1(params.value("realm"));
    options.insert(QStringLiteral("realm"), realm);
    // A stale challenge means that only the nonce was out of date, so the same credentials may be
    // tried again. Without credentials the next check still sets Done.
    if (params.value("stale").toLower() == "true")
      phase = Start;
    if (user.isEmpty() && password.isEmpty())
      phase = Done;
    break;
  case Ntlm:
    // The user may have been set before the method was known; the NTLM
    // message needs the domain split off.
    if (!user.isEmpty()) {
      splitDomainUser(user, &userDomain, &extractedUser);
    }
    break;
  case None:
    realm.clear();
    challenge.clear();
    phase = Invalid;
    break;
  }
}

QByteArray HttpAuthenticatorPrivate::calculateResponse(const QByteArray &requestMethod,
                                                       const QByteArray &path) {
  QByteArray response;
  switch (method) {
  case None:
    phase = Done;
    break;
  case Basic:
    response = "Basic " + (user.toLatin1() + ':' + password.toLatin1()).toBase64();
    phase = Done;
    break;
  case Ntlm:
    // An empty challenge starts the handshake with message 1; otherwise the server's decoded
    // message 2 is answered with message 3. With no user set, the phase goes to Done right after
    // the first message.
    if (challenge.isEmpty()) {
      response = "NTLM " + ntlmPhase1Message().toBase64();
      phase = user.isEmpty() ? Done : Phase2;
    } else {
      response = "NTLM " + ntlmPhase3Message(this, QByteArray::fromBase64(challenge)).toBase64();
      phase = Done;
    }
    break;
  case DigestMd5:
    response = "Digest " + digestMd5Response(challenge, requestMethod, path);
    phase = Done;
    break;
  }
  return wireSafe(response);
}

void HttpAuthenticatorPrivate::restartOnNewConnection() {
  if (method != Ntlm)
    return;
  // NTLM authenticates a connection, not a request, so a challenge from the old one is worthless.
  // Clearing it makes calculateResponse begin with message 1 again.
  challenge.clear();
  if (phase != Invalid)
    phase = Start;
}

QHash<QByteArray, QByteArray>
HttpAuthenticatorPrivate::parseDigestChallenge(const QByteArray &challenge) {
  QHash<QByteArray, QByteArray> options;
  if (challenge.size() > MaxChallengeLength)
    return options;

  const char *d = challenge.constData();
  const int n = challenge.size();
  int i = 0;
  int count = 0;
  while (i < n) {
    while (i < n && (d[i] == ' ' || d[i] == '\n' || d[i] == '\r'))
      ++i;
    const int keyStart = i;
    while (i < n && d[i] != '=')
      ++i;
    const QByteArray key(d + keyStart, i - keyStart);
    ++i; // the '='
    // Ends the loop for a key without '=' or with nothing after it; that last entry is dropped.
    if (i >= n)
      break;
    const bool quote = d[i] == '"';
    if (quote)
      ++i;
    if (i >= n)
      break;
    QByteArray value;
    while (i < n) {
      bool escaped = false;
      // The character after a backslash is taken literally, so an escaped quote does not end the
      // value. The bound keeps a backslash at the very end as an ordinary character.
      if (d[i] == '\\' && i < n - 1) {
        ++i;
        escaped = true;
      }
      // A quoted value ends at its quote and may contain commas: realm="a,b" stays whole. An
      // unquoted one ends at the comma.
      if (!escaped && (quote ? d[i] == '"' : d[i] == ','))
        break;
      value += d[i];
      ++i;
    }
    while (i < n && d[i] != ',')
      ++i;
    ++i;
    // Counts entries, not distinct keys, so repeats use up the limit too. Among repeated keys the
    // last value wins.
    if (++count > MaxChallengeParams)
      return {};
    options[key] = value;
  }

  // Of the offered list only "auth" can be answered: "auth-int, auth" is reduced to "auth", and a
  // list without it empties the whole result. A missing qop is left missing.
  const QByteArray qop = options.value("qop");
  if (!qop.isEmpty()) {
    bool auth = false;
    for (const QByteArray &part : qop.split(',')) {
      if (part.trimmed() == "auth") {
        auth = true;
        break;
      }
    }
    if (!auth)
      return {};
    options["qop"] = "auth";
  }
  return options;
}

QByteArray HttpAuthenticatorPrivate::digestMd5Response(const QByteArray &challenge,
                                                       const QByteArray &method,
                                                       const QByteArray &path) {
  const QHash<QByteArray, QByteArray> opts = parseDigestChallenge(challenge);

  ++nonceCount;
  // Eight hex digits, so a count of 10 is sent as 0000000a. The hash and the header must carry the
  // same text.
  const QByteArray nc = QByteArray::number(nonceCount, 16).rightJustified(8, '0');

  const QByteArray nonce = opts.value("nonce");
  const QByteArray opaque = opts.value("opaque");
  const QByteArray qop = opts.value("qop");
  const QByteArray algorithm = opts.value("algorithm");
  const QByteArray userL1 = user.toLatin1();
  // Converting back to Latin-1 restores the bytes parseHttpResponse read from the challenge, which
  // the server hashes as well.
  const QByteArray realmL1 = realm.toLatin1();

  QCryptographicHash hash(QCryptographicHash::Md5);
  hash.addData(userL1 + ':' + realmL1 + ':' + password.toLatin1());
  QByteArray ha1 = hash.result();
  // The session variant hashes again, over the hex form of the first hash with nonce and cnonce.
  if (algorithm.toLower() == "md5-sess") {
    hash.reset();
    hash.addData(ha1.toHex() + ':' + nonce + ':' + cnonce);
    ha1 = hash.result();
  }
  ha1 = ha1.toHex();

  hash.reset();
  // Here method is the parameter, the request's verb, and hides the member of the same name.
  hash.addData(method + ':' + path);
  const QByteArray ha2 = hash.result().toHex();

  hash.reset();
  QByteArray input = ha1 + ':' + nonce + ':';
  // Without qop the older form is hashed: ha1, nonce and ha2 only. The header then leaves out qop,
  // nc and cnonce too.
  if (!qop.isEmpty())
    input += nc + ':' + cnonce + ':' + qop + ':';
  input += ha2;
  hash.addData(input);
  const QByteArray response = hash.result().toHex();

  QByteArray out = "username=" + quoted(userL1) + ", realm=" + quoted(realmL1) +
                   ", nonce=" + quoted(nonce) + ", uri=" + quoted(path);
  if (!opaque.isEmpty())
    out += ", opaque=" + quoted(opaque);
  out += ", response=" + quoted(response);
  if (!algorithm.isEmpty())
    out += ", algorithm=" + algorithm;
  if (!qop.isEmpty())
    out += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + quoted(cnonce);
  return out;
}
