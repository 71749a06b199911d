#include "lumo/net/testing/http_proxy_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "lumo/net/testing/loopback_listener.h"

extern char** environ;

namespace lumo::testing {

namespace {

bool PortAccepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = LoopbackAddress(port);
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

uint16_t PickFreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env,
                         const std::string& output_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> c_argv;
  for (const std::string& a : argv)
    c_argv.push_back(const_cast<char*>(a.data()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.data()));
  c_env.push_back(nullptr);
  const int out =
      open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;

  const pid_t pid = fork();
  if (pid < 0) {
    close(out);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(out, 2);
    signal(SIGPIPE, SIG_DFL);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  close(out);
  pid_ = pid;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop(absl::Duration stop_grace) {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  const absl::Time deadline = absl::Now() + stop_grace;
  while (absl::Now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    absl::SleepFor(absl::Milliseconds(20));
  }
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

ProxyProcess::~ProxyProcess() {
  process_.Stop(stop_grace_);
  if (!dir_.empty()) {
    // The folder holds only files this object wrote or the proxy made.
    const std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }
}

std::string ProxyProcess::Logs() const {
  std::string logs;
  for (const char* name :
       {"output.log", "proxy.log", "cache.log", "access.log"}) {
    const std::string text = ReadFile(dir_ + "/" + name);
    if (!text.empty()) logs += std::string("--- ") + name + "\n" + text;
  }
  return logs;
}

bool ProxyProcess::Launch(const std::string& program,
                          const std::string& config_name,
                          const std::string& config,
                          std::vector<std::string> argv,
                          const std::vector<ProxyFile>& files,
                          const std::vector<std::string>& extra_env,
                          absl::Duration stop_grace) {
  stop_grace_ = stop_grace;
  if (!Executable(program)) {
    error_ = program + " is not installed";
    return false;
  }
  char dir_template[] = "/tmp/lumo-http-proxy-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  dir_ = dir_template;
  // A proxy started as root may drop to its own user: it must be able to
  // enter the folder and write its logs there.
  chmod(dir_.c_str(), 0777);
  const std::string config_path = dir_ + "/" + config_name;
  for (const ProxyFile& file : files) {
    const std::string path = dir_ + "/" + file.name;
    if (!WriteFile(path, file.text) ||
        chmod(path.c_str(), file.executable ? 0755 : 0644) != 0) {
      error_ = "cannot write " + file.name;
      return false;
    }
  }

  // Another process may take the port between the pick and the bind: try a
  // few ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = PickFreeLoopbackPort();
    const std::string text = absl::StrReplaceAll(
        config, {{"{port}", std::to_string(port_)}, {"{dir}", dir_}});
    if (!WriteFile(config_path, text)) {
      error_ = "cannot write " + config_path;
      return false;
    }
    std::vector<std::string> args = argv;
    args.insert(args.begin(), program);
    for (std::string& a : args) {
      a = absl::StrReplaceAll(a, {{"{config}", config_path}});
    }
    if (!process_.Start(args, extra_env, dir_ + "/output.log")) {
      error_ = "cannot start " + program;
      return false;
    }
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (absl::Now() < deadline && process_.Running()) {
      if (PortAccepts(port_)) {
        error_.clear();
        return true;
      }
      absl::SleepFor(absl::Milliseconds(20));
    }
    error_ = program + " did not start listening on port " +
             std::to_string(port_) + "\n" + Logs();
    process_.Stop(stop_grace_);
  }
  return false;
}

bool TinyproxyServer::Start(const std::string& user,
                            const std::string& password) {
  // No ConnectPort lines: CONNECT may reach any port.
  const std::string config =
      "Port {port}\n"
      "Listen 127.0.0.1\n"
      "Timeout 30\n"
      "Allow 127.0.0.1\n"
      "BasicAuth " +
      user + " " + password +
      "\n"
      "MaxClients 32\n"
      "LogLevel Info\n"
      "LogFile \"{dir}/proxy.log\"\n";
  return Launch("/usr/bin/tinyproxy", "tinyproxy.conf", config,
                {"-d", "-c", "{config}"}, {}, {}, absl::Seconds(5));
}

bool SquidNtlmServer::Start(const std::string& helper_path,
                            const std::string& users) {
  if (!Executable(helper_path)) {
    error_ = "the NTLM test helper " + helper_path + " is missing";
    return false;
  }
  const std::string config =
      "http_port 127.0.0.1:{port}\n"
      "visible_hostname lumo-test\n"
      "pid_filename {dir}/squid.pid\n"
      "cache_log {dir}/cache.log\n"
      "access_log stdio:{dir}/access.log\n"
      "cache_store_log none\n"
      "coredump_dir {dir}\n"
      "netdb_filename none\n"
      "cache deny all\n"
      "cache_mem 8 MB\n"
      "shutdown_lifetime 0 seconds\n"
      "auth_param ntlm program {dir}/ntlm_helper {dir}/ntlm_users\n"
      "auth_param ntlm children 4 startup=1 idle=1\n"
      "auth_param ntlm keep_alive on\n"
      "acl authed proxy_auth REQUIRED\n"
      "http_access allow authed\n"
      "http_access deny all\n";
  // squid runs its helpers as its own unprivileged user, which may not
  // reach the build tree (a checkout under /root, say): it gets a copy in
  // the proxy's folder.
  const std::string helper = ReadFile(helper_path);
  if (helper.empty()) {
    error_ = "cannot read the NTLM test helper " + helper_path;
    return false;
  }
  return Launch("/usr/sbin/squid", "squid.conf", config,
                {"-N", "-f", "{config}"},
                {{"ntlm_users", users}, {"ntlm_helper", helper, true}}, {},
                absl::Seconds(15));
}

std::string NtlmTestHelperPath() {
#if defined(LUMO_NTLM_TEST_HELPER)
  return LUMO_NTLM_TEST_HELPER;
#else
  const char* path = getenv("LUMO_NTLM_TEST_HELPER");
  return path != nullptr ? path : "";
#endif
}

EchoServer::~EchoServer() {
  if (thread_.joinable()) {
    const char byte = 0;
    if (write(wake_fds_[1], &byte, 1) < 0) {
    }
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool EchoServer::Start(bool ipv6) {
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) return false;
  listen_fd_ =
      ipv6 ? ListenOnIPv6Loopback(16, &port_) : ListenOnLoopback(16, &port_);
  if (listen_fd_ < 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void EchoServer::Serve() {
  std::vector<int> clients;
  while (true) {
    std::vector<pollfd> fds = {{wake_fds_[0], POLLIN, 0},
                               {listen_fd_, POLLIN, 0}};
    for (int fd : clients) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        clients.push_back(fd);
        ++connections_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char data[16384];
      const ssize_t n = read(fds[i].fd, data, sizeof(data));
      bool keep = n > 0;
      for (ssize_t off = 0; keep && off < n;) {
        const ssize_t w = send(fds[i].fd, data + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) keep = false;
        off += w;
      }
      if (!keep) {
        close(fds[i].fd);
        std::erase(clients, fds[i].fd);
      }
    }
  }
  for (int fd : clients) close(fd);
}

}  // namespace lumo::testing
