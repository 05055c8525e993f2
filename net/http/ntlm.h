#pragma once

// NTLMSSP messages for HTTP: negotiate, reading the server's challenge, and
// the authenticate message with an NTLMv2 response.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class HttpAuthenticatorPrivate;

struct NtlmChallenge {
  quint32 flags = 0;
  QByteArray serverChallenge; // 8 bytes
  QString targetName;
  QByteArray targetInfo;
};

// The negotiate message (32 bytes, flags 0x205).
QByteArray ntlmPhase1Message();

// Reads a challenge message; false when it is short, of another signature or
// type, or a buffer lies outside it.
bool ntlmPhase2Parse(const QByteArray &message, NtlmChallenge *out);

// The authenticate message for a challenge message; empty when the challenge
// cannot be read. The client challenge is 8 bytes from the system CSPRNG.
QByteArray ntlmPhase3Message(const HttpAuthenticatorPrivate *ctx, const QByteArray &challenge);

// Same with a given 8-byte client challenge and the time stamp (100 ns since
// 1601-01-01 UTC) used when the server sends none.
QByteArray ntlmPhase3Message(const HttpAuthenticatorPrivate *ctx, const QByteArray &challenge,
                             const QByteArray &clientChallenge, quint64 now);

// NTLMv2 key: HMAC-MD5 keyed with MD4(UTF-16LE password) over
// UTF-16LE(upper(user) + domain).
QByteArray ntlmV2Hash(const HttpAuthenticatorPrivate *ctx, const QString &domain);

// LMv2 response: HMAC-MD5(key, server + client challenge) + client challenge.
QByteArray ntlmLmv2Response(const QByteArray &key, const QByteArray &serverChallenge,
                            const QByteArray &clientChallenge);

// HMAC-MD5 with a 64-byte block.
QByteArray hmacMd5(const QByteArray &key, const QByteArray &message);
