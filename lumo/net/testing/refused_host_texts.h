#ifndef LUMO_NET_TESTING_REFUSED_HOST_TEXTS_H_
#define LUMO_NET_TESTING_REFUSED_HOST_TEXTS_H_

#include <string>
#include <vector>

namespace lumo::testing {

// Destination texts every connection path must refuse before it sends a
// byte: request injection, bytes no request can carry, texts that are not
// host names, and number forms that resolvers read in more than one way.
inline std::vector<std::string> RefusedHostTexts() {
  return {
      "allowed.example:443 HTTP/1.1\r\nX-Injected: yes\r\nX-Tail: x",
      "a.example\r\nX-Injected: yes",
      "a\rb.example",
      "a\nb.example",
      "a b.example",
      "a\tb.example",
      std::string("a\0b.example", 11),
      "a\x7f.example",
      "\xc3\xa9t\xc3\xa9.example",
      "a/b.example",
      "a@b.example",
      "a:b",
      "[::1]",
      ".test",
      ".",
      "a..example",
      "-a.example",
      "a-.example",
      "0177.0.0.1",
      "127.0.0.01",
      "127.1",
      "0x7f.0.0.1",
      "0x7f000001",
      "2130706433",
      "1.2.3.4.",
      "256.1.1.1",
      "example.123",
  };
}

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_REFUSED_HOST_TEXTS_H_
