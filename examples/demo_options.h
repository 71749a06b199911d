#ifndef LUMO_EXAMPLES_DEMO_OPTIONS_H_
#define LUMO_EXAMPLES_DEMO_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

// Command-line options of lumo-demo.
struct Options {
  int messages = 10000;
  // Messages the client keeps in flight at once.
  int window = 32;
  // 16 key bytes; empty until parsed or generated.
  std::vector<uint8_t> key;
  bool key_given = false;
  // Empty scheme for a direct connection, else "socks5" or "http".
  std::string proxy_scheme;
  std::string proxy_host;
  uint16_t proxy_port = 0;
  std::string proxy_user;
  std::string proxy_password;
  int log_level = 3;
  int attachment_bytes = 256;
  bool help = false;
  bool tls = false;
};

// The --help text.
std::string Usage();

// Parses argv into `options`. Returns false with a one-line reason in
// `*error` for an unknown option, a missing value or a value out of range.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// Parses "socks5://[user:pass@]host:port" or "http://[user:pass@]host:port"
// (an IPv6 host in brackets) into the proxy fields of `options`.
bool ParseProxyUrl(const std::string& url, Options* options);

// Parses 32 hexadecimal digits into 16 bytes.
bool ParseHexKey(const std::string& text, std::vector<uint8_t>* key);

}  // namespace demo

#endif  // LUMO_EXAMPLES_DEMO_OPTIONS_H_
