#include "loader/unpack_pipeline.h"

#include "loader/unpack_stage.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace unpack {

namespace {

// What is kept of the decompressor's and tar's error output.
constexpr int kMaxErrorText = 4096;

// One read from a child's pipe: the bytes read, or 0 when nothing came now
// or the child closed it (then it is closed here too).
ssize_t readChildPipe(UniqueFd &fd, char *buf, size_t size) {
  const ssize_t n = ::read(fd.get(), buf, size);
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN)))
    return qMax<ssize_t>(n, 0);
  fd.reset();
  return 0;
}

} // namespace

OwnedChild::OwnedChild(OwnedChild &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

OwnedChild &OwnedChild::operator=(OwnedChild &&other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

int OwnedChild::wait() {
  int status = -1;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

void OwnedChild::kill() {
  signalKill();
  wait();
}

void OwnedChild::signalKill() const {
  if (pid_ > 0)
    ::kill(pid_, SIGKILL);
}

UnpackPipeline::~UnpackPipeline() { stop(); }

bool UnpackPipeline::start(const char *decompressor, const QString &root, Judge judge,
                           QString *error) {
  // The stream goes through a socket into the decompressor and from there
  // through a pipe into tar. A socket: a decompressor that stops reading
  // gives EPIPE on send(MSG_NOSIGNAL), never a SIGPIPE for the whole loader.
  // The decompressor is our own child, not tar's (-I): behind tar it would
  // get the stream through tar's relay in 10 KiB records, a third slower.
  // tar's listing and both error outputs come back through pipes of their
  // own; the error text stays in memory, since the cache may be full.
  int pair[2] = {-1, -1}, flow[2] = {-1, -1}, list[2] = {-1, -1}, err[2] = {-1, -1};
  const bool made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 &&
                    pipe2(flow, O_CLOEXEC) == 0 && pipe2(list, O_CLOEXEC) == 0 &&
                    pipe2(err, O_CLOEXEC) == 0;
  input_.reset(pair[0]);
  listing_.reset(list[0]);
  errors_.reset(err[0]);
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The children's ends: each stage has its own copy once it runs.
  const UniqueFd childEnds[] = {UniqueFd(pair[1]), UniqueFd(flow[0]), UniqueFd(flow[1]),
                                UniqueFd(list[1]), UniqueFd(err[1])};
  if (made && wake_.valid()) {
    // tar reads whole records; a larger pipe lets the decompressor run ahead.
    fcntl(flow[1], F_SETPIPE_SZ, 1 << 20);
    unzip_ = OwnedChild(spawnStage({decompressor, "-d"}, pair[1], flow[1], err[1]));
    // --no-same-permissions: modes pass the umask and lose setuid, setgid
    // and sticky bits, for root too.
    if (unzip_.valid())
      tar_ = OwnedChild(spawnStage(
          {"tar", "-x", "-v", "-v", "--numeric-owner", "--full-time", "--quoting-style=escape",
           "--no-same-owner", "--no-same-permissions", "-f", "-", "-C", QFile::encodeName(root)},
          flow[0], list[1], err[1]));
  }
  if (!tar_.valid()) {
    stop();
    *error = QStringLiteral("tar konnte nicht gestartet werden");
    return false;
  }
  watcher_ = std::thread([this, judge = std::move(judge)] { watch(judge); });
  return true;
}

void UnpackPipeline::send(const char *data, qint64 size) {
  // A blocking send: the watcher drains what the stages say, so no stage
  // waits for this thread, and a stage that is ended wakes it with EPIPE.
  while (size > 0 && input_.valid()) {
    const ssize_t sent = ::send(input_.get(), data, size_t(size), MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= sent;
    } else if (sent == 0 || errno != EINTR) {
      input_.reset();
    }
  }
}

bool UnpackPipeline::finish(QString *error) {
  input_.reset();
  if (stopped_)
    return true;
  // The stages end when their input does; the watcher with their output.
  if (watcher_.joinable())
    watcher_.join();
  unzipStatus_ = unzip_.wait();
  tarStatus_ = tar_.wait();
  ended_ = true;
  if (!watchError_.isEmpty()) {
    *error = watchError_;
    return false;
  }
  return true;
}

void UnpackPipeline::joinWatcher() {
  if (!watcher_.joinable())
    return;
  eventfd_write(wake_.get(), 1);
  watcher_.join();
}

void UnpackPipeline::stop() {
  stopped_ = true;
  input_.reset();
  // Killed first: a stage that is gone closes its output, and nothing
  // it writes meanwhile is read any more.
  unzip_.signalKill();
  tar_.signalKill();
  joinWatcher();
  listing_.reset();
  errors_.reset();
  wake_.reset();
  unzip_.kill();
  tar_.kill();
}

void UnpackPipeline::endStagesNow() {
  unzip_.signalKill();
  tar_.signalKill();
  judged_.store(true, std::memory_order_release);
}

void UnpackPipeline::readErrors() {
  char buf[4096];
  const ssize_t n = readChildPipe(errors_, buf, sizeof buf);
  if (n > 0)
    errorText_.append(buf, int(qMin<qint64>(n, kMaxErrorText - errorText_.size())));
}

void UnpackPipeline::watch(const Judge &judge) {
  using Clock = std::chrono::steady_clock;
  bool judging = true;
  auto next = Clock::now() + std::chrono::milliseconds(kWatchMs);
  std::vector<char> buf(64 << 10);
  while (listing_.valid() || errors_.valid()) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake_.get(), POLLIN, 0};
    const int atListing = listing_.valid() ? int(n) : -1;
    if (listing_.valid())
      fds[n++] = {listing_.get(), POLLIN, 0};
    const int atErrors = errors_.valid() ? int(n) : -1;
    if (errors_.valid())
      fds[n++] = {errors_.get(), POLLIN, 0};
    int timeout = -1;
    if (judging)
      timeout = int(qMax<qint64>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
    if (poll(fds, n, timeout) < 0) {
      if (errno == EINTR)
        continue;
      watchError_ =
          QStringLiteral("tar nicht erreichbar: %1").arg(QString::fromLocal8Bit(strerror(errno)));
      endStagesNow();
      return;
    }
    if (fds[0].revents)
      return;
    if (atListing >= 0 && fds[atListing].revents) {
      const ssize_t got = readChildPipe(listing_, buf.data(), buf.size());
      if (got > 0 && judging && judge.listing && !judge.listing(buf.data(), got)) {
        judging = false;
        endStagesNow();
      }
    }
    if (atErrors >= 0 && fds[atErrors].revents && errors_.valid())
      readErrors();
    if (judging && Clock::now() >= next) {
      next = Clock::now() + std::chrono::milliseconds(kWatchMs);
      if (judge.tick && !judge.tick()) {
        judging = false;
        endStagesNow();
      }
    }
  }
}

} // namespace unpack
