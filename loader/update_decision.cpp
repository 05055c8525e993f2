#include "loader/update_decision.h"

namespace update {

UpdateStep decideUpdate(const UpdateFacts &f) {
  // Without a version from the server nothing counts as changed.
  const bool update = f.serverVersionKnown && f.versionChanged;
  const bool download = f.viewerWhole ? (f.forceReload || update) : true;
  if (!download)
    return UpdateStep::StartCached;
  if (update && f.networkChanged && !f.forceReload && f.viewerWhole)
    return UpdateStep::AskFirst;
  if (!f.serverVersionKnown && !f.forceReload)
    return UpdateStep::DownloadUnknownVersion;
  return UpdateStep::Download;
}

} // namespace update
