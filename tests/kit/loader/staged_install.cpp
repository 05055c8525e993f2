#include "tests/kit/loader/staged_install.h"

#include "loader/viewer_update.h"

namespace kit {

bool unpackAndInstall(const QByteArray &archive, const QString &cache, const QByteArray &version,
                      QString *error, int piece) {
  update::StagedUnpack unpack(cache);
  if (!unpack.start(false, error))
    return false;
  // A refused write ends the transfer; the unpack then tells why.
  for (int at = 0; at < archive.size() && !unpack.failed(); at += piece)
    unpack.write(archive.constData() + at, qMin(piece, archive.size() - at));
  return unpack.closeArchive(error) && unpack.finishUnpack(error) && unpack.install(version, error);
}

} // namespace kit
