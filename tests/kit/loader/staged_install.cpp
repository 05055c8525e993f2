#include "tests/kit/loader/staged_install.h"

#include "loader/durable_commit.h"
#include "loader/staged_unpack.h"
#include "loader/viewer_in_use.h"

namespace kit {

bool unpackAndInstall(const QByteArray &archive, const QString &cache, const QByteArray &version,
                      QString *error, Route route, int piece,
                      const std::function<void(const QString &viewer)> &prepareViewer) {
  QString ignored;
  if (!error)
    error = &ignored;
  unpack::StagedUnpack unpack(cache);
  if (!unpack.start(route == Route::Staged, error))
    return false;
  // A refused write ends the transfer; the unpack then tells why.
  for (int at = 0; at < archive.size() && !unpack.failed(); at += piece)
    unpack.write(archive.constData() + at, qMin(piece, archive.size() - at));
  if (!unpack.closeArchive(error) || !unpack.finishUnpack(error))
    return false;
  durable::Commit commit;
  commit.version = version;
  if (prepareViewer)
    commit.prepareViewer = [&prepareViewer](const QString &viewer) {
      prepareViewer(viewer);
      return qint64(-1);
    };
  // As a download does: a process that still runs the replaced bundle keeps
  // it in staging.
  bool replacedInUse = false;
  commit.mayRemoveReplaced = [&](const QString &replaced) {
    return !(replacedInUse = in_use::firstUser(replaced) != 0);
  };
  const bool installed = durable::commitViewer(unpack.root(), cache, commit, error);
  if (replacedInUse)
    unpack.keepStaging();
  return installed;
}

} // namespace kit
