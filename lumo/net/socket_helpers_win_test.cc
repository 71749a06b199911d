// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/sockaddr_storage.h"
#include "lumo/net/socket_helpers.h"
#include "lumo/net/testing/scoped_platform_socket.h"

namespace lumo {
namespace {

int GetIntOption(SocketDescriptor s, int level, int option) {
  // Wine writes a boolean option as one byte; the rest stays as it was.
  DWORD value = 0;
  int len = sizeof value;
  EXPECT_EQ(getsockopt(static_cast<SOCKET>(s), level, option,
                       reinterpret_cast<char*>(&value), &len),
            0)
      << WSAGetLastError();
  return static_cast<int>(value);
}

using testing::ScopedSocket;

// Winsock is started by the first helper call; threads racing on it all get
// working sockets.
TEST(SocketHelpersWinTest, FirstUseStartsWinsockOnce) {
  std::vector<std::thread> threads;
  std::vector<SocketDescriptor> sockets(8, kInvalidSocket);
  for (size_t i = 0; i < sockets.size(); ++i) {
    threads.emplace_back([&sockets, i] {
      sockets[i] = CreatePlatformSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    });
  }
  for (std::thread& t : threads) t.join();
  for (SocketDescriptor s : sockets) {
    EXPECT_NE(s, kInvalidSocket);
    EXPECT_EQ(ClosePlatformSocket(s), 0);
  }
  // Started once: one WSACleanup undoes one WSAStartup of ours, and the
  // library's start keeps Winsock up after it.
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  ASSERT_EQ(WSACleanup(), 0);
  ScopedSocket after(CreatePlatformSocket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_NE(after.get(), kInvalidSocket) << GetSocketLastError();
}

TEST(SocketHelpersWinTest, IPv6SocketIsDualStackAndOptionsApply) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    ScopedSocket s(CreatePlatformSocket(AF_INET6, type, 0));
    ASSERT_NE(s.get(), kInvalidSocket) << GetSocketLastError();
    EXPECT_EQ(GetIntOption(s.get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
  ScopedSocket s(CreatePlatformSocket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s.get(), kInvalidSocket);
  EXPECT_EQ(SetReuseAddr(s.get(), true), OK);
  EXPECT_NE(GetIntOption(s.get(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(SetTCPNoDelay(s.get(), true), OK);
  EXPECT_NE(GetIntOption(s.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(SetSocketReceiveBufferSize(s.get(), 32 * 1024), OK);
  EXPECT_EQ(GetIntOption(s.get(), SOL_SOCKET, SO_RCVBUF), 32 * 1024);
  EXPECT_EQ(SetSocketSendBufferSize(s.get(), 48 * 1024), OK);
  EXPECT_EQ(GetIntOption(s.get(), SOL_SOCKET, SO_SNDBUF), 48 * 1024);
}

// WSAENOTSOCK has no row of its own: ERR_FAILED, never OK.
TEST(SocketHelpersWinTest, OptionOnAClosedSocketFails) {
  SocketDescriptor s = CreatePlatformSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_EQ(ClosePlatformSocket(s), 0);
  EXPECT_EQ(SetReuseAddr(s, true), ERR_FAILED);
  EXPECT_EQ(GetSocketLastError(), WSAENOTSOCK);
  EXPECT_EQ(SetTCPNoDelay(s, true), ERR_FAILED);
  EXPECT_EQ(ClosePlatformSocket(s), -1);
}

TEST(SocketHelpersWinTest, SignaledEventIsResetOnce) {
  WSAEVENT event = WSACreateEvent();
  ASSERT_NE(event, WSA_INVALID_EVENT);
  EXPECT_FALSE(ResetEventIfSignaled(event));
  AssertEventNotSignaled(event);
  ASSERT_TRUE(WSASetEvent(event));
  EXPECT_TRUE(ResetEventIfSignaled(event));
  EXPECT_FALSE(ResetEventIfSignaled(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  WSACloseEvent(event);
}

}  // namespace
}  // namespace lumo
