#ifndef LUMO_NET_TESTING_SOCKS_TEST_SERVERS_H_
#define LUMO_NET_TESTING_SOCKS_TEST_SERVERS_H_

// Real SOCKS5 servers for tests and benchmarks, each started on a free
// loopback port with files in a temporary directory of its own, and stopped
// when the handle goes: microsocks (no authentication, or one user name and
// password), and Dante's danted with user name/password authentication
// checked by PAM against a password file written for the run. Header-only,
// POSIX.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumo/net/testing/test_server_process.h"

namespace lumo {
namespace testing {

// A running SOCKS5 server on 127.0.0.1:port(). Stops it and removes its
// files on destruction.
class SocksTestServer {
 public:
  SocksTestServer() = default;
  SocksTestServer(const SocksTestServer&) = delete;
  SocksTestServer& operator=(const SocksTestServer&) = delete;
  ~SocksTestServer() {
    process_.Stop();
    if (!pam_service_path_.empty()) ::unlink(pam_service_path_.c_str());
  }

  uint16_t port() const { return port_; }
  // What the server wrote to its log so far.
  std::string Log() const { return ReadTextFile(log_path_); }

 private:
  friend std::unique_ptr<SocksTestServer> StartMicrosocks(const std::string&,
                                                          const std::string&,
                                                          std::string*);
  friend std::unique_ptr<SocksTestServer> StartDante(const std::string&,
                                                     const std::string&,
                                                     std::string*);

  TempDirectory dir_;
  ServerProcess process_;
  uint16_t port_ = 0;
  std::string log_path_;
  std::string pam_service_path_;
};

// `length` random letters and digits after `prefix`: credentials that no
// other text of a test run contains by chance.
inline std::string RandomToken(const std::string& prefix, int length = 12) {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string token = prefix;
  for (int i = 0; i < length; ++i) token += kChars[device() % 62];
  return token;
}

// Whether microsocks can be run here; `*why` says what is missing.
inline bool MicrosocksAvailable(std::string* why) {
  if (!FindProgram("microsocks").empty()) return true;
  *why = "microsocks is not installed (Debian package microsocks)";
  return false;
}

// Whether danted can be run here: the program, the PAM password-file module,
// and root (the PAM service file goes to /etc/pam.d).
inline bool DanteAvailable(std::string* why) {
  if (FindProgram("danted").empty()) {
    *why = "danted is not installed (Debian package dante-server)";
    return false;
  }
  if (::access("/lib/x86_64-linux-gnu/security/pam_pwdfile.so", R_OK) != 0 &&
      ::access("/usr/lib/x86_64-linux-gnu/security/pam_pwdfile.so", R_OK) !=
          0 &&
      ::access("/lib/security/pam_pwdfile.so", R_OK) != 0) {
    *why = "pam_pwdfile is not installed (Debian package libpam-pwdfile)";
    return false;
  }
  if (FindProgram("openssl").empty()) {
    *why = "openssl is not installed (for the password file)";
    return false;
  }
  if (::geteuid() != 0) {
    *why = "danted's PAM service needs root (to write /etc/pam.d)";
    return false;
  }
  return true;
}

// Starts microsocks; with a non-empty `user` it asks for that user name and
// `password`. Null with the reason in `*error` on failure.
inline std::unique_ptr<SocksTestServer> StartMicrosocks(
    const std::string& user, const std::string& password, std::string* error) {
  auto server = std::make_unique<SocksTestServer>();
  const std::string program = FindProgram("microsocks");
  if (program.empty() || !server->dir_.valid()) {
    *error = "microsocks or a temporary directory is missing";
    return nullptr;
  }
  server->log_path_ = server->dir_.Join("microsocks.log");
  server->port_ = StartServerOnFreePort(
      &server->process_,
      [&](uint16_t port) {
        std::vector<std::string> argv = {program, "-i", "127.0.0.1", "-p",
                                         std::to_string(port)};
        if (!user.empty()) {
          argv.insert(argv.end(), {"-u", user, "-P", password});
        }
        return argv;
      },
      server->log_path_);
  if (server->port_ == 0) {
    *error = "microsocks did not start: " + server->Log();
    return nullptr;
  }
  return server;
}

// The crypt(3) form of `password` for a password file, made by openssl
// (SHA-512 with a random salt); empty on failure.
inline std::string CryptPassword(const std::string& password) {
  // The password is random letters and digits: safe inside single quotes.
  const std::string command = "printf '%s' '" + password +
                              "' | openssl passwd -6 -salt '" +
                              RandomToken("", 16) + "' -stdin";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out;
  char chunk[256];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

// Starts danted asking every client for a user name and password, which PAM
// (pam_pwdfile) checks against a password file holding `user` and
// `password` only. `password` must be letters and digits. Needs root: the
// PAM service file is written to /etc/pam.d under a name of this process
// and removed again when the server stops. Null with the reason in
// `*error` on failure.
inline std::unique_ptr<SocksTestServer> StartDante(const std::string& user,
                                                   const std::string& password,
                                                   std::string* error) {
  auto server = std::make_unique<SocksTestServer>();
  const std::string program = FindProgram("danted");
  if (program.empty() || !server->dir_.valid()) {
    *error = "danted or a temporary directory is missing";
    return nullptr;
  }
  const std::string hash = CryptPassword(password);
  if (hash.empty()) {
    *error = "openssl passwd failed";
    return nullptr;
  }
  const std::string password_file = server->dir_.Join("passwd");
  if (!WriteTextFile(password_file, user + ":" + hash + "\n")) {
    *error = "cannot write " + password_file;
    return nullptr;
  }
  static int instance = 0;
  const std::string service = "lumo-socks-test-" + std::to_string(::getpid()) +
                              "-" + std::to_string(++instance);
  const std::string service_path = "/etc/pam.d/" + service;
  if (!WriteTextFile(service_path,
                     "auth required pam_pwdfile.so nodelay pwdfile=" +
                         password_file + "\naccount required pam_permit.so\n",
                     0644)) {
    *error = "cannot write " + service_path;
    return nullptr;
  }
  server->pam_service_path_ = service_path;
  server->log_path_ = server->dir_.Join("danted.log");
  const std::string config_path = server->dir_.Join("danted.conf");
  const std::string pid_path = server->dir_.Join("danted.pid");
  server->port_ = StartServerOnFreePort(
      &server->process_,
      [&](uint16_t port) {
        const std::string config = "logoutput: " + server->log_path_ +
                                   "\n"
                                   "internal: 127.0.0.1 port = " +
                                   std::to_string(port) +
                                   "\n"
                                   "external: 127.0.0.1\n"
                                   "clientmethod: none\n"
                                   "socksmethod: pam.username\n"
                                   "user.privileged: root\n"
                                   "user.unprivileged: nobody\n"
                                   "client pass {\n"
                                   "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                   "}\n"
                                   "socks pass {\n"
                                   "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                   "  socksmethod: pam.username\n"
                                   "  pam.servicename: " +
                                   service +
                                   "\n"
                                   "}\n";
        WriteTextFile(config_path, config);
        return std::vector<std::string>{program,  "-f", config_path, "-p",
                                        pid_path, "-N", "1"};
      },
      server->log_path_);
  if (server->port_ == 0) {
    *error = "danted did not start: " + server->Log();
    return nullptr;
  }
  return server;
}

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_SOCKS_TEST_SERVERS_H_
