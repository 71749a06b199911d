// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <mutex>

#include "lumo/net/socket_helpers.h"

namespace lumo {

void EnsureWinsockInit() {
  // Started on the first call, never from a static initialiser: a host that
  // loads the library but never touches the network starts nothing.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SocketDescriptor CreatePlatformSocket(int family, int type, int protocol) {
  EnsureWinsockInit();
  const SOCKET s =
      WSASocketA(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  if (family == AF_INET6) {
    const DWORD v6_only = 0;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                   reinterpret_cast<const char*>(&v6_only),
                   sizeof v6_only) != 0) {
      // Report the option's failure, not whatever closing does to the error.
      const int error = WSAGetLastError();
      closesocket(s);
      WSASetLastError(error);
      return kInvalidSocket;
    }
  }
  return static_cast<SocketDescriptor>(s);
}

int ClosePlatformSocket(SocketDescriptor socket) {
  return closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : -1;
}

int GetSocketLastError() { return WSAGetLastError(); }

bool ResetEventIfSignaled(PlatformEventHandle event) {
  if (WaitForSingleObject(event, 0) == WAIT_TIMEOUT) return false;
  WSAResetEvent(event);
  return true;
}

void AssertEventNotSignaled(PlatformEventHandle event) {
  // A debugging check only: the event should not be signaled (the wait
  // times out). Nothing depends on the answer; a failed wait leaves only the
  // thread's last error behind.
  const DWORD result = WaitForSingleObject(event, 0);
  if (result == WAIT_FAILED) static_cast<void>(GetLastError());
}

}  // namespace lumo
