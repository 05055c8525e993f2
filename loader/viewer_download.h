#pragma once

#include "loader/signature_check.h"

#include <QByteArray>
#include <QString>
#include <functional>

// Downloading the viewer archive and installing it: the archive is fetched
// by the current transport, unpacked into staging as it arrives (or, with a
// signing key, staged whole and checked first), checked, and committed; the
// old viewer and version file stay on any failure.
namespace update {

// Size rules of the server archive: the plain form must have more than
// kMinArchiveBytes, the compressed form more than kMinCompressedBytes; the
// compressed form may not announce more than kMaxArchiveBytes.
constexpr int kMinArchiveBytes = 5000000;
constexpr int kMinCompressedBytes = 1000000;
constexpr int kMaxArchiveBytes = 1 << 30;

enum class DownloadOutcome {
  Installed, // the new viewer is in place and the version recorded
  NoArchive, // fetch failed, or the archive is too small
  Refused,   // the archive came but was not installed (see error)
  Deferred,  // a viewer started meanwhile runs from the live bundle: it stays
};

struct ViewerDownload {
  QByteArray dir;                    // server directory
  bool compressed = false;           // fetch the ".qz" form
  QByteArray version;                // recorded on success
  signature::SigningKeys signingKey; // none configured: the archive is unverified
  QString cacheDir;
  bool tagViewer = true; // write this loader's tag into the staged viewer
  bool repaired = false; // a reinstall of the cached version that spends its repair
  // Hears the bar's value (0-99): the share received while the archive
  // arrives; with a signing key the transfer fills 0-49 and the unpack of
  // the checked archive 50-99.
  std::function<void(int percent)> progress;
  // Runs with every packet and unpack step and before the commit, so the
  // loader can show other starts that its update moves.
  std::function<void()> alive;
  // Runs as soon as the new viewer is in place, before what was installed
  // is recorded (the loader launches it there).
  std::function<void()> inPlace;
};

// Fetches the archive by the current transport and unpacks it into staging
// as it arrives, checks its size and (with a key) its signature
// "<archive>.sig" from the same directory over the staged archive file,
// installs it and tags the viewer. The old viewer and version file stay on
// any failure; the cached viewer is then tagged in place instead (at the
// area its install record names when its marker is gone), or the log says
// why it could not be.
DownloadOutcome downloadViewer(const ViewerDownload &download, QString *error);

} // namespace update
