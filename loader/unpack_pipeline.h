#pragma once

#include "core/unique_fd.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <sys/types.h>

// The two processes of an unpack, the decompressor feeding tar, as one
// object that owns their descriptors and the children themselves: whatever
// path leaves it, both are ended and reaped and every descriptor is closed.
namespace unpack {

// A child process with one owner: killed and reaped when the owner goes.
class OwnedChild {
public:
  OwnedChild() = default;
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  ~OwnedChild() { kill(); }
  OwnedChild(OwnedChild &&other) noexcept;
  OwnedChild &operator=(OwnedChild &&other) noexcept;
  OwnedChild(const OwnedChild &) = delete;
  OwnedChild &operator=(const OwnedChild &) = delete;

  bool valid() const { return pid_ > 0; }
  // Waits for the child's end: its wait status, -1 without a child.
  int wait();
  // Ends it at once and reaps it.
  void kill();

private:
  pid_t pid_ = -1;
};

class UnpackPipeline {
public:
  // Hears what a stage says: tar's listing, or the error output of both.
  // The listing's reader returns false to stop the pipeline at once.
  using ListingReader = std::function<bool(const char *data, qint64 size)>;

  UnpackPipeline() = default;
  UnpackPipeline(const UnpackPipeline &) = delete;
  UnpackPipeline &operator=(const UnpackPipeline &) = delete;

  // Starts `decompressor -d | tar -x -v -v ... -C root`. False with `error`
  // when a stage cannot be started (nothing is left running then).
  bool start(const char *decompressor, const QString &root, QString *error);
  // The decompressor still takes input.
  bool takesInput() const { return input_.valid(); }
  // Sends the bytes while reading what the stages say. Returns when all
  // went out, the decompressor stopped reading (takesInput() is false), the
  // listing's reader said stop, or poll failed (then false with `error`).
  bool send(const char *data, qint64 size, const ListingReader &listing, QString *error);
  // Closes the decompressor's input, reads what the stages still say until
  // both have closed their output, and reaps them.
  bool finish(const ListingReader &listing, QString *error);
  // Ends both stages at once; what they said so far stays.
  void stop();

  bool ended() const { return ended_; }
  int tarStatus() const { return tarStatus_; }
  int decompressorStatus() const { return unzipStatus_; }
  // The first bytes of what both stages wrote to their error output.
  const QByteArray &errorText() const { return errorText_; }

private:
  // With toEnd, also until both outputs closed. False when poll failed.
  bool pump(const char *data, qint64 size, bool toEnd, const ListingReader &listing,
            QString *error);
  void readErrors();

  UniqueFd input_;   // the socket into the decompressor
  UniqueFd listing_; // tar's listing
  UniqueFd errors_;  // stderr of the decompressor and tar
  OwnedChild unzip_;
  OwnedChild tar_;
  bool ended_ = false;
  bool stopped_ = false;
  int unzipStatus_ = 0, tarStatus_ = 0;
  QByteArray errorText_;
};

} // namespace unpack
