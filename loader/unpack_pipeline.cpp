#include "loader/unpack_pipeline.h"

#include "loader/unpack_stage.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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
  if (pid_ > 0)
    ::kill(pid_, SIGKILL);
  wait();
}

bool UnpackPipeline::start(const char *decompressor, const QString &root, QString *error) {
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
  // The children's ends: each stage has its own copy once it runs.
  const UniqueFd childEnds[] = {UniqueFd(pair[1]), UniqueFd(flow[0]), UniqueFd(flow[1]),
                                UniqueFd(list[1]), UniqueFd(err[1])};
  if (made) {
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
  return true;
}

bool UnpackPipeline::send(const char *data, qint64 size, const ListingReader &listing,
                          QString *error) {
  return !input_.valid() || pump(data, size, false, listing, error);
}

bool UnpackPipeline::finish(const ListingReader &listing, QString *error) {
  input_.reset();
  const bool ok = pump(nullptr, 0, true, listing, error);
  if (stopped_)
    return ok;
  unzipStatus_ = unzip_.wait();
  tarStatus_ = tar_.wait();
  ended_ = true;
  return ok;
}

void UnpackPipeline::stop() {
  stopped_ = true;
  input_.reset();
  listing_.reset();
  errors_.reset();
  unzip_.kill();
  tar_.kill();
}

void UnpackPipeline::readErrors() {
  char buf[4096];
  const ssize_t n = readChildPipe(errors_, buf, sizeof buf);
  if (n > 0)
    errorText_.append(buf, int(qMin<qint64>(n, kMaxErrorText - errorText_.size())));
}

bool UnpackPipeline::pump(const char *data, qint64 size, bool toEnd, const ListingReader &listing,
                          QString *error) {
  for (;;) {
    const bool sending = size > 0 && input_.valid();
    pollfd fds[3];
    nfds_t n = 0;
    if (sending)
      fds[n++] = {input_.get(), POLLOUT, 0};
    const int atListing = listing_.valid() ? int(n) : -1;
    if (listing_.valid())
      fds[n++] = {listing_.get(), POLLIN, 0};
    const int atErrors = errors_.valid() ? int(n) : -1;
    if (errors_.valid())
      fds[n++] = {errors_.get(), POLLIN, 0};
    if (!sending && (!toEnd || n == 0))
      return true;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR)
        continue;
      *error =
          QStringLiteral("tar nicht erreichbar: %1").arg(QString::fromLocal8Bit(strerror(errno)));
      return false;
    }
    if (atListing >= 0 && fds[atListing].revents) {
      char buf[64 << 10];
      const ssize_t got = readChildPipe(listing_, buf, sizeof buf);
      if (got > 0 && !listing(buf, got))
        return true;
    }
    if (atErrors >= 0 && fds[atErrors].revents && errors_.valid())
      readErrors();
    if (sending && input_.valid() && fds[0].revents) {
      const ssize_t sent = ::send(input_.get(), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        data += sent;
        size -= sent;
      } else if (sent == 0 || (errno != EAGAIN && errno != EINTR)) {
        input_.reset();
      }
    }
  }
}

} // namespace unpack
