#pragma once

#include <QByteArray>
#include <QFile>
#include <QLockFile>
#include <QString>
#include <QTemporaryDir>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

#include "loader/cache_dir.h"

// Installing a downloaded viewer archive so that a failure at any point keeps
// the viewer that works: the archive is checked, unpacked into a staging
// directory inside the cache, checked again and only then swapped into place;
// the version file is written last.
namespace update {

inline const char *signatureSuffix() { return ".sig"; }

// Serialises loaders that share one cache directory. Held from the version
// compare to the launch, so a second loader sees the finished update.
class UpdateLock {
public:
  explicit UpdateLock(const QString &cacheDir);
  // Waits up to timeoutMs; a lock left by a dead process is taken over.
  bool acquire(int timeoutMs);
  bool held() const;
  // The lock file exists: another loader may be updating (or died doing so).
  bool present() const;
  // Why the last acquire failed: LockFailedError when another loader holds it.
  QLockFile::LockError error() const;

private:
  QString path_;
  std::unique_ptr<QLockFile> lock_;
};

// Unpacks `archive` (bzip2 tar bytes) into the cache directory and records
// `version` in the version file. Returns true only when the new viewer is in
// place; otherwise `error` says why and the old viewer and version file stay.
// `prepareViewer`, when given, runs on the staged viewer executable before
// the swap (the loader writes its tag there).
bool installViewerArchive(const QByteArray &archive, const QString &cacheDir,
                          const QByteArray &version, QString *error,
                          const std::function<void(const QString &viewer)> &prepareViewer = {});

// The tag pass of write_tag over archive bytes that arrive in pieces: the
// same bytes come out as write_tag over the whole image would leave, with the
// marker found across piece borders. Holds back at most one tag area.
class TagStream {
public:
  using Out = std::function<void(const char *data, qint64 size)>;
  explicit TagStream(const char *name);
  void push(const char *data, qint64 size, const Out &out);
  // The end of the image: the held-back bytes go out.
  void finish(const Out &out);

private:
  QByteArray name_;
  QByteArray pending_;
  bool done_;
};

// Unpacks a bzip2 tar stream into a private staging directory in the cache:
// the decompressor reads it through a socket and feeds one tar (-x -v -v),
// so the archive is decompressed once and never held whole. tar's listing is
// read as it comes (each line names a member before its data is written), so
// the unpack stops at once when it passes a bound. The listing and the
// unpacked tree are checked before anything is swapped into place; the
// staging directory (and the staged archive copy) go with this object.
class StagedUnpack {
public:
  explicit StagedUnpack(const QString &cacheDir);
  ~StagedUnpack();
  StagedUnpack(const StagedUnpack &) = delete;
  StagedUnpack &operator=(const StagedUnpack &) = delete;

  // Creates the staging directory. Without `keepArchive` tar starts now and
  // unpacks the bytes as they arrive. With it the plain bytes only go to
  // archivePath(), where the caller checks them (the signature), and
  // finishUnpack unpacks them from there: nothing reaches the decompressor
  // before that.
  bool start(bool keepArchive, QString *error);
  // Plain archive bytes in arrival order; they pass the tag pass on the way
  // to tar. False once the unpack has failed (a bound, a refused member, a
  // stage that ended with an error, a staged copy that could not be
  // written): the rest of the transfer is of no use.
  bool write(const char *data, qint64 size);
  bool failed() const;
  qint64 size() const { return size_; }
  QString archivePath() const;
  // Completes the staged archive copy; false ("Laenge ...") when it is short.
  bool closeArchive(QString *error);
  // Ends the stream (or unpacks the staged copy), waits for tar, removes the
  // staged archive copy, checks the listing, the tree and the viewer
  // executable.
  bool finishUnpack(QString *error);
  // After finishUnpack: prepares the staged viewer, syncs the tree, swaps
  // the bundle in, then records what it installed and writes the version
  // file last, each synced. `inPlace` runs as soon as the new bundle has its
  // live name, before the records are written. `repaired`: the record notes
  // that this version's one repair is spent (see install_record).
  bool install(const QByteArray &version, QString *error,
               const std::function<void(const QString &viewer)> &prepareViewer = {},
               const std::function<void()> &inPlace = {}, bool repaired = false);

private:
  bool startTar(QString *error);
  void toTar(const char *data, qint64 size);
  // Sends data to the decompressor while reading what tar and the
  // decompressor say; with toEnd, also until both have closed their output.
  void pump(const char *data, qint64 size, bool toEnd);
  void readListing();
  void readErrors();
  void takeListingLine(const QByteArray &line);
  void checkRoom();
  void stopAt(const QString &bound);
  void stopTar();
  // The decompressor's input closed: reads what the stages still say and
  // waits for them.
  void endStages();
  void flushBatch();
  void startWriteback();
  // The whole archive went to the decompressor: write back more often.
  void hurryWriteback();
  void stopWriteback();

  QString cacheDir_;
  std::unique_ptr<QTemporaryDir> staging_;
  QString root_;
  QFile archive_;
  bool archiveFailed_ = false;
  qint64 size_ = 0;
  int sock_ = -1;
  int listing_ = -1; // tar's listing
  int errors_ = -1;  // stderr of the decompressor and tar
  pid_t unzip_ = -1;
  pid_t tar_ = -1;
  bool stagesEnded_ = false;
  int unzipStatus_ = 0, tarStatus_ = 0;
  bool unpacked_ = false;
  std::unique_ptr<TagStream> tags_;
  QByteArray batch_; // small pieces gathered before they go on to tar
  // Writes back what tar has written so far while it runs.
  std::thread writeback_;
  std::mutex writebackMutex_;
  std::condition_variable writebackWake_;
  bool writebackStop_ = false;
  bool writebackTail_ = false;
  // What the listing told so far.
  QByteArray line_;
  bool lineTooLong_ = false;
  QString listingError_; // the first entry refused
  QString bound_;        // the bound that stopped the unpack
  int entries_ = 0;      // every entry tar made, directories it made itself too
  int members_ = 0;      // the archive's own members
  qint64 listedBytes_ = 0;
  qint64 predictedUse_ = 0; // blocks the listed members take
  qint64 freeAtStart_ = 0;
  qint64 block_ = 4096;
  QByteArray errorText_; // the first kMaxErrorText bytes
};

// Verifies a raw Ed25519 signature of `data` with a PEM public key.
bool verifySignature(const QByteArray &data, const QByteArray &signature,
                     const QByteArray &publicKeyPem, QString *error);
// The same over a file's bytes, read through a mapping of the file.
bool verifyFileSignature(const QString &path, const QByteArray &signature,
                         const QByteArray &publicKeyPem, QString *error);

// The public key an installation configures for viewer archives (settings
// key "viewer_signing_key", system file first); empty when none is set.
QByteArray configuredSigningKey();

// Writes the version text atomically and synced.
bool writeVersionFile(const QString &cacheDir, const QByteArray &version);

// Staging directories left by an earlier run that died (or by an update
// whose old tree was not yet removed). Only the holder of the update lock
// may remove them: a running update unpacks into one.
bool hasStaleStaging(const QString &cacheDir);
void removeStaleStaging(const QString &cacheDir);

// Size rules of the server archive: the plain form must have more than
// kMinArchiveBytes, the compressed form more than kMinCompressedBytes; the
// compressed form may not announce more than kMaxArchiveBytes.
constexpr int kMinArchiveBytes = 5000000;
constexpr int kMinCompressedBytes = 1000000;
constexpr int kMaxArchiveBytes = 1 << 30;

// Bounds of the unpack. A viewer bundle is some hundreds of MB in some
// thousands of files; an archive that unpacks to more, or leaves less than
// kMinFreeCacheBytes free on the cache's file system, is stopped there.
constexpr qint64 kMaxUnpackedBytes = qint64(4) << 30;
constexpr int kMaxUnpackedEntries = 50000;
constexpr qint64 kMinFreeCacheBytes = qint64(128) << 20;

// Unpacks the compressed form (4-byte big-endian length, zlib stream); an
// empty array when it is malformed or announces more than kMaxArchiveBytes.
QByteArray uncompressArchive(const char *data, int length);

// Writes this loader's tag into an existing executable in place: it is never
// created, extended or truncated. `name` is the name write_tag is told.
// False when the file cannot be opened, sized or mapped.
bool writeTagInPlace(const QString &path, const char *name);

enum class DownloadOutcome {
  Installed, // the new viewer is in place and the version recorded
  NoArchive, // fetch failed, or the archive is too small
  Refused,   // the archive came but was not installed (see error)
};

struct ViewerDownload {
  QByteArray dir;          // server directory
  bool compressed = false; // fetch the ".qz" form
  QByteArray version;      // recorded on success
  QByteArray signingKey;   // PEM public key; empty: the archive is unverified
  QString cacheDir;
  bool tagViewer = true; // write this loader's tag into the staged viewer
  bool repaired = false; // a reinstall of the cached version that spends its repair
  // Hears the share received (0-99) while the archive arrives.
  std::function<void(int percent)> progress;
  // Runs as soon as the new viewer is in place, before what was installed
  // is recorded (the loader launches it there).
  std::function<void()> inPlace;
};

// Fetches the archive by the current transport and unpacks it into staging
// as it arrives, checks its size and (with a key) its signature
// "<archive>.sig" from the same directory over the staged archive file,
// installs it and tags the viewer. The old viewer and version file stay on
// any failure; the cached viewer is then tagged in place instead.
DownloadOutcome downloadViewer(const ViewerDownload &download, QString *error);

} // namespace update
