/*
 * Cuts up and checks the text of proxy settings without keeping any state. Trimming and splitting
 * return views into the caller's characters, so that buffer must outlive the results, while
 * joining and lower-casing build new strings. SplitHostAndPort only finds where host and port
 * begin and end; IsHostNameText and ParsePortNumber judge the characters and the range.
 */
#include "lumo/net/proxy_text_internal.h"

#include "absl/strings/ascii.h"

namespace lumo::internal {

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists here, so the backward search cannot return npos. For " ab " the
  // positions are 1 and 2, giving length 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> SplitText(std::string_view text,
                                        std::string_view separators,
                                        bool skip_empty) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(separators, start);
    const std::string_view piece = text.substr(
        start,
        end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!skip_empty || !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) return pieces;
    // A separator at the very end makes `start` equal to the size, which substr accepts: "a,"
    // yields "a" and then an empty piece.
    start = end + 1;
  }
}

std::string JoinText(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view piece : pieces) joined.append(piece);
  return joined;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  return lower;
}

bool ParsePortNumber(std::string_view text, uint16_t* port) {
  // Five digits reach 99999 at most, so `value` cannot overflow. Leading zeros count towards the
  // limit: "00080" parses as 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // `*port` is written only after this check, so a failed parse leaves the caller's value alone.
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool IsHostNameText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' &&
        c != '_' && c != '.')
      return false;
  }
  return true;
}

std::string CanonicalHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return AsciiLower(host);
}

bool SplitHostAndPort(std::string_view text, std::string_view* host,
                      std::string_view* port, bool* has_port, bool* bracketed) {
  *port = std::string_view();
  *has_port = false;
  *bracketed = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    *host = text.substr(1, close - 1);
    *bracketed = true;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    // The outputs are already partly filled here: "[::1]x" returns false with `*host` and
    // `*bracketed` set, so callers must check the result first.
    if (rest.front() != ':') return false;
    *port = rest.substr(1);
    *has_port = true;
    return true;
  }
  if (text.find(']') != std::string_view::npos) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    *host = text;
    return true;
  }
  if (text.find(':', colon + 1) != std::string_view::npos) {
    // A bare IPv6 literal: its colons are its own, there is no port.
    *host = text;
    return true;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  *has_port = true;
  return true;
}

}  // namespace lumo::internal
