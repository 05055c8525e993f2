#pragma once

#include "core/unique_fd.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <sys/types.h>
#include <thread>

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
  // Ends it at once and leaves the reaping to wait() or kill().
  void signalKill() const;

private:
  pid_t pid_ = -1;
};

class UnpackPipeline {
public:
  // Judges what tar does, on the pipeline's own watcher thread while the
  // stages run, whether bytes are sent or not: `listing` hears tar's listing
  // as it comes, `tick` runs every kWatchMs. Either one returning false ends
  // both stages at once; what the caller sends then finds no reader.
  struct Judge {
    std::function<bool(const char *data, qint64 size)> listing;
    std::function<bool()> tick;
  };
  static constexpr int kWatchMs = 20;

  UnpackPipeline() = default;
  ~UnpackPipeline();
  UnpackPipeline(const UnpackPipeline &) = delete;
  UnpackPipeline &operator=(const UnpackPipeline &) = delete;

  // Starts `decompressor -d | tar -x -v -v ... -C root` and the watcher that
  // judges it. False with `error` when a stage cannot be started (nothing is
  // left running then).
  bool start(const char *decompressor, const QString &root, Judge judge, QString *error);
  // The decompressor still takes input.
  bool takesInput() const { return input_.valid(); }
  // Sends the bytes; returns when all went out or the decompressor stopped
  // reading (takesInput() is false then).
  void send(const char *data, qint64 size);
  // Closes the decompressor's input, waits until both stages have closed
  // their output and reaps them. False with `error` when the watcher lost
  // the stages (then they were ended).
  bool finish(QString *error);
  // Ends both stages at once; what they said so far stays.
  void stop();
  // The judge ended the stages, or the watcher lost them; safe from any
  // thread. stop() or finish() then tells the rest.
  bool judgedStop() const { return judged_.load(std::memory_order_acquire); }

  bool ended() const { return ended_; }
  int tarStatus() const { return tarStatus_; }
  int decompressorStatus() const { return unzipStatus_; }
  // The first bytes of what both stages wrote to their error output; read
  // it once the stages were stopped or finished.
  const QByteArray &errorText() const { return errorText_; }

private:
  // The watcher thread: reads the listing and the error output until both
  // close or it is woken to end, and runs the judge.
  void watch(const Judge &judge);
  void endStagesNow();
  void readErrors();
  void joinWatcher();

  UniqueFd input_; // the socket into the decompressor
  // The watcher's alone while it runs:
  UniqueFd listing_; // tar's listing
  UniqueFd errors_;  // stderr of the decompressor and tar
  QByteArray errorText_;
  QString watchError_;
  // Wakes the watcher to end; written by the owner.
  UniqueFd wake_;
  std::thread watcher_;
  std::atomic<bool> judged_{false};
  // Reaped only once the watcher has ended, so it never signals a pid
  // that was already reaped.
  OwnedChild unzip_;
  OwnedChild tar_;
  bool ended_ = false;
  bool stopped_ = false;
  int unzipStatus_ = 0, tarStatus_ = 0;
};

} // namespace unpack
