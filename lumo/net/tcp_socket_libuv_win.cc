// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <uv.h>
// clang-format on

#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_socket_libuv_internal.h"

namespace lumo {
namespace internal {

// Windows has no SIGPIPE: a write to a reset connection fails with
// WSAECONNRESET, which libuv reports as an error status.
void BlockSigPipeOnCurrentThread() {}

void SetNoSigPipe(uv_tcp_t* handle) { (void)handle; }

// Winsock has no TCP_CORK; writes go out as they come.
bool SetCork(uv_tcp_t* handle, bool cork) {
  (void)handle;
  (void)cork;
  return false;
}

int SetKeepAlive(uv_tcp_t* handle, bool enable, unsigned int delay) {
  const int rv = uv_tcp_keepalive(handle, enable ? 1 : 0, delay);
  if (rv == 0 || !enable) return rv;
  // Systems before Windows 10 1709 (and Wine) refuse the idle time as a
  // socket option (TCP_KEEPALIVE, WSAENOPROTOOPT, which libuv has no name
  // for); the older control code sets both the probes and their idle time.
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd) != 0) return rv;
  tcp_keepalive values = {1, delay * 1000UL, 1000};
  DWORD returned = 0;
  if (WSAIoctl(reinterpret_cast<SOCKET>(fd), SIO_KEEPALIVE_VALS, &values,
               sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return uv_translate_sys_error(WSAGetLastError());
  }
  return 0;
}

// libuv on Windows keeps AcceptEx requests posted on the listening socket,
// and a finished one holds the next connection: uv_accept takes it, or says
// UV_EAGAIN when none has finished yet.
int AcceptWaitingConnection(uv_tcp_t* listener, uv_tcp_t* client) {
  const int rv = uv_accept(reinterpret_cast<uv_stream_t*>(listener),
                           reinterpret_cast<uv_stream_t*>(client));
  if (rv == UV_EAGAIN) return ERR_IO_PENDING;
  return MapUVErrorToNetError(rv);
}

}  // namespace internal
}  // namespace lumo
