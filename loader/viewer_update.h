#pragma once

#include <QByteArray>
#include <QLockFile>
#include <QString>
#include <memory>

// Installing a downloaded viewer archive so that a failure at any point keeps
// the viewer that works: the archive is checked, unpacked into a staging
// directory inside the cache, checked again and only then swapped into place;
// the version file is written last.
namespace update {

inline const char *archiveName() { return "kalmiranrt.tar.bz2"; }
inline const char *bundleName() { return "kalmiranrt.app"; }
inline const char *viewerRelativePath() { return "kalmiranrt.app/Contents/MacOS/kalmiranrt"; }
inline const char *versionFileName() { return "updateversion.txt"; }
inline const char *signatureSuffix() { return ".sig"; }

// Serialises loaders that share one cache directory. Held from the version
// compare to the launch, so a second loader sees the finished update.
class UpdateLock {
public:
  explicit UpdateLock(const QString &cacheDir);
  // Waits up to timeoutMs; a lock left by a dead process is taken over.
  bool acquire(int timeoutMs);
  bool held() const;

private:
  std::unique_ptr<QLockFile> lock_;
};

// Checks the member list of a bzip2 tar file: only regular files,
// directories and links; no absolute names, no ".." component, no link that
// points outside the tree. Returns an empty text when the list is acceptable.
QString checkArchiveMembers(const QString &archivePath);

// Unpacks `archive` (bzip2 tar bytes) into the cache directory and records
// `version` in the version file. Returns true only when the new viewer is in
// place; otherwise `error` says why and the old viewer and version file stay.
bool installViewerArchive(const QByteArray &archive, const QString &cacheDir,
                          const QByteArray &version, QString *error);

// Verifies a raw Ed25519 signature of `data` with a PEM public key.
bool verifySignature(const QByteArray &data, const QByteArray &signature,
                     const QByteArray &publicKeyPem, QString *error);

// The public key an installation configures for viewer archives (settings
// key "viewer_signing_key", system file first); empty when none is set.
QByteArray configuredSigningKey();

// Writes the version text atomically.
bool writeVersionFile(const QString &cacheDir, const QByteArray &version);

} // namespace update
