/*
 * Runs NativeSocket against real loopback peers and checks return codes, timing, descriptor use
 * and log output. Listener accepts one connection on its own thread and runs a script as the
 * server, while the test body drives the client. The listener is declared before the socket, so
 * the socket is destroyed first and the script sees the connection end before the listener joins
 * its thread. Several tests set process-wide state: the attempt time-out, stop_flag, the log file
 * and the verbosity. The time limits are loose on the upper side to tolerate a busy machine.
 */
#include "core/loader_globals.h"
#include "net/fclient.h"
#include "net/native_socket.h"
#include "tests/kit/child_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A loopback listener whose accepted connections run a scripted server side.
class Listener {
public:
  explicit Listener(int backlog = 8) {
    // SOCK_CLOEXEC keeps the descriptor out of any program the test process starts.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    // sin_port was left at 0, so the kernel picked a free port at bind; getsockname is the way to
    // learn which one.
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() {
    // The join comes before the close because the thread still uses fd in accept. It returns only
    // after a client has connected and the script has ended, so a listener with a script needs a
    // client.
    if (server.joinable())
      server.join();
    ::close(fd);
  }
  // Accepts one connection on a thread and hands it to script.
  void serve(std::function<void(int)> script) {
    // The script is copied into the thread because the parameter is gone once serve returns. Call
    // serve once per listener: assigning over a thread that is still joinable ends the process.
    server = std::thread([this, script] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0)
        return;
      script(c);
      ::close(c);
    });
  }
  int fd;
  int port;
  std::thread server;
};

// Waits until the client side closes (or 5 s pass).
void drainUntilClosed(int c) {
  char buf[256];
  // 50 rounds of at most 100 ms give the limit. Received bytes are thrown away; an end of stream
  // or an error ends the wait early.
  pollfd p{c, POLLIN, 0};
  for (int i = 0; i < 50; ++i)
    if (::poll(&p, 1, 100) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0)
      return;
}

int closedPort() {
  Listener l;
  return l.port; // closed again when l goes out of scope
}

} // namespace

TEST(NativeSocket, SetHostAndPortChecksInOrder) {
  // stored is the name kept after trimming, checked only where the call succeeds.
  struct Case {
    const char *host;
    int port;
    bool ok;
    const char *stored;
  } cases[] = {
      {"  srv.local  ", 5798, true, "srv.local"},
      {"   ", 5798, false, nullptr},
      {"   ", 0, false, nullptr},
      {"", 5798, false, nullptr},
      {nullptr, 5798, false, nullptr},
      {"host", 65536, false, nullptr}, // port taken as 16 bits: 0
  };
  for (const Case &c : cases) {
    NativeSocket s;
    EXPECT_EQ(s.setHostAndPort(c.host, c.port), c.ok) << (c.host ? c.host : "(null)");
    if (c.ok) {
      EXPECT_STREQ(s.peerName(), c.stored);
      EXPECT_EQ(s.peerPort(), c.port);
    }
  }
}

TEST(NativeSocket, HexDumpLayout) {
  QByteArray d;
  for (int i = 0; i < 20; ++i)
    d += char('A' + i);
  // A byte that is not printable keeps its hex value but appears as a dot in the text column.
  d[3] = '\x01';
  const QByteArray two = hex_dump(d.constData(), 128, d.size());
  const QList<QByteArray> lines = two.split('\n');
  ASSERT_EQ(lines.size(), 3); // two lines and the empty rest after the last newline
  EXPECT_EQ(lines[0], QByteArray("    0000   41 42 43 01 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50"
                                 "  ABC.EFGH IJKLMNOP"));
  // Short lines are padded so the text column lines up: twelve missing bytes of three columns
  // each, plus the two extra spaces between the groups of eight. The text part is padded to full
  // width in the same way.
  EXPECT_EQ(lines[1], QByteArray("    0010   51 52 53 54") + QByteArray(12 * 3 + 2, ' ') +
                          "  QRST     " + QByteArray(8, ' '));
  EXPECT_TRUE(lines[2].isEmpty());

  const QByteArray big(200, 'x');
  const QByteArray cut = hex_dump(big.constData(), 128, big.size());
  // The second argument caps the bytes shown: 128 at 16 per line make 8 full lines, then the dots
  // stand for the other 72.
  EXPECT_EQ(cut.count('\n'), 8);
  EXPECT_TRUE(cut.endsWith("\n    ..."));
  EXPECT_EQ(hex_dump(nullptr, 128, 10), QByteArray("(null)"));
}

namespace {

// Counts connection attempts: the SYNs that arrive on the loopback of the
// calling thread's network namespace (a raw socket needs root).
class SynCounter {
public:
  SynCounter() { fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP); }
  ~SynCounter() {
    if (fd >= 0)
      ::close(fd);
  }
  bool ok() const { return fd >= 0; }
  // SYNs without ACK that arrived since the last call.
  int take() {
    // Counting stops after 100 ms without a packet, so a call also waits for late SYNs and leaves
    // nothing behind for the next one.
    int n = 0;
    unsigned char b[1500];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      const ssize_t got = ::recv(fd, b, sizeof b, 0);
      if (got <= 0)
        break;
      // A raw IPv4 socket delivers the IP header too. Its length is the low nibble of the first
      // byte in units of four: 0x45 gives 20, which puts the TCP flags at index 33. Mask 0x12
      // covers SYN and ACK, so 0x02 means SYN alone.
      const size_t ip = size_t(b[0] & 0x0f) * 4;
      if (size_t(got) >= ip + 14 && (b[ip + 13] & 0x12) == 0x02)
        ++n;
    }
    return n;
  }

private:
  int fd;
};

// Moves the calling thread into a network namespace of its own with only
// loopback up, so no other test's packets are counted.
bool enterOwnNetwork() {
  // unshare moves only the calling thread, so the test does this on a thread it can throw away.
  // The socket below has to be opened afterwards to belong to the new namespace.
  if (::unshare(CLONE_NEWNET) != 0)
    return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  memcpy(r.ifr_name, "lo", 3);
  // The current flags are read first so that setting IFF_UP leaves the others as they were. A new
  // namespace starts with loopback down.
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  if (s >= 0)
    ::close(s);
  return up;
}

} // namespace

TEST(NativeSocket, RefusedConnectionMakesOneQuickAttempt) {
  bool isolated = false;
  std::thread own([&] {
    // A return here leaves isolated false, and the skip is issued after the join by the main test
    // thread.
    if (!enterOwnNetwork())
      return;
    isolated = true;
    // The counter has to exist before the first connect, as it sees only packets that arrive while
    // its socket is open.
    SynCounter syns;
    ASSERT_TRUE(syns.ok()) << strerror(errno);
    const int port = closedPort();
    NativeSocket s;
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(s.connect("127.0.0.1", port), -2);
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_EQ(s.error(), NativeSocket::ConnectionRefused);
    EXPECT_FALSE(s.isConnected());
    // A refusal is a definite answer, so the second attempt that follows a time-out is not made.
    EXPECT_EQ(syns.take(), 1);
    // An IPv6 literal has no IPv4 address: no look-up, no attempt.
    EXPECT_EQ(s.connect("::1", port), -1);
    EXPECT_EQ(syns.take(), 0);
  });
  own.join();
  if (!isolated)
    GTEST_SKIP() << "no private network namespace (needs root)";
}

// A listener whose accept queue is full drops new handshakes: the client sees
// a host that never answers.
struct FullBacklog {
  Listener l{0};
  std::vector<int> fillers;
  FullBacklog() {
    // Even with backlog 0 the kernel queues a connection or so. Clients are added until one gets
    // no answer within 200 ms, which shows that the queue is full; nothing accepts them here.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(l.port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        ::close(c); // this one hangs: the queue is full
        break;
      }
      fillers.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers)
      ::close(c);
  }
};

TEST(NativeSocket, SilentListenerTimesOutAfterTwoAttempts) {
  FullBacklog full;
  native_socket_attempt_timeout = 300;
  NativeSocket s;
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(s.connect("127.0.0.1", full.l.port), -2);
  // Two attempts of 300 ms take about 600 ms; the bound leaves 20 ms for timer rounding. A single
  // attempt would end near 300.
  EXPECT_GE(t.elapsed(), 580);
  EXPECT_LT(t.elapsed(), 3000);
  EXPECT_FALSE(s.isConnected());
}

TEST(NativeSocket, SecondAttemptUsesAFreshSocket) {
  // The first attempt's handshake is dropped; the queue is freed before the
  // second attempt starts, so only a new socket (not a re-used one with a
  // connect still pending) gets through.
  FullBacklog full;
  // Timeline: the queue is emptied at 400 ms and the second attempt starts near 800. The limit
  // stays under the usual 1 s before Linux resends a SYN, so the first attempt cannot get through
  // by itself.
  native_socket_attempt_timeout = 800;
  std::thread drain([&] {
    usleep(400 * 1000);
    for (int i = 0; i < 4; ++i) {
      // poll with no wait takes only connections that are already queued; without it accept would
      // block on an empty queue and the join below would hang.
      pollfd p{full.l.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0)
        break;
      int c = ::accept(full.l.fd, nullptr, nullptr);
      if (c >= 0)
        ::close(c);
    }
  });
  NativeSocket s;
  const int rc = s.connect("127.0.0.1", full.l.port);
  drain.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(s.isConnected());
}

TEST(NativeSocket, ConnectWhileConnectedComparesNumericPeer) {
  Listener l;
  l.serve(drainUntilClosed);
  NativeSocket s;
  ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
  EXPECT_STREQ(s.peerName(), "127.0.0.1");
  EXPECT_STREQ(s.localAddress(), "127.0.0.1");
  EXPECT_EQ(s.socketType(), NativeSocket::TcpSocket);
  EXPECT_EQ(s.protocol(), NativeSocket::IPv4Protocol);
  // Asking for the peer already connected succeeds, but the comparison uses the numeric address:
  // localhost is refused even though it names the same machine.
  EXPECT_EQ(s.connect("127.0.0.1", l.port), 0);
  EXPECT_EQ(s.connect("localhost", l.port), -1);
  EXPECT_EQ(s.reconnect(), 0);
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.close(), -1);
}

bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

int openDescriptors() {
  // The entries are links, and those for sockets and pipes lead to no real file, so QDir lists
  // them only with QDir::System. Use the result for comparison only, since listing the directory
  // itself opens a descriptor.
  return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// Whichever way a socket's connection ends, its descriptor is closed with it,
// and a failed connect leaves none behind.
TEST(NativeSocket, EveryEndOfAConnectionClosesItsDescriptor) {
  // Later counts are compared with this one, each taken after the block that owns the sockets and
  // listeners has ended.
  const int before = openDescriptors();
  {
    native_socket_attempt_timeout = 1000;
    NativeSocket s;
    EXPECT_EQ(s.connect("127.0.0.1", closedPort()), -2);
    EXPECT_EQ(s.descriptor(), -1);
  }
  EXPECT_EQ(openDescriptors(), before) << "refused connect";

  struct Case {
    const char *name;
    std::function<void(int)> server;
    std::function<void(NativeSocket &)> end;
  } cases[] = {
      {"orderly close", drainUntilClosed, [](NativeSocket &s) { EXPECT_EQ(s.close(), 0); }},
      {"failed receive",
       [](int c) {
         // A reset instead of an end of stream fails the read.
         linger hard{1, 0};
         ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       [](NativeSocket &s) {
         char buf[4];
         EXPECT_EQ(s.recvWithTimeout(buf, sizeof buf, 2000, &stop_flag), -1);
       }},
      {"reconnect after close", drainUntilClosed,
       [](NativeSocket &s) {
         EXPECT_EQ(s.close(), 0);
         Listener again;
         again.serve(drainUntilClosed);
         EXPECT_EQ(s.connect("127.0.0.1", again.port), 0);
         EXPECT_EQ(s.close(), 0);
       }},
  };
  for (Case &c : cases) {
    int fd = -1;
    {
      Listener l;
      l.serve(c.server);
      NativeSocket s;
      ASSERT_EQ(s.connect("127.0.0.1", l.port), 0) << c.name;
      // The number is saved now because descriptor() gives -1 once the connection has ended.
      fd = s.descriptor();
      c.end(s);
      EXPECT_EQ(s.descriptor(), -1) << c.name;
      EXPECT_FALSE(isOpen(fd)) << c.name;
    }
    EXPECT_EQ(openDescriptors(), before) << c.name;
  }

  int fd = -1;
  {
    Listener l;
    l.serve(drainUntilClosed);
    {
      NativeSocket s;
      ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
      fd = s.descriptor();
    }
    EXPECT_FALSE(isOpen(fd)) << "destroyed while connected";
  }
  EXPECT_EQ(openDescriptors(), before) << "destroyed while connected";
}

TEST(NativeSocket, ReceiveResults) {
  // Results of recvWithTimeout: 0 when the full size was read, -2 when the peer closed, -3 on
  // silence and -4 for a negative size. The last two numbers bound the elapsed milliseconds.
  struct Case {
    const char *name;
    std::function<void(int)> server;
    int size;
    int timeout;
    int expect;
    int minMs, maxMs;
  } cases[] = {
      // The time-out bounds the silence between arrivals, not the whole read.
      {"trickle",
       [](int c) {
         // Six bytes 120 ms apart take about 720 ms, longer than the 400 ms time-out, yet the read
         // succeeds because each gap is shorter.
         for (int i = 0; i < 6; ++i) {
           usleep(120000);
           ::send(c, "x", 1, 0);
         }
         drainUntilClosed(c);
       },
       6, 400, 0, 600, 2500},
      {"silent", drainUntilClosed, 4, 300, -3, 280, 1500},
      {"closes mid-read", [](int c) { ::send(c, "ab", 2, 0); }, 4, 2000, -2, 0, 1500},
      {"empty size", drainUntilClosed, 0, 300, 0, 0, 200},
      {"negative size", drainUntilClosed, -1, 300, -4, 0, 200},
  };
  for (Case &c : cases) {
    Listener l;
    l.serve(c.server);
    NativeSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
    char buf[16];
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(s.recvWithTimeout(buf, c.size, c.timeout, &stop_flag), c.expect) << c.name;
    EXPECT_GE(t.elapsed(), c.minMs) << c.name;
    EXPECT_LT(t.elapsed(), c.maxMs) << c.name;
    if (c.expect == -2) {
      EXPECT_TRUE(s.isConnected()) << c.name; // the caller decides
    }
    s.close();
  }
}

TEST(NativeSocket, StopFlagEndsAReadWithinOneSlice) {
  Listener l;
  l.serve(drainUntilClosed);
  NativeSocket s;
  ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
  std::thread stopper([] {
    usleep(200 * 1000);
    stop_flag = true;
  });
  char buf[4];
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(s.recvWithTimeout(buf, 4, 10000, &stop_flag), -4);
  // The flag is set at 200 ms, so the read has up to a second to notice it, far below its own
  // time-out of 10 s.
  EXPECT_LT(t.elapsed(), 1200);
  stopper.join();
}

namespace {
void onSignal(int) {}
} // namespace

TEST(NativeSocket, InterruptedReceiveIsRetried) {
  struct sigaction sa {};
  // The empty handler is needed as well: the default action of SIGUSR1 would end the process.
  sa.sa_handler = onSignal; // no SA_RESTART: recv returns EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  Listener l;
  l.serve([](int c) {
    usleep(400 * 1000);
    ::send(c, "done", 4, 0);
    drainUntilClosed(c);
  });
  NativeSocket s;
  ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
  const pthread_t self = pthread_self();
  std::atomic<bool> running{true};
  std::thread kicker([&] {
    while (running) {
      // The signal is aimed at the thread that is reading. One every 30 ms interrupts the wait
      // many times before the data arrives at 400 ms.
      pthread_kill(self, SIGUSR1);
      usleep(30 * 1000);
    }
  });
  char buf[4];
  const int rc = s.recvWithTimeout(buf, 4, 2000, nullptr);
  // The kicker is stopped and joined before the old handler returns; a late signal would otherwise
  // meet the default action.
  running = false;
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(QByteArray(buf, 4), QByteArray("done"));
  EXPECT_TRUE(s.isConnected());
}

TEST(NativeSocket, SendToAClosedPeerDoesNotRaiseSigpipe) {
  signal(SIGPIPE, SIG_DFL); // a raised SIGPIPE would end this test process
  Listener l;
  l.serve([](int) {}); // accepts and closes at once
  NativeSocket s;
  ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
  char c;
  // Waiting for -2 proves that the peer has closed. That result leaves the socket connected, so
  // the sends below still reach the kernel.
  EXPECT_EQ(s.recvWithTimeout(&c, 1, 2000, nullptr), -2);
  const QByteArray block(1000, 'x');
  // The peer's reset comes back after the first send; on a busy machine a
  // few more sends may go out before it is seen.
  int last = 0;
  for (int i = 0; i < 200 && last != -1; ++i) {
    last = s.send(block.constData(), block.size());
    if (last != -1)
      QThread::msleep(10);
  }
  EXPECT_EQ(last, -1);
}

TEST(NativeSocket, SendLimitAndMarkerRead) {
  Listener l;
  QByteArray got;
  l.serve([&](int c) {
    char buf[65536];
    int total = 0;
    while (total < 30000) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      total += int(n);
    }
    // Only the 30000 bytes of the accepted send arrive, which shows that the refused 30001 put
    // nothing on the wire.
    got = QByteArray::number(total);
    ::send(c, "HTTP/1.0 200\r\n", 14, 0);
    usleep(50 * 1000);
    ::send(c, "\r\nbody", 6, 0);
    drainUntilClosed(c);
  });
  NativeSocket s;
  ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
  const QByteArray big(30001, 'x');
  EXPECT_EQ(s.send(big.constData(), 30001), -1);
  EXPECT_EQ(s.send(big.constData(), 30000), 30000);
  // The marker arrives in two halves 50 ms apart, so the search has to span separate reads. Bytes
  // that came in after the marker are part of the result.
  EXPECT_EQ(s.recvUntilMarker("\r\n\r\n", 2000), QByteArray("HTTP/1.0 200\r\n\r\nbody"));
  // Closing first lets the script's drain end; the join then makes got ready to read, as the
  // server thread writes it.
  s.close();
  l.server.join();
  EXPECT_EQ(got, QByteArray("30000"));
}

// A peer that sends and sends without the marker gets kMaxMarkerRead bytes
// read and the connection closed.
TEST(NativeSocket, MarkerReadIsBounded) {
  Listener l;
  l.serve([&](int c) {
    const QByteArray piece(65536, 'x');
    // The peer offers three times the limit. MSG_NOSIGNAL matters because it runs in this process,
    // where a SIGPIPE after the client closes would end the test.
    for (int i = 0; i < 3 * NativeSocket::kMaxMarkerRead / piece.size(); ++i)
      if (::send(c, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL) <= 0)
        break;
  });
  NativeSocket s;
  ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
  const QByteArray got = s.recvUntilMarker("\r\n\r\n", 5000);
  EXPECT_EQ(got.size(), NativeSocket::kMaxMarkerRead);
  EXPECT_FALSE(s.isConnected());
  l.server.join();
}

// A negative size is refused before the log dumps the bytes (the dump read
// past the buffer here: it ends at a guard page, with no NUL in it).
TEST(NativeSocketDeathTest, NegativeSendSizeIsRefusedBeforeTheDump) {
  kit::useThreadsafeDeathTests();
  QTemporaryDir dir;
  // The data starts 16 bytes before a page without access, so a longer dump faults and the child
  // dies by a signal. Exit code 0 means send returned -1, 1 means another result and 3 that no
  // connection was made.
  EXPECT_EXIT(
      {
        const long page = sysconf(_SC_PAGESIZE);
        char *mem = static_cast<char *>(mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(mem + page, size_t(page), PROT_NONE);
        std::memset(mem, 'x', size_t(page));
        NativeSocket::setLogFile(QFile::encodeName(dir.filePath("sock.log")));
        NativeSocket::setVerbose(1);
        Listener l;
        l.serve([](int c) { drainUntilClosed(c); });
        NativeSocket s;
        if (s.connect("127.0.0.1", l.port) != 0)
          std::_Exit(3);
        const int r = s.send(mem + page - 16, -5);
        s.close();
        std::_Exit(r == -1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(NativeSocket, LogFileLevelsAndFileSafety) {
  QTemporaryDir dir;
  const QByteArray name = QFile::encodeName(dir.filePath("sock.log"));
  NativeSocket::setLogFile(QFile::encodeName(dir.filePath("other.log")));
  NativeSocket::setVerbose(3);
  // An empty name turns logging off and resets the level from 3 to 0; naming a file while the
  // level is 0 raises it to 1.
  NativeSocket::setLogFile(QByteArray());
  EXPECT_EQ(NativeSocket::verbose(), 0);
  NativeSocket::setLogFile(name);
  EXPECT_EQ(NativeSocket::verbose(), 1);
  {
    NativeSocket s;
    s.setHostAndPort("   ", 1);
  }
  struct stat st {};
  ASSERT_EQ(::stat(name.constData(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QFile f(QString::fromLocal8Bit(name));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray first = f.readAll();
  f.close();
  EXPECT_TRUE(first.endsWith("NativeSocket::setHostAndPort: Only spaces in servername.\n"));
  // The last socket closed the file; the next line appends to it.
  {
    NativeSocket s;
    s.setHostAndPort("h", 0);
  }
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray both = f.readAll();
  f.close();
  EXPECT_TRUE(both.startsWith(first));
  EXPECT_TRUE(both.endsWith("NativeSocket::setHostAndPort: No port.\n"));

  // A symbolic link in place of the log is never followed.
  const QString target = dir.filePath("target");
  QFile t(target);
  ASSERT_TRUE(t.open(QIODevice::WriteOnly));
  t.write("keep");
  t.close();
  const QByteArray link = QFile::encodeName(dir.filePath("link.log"));
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), link.constData()), 0);
  NativeSocket::setLogFile(link);
  {
    NativeSocket s;
    s.setHostAndPort(nullptr, 1);
  }
  ASSERT_TRUE(t.open(QIODevice::ReadOnly));
  EXPECT_EQ(t.readAll(), QByteArray("keep"));
}

TEST(NativeSocket, LogNeverShowsLoginSecrets) {
  QTemporaryDir dir;
  const QByteArray name = QFile::encodeName(dir.filePath("sock.log"));
  // The log filter takes the strings to hide from these globals, so they are set before any
  // traffic.
  https_login_password = QStringLiteral("Pa55-wort-geheim");
  https_yubikey_code = QStringLiteral("ccccyubikeyotp0001");
  NativeSocket::setLogFile(name);
  NativeSocket::setVerbose(5);
  Listener l;
  l.serve([](int c) {
    const QByteArray reply = "code=ccccyubikeyotp0001 pw=Pa55-wort-geheim";
    ::send(c, reply.constData(), size_t(reply.size()), 0);
    drainUntilClosed(c);
  });
  {
    NativeSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", l.port), 0);
    const QByteArray out = "login Pa55-wort-geheim";
    EXPECT_EQ(s.send(out.constData(), out.size()), out.size());
    // 43 is the exact length of the reply; a larger buffer would wait for more bytes and time out.
    char buf[43];
    EXPECT_EQ(s.recvWithTimeout(buf, sizeof buf, 2000, nullptr), 0);
    socket_log("password was %s\n", "Pa55-wort-geheim");
    s.close();
  }
  QFile f(QString::fromLocal8Bit(name));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray log = f.readAll();
  EXPECT_TRUE(log.contains("NativeSocket::send: write 22 bytes"));
  EXPECT_TRUE(log.contains("password was ***"));
  // Fragments are searched because a dump splits text into groups of eight, where a full secret
  // would not match even if shown. The last piece is the start of the password in the dump's hex
  // column.
  for (const QByteArray &piece : {QByteArray("Pa55"), QByteArray("wort-ge"), QByteArray("yubikey"),
                                  QByteArray("50 61 35 35")})
    EXPECT_FALSE(log.contains(piece)) << piece.constData();
}
