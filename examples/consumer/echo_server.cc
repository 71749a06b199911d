// A loopback echo server for the documentation programs that
// cmake/consumer_test.sh runs. It listens on 127.0.0.1 at a port the kernel
// picks, prints that port on one line, and sends every byte it receives back
// on the same connection, one thread per connection. It ends itself after
// five minutes in case whoever started it never stops it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace {

void Echo(int fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
      if (w <= 0) {
        close(fd);
        return;
      }
      sent += w;
    }
  }
  close(fd);
}

}  // namespace

int main() {
  alarm(300);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("echo_server");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Echo, fd).detach();
  }
}
