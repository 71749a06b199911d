#ifndef LUMO_NET_TESTING_HTTP_PROXY_TEST_SERVER_H_
#define LUMO_NET_TESTING_HTTP_PROXY_TEST_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"

// Real HTTP proxies (tinyproxy, squid) started on loopback ports for tests,
// and a plain echo server to tunnel to. Free of gtest so that the command
// line runner can use them too. Each object stops what it started when it
// is destroyed.
namespace lumo::testing {

// A loopback port that was free a moment ago.
uint16_t PickFreeLoopbackPort();

// A program started with execv in a new process group, stopped with
// SIGTERM (SIGKILL after `stop_grace`) and reaped when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `argv` (argv[0] an absolute path) with `extra_env` ("NAME=value")
  // added to this process's environment, standard output and error sent to
  // `output_file`. False when it could not be started.
  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env,
             const std::string& output_file);
  // Whether it is still running.
  bool Running();
  void Stop(absl::Duration stop_grace = absl::Seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A proxy process on a loopback port, with its files in a temporary folder.
class ProxyProcess {
 public:
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  virtual ~ProxyProcess();

  uint16_t port() const { return port_; }
  // Why Start failed; empty after a successful start.
  const std::string& error() const { return error_; }
  // The proxy's own log files, for a failure message.
  std::string Logs() const;

 protected:
  // A file the proxy reads, written into its folder before it starts.
  struct ProxyFile {
    std::string name;
    std::string text;
    // A program the proxy runs (mode 0755 instead of 0644).
    bool executable = false;
  };

  ProxyProcess() = default;
  // Makes the folder, writes `files` and `config` (as `config_name`, with
  // {port} and {dir} filled in) into it, starts `program` with `argv`
  // ({config} replaced by the path) and waits until the port accepts
  // connections.
  bool Launch(const std::string& program, const std::string& config_name,
              const std::string& config, std::vector<std::string> argv,
              const std::vector<ProxyFile>& files,
              const std::vector<std::string>& extra_env,
              absl::Duration stop_grace);
  std::string dir_;
  std::string error_;

 private:
  uint16_t port_ = 0;
  absl::Duration stop_grace_;
  ChildProcess process_;
};

// tinyproxy with Basic authentication for `user` and `password`, listening
// on 127.0.0.1, letting CONNECT reach any port.
class TinyproxyServer : public ProxyProcess {
 public:
  bool Start(const std::string& user, const std::string& password);
};

// squid that demands NTLM, checked by the test NTLM helper against `users`
// (lines "DOMAIN:user:password"). Starting and stopping take seconds: share
// one per test suite.
class SquidNtlmServer : public ProxyProcess {
 public:
  bool Start(const std::string& helper_path, const std::string& users);
};

// The path of the test NTLM helper program built with the tests.
std::string NtlmTestHelperPath();

// A TCP echo server on 127.0.0.1 (or ::1) with a thread of its own: every
// connection gets back what it sends until it closes.
class EchoServer {
 public:
  EchoServer() = default;
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer();

  bool Start(bool ipv6 = false);
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve();

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_HTTP_PROXY_TEST_SERVER_H_
