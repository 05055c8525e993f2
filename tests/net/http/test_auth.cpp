/*
 * Checks how the HTTP client's authenticator picks one of a server's challenges and turns
 * credentials into the header value for Basic, Digest or NTLM, without any network. Made-up
 * response headers go into parseHttpResponse, which sets method, realm and phase;
 * calculateResponse then builds the answer and moves the phase on. The phase steers the exchange:
 * Start means an answer can be sent, Done that a further refusal needs new credentials, Invalid
 * that no usable challenge came. Copies share their private data until a setter separates them, so
 * a pointer to that data is fetched again after a setter.
 */
#include "net/http/http_authenticator.h"
#include "net/http/ntlm.h"
#include "net/http/qhttp_header.h"

#include <QAuthenticator>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using P = HttpAuthenticatorPrivate;

// Builds a response with freely chosen header names, which the proxy case needs; the reason phrase
// stays the same for a 407.
QHttpResponseHeader challenge(int code,
                              std::initializer_list<std::pair<const char *, QString>> lines) {
  QHttpResponseHeader h(code, "Unauthorized");
  for (const auto &l : lines)
    h.addValue(QString::fromLatin1(l.first), l.second);
  return h;
}

// addValue keeps the values as separate header lines in list order, so one response can offer
// several schemes.
QHttpResponseHeader wwwAuth(const QStringList &values) {
  QHttpResponseHeader h(401, "Unauthorized");
  for (const auto &v : values)
    h.addValue("WWW-Authenticate", v);
  return h;
}

// An authenticator with private data and the given credentials.
HttpAuthenticator withCredentials(const QString &user, const QString &password) {
  HttpAuthenticator a;
  a.setUser(user);
  a.setPassword(password);
  return a;
}

// Offers both auth and auth-int, so an answer also shows which of the two was picked.
const QString kRfc2617Challenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

TEST(HttpAuthBasic, KnownAnswerAndPhases) {
  HttpAuthenticator a = withCredentials("Aladdin", "open sesame");
  P *d = HttpAuthenticator::getPrivate(a);
  d->parseHttpResponse(wwwAuth({"Basic realm=\"WallyWorld\""}), false);
  EXPECT_EQ(d->method, P::Basic);
  EXPECT_EQ(d->phase, P::Start);
  EXPECT_EQ(a.realm(), "WallyWorld");
  EXPECT_EQ(a.option("realm").toString(), "WallyWorld");
  // The text behind the scheme is the base64 form of "Aladdin:open sesame".
  EXPECT_EQ(d->calculateResponse("GET", "/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(d->phase, P::Done);

  // The server refuses: still Done, so the engine asks for new credentials.
  d->parseHttpResponse(wwwAuth({"Basic realm=\"WallyWorld\""}), false);
  EXPECT_EQ(d->phase, P::Done);

  // Without user and password there is nothing to send, so the challenge leads straight to Done.
  // detach() is what gives this otherwise null object its private data.
  HttpAuthenticator empty;
  empty.detach();
  P *e = HttpAuthenticator::getPrivate(empty);
  e->parseHttpResponse(wwwAuth({"Basic realm=\"x\""}), false);
  EXPECT_EQ(e->phase, P::Done);
}

TEST(HttpAuthChallenge, StrongestSchemeWins) {
  struct Case {
    QStringList values;
    P::Method method;
    QString realm;
  };
  // Digest beats Basic in either order and NTLM beats Basic, so the choice does not depend on the
  // order of the headers. Between two of the same scheme the first stays. Scheme names match in
  // any letter case, an unsupported scheme is passed over, and NTLM brings no realm.
  const Case cases[] = {
      {{"Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"n\""}, P::DigestMd5, "d"},
      {{"Digest realm=\"d\", nonce=\"n\"", "Basic realm=\"b\""}, P::DigestMd5, "d"},
      {{"Basic realm=\"first\"", "Basic realm=\"second\""}, P::Basic, "first"},
      {{"BASIC realm=\"up\""}, P::Basic, "up"},
      {{"Basic realm=\"b\"", "NTLM"}, P::Ntlm, ""},
      {{"Negotiate", "Basic realm=\"b\""}, P::Basic, "b"},
  };
  for (const auto &c : cases) {
    HttpAuthenticator a = withCredentials("u", "p");
    P *d = HttpAuthenticator::getPrivate(a);
    d->parseHttpResponse(wwwAuth(c.values), false);
    EXPECT_EQ(d->method, c.method) << c.values.join(" | ").toStdString();
    EXPECT_EQ(d->realm, c.realm) << c.values.join(" | ").toStdString();
  }
}

TEST(HttpAuthChallenge, DigestOnlyForAnAlgorithmThatIsComputed) {
  const QString sha = "Digest realm=\"s\", algorithm=SHA-256, nonce=\"n1\", qop=\"auth\"";
  const QString md5 = "Digest realm=\"m\", algorithm=MD5, nonce=\"n2\", qop=\"auth\"";
  const QString sess = "Digest realm=\"x\", algorithm=md5-sess, nonce=\"n\", qop=auth";
  struct Case {
    QStringList values;
    P::Method method;
    QString realm;
    QByteArray algorithm; // what the answer names
  };
  // A Digest challenge counts only if its algorithm is MD5, MD5-sess in any letter case, or not
  // named at all. One with SHA-256 is passed over wherever it stands, even if only Basic is left;
  // alone it gives None. MD5 with a line break and more text behind it is not MD5 either.
  const Case cases[] = {
      {{sha, md5}, P::DigestMd5, "m", "MD5"},
      {{md5, sha}, P::DigestMd5, "m", "MD5"},
      {{sha}, P::None, "", ""},
      {{"Digest realm=\"q\", algorithm=\"SHA-512-256\", nonce=\"n\""}, P::None, "", ""},
      {{"Digest realm=\"z\", nonce=\"n\", algorithm=MD5\r\nZ: 1"}, P::None, "", ""},
      {{sha, "Basic realm=\"b\""}, P::Basic, "b", ""},
      {{sha, sess}, P::DigestMd5, "x", "md5-sess"},
      {{sha, "Digest realm=\"y\", nonce=\"n\""}, P::DigestMd5, "y", ""},
  };
  for (const auto &c : cases) {
    const std::string name = c.values.join(" | ").toStdString();
    HttpAuthenticator a = withCredentials("u", "p");
    P *d = HttpAuthenticator::getPrivate(a);
    d->parseHttpResponse(wwwAuth(c.values), false);
    EXPECT_EQ(d->method, c.method) << name;
    EXPECT_EQ(d->realm, c.realm) << name;
    // With no usable scheme the phase is Invalid, so the caller can tell this from a challenge
    // that it may answer.
    EXPECT_EQ(d->phase, c.method == P::None ? P::Invalid : P::Start) << name;
    if (c.method != P::DigestMd5)
      continue;
    const QByteArray v = d->calculateResponse("GET", "/");
    EXPECT_FALSE(v.contains("SHA")) << name << ": " << v.data();
    if (!c.algorithm.isEmpty()) {
      // The name goes back unquoted and spelled as the server wrote it: "md5-sess" stays in lower
      // case.
      EXPECT_TRUE(v.contains(", algorithm=" + c.algorithm + ",")) << name << ": " << v.data();
    } else {
      // If the challenge names no algorithm, the answer names none either.
      EXPECT_FALSE(v.contains("algorithm=")) << name << ": " << v.data();
    }
  }
}

TEST(HttpAuthChallenge, UnknownSchemeAndProxyKey) {
  HttpAuthenticator a = withCredentials("u", "p");
  P *d = HttpAuthenticator::getPrivate(a);
  d->parseHttpResponse(wwwAuth({"Basic realm=\"r\""}), false);
  ASSERT_EQ(d->realm, "r");

  // An unsupported scheme must also wipe what the earlier challenge left, or the old realm "r"
  // would appear to belong to this one.
  d->parseHttpResponse(wwwAuth({"Negotiate abc"}), false);
  EXPECT_EQ(d->method, P::None);
  EXPECT_EQ(d->phase, P::Invalid);
  EXPECT_TRUE(d->realm.isEmpty());
  EXPECT_TRUE(d->challenge.isEmpty());

  // A proxy challenge is read from its own key only.
  d->parseHttpResponse(wwwAuth({"Basic realm=\"r\""}), true);
  EXPECT_EQ(d->phase, P::Invalid);
  // Set back by hand, so that the proxy challenge is read from Start and not from the Invalid
  // state just reached.
  d->phase = P::Start;
  d->parseHttpResponse(challenge(407, {{"Proxy-Authenticate", "Basic realm=\"px\""}}), true);
  EXPECT_EQ(d->method, P::Basic);
  EXPECT_EQ(d->realm, "px");
}

TEST(HttpAuthChallenge, OversizedChallengeIsIgnored) {
  HttpAuthenticator a = withCredentials("u", "p");
  P *d = HttpAuthenticator::getPrivate(a);
  // The realm alone has the maximum length, so the scheme and the quotes push the whole text over
  // the limit.
  const QString huge = "Digest realm=\"" + QString(P::MaxChallengeLength, 'r') + "\"";
  d->parseHttpResponse(wwwAuth({huge}), false);
  EXPECT_EQ(d->phase, P::Invalid);
  // Only the oversized challenge is dropped; a short one beside it is still used, and the Invalid
  // phase from before does not stand in the way.
  d->parseHttpResponse(wwwAuth({huge, "Basic realm=\"small\""}), false);
  EXPECT_EQ(d->method, P::Basic);
  EXPECT_EQ(d->realm, "small");
}

TEST(HttpAuthChallenge, ParameterTable) {
  using Map = QHash<QByteArray, QByteArray>;
  struct Case {
    QByteArray text;
    Map expected;
  };
  // A backslash escapes the next character inside and outside quotes, and stays as it is at the
  // very end. A comma in quotes does not end a value. A key without a value is dropped, but an
  // unterminated value is kept. Of two equal keys the last wins. A qop list is reduced to "auth";
  // if it does not offer auth, the whole map comes back empty, nonce included.
  const Case cases[] = {
      {"realm=\"r\", nonce=\"n\"", {{"realm", "r"}, {"nonce", "n"}}},
      {"realm=r,nonce=n", {{"realm", "r"}, {"nonce", "n"}}},
      {"realm=\"a\\\"b,c\"", {{"realm", "a\"b,c"}}},
      {"realm=a\\,b", {{"realm", "a,b"}}},
      {"realm=\"r\", broken", {{"realm", "r"}}},
      {"realm=\"r\", key=", {{"realm", "r"}}},
      {"realm=\"r\", key=\"", {{"realm", "r"}}},
      {"realm=\"unterminated", {{"realm", "unterminated"}}},
      {"realm=ends\\", {{"realm", "ends\\"}}},
      {"realm=\"a\", realm=\"b\"", {{"realm", "b"}}},
      {"\r\n realm=\"r\"", {{"realm", "r"}}},
      {"qop=\"auth,auth-int\", nonce=n", {{"qop", "auth"}, {"nonce", "n"}}},
      {"qop=\"auth-int, auth\"", {{"qop", "auth"}}},
      {"qop=\"auth-int\", nonce=n", {}},
      {"", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(P::parseDigestChallenge(c.text), c.expected) << c.text.toStdString();

  QByteArray many;
  // The loop runs to i == MaxChallengeParams, which makes one parameter more than allowed. The
  // result is then empty, not cut off at the limit.
  for (int i = 0; i <= P::MaxChallengeParams; ++i)
    many += "k" + QByteArray::number(i) + "=v, ";
  EXPECT_TRUE(P::parseDigestChallenge(many).isEmpty());
  // The value alone is one byte over the length limit.
  EXPECT_TRUE(
      P::parseDigestChallenge("realm=" + QByteArray(P::MaxChallengeLength + 1, 'x')).isEmpty());
}

TEST(HttpAuthDigest, Rfc2617KnownAnswerAndStaleNonce) {
  HttpAuthenticator a = withCredentials("Mufasa", "Circle Of Life");
  P *d = HttpAuthenticator::getPrivate(a);
  // The client nonce is otherwise different for each object and goes into the hash, so it must be
  // fixed for the response to be known in advance.
  d->cnonce = "0a4f113b";

  d->parseHttpResponse(wwwAuth({kRfc2617Challenge}), false);
  EXPECT_EQ(d->method, P::DigestMd5);
  EXPECT_EQ(d->phase, P::Start);
  EXPECT_EQ(a.realm(), "testrealm@host.com");
  // The first answer counts as nc=00000001. Of the two offered qop values it names auth, and it
  // returns the opaque value unchanged.
  EXPECT_EQ(d->calculateResponse("GET", "/dir/index.html"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
            "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
            "cnonce=\"0a4f113b\"");
  EXPECT_EQ(d->phase, P::Done);

  // Same nonce again without stale: a refusal, the engine must ask.
  d->parseHttpResponse(wwwAuth({kRfc2617Challenge}), false);
  EXPECT_EQ(d->phase, P::Done);

  // A new nonce marked stale (any letter case): resend at once, count goes on.
  d->parseHttpResponse(wwwAuth({"Digest realm=\"testrealm@host.com\", qop=\"auth\", stale=TRUE, "
                                "nonce=\"5ec1a0c6b3ba6d4f0e9e4a1bc7de3a2f\", "
                                "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""}),
                       false);
  EXPECT_EQ(d->phase, P::Start);
  const QByteArray second = d->calculateResponse("GET", "/dir/index.html");
  EXPECT_TRUE(second.contains("nonce=\"5ec1a0c6b3ba6d4f0e9e4a1bc7de3a2f\"")) << second.data();
  // The hash covers the new nonce and the count 2, so starting the count again at 1 for the new
  // nonce would change this value.
  EXPECT_TRUE(second.contains("response=\"465f596da93f742da4fbcf279ef9f09c\"")) << second.data();
  EXPECT_TRUE(second.contains("nc=00000002")) << second.data();
}

TEST(HttpAuthDigest, WithoutQopAndMd5Sess) {
  HttpAuthenticator a = withCredentials("Mufasa", "Circle Of Life");
  P *d = HttpAuthenticator::getPrivate(a);
  d->cnonce = "0a4f113b";
  d->parseHttpResponse(wwwAuth({"Digest realm=\"testrealm@host.com\", "
                                "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\""}),
                       false);
  // Without qop in the challenge the answer leaves out qop, nc and cnonce, although a cnonce is
  // set, and the hash does not use them.
  EXPECT_EQ(d->calculateResponse("GET", "/dir/index.html"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"670fd8c2df070c60b045671b8b24ff02\"");

  HttpAuthenticator s = withCredentials("Mufasa", "Circle Of Life");
  P *e = HttpAuthenticator::getPrivate(s);
  e->cnonce = "0a4f113b";
  // The same challenge as in the known answer above with only the algorithm added. The session
  // variant mixes nonce and cnonce into the first hash, so the response differs from the plain MD5
  // one.
  e->parseHttpResponse(wwwAuth({kRfc2617Challenge + ", algorithm=MD5-Sess"}), false);
  const QByteArray v = e->calculateResponse("GET", "/dir/index.html");
  EXPECT_TRUE(v.contains("response=\"8e3825c57e897f5a0dec6c2d4e5059d0\"")) << v.data();
  EXPECT_TRUE(v.contains(", algorithm=MD5-Sess, qop=auth")) << v.data();
}

TEST(HttpAuthDigest, AuthIntOnlyGivesEmptyParameters) {
  HttpAuthenticator a = withCredentials("u", "p");
  P *d = HttpAuthenticator::getPrivate(a);
  d->parseHttpResponse(wwwAuth({"Digest realm=\"r\", qop=\"auth-int\", nonce=\"n\""}), false);
  // The scheme is still chosen, although the parameter parser returns nothing for a challenge that
  // offers only auth-int. Realm and nonce in the answer are therefore empty.
  EXPECT_EQ(d->method, P::DigestMd5);
  const QByteArray v = d->calculateResponse("GET", "/");
  EXPECT_TRUE(v.startsWith("Digest username=\"u\", realm=\"\", nonce=\"\", uri=\"/\"")) << v.data();
  EXPECT_FALSE(v.contains("qop=")) << v.data();
}

TEST(HttpAuthDigest, QuotedValuesAreEscapedAndLinesStayWhole) {
  HttpAuthenticator a = withCredentials("a\"b\\c", "pw");
  P *d = HttpAuthenticator::getPrivate(a);
  // On the wire the realm is x\"y and the nonce n\\1; parsing takes the escapes away, which leaves
  // x"y and n\1.
  d->parseHttpResponse(wwwAuth({"Digest realm=\"x\\\"y\", qop=auth, nonce=\"n\\\\1\", "
                                "opaque=\"o\""}),
                       false);
  ASSERT_EQ(a.realm(), "x\"y");
  const QByteArray v = d->calculateResponse("GET", "/p\"q");
  // "Digest " is seven characters long, the part that mid(7) cuts off before the parameters are
  // parsed again.
  ASSERT_TRUE(v.startsWith("Digest "));
  // What we write reads back as the values we meant.
  const auto back = P::parseDigestChallenge(v.mid(7));
  // Quote and backslash must be escaped when written; otherwise the quote after the a would end
  // the user name there.
  EXPECT_EQ(back.value("username"), "a\"b\\c");
  EXPECT_EQ(back.value("realm"), "x\"y");
  EXPECT_EQ(back.value("nonce"), "n\\1");
  EXPECT_EQ(back.value("uri"), "/p\"q");
  EXPECT_EQ(back.value("opaque"), "o");
  EXPECT_EQ(back.value("cnonce"), d->cnonce);

  // The password is given with its length, because a plain C string would end at the zero byte.
  HttpAuthenticator evil = withCredentials("bob\r\nX-Evil: 1", QString::fromLatin1("p\0w", 3));
  P *e = HttpAuthenticator::getPrivate(evil);
  // Line breaks sit in realm, nonce and opaque but not in the algorithm, so that Digest is still
  // chosen and an answer gets built.
  e->parseHttpResponse(wwwAuth({"Digest realm=\"r\r\nSet-Cookie: s\", nonce=\"n\nX: y\", "
                                "algorithm=MD5, opaque=o\r\nZ: 1"}),
                       false);
  ASSERT_EQ(e->method, P::DigestMd5);
  // The method and the path carry control characters too, so the answer is tested with them from
  // the caller's side as well as the server's.
  const QByteArray w = e->calculateResponse("GET\r\n", QByteArray("/\0x", 3));
  // A line break inside the value would end the header line and let the rest pass as a header of
  // its own.
  EXPECT_FALSE(w.contains('\r')) << w.data();
  EXPECT_FALSE(w.contains('\n')) << w.data();
  EXPECT_FALSE(w.contains('\0'));
}

TEST(HttpAuthCnonce, FreshFromSystemSourceAndKeptByDetach) {
  // Sixteen bytes as lower-case hex digits.
  const QRegularExpression hex32("^[0-9a-f]{32}$");
  HttpAuthenticator a, b;
  a.detach();
  b.detach();
  const QByteArray ca = HttpAuthenticator::getPrivate(a)->cnonce;
  const QByteArray cb = HttpAuthenticator::getPrivate(b)->cnonce;
  EXPECT_TRUE(hex32.match(QString::fromLatin1(ca)).hasMatch()) << ca.data();
  EXPECT_TRUE(hex32.match(QString::fromLatin1(cb)).hasMatch()) << cb.data();
  EXPECT_NE(ca, cb);

  P *d = HttpAuthenticator::getPrivate(a);
  d->nonceCount = 5;
  HttpAuthenticator copy = a;
  // Changing the copy gives it private data of its own. Client nonce and count must come along as
  // a pair: a count that started again under the same nonces would repeat values the server has
  // already seen.
  copy.setPassword("other");
  EXPECT_NE(HttpAuthenticator::getPrivate(copy), d);
  EXPECT_EQ(HttpAuthenticator::getPrivate(copy)->cnonce, ca);
  EXPECT_EQ(HttpAuthenticator::getPrivate(copy)->nonceCount, 5);
}

TEST(HttpAuthValue, SharingDetachAndEquality) {
  // A default-constructed object has no private data; reading from it gives empty values, and two
  // such objects are equal.
  HttpAuthenticator null1, null2;
  EXPECT_TRUE(null1.isNull());
  EXPECT_TRUE(null1 == null2);
  EXPECT_TRUE(null1.user().isEmpty());
  EXPECT_FALSE(null1.option("realm").isValid());

  HttpAuthenticator a = withCredentials("u", "p");
  // Compared in both orders, since either side may be the one without data.
  EXPECT_FALSE(a == null1);
  EXPECT_FALSE(null1 == a);

  HttpAuthenticator b = a;
  // Copying shares one block of data; getPrivate only hands out the pointer and does not separate
  // the two.
  EXPECT_EQ(HttpAuthenticator::getPrivate(b), HttpAuthenticator::getPrivate(a));
  // The first change separates b from a, so a keeps its old password.
  b.setPassword("changed");
  EXPECT_EQ(a.password(), "p");
  EXPECT_EQ(b.password(), "changed");
  EXPECT_FALSE(a == b);
  b.setPassword("p");
  EXPECT_TRUE(a == b); // distinct data, equal contents

  // Self-assignment keeps the data (through a reference: clang flags `b = b`).
  const HttpAuthenticator &same = b;
  b = same;
  EXPECT_EQ(b.password(), "p");
  HttpAuthenticator c;
  c = a;
  // Drops a's hold on the data, which c must now keep alive alone.
  a = HttpAuthenticator();
  EXPECT_EQ(c.user(), "u"); // data outlives the first owner

  P *d = HttpAuthenticator::getPrivate(c);
  d->phase = P::Done;
  // Setting an option counts as new input: it takes the phase from Done back to Start, so that an
  // answer can be made again.
  c.setOption("k", 1);
  EXPECT_EQ(HttpAuthenticator::getPrivate(c)->phase, P::Start);
  EXPECT_EQ(c.option("k").toInt(), 1);
}

TEST(HttpAuthValue, PlatformAuthenticatorRoundTrip) {
  HttpAuthenticator a = withCredentials("u", "p");
  a.setOption("realm", "r");
  const QAuthenticator q = a.toQAuthenticator();
  EXPECT_EQ(q.user(), "u");
  EXPECT_EQ(q.password(), "p");
  EXPECT_EQ(q.option("realm").toString(), "r");

  // Brings the exchange to Done first, so that the later return to Start can only come from the
  // new credentials.
  P *d = HttpAuthenticator::getPrivate(a);
  d->parseHttpResponse(wwwAuth({"Basic realm=\"r\""}), false);
  d->calculateResponse("GET", "/");
  ASSERT_EQ(d->phase, P::Done);

  QAuthenticator typed = a.toQAuthenticator();
  typed.setUser("v");
  typed.setPassword("q");
  // Takes over user and password and goes back to Start but keeps method and realm, so the next
  // request can be answered without another challenge.
  a.fromQAuthenticator(typed);
  d = HttpAuthenticator::getPrivate(a);
  EXPECT_EQ(d->phase, P::Start);
  EXPECT_EQ(d->method, P::Basic);
  EXPECT_EQ(a.realm(), "r");
  EXPECT_EQ(d->calculateResponse("GET", "/"), "Basic " + QByteArray("v:q").toBase64());
}

TEST(HttpAuthNtlm, UserSplitAndExchange) {
  HttpAuthenticator a;
  a.setUser("DOM\\bob");
  P *d = HttpAuthenticator::getPrivate(a);
  // Before a scheme is known the name stays whole, since a backslash separates a domain only for
  // NTLM.
  EXPECT_EQ(d->user, "DOM\\bob");
  EXPECT_TRUE(d->extractedUser.isEmpty()); // method still None

  a.setPassword("pw");
  d = HttpAuthenticator::getPrivate(a);
  d->parseHttpResponse(wwwAuth({"NTLM"}), false);
  EXPECT_EQ(d->method, P::Ntlm);
  EXPECT_EQ(d->phase, P::Start);
  // A user set before the challenge is split once NTLM is chosen.
  EXPECT_EQ(d->userDomain, "DOM");
  EXPECT_EQ(d->extractedUser, "bob");

  // A bare NTLM challenge is answered with the opening message, and the phase then waits for the
  // server's challenge data.
  EXPECT_EQ(d->calculateResponse("GET", "/"), "NTLM " + ntlmPhase1Message().toBase64());
  EXPECT_EQ(d->phase, P::Phase2);

  // With NTLM already chosen, a new user name is split at once, without another challenge. The
  // domain goes to userDomain and leaves the realm empty.
  a.setUser("OTHER\\alice");
  d = HttpAuthenticator::getPrivate(a);
  EXPECT_EQ(d->userDomain, "OTHER");
  EXPECT_EQ(d->extractedUser, "alice");
  EXPECT_TRUE(d->realm.isEmpty());
  // A name without a backslash must clear the domain, or "OTHER" would stay in force for the user
  // "plain".
  a.setUser("plain");
  EXPECT_TRUE(HttpAuthenticator::getPrivate(a)->userDomain.isEmpty());
  EXPECT_EQ(HttpAuthenticator::getPrivate(a)->extractedUser, "plain");

  // Credentials typed in after the challenge are split as well.
  QAuthenticator typed;
  typed.setUser("TYPED\\carol");
  typed.setPassword("x");
  a.fromQAuthenticator(typed);
  d = HttpAuthenticator::getPrivate(a);
  EXPECT_EQ(d->userDomain, "TYPED");
  EXPECT_EQ(d->extractedUser, "carol");

  // Server challenge (type 2) -> authenticate message (type 3).
  QByteArray type2(48, '\0');
  // The signature is eight bytes including its final zero, so it is copied by length.
  memcpy(type2.data(), "NTLMSSP\0", 8);
  // The message type is a little-endian number after the signature, so its low byte is enough
  // here.
  type2[8] = 2;
  type2[20] = 1; // Unicode
  // Data behind the scheme name makes the next answer the authenticate message; the bare challenge
  // above gave the opening one.
  d->parseHttpResponse(wwwAuth({"NTLM " + QString::fromLatin1(type2.toBase64())}), false);
  const QByteArray v = d->calculateResponse("GET", "/");
  ASSERT_TRUE(v.startsWith("NTLM "));
  const QByteArray msg = QByteArray::fromBase64(v.mid(5));
  // The length of 9 is given because of the zero byte before the type; without it the comparison
  // would cover only the letters.
  EXPECT_TRUE(msg.startsWith(QByteArray("NTLMSSP\0\x03", 9)));
  EXPECT_EQ(d->phase, P::Done);

  // No message can be made from this challenge, so the answer is the scheme name with nothing
  // behind it. The phase still becomes Done, which ends the exchange.
  d->parseHttpResponse(wwwAuth({"NTLM bm90IGEgY2hhbGxlbmdl"}), false);
  EXPECT_EQ(d->calculateResponse("GET", "/"), "NTLM ");
  EXPECT_EQ(d->phase, P::Done);
}

TEST(HttpAuthNtlm, NegotiateWithoutUserIsDone) {
  HttpAuthenticator a;
  a.detach();
  P *d = HttpAuthenticator::getPrivate(a);
  d->parseHttpResponse(wwwAuth({"NTLM"}), false);
  d->calculateResponse("GET", "/");
  // With a user set, the opening message leads to Phase2; without one there is nobody to log in,
  // so the exchange ends here.
  EXPECT_EQ(d->phase, P::Done);
}

} // namespace
