// A loopback echo server for the documentation programs that
// cmake/consumer_test.sh runs. It listens on 127.0.0.1 at a port the kernel
// picks, prints that port on one line, and sends every byte it receives back
// on the same connection, one thread per connection. So that a server
// nobody stops does not linger, it quits after 300 seconds, or after the
// number of seconds given as its argument (0: runs until stopped); it says
// so on stderr when it starts.
//
// Usage: echo_server [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

int main(int argc, char** argv) {
  long seconds = 300;
  char* end = nullptr;
  if (argc == 2) seconds = std::strtol(argv[1], &end, 10);
  if (argc > 2 || (argc == 2 && (end == argv[1] || *end != '\0')) ||
      seconds < 0 || seconds > 86400) {
    std::fprintf(stderr,
                 "usage: echo_server [seconds up to 86400, 0 for no limit]\n");
    return 2;
  }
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
  if (seconds > 0) {
    std::fprintf(stderr,
                 "echo_server: port %d, quits after %ld s (echo_server N for "
                 "N seconds, 0 for no limit)\n",
                 ntohs(addr.sin_port), seconds);
    alarm(static_cast<unsigned>(seconds));
  } else {
    std::fprintf(stderr, "echo_server: port %d, runs until stopped\n",
                 ntohs(addr.sin_port));
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Echo, fd).detach();
  }
}
