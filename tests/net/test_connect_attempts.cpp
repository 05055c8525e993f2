// How many connection attempts the blocking socket and the file-server
// client make: every connect() of this process is counted by port.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "core/config_record.h"
#include "core/loader_globals.h"
#include "net/fclient.h"
#include "net/native_socket.h"
#include "tests/kit/real_peers.h"

namespace {
std::atomic<int> watchedPort{0};
std::atomic<int> attempts{0};
} // namespace

// Stands in front of the C library's connect() for this test program only.
extern "C" int connect(int fd, const sockaddr *addr, socklen_t len) {
  using Fn = int (*)(int, const sockaddr *, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "connect"));
  if (addr && addr->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port) == watchedPort.load())
    ++attempts;
  return real(fd, addr, len);
}

TEST(ConnectAttempts, ARefusedConnectionMakesExactlyOneAttempt) {
  const quint16 port = kit::freeLoopbackPort(); // nobody listens there
  watchedPort = port;

  attempts = 0;
  NativeSocket socket;
  EXPECT_NE(socket.connect("127.0.0.1", port), 0);
  EXPECT_EQ(attempts.load(), 1);

  attempts = 0;
  fssrv_port = port;
  servername = "127.0.0.1";
  FClient client;
  EXPECT_EQ(client.file_size("/x", "y"), -1);
  EXPECT_EQ(attempts.load(), 1);
  watchedPort = 0;
}
