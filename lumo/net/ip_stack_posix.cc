#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/net/ip_stack_internal.h"

namespace lumo::internal {

namespace {

// Route flags of the Linux tables (<linux/route.h>).
constexpr uint32_t kRouteUp = 0x0001;
constexpr uint32_t kRouteReject = 0x0200;

// Parses exactly `digits` hexadecimal digits (1 to 8 when 0).
bool ParseHex(std::string_view text, size_t digits, uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  if (digits != 0 && text.size() != digits) return false;
  uint32_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    result = (result << 4) | static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// Parses 32 hexadecimal digits into 16 address bytes, most significant
// first, as the IPv6 table writes them.
bool ParseIPv6Hex(std::string_view text, IPAddress* address) {
  if (text.size() != 2 * IPAddress::kIPv6AddressSize) return false;
  uint8_t bytes[IPAddress::kIPv6AddressSize];
  for (size_t i = 0; i < IPAddress::kIPv6AddressSize; ++i) {
    uint32_t byte = 0;
    if (!ParseHex(text.substr(2 * i, 2), 2, &byte)) return false;
    bytes[i] = static_cast<uint8_t>(byte);
  }
  *address = IPAddress(bytes, sizeof(bytes));
  return true;
}

// The blank-separated fields of `line`.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(" \t\r", pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

// The lines of `text`, without their newlines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool Contains(const std::vector<std::string_view>& names,
              std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

// The table of the calling thread's network namespace: /proc/net follows
// the process's main thread, /proc/thread-self/net the caller.
std::optional<std::string> ReadRouteTable(const char* name) {
  std::string own = std::string("/proc/thread-self/net/") + name;
  if (std::optional<std::string> text = ReadFile(own.c_str())) return text;
  std::string process = std::string("/proc/net/") + name;
  return ReadFile(process.c_str());
}

}  // namespace

// Rows: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window
// IRTT, the addresses as the hexadecimal value of the 32-bit word in memory
// (so the bytes come out in network order when copied back into memory).
std::vector<IPAddress> ParseIPv4RouteTable(std::string_view table) {
  std::vector<IPAddress> gateways;
  std::vector<std::string_view> interfaces;
  for (std::string_view line : Lines(table)) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 8) continue;
    uint32_t destination, gateway, flags, mask;
    if (!ParseHex(fields[1], 8, &destination) ||
        !ParseHex(fields[2], 8, &gateway) || !ParseHex(fields[3], 0, &flags) ||
        !ParseHex(fields[7], 8, &mask)) {
      continue;
    }
    if (destination != 0 || mask != 0) continue;
    if (!(flags & kRouteUp) || (flags & kRouteReject)) continue;
    if (Contains(interfaces, fields[0])) continue;
    interfaces.push_back(fields[0]);
    uint8_t bytes[IPAddress::kIPv4AddressSize];
    std::memcpy(bytes, &gateway, sizeof(bytes));
    gateways.emplace_back(bytes, sizeof(bytes));
  }
  return gateways;
}

// Rows: destination, destination prefix length, source, source prefix
// length, next hop, metric, reference count, use count, flags, interface;
// addresses as 32 hexadecimal digits, numbers in hexadecimal.
std::vector<IPAddress> ParseIPv6RouteTable(std::string_view table) {
  std::vector<IPAddress> gateways;
  std::vector<std::string_view> interfaces;
  for (std::string_view line : Lines(table)) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 10) continue;
    IPAddress destination, next_hop;
    uint32_t prefix_length, flags;
    if (!ParseIPv6Hex(fields[0], &destination) ||
        !ParseHex(fields[1], 2, &prefix_length) ||
        !ParseIPv6Hex(fields[4], &next_hop) ||
        !ParseHex(fields[8], 8, &flags)) {
      continue;
    }
    if (prefix_length != 0 || !destination.IsZero()) continue;
    if (!(flags & kRouteUp) || (flags & kRouteReject)) continue;
    if (Contains(interfaces, fields[9])) continue;
    interfaces.push_back(fields[9]);
    gateways.push_back(next_hop);
  }
  return gateways;
}

DefaultGateways QueryDefaultGateways() {
  DefaultGateways gateways;
  if (std::optional<std::string> table = ReadRouteTable("route")) {
    gateways.ipv4 = ParseIPv4RouteTable(*table);
  }
  if (std::optional<std::string> table = ReadRouteTable("ipv6_route")) {
    gateways.ipv6 = ParseIPv6RouteTable(*table);
  }
  return gateways;
}

}  // namespace lumo::internal
