/*
 * Sorts host text into IPv6 literal, strict IPv4 literal, name or invalid, and renders it back as
 * text. ParseHostText splits at dots and lets the last label decide between IPv4 and name;
 * CanonicalHostText then needs that result together with the same host text, because a name is
 * copied from the text and an address from the result. HostTextForLog stands apart and takes any
 * bytes, parsed or not.
 */
#include "lumo/net/host_text_internal.h"

#include <vector>

#include "absl/strings/str_format.h"

namespace lumo::internal {

namespace {

// The dot-separated labels of `text`, empty ones included.
std::vector<std::string_view> SplitLabels(std::string_view text) {
  // The views point into `text`, which must outlive them. "a..b" gives "a", "" and "b"; empty text
  // gives one empty label.
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(text.substr(start));
      return labels;
    }
    labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLabelChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '-' || c == '_';
}

// A label a resolver may read as a number: decimal, octal or hex.
bool IsNumericLabel(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' &&
      (label[1] == 'x' || label[1] == 'X')) {
    // A bare "0x" has no digits to fail on, so it counts as numeric too.
    for (char c : label.substr(2)) {
      if (!IsHexDigit(c)) return false;
    }
    return true;
  }
  for (char c : label) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Four decimal parts of 0 to 255, written without leading zeros.
bool ParseCanonicalIPv4(std::string_view host, IPAddress* address) {
  const std::vector<std::string_view> parts = SplitLabels(host);
  if (parts.size() != IPAddress::kIPv4AddressSize) return false;
  uint8_t bytes[IPAddress::kIPv4AddressSize];
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // Three digits at most keep `value` within 999, so it cannot overflow before the range check.
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    for (char c : part) {
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    bytes[i] = static_cast<uint8_t>(value);
  }
  *address = IPAddress(bytes[0], bytes[1], bytes[2], bytes[3]);
  return true;
}

}  // namespace

ParsedHostText ParseHostText(std::string_view host) {
  ParsedHostText parsed;
  if (host.empty()) return parsed;
  // No name may hold a colon, so such text is an IPv6 literal or nothing.
  if (host.find(':') != std::string_view::npos) {
    IPAddress address;
    if (address.AssignFromIPLiteral(host) && address.IsIPv6()) {
      parsed.kind = HostTextKind::kIPv6;
      parsed.address = address;
    }
    return parsed;
  }
  // One trailing dot names the root; it is not an empty label.
  std::string_view labels = host;
  if (labels.back() == '.') labels.remove_suffix(1);
  if (labels.empty()) return parsed;
  std::string_view last_label;
  for (std::string_view label : SplitLabels(labels)) {
    if (label.empty() || label.front() == '-' || label.back() == '-') {
      return parsed;
    }
    for (char c : label) {
      if (!IsLabelChar(c)) return parsed;
    }
    last_label = label;
  }
  // A numeric last label rules out a name: "1.2.3" and "foo.0x10" are refused, not looked up. The
  // check gets `host` with its trailing dot, so "127.0.0.1." splits into five parts and fails as
  // well.
  if (IsNumericLabel(last_label)) {
    if (ParseCanonicalIPv4(host, &parsed.address)) {
      parsed.kind = HostTextKind::kIPv4;
    }
    return parsed;
  }
  parsed.kind = HostTextKind::kName;
  return parsed;
}

std::string CanonicalHostText(std::string_view host,
                              const ParsedHostText& parsed) {
  switch (parsed.kind) {
    case HostTextKind::kIPv4:
    case HostTextKind::kIPv6:
      return parsed.address.ToString();
    case HostTextKind::kName:
      // Case and any trailing dot stay as written.
      return std::string(host);
    case HostTextKind::kInvalid:
      break;
  }
  return std::string();
}

std::string HostTextForLog(std::string_view host) {
  std::string text;
  text.reserve(host.size());
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    // Space and backslash are escaped too, so an escape in the output cannot be mistaken for
    // literal input: "a b" becomes "a\x20b".
    if (byte >= 0x21 && byte <= 0x7e && c != '\\') {
      text.push_back(c);
    } else {
      absl::StrAppendFormat(&text, "\\x%02x", byte);
    }
  }
  return text;
}

}  // namespace lumo::internal
