#ifndef LUMO_VALUES_BLOB_VALUE_SERIALIZER_H_
#define LUMO_VALUES_BLOB_VALUE_SERIALIZER_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/types/span.h"
#include "lumo/base/export.h"
#include "lumo/values/byte_order.h"
#include "lumo/values/value.h"
#include "lumo/values/value_serializer.h"

// The blob format: the compact, self-delimiting binary form of a Value.
//
// One value is a one-byte tag (the Value::Type number) and its payload. All
// numbers are little-endian; there is no header, version or checksum:
//
//   00 NONE        nothing
//   01 BOOLEAN     1 byte, 00 false, anything else true
//   02 INTEGER     4 bytes, signed
//   03 DOUBLE      8 bytes, IEEE 754 binary64
//   04 STRING      u32 length L, L bytes
//   05 BINARY      u32 length L, L bytes
//   06 DICTIONARY  u32 count N, N x (u32 key length K, K bytes, value)
//   07 LIST        u32 count N, N x value
//
// Dictionary entries are written in iteration order, which is not sorted.
// Several values written back to back are read back in order.
namespace lumo {

namespace internal {

template <typename T>
inline constexpr bool kIsBlobNumber =
    std::is_same_v<T, int> || std::is_same_v<T, unsigned int> ||
    std::is_same_v<T, double>;

// The value's bytes, little-endian whatever the host.
template <typename T>
T BlobByteOrder(T value) {
  if constexpr (std::endian::native == std::endian::little) {
    return value;
  } else {
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    return std::bit_cast<T>(ByteSwap(std::bit_cast<Bits>(value)));
  }
}

}  // namespace internal

// Appends the 4 (int, unsigned int) or 8 (double) bytes of `value`.
template <typename T>
void write_num_to_blob(std::vector<uint8_t>& blob, T value) {
  static_assert(internal::kIsBlobNumber<T>);
  const T wire = internal::BlobByteOrder(value);
  const size_t size = blob.size();
  blob.resize(size + sizeof(T));
  std::memcpy(blob.data() + size, &wire, sizeof(T));
}

// Appends the 32-bit length and then the bytes. Spans longer than 4 GiB - 1
// are the caller's to avoid.
template <typename T>
void write_span_to_blob(std::vector<uint8_t>& blob, absl::Span<const T> span) {
  static_assert(std::is_same_v<T, char> || std::is_same_v<T, uint8_t>);
  write_num_to_blob(blob, static_cast<unsigned int>(span.size()));
  if (span.empty()) return;
  const size_t size = blob.size();
  blob.resize(size + span.size());
  std::memcpy(blob.data() + size, span.data(), span.size());
}

inline void write_span_to_blob(std::vector<uint8_t>& blob,
                               absl::Span<const char> span) {
  write_span_to_blob<char>(blob, span);
}

inline void write_span_to_blob(std::vector<uint8_t>& blob,
                               absl::Span<const uint8_t> span) {
  write_span_to_blob<uint8_t>(blob, span);
}

// Copies the sizeof(T) bytes at `position` into `out`; false (and `out`
// untouched) when fewer lie before `end`.
template <typename T>
bool read_num_from_blob(const uint8_t* position, const uint8_t* end, T& out) {
  static_assert(internal::kIsBlobNumber<T>);
  if (end - position < static_cast<ptrdiff_t>(sizeof(T))) return false;
  T wire;
  std::memcpy(&wire, position, sizeof(T));
  out = internal::BlobByteOrder(wire);
  return true;
}

// The L bytes behind the 32-bit length L at `position`. The data pointer is
// position + 4, not null even for L == 0. When the length or the bytes run
// past `end`, the result has a null data pointer and size 0: the failure
// signal.
template <typename T>
absl::Span<const T> read_span_from_blob(const uint8_t* position,
                                        const uint8_t* end) {
  static_assert(std::is_same_v<T, char> || std::is_same_v<T, uint8_t>);
  unsigned int length;
  if (!read_num_from_blob(position, end, length)) return {};
  const uint8_t* bytes = position + sizeof(length);
  // Compared with what remains after the length, so no length can wrap.
  if (length > static_cast<size_t>(end - bytes)) return {};
  return absl::Span<const T>(reinterpret_cast<const T*>(bytes), length);
}

// Appends the blob form of values to a vector that the caller owns and keeps
// alive. It never clears the vector by itself. One thread at a time; copies
// share the vector.
class LUMO_EXPORT BlobValueSerializer : public ValueSerializer {
 public:
  explicit BlobValueSerializer(std::vector<uint8_t>& output);
  ~BlobValueSerializer() override;

  // Appends the encoding of `root` and returns true. In a derived class
  // that overrides this, every child is written through the override too;
  // a false from a child stops the writing and returns false. Also false
  // for a string, blob or container too large for its 32-bit length, and
  // for dictionaries and lists nested deeper than
  // BlobValueDeserializer::kMaxNestingDepth, which could never be read back.
  // On false the output holds exactly what it held before the call (bytes
  // that an overriding Serialize appended itself are its own to take back),
  // so a value appended next reads back as itself.
  bool Serialize(const Value& root) override;

  // Empties the output vector.
  void Reset();

 private:
  std::vector<uint8_t>* output_;
  // The containers around the value being written when children come back
  // through the virtual slot.
  int nesting_depth_ = 0;
};

// Reads one value after another from a byte span that the caller keeps
// alive and unchanged while it is used. One thread at a time; copying copies
// the read position and the budget.
//
// Input from outside is safe to read: nothing is read outside the span, a
// count in the data sets aside room only for as many children as the rest
// of the input could hold (and at most a few dozen), dictionaries and lists
// nest at most kMaxNestingDepth levels deep (deeper input fails like any
// other bad input, so reading never exhausts the stack), and the tree one
// call builds is held to a budget (max_tree_bytes), so that a small input
// cannot make the reader allocate many times its size.
//
// The dictionaries of one read share blocks of at most 64 KiB: a dictionary
// kept after the rest of its tree is gone keeps its block allocated.
class LUMO_EXPORT BlobValueDeserializer : public ValueDeserializer {
 public:
  // The deepest accepted nesting of dictionaries and lists; the outermost
  // container is level 1.
  static constexpr int kMaxNestingDepth = 128;
  // The budget of a new deserializer: ample for messages and settings
  // (a few hundred thousand values, or megabytes of text and blobs).
  static constexpr size_t kDefaultMaxTreeBytes = size_t{64} << 20;

  explicit BlobValueDeserializer(absl::Span<const uint8_t> input);
  ~BlobValueDeserializer() override;

  // Reads the value at the read position (the start of the input on the
  // first call and after Reset) and leaves the position after it. Returns
  // null on failure: truncated input, a tag above 7, nesting deeper than
  // kMaxNestingDepth, or a tree larger than max_tree_bytes. Nothing of a
  // failed value reaches the caller, and the position is not moved back: it
  // stays where reading stopped. The error outputs are not used.
  std::unique_ptr<Value> Deserialize(int* error_code,
                                     std::string* error_str) override;

  // Makes the next Deserialize start at the beginning again.
  void Reset();

  // The most memory one Deserialize call may build its tree in, in bytes:
  // every value counts its own size, a dictionary entry its key and its
  // slot, a list the room it has grown, a string or blob its bytes. A call
  // that would go past it fails like bad input. Each call has the whole
  // budget; the memory the reader holds at its peak stays within about
  // twice the budget.
  size_t max_tree_bytes() const { return max_tree_bytes_; }
  void set_max_tree_bytes(size_t bytes) { max_tree_bytes_ = bytes; }

 private:
  const uint8_t* data_;
  uint32_t size_;
  const uint8_t* cursor_ = nullptr;
  size_t max_tree_bytes_ = kDefaultMaxTreeBytes;
};

}  // namespace lumo

#endif  // LUMO_VALUES_BLOB_VALUE_SERIALIZER_H_
