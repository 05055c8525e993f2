#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

#include "loader/viewer_tag.h"

// Unpacking a viewer archive into a staging directory of the cache, within
// bounds, so that nothing of it is live before it is checked.
namespace unpack {

// Bounds of the unpack. A viewer bundle is some hundreds of MB in some
// thousands of files; an archive that unpacks to more, or leaves less than
// kMinFreeCacheBytes free on the cache's file system, is stopped there.
constexpr qint64 kMaxUnpackedBytes = qint64(4) << 30;
constexpr int kMaxUnpackedEntries = 50000;
constexpr qint64 kMinFreeCacheBytes = qint64(128) << 20;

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
  // After a finishUnpack that succeeded: the directory that holds the
  // checked bundle, for the commit to swap in.
  QString root() const { return root_; }
  // Hears, while finishUnpack feeds the staged copy to the decompressor,
  // the bytes fed so far and the copy's size.
  std::function<void(qint64 fed, qint64 total)> feedProgress;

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

} // namespace unpack
