/*
 * Builds the client's NTLM messages and reads the server's challenge, as byte arrays with
 * little-endian fields at fixed offsets. In the challenge and the answer, a fixed head points to
 * variable data through 8-byte security buffers. The answer goes from the parsed challenge to the
 * choice of domain, the NTLMv2 key, the responses made with it and finally the message layout. No
 * state is kept between calls: credentials are only read from the context, and the caller passes
 * in the raw challenge.
 */
#include "net/http/ntlm.h"

#include "net/http/http_authenticator_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

#include <cstring>

namespace {

const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

constexpr quint32 kUnicode = 0x1;
constexpr quint32 kOem = 0x2;
constexpr quint32 kRequestTarget = 0x4;
constexpr quint32 kNtlm = 0x200;

constexpr int kChallengeHead = 48;
constexpr int kAuthenticateHead = 64;

// 100 ns steps from 1601-01-01 to 1970-01-01.
constexpr quint64 kEpochDelta = 116444736000000000ULL;

// No bounds check here or in the three helpers below: the caller must know that the whole field
// lies inside the array.
quint16 u16(const QByteArray &b, int at) {
  return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(b.constData() + at));
}

quint32 u32(const QByteArray &b, int at) {
  return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(b.constData() + at));
}

void put16(QByteArray &b, int at, quint16 v) {
  qToLittleEndian(v, reinterpret_cast<uchar *>(b.data() + at));
}

void put32(QByteArray &b, int at, quint32 v) {
  qToLittleEndian(v, reinterpret_cast<uchar *>(b.data() + at));
}

QByteArray utf16le(const QString &s) {
  QByteArray out(s.size() * 2, '\0');
  for (int i = 0; i < s.size(); ++i)
    put16(out, 2 * i, s.at(i).unicode());
  return out;
}

// A security buffer that lies inside the message, or nothing.
bool readBuffer(const QByteArray &msg, int at, QByteArray *out) {
  const quint16 len = u16(msg, at);
  const quint32 offset = u32(msg, at + 4);
  // An empty buffer is accepted whatever its offset says, since nothing is read from it.
  if (len == 0) {
    out->clear();
    return true;
  }
  // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFFFFF with length 2 would
  // give 1 and pass. Passing also means the offset fits the int cast below.
  if (quint64(offset) + len > quint64(msg.size()))
    return false;
  *out = msg.mid(int(offset), len);
  return true;
}

void putBuffer(QByteArray &msg, int at, int len, int offset) {
  put16(msg, at, quint16(len));
  put16(msg, at + 2, quint16(len));
  put32(msg, at + 4, quint32(offset));
}

// Rounds up to the next even offset: 67 gives 68, 68 stays.
int even(int n) { return (n + 1) & ~1; }

// Value of the first target-information pair with the given id.
QByteArray targetInfoValue(const QByteArray &info, quint16 wanted, bool *found) {
  *found = false;
  int pos = 0;
  while (pos + 4 <= info.size()) {
    const quint16 id = u16(info, pos);
    const quint16 len = u16(info, pos + 2);
    // Id 0 ends the list, and so does a pair whose value would run past the end; what came before
    // it has already been searched.
    if (id == 0 || pos + 4 + len > info.size())
      break;
    if (id == wanted) {
      *found = true;
      return info.mid(pos + 4, len);
    }
    pos += 4 + len;
  }
  return QByteArray();
}

} // namespace

QByteArray hmacMd5(const QByteArray &key, const QByteArray &message) {
  // Qt takes the message first and the key second, the reverse of this function's order.
  return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Md5);
}

QByteArray ntlmPhase1Message() {
  QByteArray msg(32, '\0');
  std::memcpy(msg.data(), kSignature, 8);
  put32(msg, 8, 1);
  put32(msg, 12, kUnicode | kRequestTarget | kNtlm);
  return msg;
}

bool ntlmPhase2Parse(const QByteArray &message, NtlmChallenge *out) {
  // The fixed reads below end at byte 48, with the buffer at 40, so this one check covers them.
  if (message.size() < kChallengeHead)
    return false;
  if (std::memcmp(message.constData(), kSignature, 8) != 0 || u32(message, 8) != 2)
    return false;

  // Both buffers are read into locals first, so a failed parse leaves the caller's struct
  // untouched.
  QByteArray name;
  QByteArray info;
  if (!readBuffer(message, 12, &name) || !readBuffer(message, 40, &info))
    return false;

  out->flags = u32(message, 20);
  out->serverChallenge = message.mid(24, 8);
  out->targetName.clear();
  out->targetName.reserve(name.size() / 2);
  // An odd last byte is dropped: 5 bytes give two characters.
  for (int i = 0; i + 1 < name.size(); i += 2)
    out->targetName += QChar(u16(name, i));
  out->targetInfo = info;
  return true;
}

QByteArray ntlmV2Hash(const HttpAuthenticatorPrivate *ctx, const QString &domain) {
  const QByteArray ntHash =
      QCryptographicHash::hash(utf16le(ctx->password), QCryptographicHash::Md4);
  // Only the user is upper-cased; the domain is hashed exactly as given, so it must be the same
  // string that the message carries.
  return hmacMd5(ntHash, utf16le(ctx->extractedUser.toUpper() + domain));
}

QByteArray ntlmLmv2Response(const QByteArray &key, const QByteArray &serverChallenge,
                            const QByteArray &clientChallenge) {
  return hmacMd5(key, serverChallenge + clientChallenge) + clientChallenge;
}

QByteArray ntlmPhase3Message(const HttpAuthenticatorPrivate *ctx, const QByteArray &challenge) {
  QByteArray clientChallenge(8, '\0');
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(clientChallenge.data()), 2);
  // Milliseconds become 100 ns steps: 1 ms after the 1970 epoch gives 10000 plus the delta.
  const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch()) * 10000 + kEpochDelta;
  return ntlmPhase3Message(ctx, challenge, clientChallenge, now);
}

QByteArray ntlmPhase3Message(const HttpAuthenticatorPrivate *ctx, const QByteArray &challenge,
                             const QByteArray &clientChallenge, quint64 now) {
  NtlmChallenge ch;
  if (clientChallenge.size() != 8 || !ntlmPhase2Parse(challenge, &ch))
    return QByteArray();

  const bool unicode = ch.flags & kUnicode;
  auto encode = [unicode](const QString &s) { return unicode ? utf16le(s) : s.toLatin1(); };

  // An explicit domain wins. Without one, a user such as "bob@example" keeps the domain empty, and
  // a plain "bob" takes the server's target name.
  QString domain = ctx->userDomain;
  if (domain.isEmpty() && !ctx->extractedUser.contains(QLatin1Char('@')))
    domain = ch.targetName;

  const QByteArray domainBytes = encode(domain);
  const QByteArray userBytes = encode(ctx->extractedUser);
  const QByteArray workstationBytes = encode(ctx->workstation);

  const QByteArray key = ntlmV2Hash(ctx, domain);
  const QByteArray lm = ch.targetInfo.isEmpty()
                            ? ntlmLmv2Response(key, ch.serverChallenge, clientChallenge)
                            : QByteArray();

  bool haveTime = false;
  QByteArray timestamp = targetInfoValue(ch.targetInfo, 7, &haveTime);
  if (!haveTime) {
    timestamp = QByteArray(8, '\0');
    qToLittleEndian(now, reinterpret_cast<uchar *>(timestamp.data()));
  }

  QByteArray blob;
  blob.reserve(28 + timestamp.size() + ch.targetInfo.size());
  blob += "\x01\x01";
  // Zero bytes are added as sized arrays because appending a C string stops at its first NUL.
  blob += QByteArray(6, '\0');
  blob += timestamp;
  blob += clientChallenge;
  blob += QByteArray(4, '\0');
  blob += ch.targetInfo;
  blob += QByteArray(4, '\0');
  // The blob follows its own HMAC in clear, as the server needs it to recompute the hash. With no
  // target information this is 16 + 32 = 48 bytes.
  const QByteArray nt = hmacMd5(key, ch.serverChallenge + blob) + blob;

  // Every length must fit a 16-bit security buffer.
  for (const QByteArray *f : {&domainBytes, &userBytes, &workstationBytes, &lm, &nt}) {
    // putBuffer would cut a longer length silently: 65536 would be written as 0.
    if (f->size() > 0xFFFF)
      return QByteArray();
  }

  const int domainAt = kAuthenticateHead;
  // Padding matters for Latin-1 text: a 3-byte domain ends at 67, so the user starts at 68.
  const int userAt = even(domainAt + domainBytes.size());
  const int workstationAt = even(userAt + userBytes.size());
  const int lmAt = even(workstationAt + workstationBytes.size());
  const int ntAt = even(lmAt + lm.size());

  // The zero fill also supplies the padding bytes between fields.
  QByteArray msg(ntAt + nt.size(), '\0');
  std::memcpy(msg.data(), kSignature, 8);
  put32(msg, 8, 3);
  putBuffer(msg, 12, lm.size(), lmAt);
  putBuffer(msg, 20, nt.size(), ntAt);
  putBuffer(msg, 28, domainBytes.size(), domainAt);
  putBuffer(msg, 36, userBytes.size(), userAt);
  putBuffer(msg, 44, workstationBytes.size(), workstationAt);
  putBuffer(msg, 52, 0, 0);
  // The flags must name the encoding that encode() used for the text fields.
  put32(msg, 60, unicode ? (kNtlm | kUnicode) : (kNtlm | kOem));

  auto place = [&msg](int at, const QByteArray &field) {
    if (!field.isEmpty())
      std::memcpy(msg.data() + at, field.constData(), size_t(field.size()));
  };
  place(domainAt, domainBytes);
  place(userAt, userBytes);
  place(workstationAt, workstationBytes);
  place(lmAt, lm);
  place(ntAt, nt);
  return msg;
}
