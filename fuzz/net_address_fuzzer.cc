// Address text parsing and printing: whatever parses must print, and the
// printed text must parse back to the same address and print the same way.
// Also checks the CIDR and URL-host parsers built on the same routines and
// the printers on raw bytes, including output buffers that are too small.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lumo/net/address_text.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/sys_socket_types.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Every valid spelling is reduced to the printer's one form: text to address to text to address,
// with both addresses and both texts compared.
void CheckLiteralRoundTrip(std::string_view text) {
  lumo::IPAddress address;
  if (!address.AssignFromIPLiteral(text)) {
    Check(address.empty(), "a failed parse leaves the address empty");
    return;
  }
  Check(address.IsValid(), "a parsed literal is IPv4 or IPv6");
  Check(address.IsIPv6() == (text.find(':') != std::string_view::npos),
        "the family follows the presence of a colon");
  const std::string printed = address.ToString();
  Check(!printed.empty(), "a valid address prints");
  lumo::IPAddress reparsed;
  Check(reparsed.AssignFromIPLiteral(printed), "printed text parses");
  Check(reparsed == address, "printed text parses to the same address");
  Check(reparsed.ToString() == printed, "printing is stable");
  Check(printed.find('.') == std::string::npos || address.IsIPv4(),
        "IPv6 never prints dotted");
}

void CheckCIDR(std::string_view text) {
  lumo::IPAddress address;
  // No prefix length can exceed 128, so 12345 surviving a failure shows that the parser did not
  // write to its output.
  size_t bits = 12345;
  if (!lumo::ParseCIDRBlock(std::string(text), &address, &bits)) {
    Check(bits == 12345, "a failed CIDR parse leaves the prefix length");
    return;
  }
  // The bound depends on the family: 4 bytes allow up to 32 bits, 16 bytes up to 128.
  Check(bits <= address.size() * 8, "the prefix length fits the address");
  Check(lumo::IPAddressMatchesPrefix(address, address, bits),
        "an address matches its own prefix");
  const std::string again = address.ToString() + "/" + std::to_string(bits);
  lumo::IPAddress address2;
  size_t bits2 = 0;
  Check(lumo::ParseCIDRBlock(again, &address2, &bits2), "CIDR text reparses");
  Check(address2 == address && bits2 == bits, "CIDR round trip");
}

void CheckHostname(std::string_view text) {
  lumo::IPAddress address;
  if (!lumo::ParseURLHostnameToAddress(text, &address)) return;
  // An IPv6 address goes back in brackets, the form a URL host uses for it.
  const std::string host =
      address.IsIPv6() ? "[" + address.ToString() + "]" : address.ToString();
  lumo::IPAddress again;
  Check(lumo::ParseURLHostnameToAddress(host, &again) && again == address,
        "URL host round trip");
}

void CheckZone(const std::string& text) {
  uint8_t bytes[16];
  // These parsers return 0 on success, unlike the POSIX inet_pton, which returns 1.
  if (lumo::inet_pton(AF_INET6, text.c_str(), bytes) != 0) return;
  const size_t zone = text.find('%');
  // Without a zone the family parser and the IPv6 parser agree.
  if (zone == std::string::npos) {
    uint8_t direct[16];
    Check(lumo::inet_pton6(text.c_str(), direct) == 0 &&
              std::memcmp(direct, bytes, 16) == 0,
          "inet_pton and inet_pton6 agree without a zone");
  }
  // The port is an arbitrary 1; only the address bytes are compared below, not the port or scope.
  sockaddr_in6 addr;
  Check(lumo::ip6_addr(text.c_str(), 1, &addr) == 0, "ip6_addr agrees");
  Check(std::memcmp(&addr.sin6_addr, bytes, 16) == 0, "ip6_addr bytes");
}

void CheckPrinters(const uint8_t* data, size_t size) {
  // One byte picks the output sizes and the next 16 are the address.
  if (size < 17) return;
  const uint8_t* bytes = data + 1;
  char full[46];
  Check(lumo::inet_ntop6(bytes, full, sizeof full) == 0, "46 always fit");
  uint8_t back[16];
  Check(lumo::inet_pton6(full, back) == 0 && std::memcmp(back, bytes, 16) == 0,
        "IPv6 bytes round trip");

  // A small output holds a NUL-terminated prefix of the full text.
  const size_t out_size = data[0] % sizeof full;
  // out_size runs from 0 to 45, so even the largest value stays inside this buffer.
  char small[46];
  std::memset(small, 'x', sizeof small);
  const int rv = lumo::inet_ntop6(bytes, small, out_size);
  const size_t len = std::strlen(full);
  // The comparison is strict because the NUL needs a byte too: "::1" has length 3, so size 4 fits,
  // while size 3 must fail and leave "::".
  if (out_size > len) {
    Check(rv == 0 && std::strcmp(small, full) == 0, "fitting output");
  } else {
    Check(rv != 0, "a cut output is a failure");
    if (out_size > 0) {
      Check(std::strlen(small) == out_size - 1 &&
                std::memcmp(small, full, out_size - 1) == 0,
            "a cut output is a prefix");
    } else {
      Check(small[0] == 'x', "size 0 writes nothing");
    }
  }

  char quad[16];
  std::memset(quad, 'x', sizeof quad);
  const int rv4 = lumo::inet_ntop4(bytes, quad, data[0] % 17);
  if (rv4 == 0) {
    Check(lumo::inet_pton4(quad, back) == 0 && std::memcmp(back, bytes, 4) == 0,
          "IPv4 bytes round trip");
  } else {
    // Unlike the IPv6 printer, this one must not leave a cut prefix, so the fill byte has to
    // survive.
    Check(quad[0] == 'x', "a dotted quad that does not fit writes nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckLiteralRoundTrip(text);
  CheckCIDR(text);
  CheckHostname(text);
  // CheckZone passes c_str(), which would end at an embedded NUL and test a shorter text than the
  // input.
  if (text.find('\0') == std::string_view::npos) CheckZone(std::string(text));
  CheckPrinters(data, size);
  return 0;
}
