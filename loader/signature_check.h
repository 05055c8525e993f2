#pragma once

// Ed25519 check of a detached signature. libcrypto is loaded on the first
// check, so a start that verifies nothing never maps it.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>

namespace signature {

// True when `signature` is a valid Ed25519 signature of data[0, size) under
// the PEM public key. On false, *error (when given) says why; a missing
// libcrypto refuses like a bad signature.
bool verifyEd25519(const char *data, size_t size, const QByteArray &signature,
                   const QByteArray &publicKeyPem, QString *error);

// The public keys an installation configures for viewer archives (settings
// key "viewer_signing_key" of every system settings file, the user's file
// only when none has it). The value holds one key or several separated by
// commas (while a key changes); any one of them, of any file, may sign. A
// setting that is there counts whatever its form: one that holds no key, or
// a system settings file that exists but cannot be read or that another
// user could change, refuses every archive.
struct SigningKeys {
  QList<QByteArray> pems; // PEM public keys
  QString refusal;        // not empty: no archive passes, and why
  bool configured() const { return !pems.isEmpty() || !refusal.isEmpty(); }
};

// The same over a file's bytes, read through a mapping of the file.
bool verifyFile(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem,
                QString *error);
// True when the signature holds under one of the keys; never without a key.
bool verifyFile(const QString &path, const QByteArray &signature, const SigningKeys &keys,
                QString *error);

// The keys of the settings, read now.
SigningKeys configuredKey();

// The signature of a server file lies beside it under this suffix, and is
// read up to kMaxBytes.
constexpr char kSuffix[] = ".sig";
constexpr int kMaxBytes = 4096;

} // namespace signature
