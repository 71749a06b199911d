#ifndef LUMO_NET_SECURE_ZERO_INTERNAL_H_
#define LUMO_NET_SECURE_ZERO_INTERNAL_H_

#include <cstddef>
#include <string>

#include "lumo/net/io_buffer.h"
#include "lumo/net/proxy_server.h"

namespace lumo::internal {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not
// drop as a dead store: for memory that held a password or a credential.
inline void SecureZero(void* data, size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
  __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}

// Zeros the whole capacity of `s` (the bytes past size() may hold an older,
// longer secret) and empties it.
inline void SecureZeroString(std::string* s) {
  s->resize(s->capacity());
  if (!s->empty()) SecureZero(s->data(), s->size());
  s->clear();
}

// Wipes the password held by `proxy` (the user name and address stay).
inline void WipeProxyPassword(ProxyServer* proxy) {
  // The object is ours and not const; only the accessor is.
  SecureZeroString(const_cast<std::string*>(&proxy->proxy_auth().password));
}

// An IO buffer whose memory is wiped when the last holder lets go: for the
// requests that carry credentials on their way to the transport.
class WipingIOBuffer : public IOBufferWithSize {
 public:
  explicit WipingIOBuffer(int size) : IOBufferWithSize(size) {}
  ~WipingIOBuffer() override { SecureZero(data(), size()); }
};

}  // namespace lumo::internal

#endif  // LUMO_NET_SECURE_ZERO_INTERNAL_H_
