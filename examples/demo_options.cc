/*
 * Turns the command line into an Options object and holds the help text that describes it.
 * ParseOptions walks the arguments from left to right, separates each name from its value, and
 * hands the value to a number, key or proxy parser that checks it. Results are stored as they are
 * found, so a repeated option takes its last value and a failure leaves the earlier ones set.
 * Fields for options that are not given keep whatever the caller put there.
 */
#include "demo_options.h"

#include <string_view>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "lumo/net/proxy_config.h"

namespace demo {

std::string Usage() {
  // The limits quoted in this text are enforced separately by the calls in ParseOptions, so a
  // change to one needs the same change in the other; 1048576 here is 1 << 20 there.
  return R"(usage: lumo-demo [options]

Runs a messaging round trip through lumo: an echo server and a client on two
IO threads, connected over loopback by a connect job. Every message is a
Value dictionary, serialized in the blob format, encrypted, framed with a
4-byte big-endian length head and sent; the server decrypts, decodes, checks
and echoes it back with the MD5 of what it received; the client verifies
every reply.

options:
  --messages N        messages to send (1..10000000, default 10000)
  --window N          messages in flight at once (1..4096, default 32)
  --key HEX           the 16-byte cipher key as 32 hex digits (default: a
                      fresh random key for this run)
  --attachment N      bytes of binary attachment per message (0..1048576,
                      default 256)
  --proxy URL         connect through a proxy: socks5://[user:pass@]host:port,
                      socks5h://... or http://[user:pass@]host:port (user
                      and password percent-encoded; default: direct)
  --proxy env         take the proxy from the environment, the way curl
                      does: https_proxy (HTTPS_PROXY) with --tls, then
                      all_proxy (ALL_PROXY); no_proxy (NO_PROXY) names the
                      destinations that go direct
  --proxy system      take the proxy from the user's system settings
                      (Windows: Internet Options, with its bypass list;
                      automatic configuration is reported, not run)
  --tls               run the connection over TLS: the server presents a
                      certificate from a CA made for this run, which the
                      client trusts and verifies (through a proxy too)
  --session           keep the connection with a PacketSession: half-way
                      through, the server is stopped and started again on
                      the same port; the session reconnects with backoff,
                      sends what waited, and the client sends again what
                      the old server never answered
  --log-level N       library log threshold printed to stderr: 0 trace,
                      1 debug, 2 info, 3 warn, 4 error (default 3)
  --help              this text

Exit status: 0 when every reply matched, 1 on a mismatch or a failure, 2 on
bad options.
)";
}

bool ParseHexKey(const std::string& text, std::vector<uint8_t>* key) {
  // Exactly 32 digits also means an even count, so the inner loop can read two characters per byte
  // without running past the end. A wrong length leaves `*key` untouched, while a bad digit
  // further on leaves it partly filled.
  if (text.size() != 32) return false;
  key->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int byte = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return false;
      }
      // The first digit of a pair ends up as the high half: for "aF" the value goes 0, 10, then 10
      // * 16 + 15 = 175.
      byte = byte * 16 + v;
    }
    key->push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

namespace {

bool ParseInt(std::string_view name, const std::string& text, int low, int high,
              int* out, std::string* error) {
  int value;
  // SimpleAtoi rejects trailing text and numbers too large for an int, and it must come first
  // because `value` has no usable content until it succeeds. Both limits are allowed values, and
  // `*out` changes only on success.
  if (!absl::SimpleAtoi(text, &value) || value < low || value > high) {
    *error = absl::StrCat(std::string(name), " takes a whole number from ", low,
                          " to ", high, ", not \"", text, "\"");
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline_value = false;
    // Splits at the first '=' only, so "--window=64" gives "--window" and "64", and a proxy URL
    // containing '=' stays whole. The flag is needed as well as the value: "--key=" supplies an
    // empty value and must not swallow the next argument.
    if (size_t eq = arg.find('=');
        arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline_value = true;
    }
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a bad option later on the line still makes the call fail.
      options->help = true;
      continue;
    }
    // A switch takes no value: "--tls=1" is not accepted here and ends in the unknown-option error
    // below, as does "--session=1".
    if (arg == "--tls" && !has_inline_value) {
      options->tls = true;
      continue;
    }
    if (arg == "--session" && !has_inline_value) {
      options->session = true;
      continue;
    }
    const bool takes_value = arg == "--messages" || arg == "--window" ||
                             arg == "--key" || arg == "--proxy" ||
                             arg == "--log-level" || arg == "--attachment";
    // Checked before a value is fetched, so an unknown name at the end of the line is reported as
    // unknown and not as lacking a value.
    if (!takes_value) {
      *error = absl::StrCat("unknown option \"", arg, "\"");
      return false;
    }
    if (!has_inline_value) {
      if (i + 1 >= argc) {
        *error = absl::StrCat(arg, " needs a value");
        return false;
      }
      // Takes the next argument whatever it looks like and steps over it. In "--key --tls" the key
      // is "--tls", which then fails as hexadecimal.
      value = argv[++i];
    }
    if (arg == "--messages") {
      if (!ParseInt(arg, value, 1, 10000000, &options->messages, error))
        return false;
    } else if (arg == "--window") {
      if (!ParseInt(arg, value, 1, 4096, &options->window, error)) return false;
    } else if (arg == "--attachment") {
      if (!ParseInt(arg, value, 0, 1 << 20, &options->attachment_bytes, error))
        return false;
    } else if (arg == "--log-level") {
      if (!ParseInt(arg, value, 0, 4, &options->log_level, error)) return false;
    } else if (arg == "--key") {
      if (!ParseHexKey(value, &options->key)) {
        *error = "--key takes 32 hexadecimal digits (16 bytes)";
        return false;
      }
      // Set only once the key has parsed, so it tells a key from the command line apart from one
      // that still has to be made.
      options->key_given = true;
    } else if (arg == "--proxy") {
      if (value == "env" || value == "system") {
        options->proxy_source = value == "env"
                                    ? Options::ProxySource::kEnvironment
                                    : Options::ProxySource::kSystem;
        // Clears a URL stored by an earlier --proxy, so that only the chosen source decides. These
        // two words are handled before ParseProxyUrl and never reach it as URLs.
        options->proxy = lumo::ProxyServer::Direct();
        continue;
      }
      std::string why;
      if (!lumo::ParseProxyUrl(value, lumo::ProxyServer::SCHEME_DIRECT,
                               &options->proxy, &why)) {
        *error = absl::StrCat("--proxy: the URL ", why);
        return false;
      }
      options->proxy_source = Options::ProxySource::kGiven;
    }
  }
  return true;
}

}  // namespace demo
