#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/sockaddr_storage.h"
#include "lumo/net/socket_helpers.h"
#include "lumo/net/testing/scoped_platform_socket.h"
#include "lumo/net/testing/skip_unless.h"

namespace lumo {
namespace {

// A failed getsockopt is recorded as a test failure but does not stop the test; the caller then
// sees the initial -1, which matches neither an off flag (0) nor a buffer size.
int GetIntOption(SocketDescriptor s, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(s, level, option, &value, &len), 0) << errno;
  return value;
}

using testing::ScopedSocket;

// Probes with a bare socket() call and not CreatePlatformSocket, so a failure to switch IPv6-only
// off shows up as a failed test and not as a skipped one.
bool HaveIPv6() {
  const int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  close(s);
  return true;
}

TEST(SocketHelpersTest, IPv6SocketIsDualStack) {
  LUMO_SKIP_UNLESS(HaveIPv6(), "no IPv6 on this machine");
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    ScopedSocket s(CreatePlatformSocket(AF_INET6, type, 0));
    ASSERT_NE(s.get(), kInvalidSocket) << GetSocketLastError();
    EXPECT_EQ(GetIntOption(s.get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
}

// Runs on one thread: the kernel completes the client's connect against the listen backlog, so
// accept can follow it without blocking.
TEST(SocketHelpersTest, DualStackListenerAcceptsAnIPv4Peer) {
  LUMO_SKIP_UNLESS(HaveIPv6(), "no IPv6 on this machine");
  ScopedSocket listener(CreatePlatformSocket(AF_INET6, SOCK_STREAM, 0));
  ASSERT_NE(listener.get(), kInvalidSocket);
  ASSERT_EQ(SetReuseAddr(listener.get(), true), OK);

  SockaddrStorage storage;
  // Port 0 lets the kernel pick a free port, which keeps parallel test runs from colliding;
  // getsockname below recovers the number for the client.
  ASSERT_TRUE(IPEndPoint(IPAddress::IPv6AllZeros(), 0)
                  .ToSockAddr(storage.addr, &storage.addr_len));
  ASSERT_EQ(bind(listener.get(), storage.addr, storage.addr_len), 0) << errno;
  ASSERT_EQ(listen(listener.get(), 1), 0);
  // On input the length tells getsockname how much room there is, so it has to be the full storage
  // size; on return it holds the length of the address written.
  socklen_t len = sizeof storage.addr_storage;
  ASSERT_EQ(getsockname(listener.get(), storage.addr, &len), 0);
  IPEndPoint bound;
  ASSERT_TRUE(bound.FromSockAddr(storage.addr, static_cast<int>(len)));

  ScopedSocket client(CreatePlatformSocket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(client.get(), kInvalidSocket);
  SockaddrStorage target;
  ASSERT_TRUE(IPEndPoint(IPAddress::IPv4Localhost(), bound.port())
                  .ToSockAddr(target.addr, &target.addr_len));
  ASSERT_EQ(connect(client.get(), target.addr, target.addr_len), 0) << errno;

  SockaddrStorage peer;
  len = sizeof peer.addr_storage;
  ScopedSocket accepted(accept(listener.get(), peer.addr, &len));
  ASSERT_NE(accepted.get(), kInvalidSocket) << errno;
  IPEndPoint peer_endpoint;
  ASSERT_TRUE(peer_endpoint.FromSockAddr(peer.addr, static_cast<int>(len)));
  EXPECT_TRUE(peer_endpoint.address().IsIPv4MappedIPv6());
  EXPECT_EQ(ConvertIPv4MappedIPv6ToIPv4(peer_endpoint.address()),
            IPAddress::IPv4Localhost());

  // Bytes flow through the pair.
  ASSERT_EQ(write(client.get(), "ping", 4), 4);
  char got[4];
  ASSERT_EQ(read(accepted.get(), got, 4), 4);
  EXPECT_EQ(std::memcmp(got, "ping", 4), 0);
}

TEST(SocketHelpersTest, CreationFailureGivesTheInvalidDescriptor) {
  // Cleared first, so the EAFNOSUPPORT seen below must come from this call and not from an earlier
  // one.
  errno = 0;
  EXPECT_EQ(CreatePlatformSocket(12345, SOCK_STREAM, 0), kInvalidSocket);
  EXPECT_EQ(GetSocketLastError(), EAFNOSUPPORT);
  EXPECT_EQ(MapSystemErrorToNetError(GetSocketLastError()),
            ERR_ADDRESS_UNREACHABLE);
  // The family is valid here; the failure comes from pairing a stream socket with the UDP
  // protocol.
  EXPECT_EQ(CreatePlatformSocket(AF_INET, SOCK_STREAM, IPPROTO_UDP),
            kInvalidSocket);
}

TEST(SocketHelpersTest, CloseReportsFailure) {
  // Held as a plain descriptor because the test closes it itself; a ScopedSocket would close it
  // once more at the end.
  const SocketDescriptor s = CreatePlatformSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_EQ(ClosePlatformSocket(s), 0);
  // Gives EBADF only while nothing else in the process has reused the number since the first
  // close.
  EXPECT_EQ(ClosePlatformSocket(s), -1);
  EXPECT_EQ(GetSocketLastError(), EBADF);
}

TEST(SocketHelpersTest, OptionsTakeEffect) {
  ScopedSocket s(CreatePlatformSocket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s.get(), kInvalidSocket);

  ASSERT_EQ(SetReuseAddr(s.get(), true), OK);
  // Compared with zero and not with 1, since a platform may report a set flag as another nonzero
  // value.
  EXPECT_NE(GetIntOption(s.get(), SOL_SOCKET, SO_REUSEADDR), 0);
  ASSERT_EQ(SetReuseAddr(s.get(), false), OK);
  EXPECT_EQ(GetIntOption(s.get(), SOL_SOCKET, SO_REUSEADDR), 0);

  ASSERT_EQ(SetTCPNoDelay(s.get(), true), OK);
  EXPECT_NE(GetIntOption(s.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  ASSERT_EQ(SetTCPNoDelay(s.get(), false), OK);
  EXPECT_EQ(GetIntOption(s.get(), IPPROTO_TCP, TCP_NODELAY), 0);

  // The kernel may round the sizes (Linux doubles them) but never below.
  EXPECT_EQ(SetSocketReceiveBufferSize(s.get(), 65536), 0);
  EXPECT_GE(GetIntOption(s.get(), SOL_SOCKET, SO_RCVBUF), 65536);
  EXPECT_EQ(SetSocketSendBufferSize(s.get(), 65536), 0);
  EXPECT_GE(GetIntOption(s.get(), SOL_SOCKET, SO_SNDBUF), 65536);
}

TEST(SocketHelpersTest, OptionsOnBadDescriptorsGiveNetErrors) {
  // Lambdas without captures convert to plain function pointers, so the four setters share one
  // signature and one loop; `what` names the failing setter in the output.
  struct Case {
    const char* what;
    int (*set)(SocketDescriptor);
  };
  const Case setters[] = {
      {"reuse", [](SocketDescriptor s) { return SetReuseAddr(s, true); }},
      {"rcvbuf",
       [](SocketDescriptor s) { return SetSocketReceiveBufferSize(s, 4096); }},
      {"sndbuf",
       [](SocketDescriptor s) { return SetSocketSendBufferSize(s, 4096); }},
      {"nodelay", [](SocketDescriptor s) { return SetTCPNoDelay(s, true); }},
  };
  // An open descriptor of the wrong kind, which makes setsockopt fail with ENOTSOCK where
  // kInvalidSocket gives EBADF.
  const int not_a_socket = open("/dev/null", O_RDONLY);
  ASSERT_GE(not_a_socket, 0);
  for (const Case& c : setters) {
    // Not a descriptor at all.
    const int invalid = c.set(kInvalidSocket);
    EXPECT_LT(invalid, 0) << c.what;
    EXPECT_EQ(invalid, ERR_INVALID_HANDLE) << c.what;
    // A descriptor that is not a socket: no row of its own.
    EXPECT_EQ(c.set(not_a_socket), ERR_FAILED) << c.what;
  }
  close(not_a_socket);

  // TCP_NODELAY means nothing to a UDP socket.
  ScopedSocket udp(CreatePlatformSocket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_NE(udp.get(), kInvalidSocket);
  // The exact error is left open. ERR_IO_PENDING is ruled out because it would tell a caller to
  // wait for a completion that never comes.
  const int rv = SetTCPNoDelay(udp.get(), true);
  EXPECT_LT(rv, 0);
  EXPECT_NE(rv, ERR_IO_PENDING);
}

TEST(SocketHelpersTest, StartUpIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // CreatePlatformSocket calls EnsureWinsockInit too, so the start-up runs twice in a thread and
    // concurrently across the eight.
    threads.emplace_back([] {
      EnsureWinsockInit();
      const SocketDescriptor s = CreatePlatformSocket(AF_INET, SOCK_DGRAM, 0);
      EXPECT_NE(s, kInvalidSocket);
      EXPECT_EQ(ClosePlatformSocket(s), 0);
    });
  }
  // Destroying a thread that is still joinable ends the process, so the joins must come before the
  // vector goes out of scope.
  for (std::thread& t : threads) t.join();
}

TEST(SocketHelpersTest, EventHelpersHaveNoWorkHere) {
  ScopedSocket s(CreatePlatformSocket(AF_INET, SOCK_DGRAM, 0));
  // A descriptor can stand in for an event because both types are int on this platform.
  EXPECT_FALSE(ResetEventIfSignaled(s.get()));
  AssertEventNotSignaled(s.get());
  // The descriptor is untouched by either.
  EXPECT_EQ(SetReuseAddr(s.get(), true), OK);
}

}  // namespace
}  // namespace lumo
