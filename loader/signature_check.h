#pragma once

// Ed25519 check of a detached signature. libcrypto is loaded on the first
// check, so a start that verifies nothing never maps it.

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace signature {

// True when `signature` is a valid Ed25519 signature of data[0, size) under
// the PEM public key. On false, *error (when given) says why; a missing
// libcrypto refuses like a bad signature.
bool verifyEd25519(const char *data, size_t size, const QByteArray &signature,
                   const QByteArray &publicKeyPem, QString *error);

} // namespace signature
