/*
 * Runs a test body in a forked child with its own network and mount namespaces, and turns the
 * child's exit code into a gtest result. The child sets up private mounts, replaced /etc files,
 * loopback, port range and firewall rules, in that order, before the body. Memory is not shared
 * after the fork, so pass, failure and failed setup come back as exit codes, while messages go to
 * the inherited output streams. RunTool forks once more, and a tool started from the child
 * inherits its namespaces.
 */
#include "lumo/net/testing/isolated_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/time/clock.h"

namespace lumo::testing {

namespace {

// Exit codes of the child.
constexpr int kChildPassed = 0;
constexpr int kChildFailed = 1;
constexpr int kChildSetupFailed = 2;

// Loops because write may take only part of the text: with 10 bytes and a first write of 4, the
// next call starts at offset 4 with 6 left. Empty text succeeds without any write.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text);
  return close(fd) == 0 && ok;
}

// Puts a private copy holding `text` over `target` (mount namespace only).
bool ReplaceFile(const char* target, const std::string& text) {
  char path[] = "/tmp/lumo-isolated-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text);
  // mkstemp creates the file with mode 0600, but processes of other users must be able to read the
  // replaced /etc file too.
  fchmod(fd, 0644);
  close(fd);
  const bool mounted =
      written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  // The mount keeps the file alive; its name is not needed any more.
  unlink(path);
  return mounted;
}

bool BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request;
  std::memset(&request, 0, sizeof(request));
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // Adds to the flags just read, so the interface's other flags stay as they were.
    request.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return ok;
}

std::string FindTool(const std::string& tool) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + tool;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

[[noreturn]] void SetupFailed(const char* what) {
  std::fprintf(stderr, "isolated network: %s failed: %s\n", what,
               std::strerror(errno));
  std::fflush(stderr);
  _exit(kChildSetupFailed);
}

[[noreturn]] void RunChild(const IsolatedNetworkConfig& config,
                           const std::function<void()>& body) {
  // Must come before every other step: the mounts and network settings below would otherwise
  // change the machine itself.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) SetupFailed("unshare");
  // Keep the replacement files from leaking into the machine's mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    SetupFailed("making mounts private");
  }
  if (!config.hosts.empty() && !ReplaceFile("/etc/hosts", config.hosts)) {
    SetupFailed("replacing /etc/hosts");
  }
  if (!config.gai_conf.empty() &&
      !ReplaceFile("/etc/gai.conf", config.gai_conf)) {
    SetupFailed("replacing /etc/gai.conf");
  }
  if (!config.resolv_conf.empty() &&
      !ReplaceFile("/etc/resolv.conf", config.resolv_conf)) {
    SetupFailed("replacing /etc/resolv.conf");
  }
  if (!config.nsswitch_conf.empty() &&
      !ReplaceFile("/etc/nsswitch.conf", config.nsswitch_conf)) {
    SetupFailed("replacing /etc/nsswitch.conf");
  }
  if (!BringLoopbackUp()) SetupFailed("bringing lo up");
  if (!config.local_port_range.empty() &&
      !WriteFile("/proc/sys/net/ipv4/ip_local_port_range",
                 config.local_port_range)) {
    SetupFailed("setting the local port range");
  }
  if (!config.nft_ruleset.empty() &&
      RunTool("nft", {"-f", "-"}, config.nft_ruleset) != 0) {
    SetupFailed("loading the nftables rules");
  }

  body();

  const bool failed = ::testing::Test::HasFailure();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips the exit handlers and static destructors copied from the parent, and also the
  // flushing of stdio, hence the two flushes above.
  _exit(failed ? kChildFailed : kChildPassed);
}

}  // namespace

bool CanIsolateNetwork() { return geteuid() == 0; }

::testing::AssertionResult RunInIsolatedNetwork(
    const IsolatedNetworkConfig& config, const std::function<void()>& body,
    absl::Duration limit) {
  // Buffered output would otherwise be written twice, by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  }
  if (child == 0) RunChild(config, body);

  const absl::Time deadline = absl::Now() + limit;
  int status = 0;
  while (true) {
    // WNOHANG gives 0 while the child runs, which leads on to the deadline check and a 5 ms sleep.
    // Because this poll comes first, a child it finds finished is judged by its exit status even
    // when the deadline has passed.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      return ::testing::AssertionFailure()
             << "waitpid: " << std::strerror(errno);
    }
    if (absl::Now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return ::testing::AssertionFailure()
             << "the isolated test ran longer than " << limit;
    }
    usleep(5000);
  }
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure()
           << "the isolated test died of signal " << WTERMSIG(status);
  }
  switch (WEXITSTATUS(status)) {
    case kChildPassed:
      return ::testing::AssertionSuccess();
    case kChildFailed:
      return ::testing::AssertionFailure()
             << "the isolated test failed (see its output above)";
    case kChildSetupFailed:
      return ::testing::AssertionFailure()
             << "the isolated network could not be set up (see above)";
    default:
      return ::testing::AssertionFailure()
             << "the isolated test exited with " << WEXITSTATUS(status);
  }
}

int RunTool(const std::string& tool, const std::vector<std::string>& args,
            const std::string& input) {
  const std::string path = FindTool(tool);
  if (path.empty()) return -1;
  int pipe_fds[2];
  // Close-on-exec matters for the write end: a tool holding its own copy of it would never see the
  // end of its input.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

  // argv points into these strings, so this vector must be complete before the pointers are taken.
  // Both are built before the fork, which leaves the child only dup2 and execv to do.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(path);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (child == 0) {
    // The duplicate does not inherit close-on-exec, so standard input survives execv.
    dup2(pipe_fds[0], STDIN_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[0]);
  // A tool that exits without reading must not kill us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  WriteAll(pipe_fds[1], input);
  // Ends the tool's input; a tool that reads to the end would otherwise keep the waitpid below
  // waiting forever.
  close(pipe_fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumo::testing
