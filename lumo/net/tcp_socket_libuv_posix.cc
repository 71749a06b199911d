/*
 * Works mostly through system calls on the descriptor inside a libuv handle, borrowed with
 * uv_fileno and still owned by that handle. A newly accepted descriptor belongs to this code until
 * uv_tcp_open hands it to the client. Accept failures, from libuv or errno, are mapped to
 * NetErrors.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_socket_libuv_internal.h"

namespace lumo {
namespace internal {

void BlockSigPipeOnCurrentThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Set only on success, so a failed call is tried again next time.
  blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void SetNoSigPipe(uv_tcp_t* handle) {
#if defined(SO_NOSIGPIPE)
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd) != 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#else
  (void)handle;
#endif
}

bool SetCork(uv_tcp_t* handle, bool cork) {
#if defined(TCP_CORK)
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd) != 0) return false;
  int on = cork ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) == 0;
#else
  (void)handle;
  (void)cork;
  return false;
#endif
}

int SetKeepAlive(uv_tcp_t* handle, bool enable, unsigned int delay) {
  return uv_tcp_keepalive(handle, enable ? 1 : 0, delay);
}

int AcceptWaitingConnection(uv_tcp_t* listener, uv_tcp_t* client) {
  uv_os_fd_t listen_fd;
  int rv = uv_fileno(reinterpret_cast<uv_handle_t*>(listener), &listen_fd);
  if (rv != 0) return MapUVErrorToNetError(rv);
  int fd;
  for (;;) {
#if defined(__linux__)
    // Setting close-on-exec within the accept leaves no gap in which another thread's fork and
    // exec could inherit the descriptor.
    fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    fd = accept(listen_fd, nullptr, nullptr);
#endif
    if (fd >= 0) break;
    // A connection that was reset while it waited is skipped; the next one
    // may be there.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ERR_IO_PENDING;
    // Other errors, such as EMFILE, end the loop, as an immediate retry could spin.
    return MapSystemErrorToNetError(static_cast<unsigned long>(errno));
  }
  rv = uv_tcp_open(client, fd);
  if (rv != 0) {
    // The client did not take the descriptor, so closing the client later would leak it.
    close(fd);
    return MapUVErrorToNetError(rv);
  }
  return OK;
}

}  // namespace internal
}  // namespace lumo
