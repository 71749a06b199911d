/*
 * Extracts from a proxy's reply where its head ends, the status code, the NTLM challenge and the
 * length of the body. FindReplyHeadersEnd comes first, and the other three work on the head it
 * delimits. The status code is read at fixed positions and the challenge is searched for in the
 * raw text, while the body length goes through ForEachHeader line by line. Nothing is kept between
 * calls, and a returned token is a view into the caller's bytes.
 */
#include "lumo/net/http_proxy_reply_internal.h"

namespace lumo::internal {

namespace {

bool IsTokenEnd(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\0';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  // Adding on the left avoids the unsigned wrap that text.size() - word.size() would give for a
  // text shorter than the word.
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// A decimal number of at most 18 digits (no sign, no blanks) into `*value`.
bool ParseDecimal(std::string_view s, int64_t* value) {
  // Eighteen nines are below the int64_t maximum of about 9.22e18, so the loop cannot overflow.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// Calls `visit(name, value)` for each header line of `head` (the status line
// is skipped); the value has its surrounding blanks and tabs cut.
template <typename Visit>
void ForEachHeader(std::string_view head, Visit visit) {
  // `pos` is always the line feed before the next line, so starting at the first one skips the
  // status line.
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const size_t start = pos + 1;
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : end - start);
    // Lines may end in CR LF or in LF alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first colon, so a value may contain more of them. Lines without one, such as
    // the blank line at the end, are passed over.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      visit(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
    }
    pos = end;
  }
}

}  // namespace

size_t FindReplyHeadersEnd(std::string_view data, size_t from) {
  if (from > data.size()) from = data.size();
  const size_t end = data.find("\r\n\r\n", from);
  // npos is returned as it is, since adding 4 would wrap it to 3. A caller resuming a search
  // should start 3 bytes before the old end, as the terminator may be split between reads.
  return end == std::string_view::npos ? end : end + 4;
}

int ParseReplyStatusCode(std::string_view head) {
  // "HTTP/1.x " is 9 bytes, the code 3 more.
  constexpr std::string_view kVersion = "HTTP/1.";
  // The size is tested first because the fixed positions up to 11 are read without further checks.
  if (head.size() < 12 || head.substr(0, kVersion.size()) != kVersion ||
      !IsDigit(head[7]) || head[8] != ' ') {
    return 0;
  }
  if (!IsDigit(head[9]) || !IsDigit(head[10]) || !IsDigit(head[11])) return 0;
  // Rejects a fourth digit: "HTTP/1.1 2000" gives 0, not 200.
  if (head.size() > 12 && !IsTokenEnd(head[12])) return 0;
  return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

bool FindNtlmChallenge(std::string_view head, std::string_view* token) {
  // The blank at the end is part of the match, so a bare "Proxy-Authenticate: NTLM" offer without
  // a token counts as absent.
  constexpr std::string_view kHeader = "Proxy-Authenticate: NTLM ";
  const size_t at = head.find(kHeader);
  if (at == std::string_view::npos) return false;
  size_t start = at + kHeader.size();
  size_t end = start;
  while (end < head.size() && !IsTokenEnd(head[end])) ++end;
  *token = head.substr(start, end - start);
  return true;
}

ReplyBodyLength ParseReplyBodyLength(std::string_view head) {
  ReplyBodyLength result;
  bool seen_length = false;
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      if (ContainsIgnoreCase(value, "chunked")) result.chunked = true;
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      int64_t length = 0;
      // A repeated equal length is accepted. With 5 and then 7, `valid` becomes false for good and
      // `length` stays 5; the return leaves only the lambda, and the remaining headers are still
      // visited.
      if (!ParseDecimal(value, &length) ||
          (seen_length && length != result.length)) {
        result.valid = false;
        return;
      }
      seen_length = true;
      result.length = length;
    }
  });
  return result;
}

}  // namespace lumo::internal
