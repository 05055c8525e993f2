#pragma once

#include <QByteArray>
#include <QString>

namespace kit {

// Installs archive bytes as a download does: through the unpack that runs
// while they arrive, handed over in pieces of `piece` bytes, then checked
// and swapped in with `version` recorded. False with `error` when the
// archive is refused; the old viewer then stays.
bool unpackAndInstall(const QByteArray &archive, const QString &cache, const QByteArray &version,
                      QString *error, int piece = 4093);

} // namespace kit
