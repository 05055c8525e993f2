/*
 * Runs one blocking IPv4 TCP client connection over the system socket calls, with time-outs,
 * logging and a guard against slow transfers. connect() resolves the name, makes at most two
 * non-blocking attempts, puts the descriptor back into blocking mode and reads the addresses of
 * both ends; the receive methods then wait by means of SO_RCVTIMEO. The connected flag and the
 * descriptor are separate state: the flag gates sending and receiving, and a hard error in a timed
 * receive drops both. send() and the timed receivers feed their byte counts into one shared pace,
 * which the timed receivers check between reads.
 */
#include "net/native_socket.h"

#include "core/log/logging.h"
#include "core/log/socket_log_switch.h"
#include "core/unique_fd.h"
#include "net/socket_log.h"
#include "net/transfer_pace.h"
#include "platform/monotonic_clock.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Milliseconds for one attempt: with the default and two attempts, connect() can wait about 20 s,
// name lookup not counted. close() also takes it as its waiting time when the descriptor has no
// receive time-out yet.
int native_socket_attempt_timeout = 10000;

class NativeSocketPrivate {
public:
  QByteArray host; // trimmed server name; the peer's numeric address after a connect
  uint16_t port = 0;
  QByteArray localAddress;
  uint16_t localPort = 0;
  // Empty but not null means the lookup has run and found no interface, so it is not repeated.
  QByteArray macCompact; // null until built
  QByteArray macText;
  UniqueFd fd;
  // Can be false while fd still holds an open descriptor, because classify() clears just this
  // flag; the next connect() then replaces the descriptor.
  bool connected = false;
  NativeSocket::SocketError error = NativeSocket::NoError;
  NativeSocket::NetworkLayerProtocol protocol = NativeSocket::UnknownProtocol;
  NativeSocket::SocketType socketType = NativeSocket::UnknownSocketType;
  int rcvTimeoutMs = -1; // SO_RCVTIMEO currently on fd; -1 none set
  net::TransferPace pace;
};

using platform::monotonicMs;

namespace {

// Live objects; when the count falls to zero, the destructor closes the log they share.
int instances = 0;
int logLevel() { return socket_log_switch::level(); }

// False (with a warning) once the transfer is too slow or past its deadline.
bool paceHolds(net::TransferPace &pace) {
  switch (pace.check(monotonicMs())) {
  case net::TransferPace::TooSlow:
    qWarning("NativeSocket: fewer than %d bytes in %d s, abort\n", net::kLowSpeedBytes,
             net::kLowSpeedWindowMs / 1000);
    return false;
  case net::TransferPace::PastDeadline:
    qWarning("NativeSocket: transfer not done after %d s, abort\n", int(pace.deadlineMs() / 1000));
    return false;
  default:
    return true;
  }
}

const char *errorName(NativeSocket::SocketError e) {
  switch (e) {
  case NativeSocket::InvalidSocket:
    return "InvalidSocket";
  case NativeSocket::ConnectionRefused:
    return "ConnectionRefused";
  case NativeSocket::ConnectionTimeOut:
    return "ConnectionTimeOut";
  case NativeSocket::HostUnreachable:
    return "HostUnreachable";
  case NativeSocket::AddressNotAvailable:
    return "AddressNotAvailable";
  default:
    return "NoError";
  }
}

// Kind of a pending socket error, NoError for values outside the five classified ones.
NativeSocket::SocketError kindOf(int err) {
  switch (err) {
  case ENOTSOCK:
    return NativeSocket::InvalidSocket;
  case ECONNREFUSED:
    return NativeSocket::ConnectionRefused;
  case ETIMEDOUT:
    return NativeSocket::ConnectionTimeOut;
  case EHOSTUNREACH:
    return NativeSocket::HostUnreachable;
  case EADDRNOTAVAIL:
    return NativeSocket::AddressNotAvailable;
  default:
    return NativeSocket::NoError;
  }
}

bool setBlocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0)
    return false;
  // The flags are read first and changed in one bit, so the descriptor's other status flags
  // survive.
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  return fcntl(fd, F_SETFL, fl) == 0;
}

// The return value tells whether the query worked; the socket's own error goes to *err. Reading
// SO_ERROR also clears it in the kernel, so a caller has to keep what it gets: a second query
// reports 0.
int pendingError(int fd, int *err) {
  socklen_t len = sizeof(*err);
  *err = 0;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}

QByteArray dumpOf(const void *data, int limit, int size) {
  if (!data)
    return hex_dump(nullptr, limit, size);
  // Masked whole before the cut, so a secret crossing the limit shows nothing.
  QByteArray copy(static_cast<const char *>(data), qMax(0, size));
  mask_secret_bytes(copy);
  // With a limit of 128 and 300 bytes of data, all 300 are masked, 128 are dumped and the text
  // ends in "    ..." to show the cut.
  copy.truncate(qMin(size, limit));
  QByteArray d = hex_dump(copy.constData(), limit, copy.size());
  if (size > limit && !d.endsWith("    ..."))
    d += "    ...";
  return d;
}

// From level 5 on, received data is dumped in full; below that, 128 bytes at most.
int recvDumpLimit(int size) { return logLevel() >= 5 ? size : 128; }

} // namespace

// Messages of this class are built only when the log is on.
#define SLOG(...)                                                                                  \
  do {                                                                                             \
    if (logLevel() > 0)                                                                            \
      socket_log(__VA_ARGS__);                                                                     \
  } while (0)

// The other constructor delegates to this one, so an object is counted once either way.
NativeSocket::NativeSocket() : d(new NativeSocketPrivate) { ++instances; }

NativeSocket::NativeSocket(const char *host, int port) : NativeSocket() {
  setHostAndPort(host, port);
}

// A connected object goes through the orderly close(), so destruction can block while it waits for
// the peer.
NativeSocket::~NativeSocket() {
  if (d->connected)
    close();
  delete d;
  if (--instances <= 0) {
    instances = 0;
    close_socket_log();
  }
}

// Host and port are stored together after all checks have passed; a refused call leaves the former
// pair as it was. Spaces at both ends are cut off, other white space is kept.
bool NativeSocket::setHostAndPort(const char *host, int port) {
  if (!host || !*host) {
    SLOG("NativeSocket::setHostAndPort: No servername.\n");
    return false;
  }
  // Tested after narrowing to 16 bits, so 65536 becomes 0 and is refused too.
  if (static_cast<uint16_t>(port) == 0) {
    SLOG("NativeSocket::setHostAndPort: No port.\n");
    return false;
  }
  QByteArray h(host);
  int b = 0, e = h.size();
  while (b < e && h[b] == ' ')
    ++b;
  while (e > b && h[e - 1] == ' ')
    --e;
  if (b == e) {
    SLOG("NativeSocket::setHostAndPort: Only spaces in servername.\n");
    return false;
  }
  d->host = h.mid(b, e - b);
  d->port = static_cast<uint16_t>(port);
  return true;
}

// The recorded time-out has to go with the descriptor: a new one starts without SO_RCVTIMEO, and a
// stale value here would let the timed receivers skip setting it and block without limit. The
// connected flag is left to the caller.
void NativeSocket::closeDescriptor() {
  d->fd.reset();
  d->rcvTimeoutMs = -1;
}

// An err of 0 resets the stored error, one of the five known kinds replaces it, and any other
// value changes neither the error nor the flag.
void NativeSocket::classify(int err, bool clearConnected) {
  SocketError k = kindOf(err);
  if (err == 0) {
    d->error = NoError;
  } else if (k != NoError) {
    d->error = k;
    if (clearConnected)
      d->connected = false;
  }
}

// Makes one connect attempt bounded by timeoutMs. On success the descriptor is blocking again; on
// failure it is left non-blocking and the caller must discard it. d->error is set for the five
// known kinds, so a plain time-out or an unlisted error returns false and leaves it alone.
bool NativeSocket::attempt(const struct sockaddr *address, int timeoutMs) {
  setBlocking(d->fd.get(), false);
  int rc;
  do {
    rc = ::connect(d->fd.get(), address, sizeof(sockaddr_in));
  } while (rc < 0 && errno == EINTR);
  int err = 0;
  if (rc < 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is then awaited
    // below.
    if (errno != EINPROGRESS) {
      // An immediate refusal is as final as one reported later.
      err = errno;
      if (kindOf(err) == NoError)
        return false;
    } else {
      const int64_t deadline = monotonicMs() + timeoutMs;
      pollfd p{d->fd.get(), POLLOUT, 0};
      int n;
      for (;;) {
        // Recomputed on each round, so a signal that interrupts poll() does not extend the wait:
        // with 10000 ms allowed and an interruption after 4000, 6000 remain.
        int left = int(qMax<int64_t>(0, deadline - monotonicMs()));
        n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
          continue;
        break;
      }
      // 0 means the time ran out, a negative value that poll() itself failed.
      if (n != 1)
        return false;
      // poll() reports a failed connect as ready too, so SO_ERROR decides between success and
      // failure.
      if (pendingError(d->fd.get(), &err) != 0)
        return false;
    }
  }
  SocketError k = kindOf(err);
  if (k != NoError) {
    d->error = k;
    SLOG("NativeSocket::connect: Can't connect to %s (%s)\n", d->host.constData(), errorName(k));
    return false;
  }
  if (err != 0)
    return false; // any other pending error is a failed attempt, never a connection
  // The receive methods need blocking mode: SO_RCVTIMEO has no effect on a non-blocking socket,
  // and their loops would spin on EAGAIN instead of waiting.
  setBlocking(d->fd.get(), true);
  return true;
}

// NotAttempted covers refused arguments, a failed lookup, a missing descriptor and an existing
// connection to another host or port; AttemptsFailed means the attempts themselves failed. An
// existing connection is never dropped here. The comparison uses the stored host, which after a
// connect is the peer's numeric address.
int NativeSocket::connect(const char *host, int port) {
  if (isConnected()) {
    if (host && d->host == host && static_cast<uint16_t>(port) == d->port)
      return Connected;
    return NotAttempted;
  }
  if (!setHostAndPort(host, port))
    return NotAttempted;

  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in below valid. The
  // first address found is used, further ones are not tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
    return NotAttempted;
  sockaddr_in address;
  memcpy(&address, res->ai_addr, sizeof address);
  address.sin_port = htons(d->port);
  freeaddrinfo(res);

  // Cleared once for both attempts, so an error kind from the first stays visible if the second
  // fails without a known kind.
  d->error = NoError;
  for (int i = 0; i < 2; ++i) {
    // Each attempt on a fresh descriptor: a socket whose connect failed is
    // in an unspecified state.
    closeDescriptor();
    d->fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!d->fd) {
      SLOG("NativeSocket::connect: Did not get socket.\n");
      return NotAttempted;
    }
    if (attempt(reinterpret_cast<sockaddr *>(&address), native_socket_attempt_timeout)) {
      d->connected = true;
      updateAddresses();
      return Connected;
    }
    // A refusal is a definite answer and ends the loop; a time-out or other failure gets the
    // second attempt.
    if (d->error == ConnectionRefused)
      break;
  }
  closeDescriptor();
  if (d->error == ConnectionRefused)
    SLOG("NativeSocket::connect: Can't connect to %s, connection refused\n", host);
  else
    SLOG("NativeSocket::connect: Can't connect to %s\n", host);
  return AttemptsFailed;
}

// Goes back to the stored host, which is a numeric address if there was a connection before. The
// local copy keeps the text alive while setHostAndPort() assigns d->host.
int NativeSocket::reconnect() {
  if (isConnected())
    return Connected;
  QByteArray h = d->host;
  return connect(h.isEmpty() ? nullptr : h.constData(), d->port);
}

// Takes the pending socket error into account: a known kind is stored and ends the connection, no
// error resets error() to NoError. An orderly close by the peer is no socket error, so the result
// stays true after it.
bool NativeSocket::isConnected() {
  if (!d->connected)
    return false;
  int err;
  if (!d->fd || pendingError(d->fd.get(), &err) != 0)
    return d->connected;
  classify(err, true);
  return d->connected;
}

void NativeSocket::updateError() {
  int err;
  if (!d->fd || pendingError(d->fd.get(), &err) != 0)
    return;
  classify(err, true);
}

// Sends the end of stream first and then waits, so data already sent can still reach the peer. The
// wait uses the time-out in force: 500 ms if a stoppable receive set that slice, or 10 s by
// default if none was set. What recv() returns does not alter the result.
int NativeSocket::close() {
  if (!d->connected) {
    SLOG("NativeSocket::close: not connected\n");
    return NotConnected;
  }
  ::shutdown(d->fd.get(), SHUT_WR);
  // Wait for the peer's end of stream (or one byte), bounded by the receive
  // time-out on the descriptor.
  if (d->rcvTimeoutMs < 0)
    setReceiveTimeout(unsigned(qMax(1, native_socket_attempt_timeout)));
  char c;
  ssize_t n;
  do {
    n = ::recv(d->fd.get(), &c, 1, MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  closeDescriptor();
  d->connected = false;
  return Closed;
}

// Success means the whole block was accepted by the system in one call. SendFailed can follow a
// partial send, so repeating the block may send its start twice; the connection stays marked as
// connected.
int NativeSocket::send(const void *data, int size) {
  if (!d->connected) {
    SLOG("NativeSocket::send: not connected\n");
    return NotConnected;
  }
  if (size < 0) {
    // Checked before the dump, which would read from a negative length.
    SLOG("NativeSocket::send: invalid size %d\n", size);
    return SendFailed;
  }
  if (logLevel() > 0) {
    socket_log("NativeSocket::send: write %d bytes\n", size);
    socket_log("NativeSocket::send: bytes:\n%s\n", dumpOf(data, 128, size).constData());
  }
  if (size > kMaxSendBytes) {
    SLOG("NativeSocket::send: Next block to send is too big: %d\n", size);
    return SendFailed;
  }
  ssize_t n;
  do {
    // A server that closes must not kill the process with SIGPIPE.
    n = ::send(d->fd.get(), data, size_t(qMax(0, size)), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0)
    d->pace.count(n);
  // A short count is treated as failure; the remainder is not sent from here.
  if (n == size) {
    SLOG("NativeSocket::send: returned\n");
    return size;
  }
  SLOG("NativeSocket::send: send failed: only %d bytes from %d bytes sent\n", int(n), size);
  return SendFailed;
}

// One plain read: returns what has arrived, which may be less than size, 0 when the peer has
// closed, or a negative value on error. It neither closes the descriptor on error nor counts
// towards the pace.
int NativeSocket::recv(void *buffer, int size) {
  if (!d->connected) {
    SLOG("NativeSocket::recv: not connected\n");
    return NotConnected;
  }
  SLOG("NativeSocket::recv: read %d bytes\n", size);
  ssize_t n;
  do {
    n = ::recv(d->fd.get(), buffer, size_t(qMax(0, size)), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    SLOG("NativeSocket::recv failed\n");
  else if (logLevel() > 0)
    socket_log("NativeSocket::recv: bytes:\n%s\n",
               dumpOf(buffer, recvDumpLimit(int(n)), int(n)).constData());
  return int(n);
}

// 0 stands both for nothing waiting and for a failed query.
int NativeSocket::bytesAvailable() {
  int n = 0;
  if (!d->fd || ioctl(d->fd.get(), FIONREAD, &n) != 0)
    return 0;
  SLOG("NativeSocket::bytesAvailable: %d bytes\n", n);
  return n;
}

// Fills the whole buffer or reports why not. timeoutMs limits the silence since the last received
// bytes, not the whole call. After ReceiveStopped or ReceiveTimedOut the connection stays open and
// the buffer may be partly filled, without the amount being reported.
int NativeSocket::recvWithTimeout(void *buffer, int size, int timeoutMs,
                                  const std::atomic<bool> *stop) {
  if (!d->connected) {
    SLOG("NativeSocket::recvWithTimeout: not connected\n");
    return ReceiveFailed;
  }
  SLOG("NativeSocket::recvWithTimeout: read %d bytes\n", size);
  // Must not reach recv(): a read of zero bytes returns 0, which the loop takes for the peer
  // closing.
  if (size == 0) {
    SLOG("NativeSocket::recvWithTimeout: empty size\n");
    return Received;
  }
  if (size < 0) {
    SLOG("NativeSocket::recvWithTimeout: negativ size -> abort\n");
    return ReceiveStopped;
  }
  // With a stop flag, a wait of 30000 ms is cut into slices of 500 so that the flag is looked at
  // twice a second; 300 ms stays one slice. The minimum of 1 matters because a zero SO_RCVTIMEO
  // means waiting forever.
  const int slice = qMax(1, (stop && timeoutMs > 500) ? 500 : timeoutMs);
  if (d->rcvTimeoutMs != slice)
    setReceiveTimeout(unsigned(slice));

  int64_t lastProgress = monotonicMs();
  char *pos = static_cast<char *>(buffer);
  int missing = size;
  for (;;) {
    ssize_t n = ::recv(d->fd.get(), pos, size_t(missing), 0);
    // The descriptor and the connected flag stay as they are here, leaving close() to the caller.
    if (n == 0) {
      SLOG("NativeSocket::recvWithTimeout: connection closed gracefully by peer ...\n");
      return PeerClosed;
    }
    if (n < 0) {
      int e = errno;
      if (e == EINTR)
        continue;
      // EAGAIN or EWOULDBLOCK just means a slice ran out; any other error ends the connection.
      if (e != EAGAIN && e != EWOULDBLOCK) {
        if (logLevel() > 0) {
          socket_log("NativeSocket::recvWithTimeout: failed with error %d '%s' reading %d bytes "
                     "(limit: %d msec)\n",
                     e, strerror(e), missing, slice);
          socket_log("NativeSocket::recvWithTimeout: abort=true\n");
        }
        closeDescriptor();
        d->connected = false;
        return ReceiveFailed;
      }
      SLOG("NativeSocket::recvWithTimeout: timedout after %d msec while reading %d bytes, "
           "continue\n",
           slice, missing);
    } else {
      SLOG("NativeSocket::recvWithTimeout: Bytes received: %d\n", int(n));
      pos += n;
      missing -= int(n);
      lastProgress = monotonicMs();
      d->pace.count(n);
      if (missing > 0)
        SLOG("NativeSocket::recvWithTimeout: received %d bytes, missing %d bytes\n", int(n),
             missing);
    }
    // Tested before completion, so a stop set during the last read gives ReceiveStopped even with
    // the buffer full.
    if (stop && stop->load(std::memory_order_relaxed)) {
      SLOG("NativeSocket::recvWithTimeout: stop=true -> exit\n");
      return ReceiveStopped;
    }
    // A peer that sends one byte every 9 s never trips a 10 s limit, because each byte restarts
    // it; the pace check below covers such a trickle.
    if (monotonicMs() - lastProgress >= timeoutMs && missing > 0) {
      SLOG("NativeSocket::recvWithTimeout: fatal timeout\n");
      return ReceiveTimedOut;
    }
    // Skipped once the buffer is full, so a finished read is not failed for having been slow.
    if (missing > 0 && !paceHolds(d->pace))
      return ReceiveTimedOut;
    if (missing == 0) {
      if (logLevel() > 0)
        socket_log("NativeSocket::recvWithTimeout: bytes:\n%s\n",
                   dumpOf(buffer, recvDumpLimit(size), size).constData());
      return Received;
    }
  }
}

// Same waiting rules as recvWithTimeout(), but fills several buffers in order. The caller's array
// is changed on the way: bases move forward and lengths shrink, so after an early return it shows
// what is still missing.
int NativeSocket::recvScatterWithTimeout(struct iovec *parts, int count, int timeoutMs,
                                         const std::atomic<bool> *stop) {
  if (!d->connected)
    return ReceiveFailed;
  // Empty parts are dropped first: if nothing but empty parts were left, recvmsg() would return 0
  // and look like a closed connection.
  while (count > 0 && parts->iov_len == 0) {
    ++parts;
    --count;
  }
  if (count == 0)
    return Received;
  const int slice = qMax(1, (stop && timeoutMs > 500) ? 500 : timeoutMs);
  if (d->rcvTimeoutMs != slice)
    setReceiveTimeout(unsigned(slice));
  int64_t lastProgress = monotonicMs();
  for (;;) {
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = size_t(count);
    ssize_t n = ::recvmsg(d->fd.get(), &m, 0);
    if (n == 0)
      return PeerClosed;
    if (n < 0) {
      const int e = errno;
      if (e == EINTR)
        continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        closeDescriptor();
        d->connected = false;
        return ReceiveFailed;
      }
    } else {
      lastProgress = monotonicMs();
      d->pace.count(n);
      // Spreads n bytes over the parts. For parts of 4 and 10 bytes and n = 6, the first takes 4
      // and is passed, the second takes 2 and is left with 8 bytes at offset 2.
      while (n > 0 && count > 0) {
        const size_t take = qMin(size_t(n), parts->iov_len);
        parts->iov_base = static_cast<char *>(parts->iov_base) + take;
        parts->iov_len -= take;
        n -= ssize_t(take);
        if (parts->iov_len == 0 && count > 0) {
          ++parts;
          --count;
        }
      }
      // Without this, empty parts at the end would keep count above zero after all data had
      // arrived, and the next recvmsg() would report a closed peer.
      while (count > 0 && parts->iov_len == 0) {
        ++parts;
        --count;
      }
    }
    if (stop && stop->load(std::memory_order_relaxed))
      return ReceiveStopped;
    if (count == 0)
      return Received;
    if (monotonicMs() - lastProgress >= timeoutMs || !paceHolds(d->pace))
      return ReceiveTimedOut;
  }
}

// The pace lives in the object and spans several calls, so a transfer made of many receives is
// judged as a whole until stopTransferPace().
void NativeSocket::startTransferPace(int deadlineMs) { d->pace.start(monotonicMs(), deadlineMs); }

void NativeSocket::stopTransferPace() { d->pace.stop(); }

// Returns all bytes read, including any that came after the marker in the same block; these are
// gone from the socket. The caller has to look for the marker itself, since a close, an error or
// the size limit also returns what was collected. timeoutMs applies to each read, not to the whole
// call.
QByteArray NativeSocket::recvUntilMarker(const char *marker, int timeoutMs) {
  QByteArray out;
  if (!d->connected) {
    SLOG("NativeSocket::recvUntilMarker: not connected\n");
    return out;
  }
  const QByteArray m(marker ? marker : "");
  SLOG("NativeSocket::recvUntilMarker: read until %s\n", m.constData());
  setReceiveTimeout(unsigned(qMax(1, timeoutMs)));
  char block[8192];
  for (;;) {
    if (out.size() >= kMaxMarkerRead) {
      // Out of step with the peer: nothing more of this connection is usable.
      SLOG("NativeSocket::recvUntilMarker: no marker within %d bytes\n", kMaxMarkerRead);
      closeDescriptor();
      d->connected = false;
      return out;
    }
    // Shortened near the end so that the result cannot grow past kMaxMarkerRead.
    const size_t want = size_t(qMin<int>(int(sizeof block), kMaxMarkerRead - out.size()));
    ssize_t n;
    do {
      n = ::recv(d->fd.get(), block, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      SLOG("NativeSocket::recvWithTimeout: Bytes received: %d\n", int(n));
      // Only the new bytes (and the marker's length before them) are searched.
      int from = qMax(0, out.size() - m.size() + 1);
      // The search start is taken before the append. With 100 bytes held and a marker of 4, it is
      // 97, so a marker split over two blocks is found from its first 1 to 3 bytes.
      out.append(block, int(n));
      if (out.indexOf(m, from) >= 0)
        return out;
      continue;
    }
    if (n == 0) {
      SLOG("NativeSocket::recvWithTimeout: connection closed gracefully by peer ...\n");
    } else {
      SLOG("NativeSocket::recvWithTimeout: failed with error reading %d byte block\n",
           int(sizeof block));
      // A time-out lands here as well, so unlike in recvWithTimeout() it ends the connection.
      closeDescriptor();
      d->connected = false;
    }
    return out;
  }
}

// The pointer refers to the stored text and is good until the host changes, as it does in
// connect(); copy it to keep it longer. Null means no host has been set yet.
const char *NativeSocket::peerName() const {
  return d->host.isNull() ? nullptr : d->host.constData();
}
uint16_t NativeSocket::peerPort() const { return d->port; }
const char *NativeSocket::localAddress() const {
  return d->localAddress.isNull() ? nullptr : d->localAddress.constData();
}
uint16_t NativeSocket::localPort() const { return d->localPort; }
NativeSocket::SocketError NativeSocket::error() const { return d->error; }
NativeSocket::NetworkLayerProtocol NativeSocket::protocol() const { return d->protocol; }
NativeSocket::SocketType NativeSocket::socketType() const { return d->socketType; }
int NativeSocket::descriptor() const { return d->fd.get(); }

// text must have room for 80 bytes. Either output may be null and is then skipped; an address of
// another family gives an empty text and port 0, a null address leaves both untouched.
void NativeSocket::addressText(const struct sockaddr *address, uint16_t *port, char *text) {
  if (!address)
    return;
  if (address->sa_family == AF_INET) {
    auto *in = reinterpret_cast<const sockaddr_in *>(address);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&in->sin_addr.s_addr);
    // The address is in network byte order, so its bytes in memory are already in printing order
    // on any machine.
    if (text)
      snprintf(text, 80, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    if (port)
      *port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6) {
    auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
    if (text && !inet_ntop(AF_INET6, &in6->sin6_addr, text, 80))
      text[0] = 0;
    if (port)
      *port = ntohs(in6->sin6_port);
  } else {
    if (text)
      text[0] = 0;
    if (port)
      *port = 0;
  }
}

// Replaces the host and port given to connect() by what the system reports for the peer. If the
// peer cannot be read, host is left empty and port 0, and the result is still true; without a
// descriptor the host is put back.
bool NativeSocket::updateAddresses() {
  d->localAddress = QByteArray(80, '\0');
  d->localAddress.truncate(0);
  QByteArray peer;
  d->localPort = 0;
  const QByteArray oldHost = d->host;
  d->host = QByteArray("");
  d->port = 0;
  if (!d->fd) {
    d->host = oldHost;
    return false;
  }
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  char text[80] = {0};
  if (getsockname(d->fd.get(), reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
    addressText(reinterpret_cast<sockaddr *>(&ss), &d->localPort, text);
    d->localAddress = text;
    d->protocol = ss.ss_family == AF_INET    ? IPv4Protocol
                  : ss.ss_family == AF_INET6 ? IPv6Protocol
                                             : UnknownProtocol;
  } else if (errno == EBADF) {
    SLOG("getsockname UnsupportedSocketOperationError InvalidSocketError\n");
    return false;
  }
  // Reset because getsockname() has overwritten it with the length of the local address.
  len = sizeof ss;
  text[0] = 0;
  if (getpeername(d->fd.get(), reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
    addressText(reinterpret_cast<sockaddr *>(&ss), &d->port, text);
    d->host = text;
  } else {
    SLOG("getpeername returned %d\n", errno);
  }
  int type = 0;
  len = sizeof type;
  if (getsockopt(d->fd.get(), SOL_SOCKET, SO_TYPE, &type, &len) == 0)
    d->socketType = type == SOCK_STREAM  ? TcpSocket
                    : type == SOCK_DGRAM ? UdpSocket
                                         : UnknownSocketType;
  else
    SLOG("getpeername returned %d\n", errno);
  // Indexed by the enum values, so the order of both tables has to follow the declarations of
  // SocketType and NetworkLayerProtocol.
  static const char *const types[] = {"TcpSocket", "UdpSocket", "UnknownSocketType"};
  static const char *const protos[] = {"IPv4Protocol", "IPv6Protocol", "UnknownProtocol"};
  SLOG("NativeSocket connected:  %s : %i  -->  %s : %i  ( %s, %s )\n", d->localAddress.constData(),
       d->localPort, d->host.constData(), d->port, types[d->socketType], protos[d->protocol]);
  return true;
}

// Looks for the interface's link-layer entry in the system's list. out is written only when the
// result is true.
bool NativeSocket::macAddress(unsigned char out[6], const char *interfaceName) {
  if (!interfaceName)
    return false;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || !i->ifa_name ||
        strcmp(i->ifa_name, interfaceName) != 0)
      continue;
    auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
    // Interfaces whose hardware address has another length are passed over.
    if (ll->sll_halen == 6) {
      memcpy(out, ll->sll_addr, 6);
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

// The call builds both spellings, so the text is filled here too; it is null as long as no lookup
// has been possible.
const char *NativeSocket::macAddressText() {
  macAddressCompact();
  return d->macText.isNull() ? nullptr : d->macText.constData();
}

// Finds the interface that carries the connection's local IP address and formats its hardware
// address. The result is kept for the life of the object. Null means there was no descriptor or
// its address could not be read, and a later call tries again; empty means no match.
const char *NativeSocket::macAddressCompact() {
  if (!d->macCompact.isNull())
    return d->macCompact.constData();
  if (!d->fd)
    return nullptr;
  sockaddr_in local;
  socklen_t len = sizeof local;
  if (getsockname(d->fd.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    if (errno == EBADF)
      SLOG("getsockname UnsupportedSocketOperationError InvalidSocketError\n");
    return nullptr;
  }
  // From here on the fields are non-null, which marks the lookup as done even if it finds nothing.
  d->macCompact = QByteArray("");
  d->macText = QByteArray("");
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return d->macCompact.constData();
  QByteArray ifName;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && i->ifa_name &&
        reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr ==
            local.sin_addr.s_addr) {
      ifName = i->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  unsigned char mac[6];
  if (!ifName.isEmpty() && macAddress(mac, ifName.constData())) {
    // Six pairs of digits, five dashes and the closing zero make 18; without dashes it is 13.
    char t[18], c[13];
    snprintf(t, sizeof t, "%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    snprintf(c, sizeof c, "%.2X%.2X%.2X%.2X%.2X%.2X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    d->macText = t;
    d->macCompact = c;
  }
  return d->macCompact.constData();
}

int NativeSocket::setDebug(bool on) {
  int v = on ? 1 : 0;
  return setsockopt(d->fd.get(), SOL_SOCKET, SO_DEBUG, &v, sizeof v);
}

// Linux does not keep this setting permanently, so it has to be requested again when another
// prompt acknowledgement is wanted.
bool NativeSocket::acknowledgeNow() {
  int v = 1;
  return d->fd && setsockopt(d->fd.get(), IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v) == 0;
}

// The value is recorded only after the system has accepted it, so the timed receivers can rely on
// it when they skip the call. 0 would mean no limit, which is why the callers here pass at least
// 1.
bool NativeSocket::setReceiveTimeout(unsigned milliseconds) {
  timeval tv;
  // 1500 ms becomes 1 s and 500000 microseconds; tv_usec has to stay below one million.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  if (!d->fd || setsockopt(d->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return false;
  d->rcvTimeoutMs = int(milliseconds);
  return true;
}

int NativeSocket::verbose() { return socket_log_switch::level(); }
// The level belongs to the shared log switch, so it applies to all sockets at once, not to one
// object.
void NativeSocket::setVerbose(int level) { socket_log_switch::set_level(level); }
QByteArray NativeSocket::logFileName() { return socket_log_switch::file_name(); }
int NativeSocket::instanceCount() { return instances; }

void NativeSocket::setLogFile(const QByteArray &name) { socket_log_switch::set_file_name(name); }
