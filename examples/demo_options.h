#ifndef LUMO_EXAMPLES_DEMO_OPTIONS_H_
#define LUMO_EXAMPLES_DEMO_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lumo/net/proxy_server.h"

namespace demo {

// Command-line options of lumo-demo.
struct Options {
  int messages = 10000;
  // Messages the client keeps in flight at once.
  int window = 32;
  // 16 key bytes; empty until parsed or generated.
  std::vector<uint8_t> key;
  bool key_given = false;
  // Where the proxy comes from.
  enum class ProxySource {
    kGiven,        // --proxy URL (direct by default)
    kEnvironment,  // --proxy env: the environment's proxy variables
    kSystem,       // --proxy system: the user's system settings (Windows)
  };
  ProxySource proxy_source = ProxySource::kGiven;
  // --proxy URL; direct by default.
  lumo::ProxyServer proxy;
  int log_level = 3;
  int attachment_bytes = 256;
  bool help = false;
  bool tls = false;
  // --session: the client is a PacketSession, and the server is stopped and
  // started again half-way through.
  bool session = false;
};

// The --help text.
std::string Usage();

// Parses argv into `options`. Returns false with a one-line reason in
// `*error` for an unknown option, a missing value or a value out of range.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// Parses 32 hexadecimal digits into 16 bytes.
bool ParseHexKey(const std::string& text, std::vector<uint8_t>* key);

}  // namespace demo

#endif  // LUMO_EXAMPLES_DEMO_OPTIONS_H_
