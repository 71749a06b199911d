// Starts a real HTTP proxy on a free loopback port, runs a command with
// every "{port}" in its arguments replaced by the proxy's port, stops the
// proxy and exits with the command's status. For tests of programs (the
// demo) through a proxy:
//
//   lumo_http_proxy_run tinyproxy USER PASS -- lumo-demo --proxy
//       http://USER:PASS@127.0.0.1:{port}
//   lumo_http_proxy_run squid-ntlm DOMAIN:USER:PASS -- ...
//
// When the proxy cannot be started it exits 77 (a skip), or 1 under CI
// (CI=true), where a missing peer is a failure.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "lumo/net/testing/http_proxy_test_server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: lumo_http_proxy_run tinyproxy USER PASS -- CMD...\n"
               "       lumo_http_proxy_run squid-ntlm DOMAIN:USER:PASS -- "
               "CMD...\n");
  return 2;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t dashes = 0;
  while (dashes < args.size() && args[dashes] != "--") ++dashes;
  if (dashes == args.size() || dashes + 1 == args.size() || dashes < 2) {
    return Usage();
  }
  std::unique_ptr<lumo::testing::ProxyProcess> proxy;
  bool started = false;
  if (args[0] == "tinyproxy" && dashes == 3) {
    auto tinyproxy = std::make_unique<lumo::testing::TinyproxyServer>();
    started = tinyproxy->Start(args[1], args[2]);
    proxy = std::move(tinyproxy);
  } else if (args[0] == "squid-ntlm" && dashes == 2) {
    auto squid = std::make_unique<lumo::testing::SquidNtlmServer>();
    started = squid->Start(lumo::testing::NtlmTestHelperPath(), args[1] + "\n");
    proxy = std::move(squid);
  } else {
    return Usage();
  }
  if (!started) {
    std::fprintf(stderr, "lumo_http_proxy_run: %s\n", proxy->error().c_str());
    return InCI() ? 1 : 77;
  }

  std::vector<std::string> command(args.begin() + dashes + 1, args.end());
  for (std::string& a : command) {
    a = absl::StrReplaceAll(a, {{"{port}", std::to_string(proxy->port())}});
  }
  std::vector<char*> c_command;
  for (std::string& a : command) c_command.push_back(a.data());
  c_command.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(c_command[0], c_command.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) std::fprintf(stderr, "%s", proxy->Logs().c_str());
  return code;
}
