#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "loader/listing_bounds.h"
#include "loader/tree_writeback.h"
#include "loader/unpack_pipeline.h"
#include "loader/viewer_tag.h"

// Unpacking a viewer archive into a staging directory of the cache, within
// bounds, so that nothing of it is live before it is checked.
namespace unpack {

// Unpacks a bzip2 tar stream into a private staging directory in the cache:
// the decompressor reads it through a socket and feeds one tar (-x -v -v),
// so the archive is decompressed once and never held whole. tar's listing is
// read as it comes (each line names a member before its data is written) and
// the free space looked at every few tens of milliseconds, on a thread of
// their own whether data arrives or not, so the unpack stops at once when it
// passes a bound. A staged copy keeps the same floor and byte bound. The
// listing and the unpacked tree are checked before anything is swapped into
// place; the staging directory (and the staged archive copy) go with this
// object.
// Staging left by earlier runs is the lock holder's to remove, not this.
class StagedUnpack {
public:
  // Which part of the unpack failed first.
  enum class Failure {
    None,
    Staging,  // the staging directory or the staged archive copy
    Pipeline, // the decompressor or tar could not be started or reached
    Refused,  // the listing named a member that may not be unpacked
    Bound,    // entries, bytes or room
    Stages,   // the decompressor or tar ended with an error
    Content,  // the unpacked tree: empty, a refused entry, no viewer
  };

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
  // to tar. False once the unpack has failed: the rest of the transfer is of
  // no use.
  bool write(const char *data, qint64 size);
  // The size the transport announced for the archive. A staged copy that
  // would pass kMaxUnpackedBytes or leave less than kMinFreeCacheBytes free
  // is refused before a byte of it is stored; false then, as write().
  bool announce(qint64 size);
  bool failed() const;
  Failure failure() const { return failure_; }
  qint64 size() const { return size_; }
  QString archivePath() const;
  // Completes the staged archive copy; false ("Laenge ...") when it is short.
  bool closeArchive(QString *error);
  // Ends the stream (or unpacks the staged copy), waits for tar, removes the
  // staged archive copy, checks the listing, the tree and the viewer
  // executable.
  bool finishUnpack(QString *error);
  // After a finishUnpack that succeeded: the directory that holds the
  // checked bundle, for the commit to swap in.
  QString root() const { return root_; }
  // Hears, while finishUnpack feeds the staged copy to the decompressor,
  // the bytes fed so far and the copy's size.
  std::function<void(qint64 fed, qint64 total)> feedProgress;
  // The staging holds a tree that a process still uses (the bundle a swap
  // replaced): it stays for a later start instead of going with this unpack.
  void keepStaging() { keep_ = true; }

private:
  bool startTar(QString *error);
  void toTar(const char *data, qint64 size);
  void fail(Failure part, const QString &why);
  // The decompressor's input closed: reads what the stages still say and
  // waits for them.
  void endStages();
  void flushBatch();
  // The staged copy's batch goes to disk when the floor stays free.
  void storeBatch();
  bool roomFor(qint64 bytes) const;
  bool stagesFailed() const;
  // The watcher ended the stages: their verdict becomes the failure.
  void takeVerdict();
  void failByBounds();

  QString cacheDir_;
  std::unique_ptr<QTemporaryDir> staging_;
  QString root_;
  QFile archive_;
  qint64 size_ = 0;
  qint64 block_ = 4096; // of the cache's file system
  std::unique_ptr<TagStream> tags_;
  QByteArray batch_; // small pieces gathered before they go on to tar
  UnpackPipeline pipeline_;
  TreeWriteback writeback_;
  ListingBounds bounds_;
  Failure failure_ = Failure::None;
  QString why_; // of the first failure
  bool keep_ = false;
};

} // namespace unpack
