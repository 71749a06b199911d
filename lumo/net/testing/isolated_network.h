#ifndef LUMO_NET_TESTING_ISOLATED_NETWORK_H_
#define LUMO_NET_TESTING_ISOLATED_NETWORK_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace lumo::testing {

// How the private network of a test is set up. Empty fields keep the
// machine's setting.
struct IsolatedNetworkConfig {
  // Replaces /etc/hosts, so that test names resolve without any DNS query.
  std::string hosts;
  // Replaces /etc/gai.conf (the resolver's address sorting rules).
  std::string gai_conf;
  // Replaces /etc/resolv.conf (which DNS servers the resolver asks).
  std::string resolv_conf;
  // Replaces /etc/nsswitch.conf (which sources a lookup consults).
  std::string nsswitch_conf;
  // An nftables ruleset, loaded with "nft -f -".
  std::string nft_ruleset;
  // net.ipv4.ip_local_port_range, for example "40000 40001" (it applies to
  // IPv6 too).
  std::string local_port_range;
};

// An nftables ruleset (for IsolatedNetworkConfig::nft_ruleset) of one table
// whose output filter chain holds `rules`, each a line ending in "\n": they
// see every packet the isolated network sends.
inline std::string OutputFilterRuleset(const std::string& rules) {
  return "table inet lumo {\n"
         "  chain out {\n"
         "    type filter hook output priority 0;\n" +
         rules +
         "  }\n"
         "}\n";
}

// True when this process may create namespaces (it runs as root).
bool CanIsolateNetwork();

// Runs `body` in a forked child process that has a network namespace of its
// own, holding nothing but the loopback interface (brought up), and a mount
// namespace of its own in which the files named by `config` are replaced.
// No traffic of the child can leave it. gtest assertions inside `body`
// report as usual (the child prints them); the result fails when the child
// saw a failure, could not set itself up, crashed, or ran past `limit`.
// Call it from a thread of a process whose other threads hold no locks the
// child needs (gtest's main thread between tests).
::testing::AssertionResult RunInIsolatedNetwork(
    const IsolatedNetworkConfig& config, const std::function<void()>& body,
    absl::Duration limit = absl::Seconds(120));

// Runs a system tool (looked up in the usual sbin and bin folders) with
// `args`, feeding it `input` on standard input. Returns its exit status, or
// -1 when it could not be started or was killed.
int RunTool(const std::string& tool, const std::vector<std::string>& args,
            const std::string& input = "");

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_ISOLATED_NETWORK_H_
