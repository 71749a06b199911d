#include "lumo/net/sockaddr_storage.h"

#include <cstring>

namespace lumo {

namespace {

// The number of bytes of `storage` that a copy may take: addr_len, kept inside
// the storage even when a platform call reported a larger length.
size_t CopyLength(const SockaddrStorage& storage) {
  if (storage.addr_len <= 0) return 0;
  const size_t len = static_cast<size_t>(storage.addr_len);
  return len < sizeof storage.addr_storage ? len : sizeof storage.addr_storage;
}

}  // namespace

SockaddrStorage::SockaddrStorage()
    : addr_len(static_cast<int>(sizeof addr_storage)),
      addr(reinterpret_cast<sockaddr*>(&addr_storage)) {
  std::memset(&addr_storage, 0, sizeof addr_storage);
}

SockaddrStorage::SockaddrStorage(const SockaddrStorage& other)
    : addr_len(other.addr_len),
      addr(reinterpret_cast<sockaddr*>(&addr_storage)) {
  std::memset(&addr_storage, 0, sizeof addr_storage);
  std::memcpy(&addr_storage, &other.addr_storage, CopyLength(other));
}

SockaddrStorage& SockaddrStorage::operator=(const SockaddrStorage& other) {
  if (this != &other) {
    std::memcpy(&addr_storage, &other.addr_storage, CopyLength(other));
    addr_len = other.addr_len;
  }
  return *this;
}

}  // namespace lumo
