#ifndef LUMO_NET_HTTP_PROXY_REPLY_INTERNAL_H_
#define LUMO_NET_HTTP_PROXY_REPLY_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reading the head of an HTTP proxy's reply to CONNECT. Pure functions over
// bytes received from the network: none of them trusts its input.
namespace lumo::internal {

// The length of the head in `data` up to and including the CR LF CR LF that
// ends it, or std::string_view::npos when it has not ended. The search
// starts at `from` (bytes before it are known not to hold the end).
size_t FindReplyHeadersEnd(std::string_view data, size_t from = 0);

// The status code of a head that starts with "HTTP/1.x NNN" (x a digit,
// exactly three digits followed by a blank, CR, LF or the end); 0 for
// anything else.
int ParseReplyStatusCode(std::string_view head);

// The text after the first "Proxy-Authenticate: NTLM " (case-sensitive) in
// `head`, up to the next blank, CR, LF, NUL or the end, in `*token`. False
// when the header is absent.
bool FindNtlmChallenge(std::string_view head, std::string_view* token);

// What the head says about its body.
struct ReplyBodyLength {
  bool chunked = false;  // Transfer-Encoding names chunked
  bool valid = true;     // false: a Content-Length that is not a number, or
                         // two that disagree
  int64_t length = 0;    // the Content-Length; 0 when there is none
};
ReplyBodyLength ParseReplyBodyLength(std::string_view head);

}  // namespace lumo::internal

#endif  // LUMO_NET_HTTP_PROXY_REPLY_INTERNAL_H_
