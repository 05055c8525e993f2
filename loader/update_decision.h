#pragma once

// Whether a start downloads the viewer: the server's version against the
// cache's, the cached viewer, "-forcereload" and a changed network.
namespace update {

struct UpdateFacts {
  bool serverVersionKnown = false; // the server's version file gave a text with a '.'
  bool versionChanged = false;     // it differs from the cache's (or the cache has none)
  bool viewerWhole = false;        // the cached viewer is there and whole
  bool forceReload = false;        // "-forcereload"
  bool networkChanged = false;     // a requested network replaced the detected one
};

enum class UpdateStep {
  StartCached,            // no download: the cached viewer starts
  AskFirst,               // ask "Eine neue Tolvar Version ...": Ja downloads
  Download,               // download and install
  DownloadUnknownVersion, // say that the server has no version, then download
};

UpdateStep decideUpdate(const UpdateFacts &facts);

} // namespace update
