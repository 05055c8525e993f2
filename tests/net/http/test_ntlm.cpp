/*
 * Checks the reading and building of NTLM messages against known answers and against the byte
 * layout of the result. challengeMessage plays the server's part: its output goes into
 * ntlmPhase3Message together with a set of credentials, and the small readers then pull fields
 * back out of the reply by position. Where exact digests are compared, the client challenge and
 * time are passed in to make them repeatable; the last test leaves both out and checks what gets
 * chosen instead.
 */
#include "net/http/http_authenticator.h"
#include "net/http/ntlm.h"

#include <QDateTime>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// Makes no bounds check: the message must hold two bytes from this position, or four for rd32.
quint16 rd16(const QByteArray &b, int at) {
  return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(b.constData() + at));
}
quint32 rd32(const QByteArray &b, int at) {
  return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(b.constData() + at));
}

struct Field {
  int length, offset;
};
// A descriptor takes eight bytes, with the length at 0 and the offset at 4; the 16 bits between
// them are skipped.
Field field(const QByteArray &msg, int at) { return {rd16(msg, at), int(rd32(msg, at + 4))}; }
QByteArray fieldBytes(const QByteArray &msg, int at) {
  const Field f = field(msg, at);
  return msg.mid(f.offset, f.length);
}

// Low byte first, with no byte order mark or terminator: "D" gives 44 00.
QByteArray utf16(const QString &s) {
  QByteArray out;
  for (QChar c : s) {
    out += char(c.unicode() & 0xff);
    out += char(c.unicode() >> 8);
  }
  return out;
}

// A challenge message: 48-byte head, target name, then target information.
QByteArray challengeMessage(quint32 flags, const QByteArray &serverChallenge,
                            const QByteArray &name, const QByteArray &info) {
  // Zeroed so that bytes 32 to 39, which nothing below writes, and the tail of a short server
  // challenge stay 0.
  uchar d[48] = {};
  memcpy(d, "NTLMSSP\0", 8);
  qToLittleEndian<quint32>(2, d + 8);
  qToLittleEndian<quint16>(quint16(name.size()), d + 12);
  qToLittleEndian<quint16>(quint16(name.size()), d + 14);
  qToLittleEndian<quint32>(48, d + 16);
  qToLittleEndian<quint32>(flags, d + 20);
  memcpy(d + 24, serverChallenge.constData(), size_t(qMin(8, serverChallenge.size())));
  qToLittleEndian<quint16>(quint16(info.size()), d + 40);
  qToLittleEndian<quint16>(quint16(info.size()), d + 42);
  qToLittleEndian<quint32>(quint32(48 + name.size()), d + 44);
  return QByteArray(reinterpret_cast<const char *>(d), sizeof d) + name + info;
}

// The public worked example: user "User", domain "Domain", password "Password".
const QByteArray kServerChallenge = hex("0123456789abcdef");
const QByteArray kClientChallenge = hex("aaaaaaaaaaaaaaaa");
const QByteArray kTargetInfo = hex("02000c0044006f006d00610069006e00"
                                   "01000c005300650072007600650072000000"
                                   "0000");

HttpAuthenticatorPrivate exampleUser() {
  HttpAuthenticatorPrivate p;
  p.extractedUser = "User";
  p.userDomain = "Domain";
  p.password = "Password";
  return p;
}

TEST(Ntlm, HmacMd5Rfc2104Vectors) {
  EXPECT_EQ(hmacMd5(QByteArray(16, '\x0b'), "Hi There").toHex(),
            "9294727a3638bb1c13f48ef8158bfc9d");
  // An 80-byte key is longer than MD5's 64-byte block, so HMAC hashes the key first.
  EXPECT_EQ(
      hmacMd5(QByteArray(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")
          .toHex(),
      "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

TEST(Ntlm, NegotiateMessage) {
  EXPECT_EQ(ntlmPhase1Message().toHex(), "4e544c4d5353500001000000050200000000000000000000"
                                         "0000000000000000");
}

TEST(Ntlm, WorkedExampleKnownAnswers) {
  const HttpAuthenticatorPrivate p = exampleUser();
  const QByteArray key = ntlmV2Hash(&p, "Domain");
  EXPECT_EQ(key.toHex(), "0c868a403bfd7a93a3001ef22ef02e3f");
  EXPECT_EQ(ntlmLmv2Response(key, kServerChallenge, kClientChallenge).toHex(),
            "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

  const QByteArray challenge =
      challengeMessage(0x1, kServerChallenge, utf16("Domain"), kTargetInfo);
  const QByteArray msg = ntlmPhase3Message(&p, challenge, kClientChallenge, 0);
  // Stops on an empty message, since rd16 and rd32 would read past its end.
  ASSERT_FALSE(msg.isEmpty());
  const QByteArray nt = fieldBytes(msg, 20);
  EXPECT_EQ(nt.left(16).toHex(), "68cd0ab851e51c96aabc927bebef6a1c");
  // What follows the digest: an eight-byte head, the time passed in as 0, the client challenge,
  // then the target information between two runs of four zero bytes.
  const QByteArray blob = hex("0101000000000000") + QByteArray(8, '\0') + kClientChallenge +
                          QByteArray(4, '\0') + kTargetInfo + QByteArray(4, '\0');
  EXPECT_EQ(nt.mid(16).toHex(), blob.toHex());
  EXPECT_EQ(field(msg, 12).length, 0); // target information present: no LMv2
  EXPECT_EQ(fieldBytes(msg, 28), utf16("Domain"));
  EXPECT_EQ(fieldBytes(msg, 36), utf16("User"));
}

TEST(Ntlm, AuthenticateLayoutWithoutTargetInfo) {
  HttpAuthenticatorPrivate p = exampleUser();
  p.userDomain.clear(); // domain comes from the challenge's target name
  const QByteArray msg =
      ntlmPhase3Message(&p, challengeMessage(0x1, kServerChallenge, utf16("D"), {}),
                        kClientChallenge, 0x0102030405060708ULL);
  ASSERT_GE(msg.size(), 64);
  EXPECT_TRUE(msg.startsWith(QByteArray("NTLMSSP\0\x03\0\0\0", 12)));
  EXPECT_EQ(rd32(msg, 60), 0x201u);
  EXPECT_EQ(QByteArray(msg.constData() + 52, 8), QByteArray(8, '\0'));
  // The head is 64 bytes. "D" takes two, so the user starts at 66, and its eight bytes put the
  // next field, here empty, at 74.
  EXPECT_EQ(field(msg, 28).offset, 64);
  EXPECT_EQ(fieldBytes(msg, 28), utf16("D"));
  EXPECT_EQ(field(msg, 36).offset, 66);
  EXPECT_EQ(fieldBytes(msg, 36), utf16("User"));
  EXPECT_EQ(field(msg, 44).length, 0);
  EXPECT_EQ(field(msg, 44).offset, 74);

  const HttpAuthenticatorPrivate keyed = [] {
    HttpAuthenticatorPrivate k = exampleUser();
    k.userDomain = "D";
    return k;
  }();
  const QByteArray key = ntlmV2Hash(&keyed, "D");
  const QByteArray lm = fieldBytes(msg, 12);
  EXPECT_EQ(lm, ntlmLmv2Response(key, kServerChallenge, kClientChallenge));
  const QByteArray nt = fieldBytes(msg, 20);
  // Skips the 16-byte digest and the blob's eight-byte head. The time is stored low byte first, so
  // 0x0102030405060708 appears reversed.
  EXPECT_EQ(nt.mid(16 + 8, 8), hex("0807060504030201")); // our time stamp
  EXPECT_EQ(nt.left(16), hmacMd5(key, kServerChallenge + nt.mid(16)));
  EXPECT_EQ(field(msg, 20).offset + field(msg, 20).length, msg.size());
}

TEST(Ntlm, ServerTimeStampIsUsed) {
  const HttpAuthenticatorPrivate p = exampleUser();
  // The information carries its own eight-byte time, which must win over the 42 passed in below.
  const QByteArray info = hex("07000800") + hex("1122334455667788") + hex("00000000");
  const QByteArray msg = ntlmPhase3Message(&p, challengeMessage(0x1, kServerChallenge, {}, info),
                                           kClientChallenge, 42);
  EXPECT_EQ(field(msg, 12).length, 0);
  EXPECT_EQ(fieldBytes(msg, 20).mid(24, 8), hex("1122334455667788"));
}

TEST(Ntlm, OemTextsAndPadding) {
  HttpAuthenticatorPrivate p;
  p.extractedUser = QString::fromLatin1("J\xf6rg");
  p.userDomain = "Dom";
  p.password = "x";
  // With flags 0x0 the texts use one byte per character. "Dom" fills 64 to 66, so 67 is a zero pad
  // and the user starts at the even offset 68.
  const QByteArray msg =
      ntlmPhase3Message(&p, challengeMessage(0x0, kServerChallenge, {}, {}), kClientChallenge, 0);
  EXPECT_EQ(rd32(msg, 60), 0x202u);
  EXPECT_EQ(fieldBytes(msg, 28), "Dom");
  EXPECT_EQ(field(msg, 36).offset, 68);
  EXPECT_EQ(msg.at(67), '\0');
  EXPECT_EQ(fieldBytes(msg, 36), QByteArray("J\xf6rg"));
}

TEST(Ntlm, UserWithAtSendsNoDomain) {
  HttpAuthenticatorPrivate p;
  p.extractedUser = "user@example";
  p.password = "x";
  // The challenge offers SRV, but a user name with an at sign goes out without a domain, so the
  // user text directly follows the head.
  const QByteArray msg = ntlmPhase3Message(
      &p, challengeMessage(0x1, kServerChallenge, utf16("SRV"), {}), kClientChallenge, 0);
  EXPECT_EQ(field(msg, 28).length, 0);
  EXPECT_EQ(field(msg, 36).offset, 64);
}

TEST(Ntlm, ChallengeParsing) {
  const QByteArray good = challengeMessage(0x1, kServerChallenge, utf16("T"), kTargetInfo);
  NtlmChallenge ch;
  ASSERT_TRUE(ntlmPhase2Parse(good, &ch));
  EXPECT_EQ(ch.flags, 0x1u);
  EXPECT_EQ(ch.serverChallenge, kServerChallenge);
  EXPECT_EQ(ch.targetName, "T");
  EXPECT_EQ(ch.targetInfo, kTargetInfo);

  // The target name may end exactly at the end of the message.
  ASSERT_TRUE(ntlmPhase2Parse(challengeMessage(0x1, kServerChallenge, utf16("Tn"), {}), &ch));
  EXPECT_EQ(ch.targetName, "Tn");

  auto patched = [&](int at, const QByteArray &bytes) {
    QByteArray m = good;
    m.replace(at, bytes.size(), bytes);
    return m;
  };
  // The good message has 86 bytes: 48 of head, 2 of name and 36 of information. Length 0x2c is 44,
  // and 50 + 44 = 94 runs past the end. Offset 0xfffffffe plus 36 would wrap to 34 in 32 bits and
  // seem to fit, so the check must not add in that width.
  const struct {
    const char *name;
    QByteArray msg;
  } bad[] = {
      {"short", good.left(47)},
      {"signature", patched(0, "NTLMSSPX")},
      {"signature nul", patched(7, "X")},
      {"type", patched(8, hex("03000000"))},
      {"name past end", patched(12, hex("ffff"))},
      {"name offset huge", patched(16, hex("ffffffff"))},
      {"info past end", patched(40, hex("2c00"))},
      {"info offset wraps", patched(44, hex("feffffff"))},
  };
  const HttpAuthenticatorPrivate p = exampleUser();
  for (const auto &c : bad) {
    EXPECT_FALSE(ntlmPhase2Parse(c.msg, &ch)) << c.name;
    EXPECT_TRUE(ntlmPhase3Message(&p, c.msg, kClientChallenge, 0).isEmpty()) << c.name;
  }
}

TEST(Ntlm, OversizedFieldsGiveNoMessage) {
  // Target information near the 16-bit limit would overflow the NT response length.
  QByteArray info = hex("0100f0ff") + QByteArray(0xfff0, 'a') + hex("00000000");
  // The size so far is 4 + 65520 + 4 = 65528; seven zeros bring it to 65535, the most a 16-bit
  // length can state. The digest and the rest of the blob add 48, so the response would need
  // 65583.
  info.append(QByteArray(0xffff - info.size(), '\0'));
  const HttpAuthenticatorPrivate p = exampleUser();
  const QByteArray challenge = challengeMessage(0x1, kServerChallenge, {}, info);
  NtlmChallenge ch;
  // The parser must accept this, which shows that the empty result below comes from building the
  // reply.
  ASSERT_TRUE(ntlmPhase2Parse(challenge, &ch));
  EXPECT_TRUE(ntlmPhase3Message(&p, challenge, kClientChallenge, 0).isEmpty());
}

TEST(Ntlm, ClientChallengeIsFreshAndFullWidth) {
  const HttpAuthenticatorPrivate p = exampleUser();
  const QByteArray challenge = challengeMessage(0x1, kServerChallenge, utf16("D"), {});
  bool sawNonHex = false;
  QList<QByteArray> seen;
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  for (int i = 0; i < 8; ++i) {
    const QByteArray msg = ntlmPhase3Message(&p, challenge);
    const QByteArray lm = fieldBytes(msg, 12);
    ASSERT_EQ(lm.size(), 24);
    const QByteArray cc = lm.mid(16);
    const QByteArray blob = fieldBytes(msg, 20).mid(16);
    EXPECT_EQ(blob.mid(16, 8), cc);
    EXPECT_NE(cc, p.cnonce.right(8));
    EXPECT_FALSE(seen.contains(cc));
    seen.append(cc);
    // Bytes taken from hex text would each be one of 16 characters. Over eight rounds, 64 random
    // bytes practically must include another value.
    for (char c : cc)
      sawNonHex |= !QByteArray("0123456789abcdef").contains(c);

    // Without a server time stamp the current time is sent.
    const quint64 ft =
        qFromLittleEndian<quint64>(reinterpret_cast<const uchar *>(blob.constData() + 8));
    // The stamp counts steps of 100 ns. Subtracting the constant moves its start to 1970, and
    // dividing by 10000 gives milliseconds; a second of slack is allowed at either end.
    const qint64 ms = qint64((ft - 116444736000000000ULL) / 10000);
    EXPECT_GE(ms, before - 1000);
    EXPECT_LE(ms, QDateTime::currentMSecsSinceEpoch() + 1000);
  }
  EXPECT_TRUE(sawNonHex);
}

} // namespace
