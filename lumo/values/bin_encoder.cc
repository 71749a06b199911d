/*
 * Appends numbers, raw bytes and length-prefixed data to either an owned vector or a caller's
 * fixed buffer. Puts first reserve room through EnsureEnoughNewSpace and then copy with
 * AppendUnchecked; the sets overwrite existing bytes without going through either. A non-null
 * `owned_` selects the owning mode, so releasing the vector turns that mode off for good. Because
 * a reservation can move the owned bytes, a source pointer into them is turned into an offset
 * before growth and back into a pointer afterwards.
 */
#include "lumo/values/bin_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "lumo/values/byte_order_internal.h"

namespace lumo {

BinEncoder::BinEncoder() : BinEncoder(kDefaultGrowSize) {}

BinEncoder::BinEncoder(unsigned initial_capacity)
    : owned_(std::make_unique<std::vector<uint8_t>>()),
      grow_size_(kDefaultGrowSize) {
  // Reserves capacity only; the size stays 0, so nothing counts as written yet.
  owned_->reserve(initial_capacity);
}

// Leaves `owned_` null, which is what marks the encoder as fixed in the other methods.
BinEncoder::BinEncoder(uint8_t* buffer, unsigned capacity)
    : fixed_buffer_(buffer), fixed_capacity_(capacity) {}

// The size is limited before the cast. With a 64-bit size_t, casting 2^32 + 1 directly would give
// a capacity of 1.
BinEncoder::BinEncoder(absl::Span<uint8_t> buffer)
    : BinEncoder(buffer.data(),
                 static_cast<unsigned>(std::min<size_t>(
                     buffer.size(), std::numeric_limits<uint32_t>::max()))) {}

BinEncoder::~BinEncoder() = default;

bool BinEncoder::SetGrowSize(unsigned grow_size) {
  grow_size_ = grow_size;
  // Also false after a release, since `owned_` is null then.
  return owned_ != nullptr;
}

bool BinEncoder::EnsureEnoughNewSpace(size_t n) {
  if (owned_) {
    const size_t size = owned_->size();
    const size_t capacity = owned_->capacity();
    // Written as a subtraction because capacity is at least size, whereas size + n could overflow
    // for a huge n.
    if (n <= capacity - size) return true;
    if (n > kMaxOwnedSize - size) {
      throw std::length_error("BinEncoder: data beyond the owned maximum");
    }
    // Grow by the larger of the grow size and the request, exactly: neither
    // doubling nor just enough, so that a stream of small puts reallocates
    // once per grow step. The step is clamped to the maximum, which still
    // holds size + n.
    const size_t step = std::max<size_t>(grow_size_, n);
    owned_->reserve(std::min(capacity + step, kMaxOwnedSize));
    return true;
  }
  // `fixed_used_` grows only after this check, so it stays within the capacity and the difference
  // cannot wrap. A full buffer still accepts n = 0; a null one refuses even that.
  if (fixed_buffer_) return n <= size_t{fixed_capacity_} - fixed_used_;
  return false;
}

// Both branches rely on the caller's reservation: the fixed one has no bounds check of its own,
// and the owning one needs resize not to reallocate, or a source inside the vector would dangle
// before memcpy.
void BinEncoder::AppendUnchecked(const void* data, size_t n) {
  // An empty source may be a null pointer, which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (owned_) {
    const size_t size = owned_->size();
    owned_->resize(size + n);
    std::memcpy(owned_->data() + size, bytes, n);
  } else {
    std::memcpy(fixed_buffer_ + fixed_used_, bytes, n);
    fixed_used_ += static_cast<uint32_t>(n);
  }
}

// A pointer just past the last written byte counts as not owned.
size_t BinEncoder::OwnedOffsetOf(const void* data) const {
  if (!owned_ || owned_->empty()) return kNotOwned;
  const auto* p = static_cast<const uint8_t*>(data);
  const uint8_t* begin = owned_->data();
  // std::less gives a total order over pointers even when they belong to different arrays, where
  // the built-in < is unspecified.
  if (std::less<const uint8_t*>()(p, begin) ||
      !std::less<const uint8_t*>()(p, begin + owned_->size())) {
    return kNotOwned;
  }
  return static_cast<size_t>(p - begin);
}

bool BinEncoder::Append(const void* data, size_t n) {
  // Growing the owned vector moves its bytes; a source inside them is found
  // again by its offset after the reservation.
  const size_t own_offset = n > 0 ? OwnedOffsetOf(data) : kNotOwned;
  if (!EnsureEnoughNewSpace(n)) return false;
  if (own_offset != kNotOwned) data = owned_->data() + own_offset;
  AppendUnchecked(data, n);
  return true;
}

template <typename T>
bool BinEncoder::PutNumber(T value, ByteOrder order) {
  // `wire` is a local copy whose bytes already lie in the requested order, so they can be appended
  // as they are in memory.
  const T wire = internal::ConvertByteOrder(value, order);
  return Append(&wire, sizeof(wire));
}

bool BinEncoder::PutUInt8(uint8_t value) {
  return PutNumber(value, ByteOrder::kLittleEndian);
}
bool BinEncoder::PutUInt16(uint16_t value, ByteOrder order) {
  return PutNumber(value, order);
}
bool BinEncoder::PutUInt32(uint32_t value, ByteOrder order) {
  return PutNumber(value, order);
}
bool BinEncoder::PutUInt64(uint64_t value, ByteOrder order) {
  return PutNumber(value, order);
}

bool BinEncoder::PutData(const uint8_t* data, unsigned length) {
  return Append(data, length);
}

bool BinEncoder::PutData(absl::Span<const uint8_t> data) {
  return Append(data.data(), data.size());
}

bool BinEncoder::PutStr(std::string_view str) {
  return Append(str.data(), str.size());
}

// Room for the characters and the zero is reserved in one step. Two separate appends could run out
// between them and leave an unterminated string behind.
bool BinEncoder::PutStrWithZeroEnding(std::string_view str) {
  const size_t own_offset = str.empty() ? kNotOwned : OwnedOffsetOf(str.data());
  if (!EnsureEnoughNewSpace(str.size() + 1)) return false;
  const void* source = str.data();
  if (own_offset != kNotOwned) source = owned_->data() + own_offset;
  AppendUnchecked(source, str.size());
  const uint8_t zero = 0;
  AppendUnchecked(&zero, 1);
  return true;
}

bool BinEncoder::PutEncoder(const BinEncoder& other) {
  // The size is taken before anything is appended, so an encoder appended to itself copies just
  // its earlier bytes: "abcd" becomes "abcdabcd".
  const size_t n = other.GetSerializedBufferSize();
  if (!EnsureEnoughNewSpace(n)) return false;
  // Read the source after the reservation: it may be this encoder.
  const uint8_t* src =
      other.owned_ ? other.owned_->data() : other.fixed_buffer_;
  AppendUnchecked(src, n);
  return true;
}

// Prefix and data are reserved separately, which is why a full buffer can end up with the prefix
// alone.
template <typename T>
bool BinEncoder::PutSizeAndData(const void* data, size_t length,
                                ByteOrder order) {
  // Must come before the cast below: a length of 256 cast to uint8_t would be written as 0.
  if (length > std::numeric_limits<T>::max()) return false;
  // Writing the prefix may move the owned bytes; a source inside them is
  // found again by its offset.
  const size_t own_offset = length > 0 ? OwnedOffsetOf(data) : kNotOwned;
  if (!PutNumber(static_cast<T>(length), order)) return false;
  // Needed although Append does its own lookup: after the prefix moved the vector, the old pointer
  // would no longer be recognised as lying inside it.
  if (own_offset != kNotOwned) data = owned_->data() + own_offset;
  return Append(data, length);
}

bool BinEncoder::PutUInt8DataSizeAndData(const uint8_t* data, unsigned length) {
  return PutSizeAndData<uint8_t>(data, length, ByteOrder::kLittleEndian);
}
bool BinEncoder::PutUInt16DataSizeAndData(const uint8_t* data, unsigned length,
                                          ByteOrder order) {
  return PutSizeAndData<uint16_t>(data, length, order);
}
bool BinEncoder::PutUInt32DataSizeAndData(const uint8_t* data, unsigned length,
                                          ByteOrder order) {
  return PutSizeAndData<uint32_t>(data, length, order);
}
bool BinEncoder::PutUInt8StrSizeAndStr(std::string_view str) {
  return PutSizeAndData<uint8_t>(str.data(), str.size(),
                                 ByteOrder::kLittleEndian);
}
bool BinEncoder::PutUInt16StrSizeAndStr(std::string_view str, ByteOrder order) {
  return PutSizeAndData<uint16_t>(str.data(), str.size(), order);
}
bool BinEncoder::PutUInt32StrSizeAndStr(std::string_view str, ByteOrder order) {
  return PutSizeAndData<uint32_t>(str.data(), str.size(), order);
}

template <typename T>
bool BinEncoder::SetNumberAtOffset(T value, unsigned offset, ByteOrder order) {
  const unsigned size = GetSerializedBufferSize();
  // The size test comes first so that the subtraction cannot wrap. Comparing offset + sizeof(T)
  // with the size instead could wrap for a large offset. With 3 bytes written, a 16-bit value fits
  // at offsets 0 and 1.
  if (size < sizeof(T) || offset > size - sizeof(T)) return false;
  const T wire = internal::ConvertByteOrder(value, order);
  // memcpy works at any offset, with no alignment needed for T.
  std::memcpy(GetSerializedBuffer() + offset, &wire, sizeof(T));
  return true;
}

bool BinEncoder::SetUInt8AtOffset(uint8_t value, unsigned offset) {
  return SetNumberAtOffset(value, offset, ByteOrder::kLittleEndian);
}
bool BinEncoder::SetUInt16AtOffset(uint16_t value, unsigned offset,
                                   ByteOrder order) {
  return SetNumberAtOffset(value, offset, order);
}
bool BinEncoder::SetUInt32AtOffset(uint32_t value, unsigned offset,
                                   ByteOrder order) {
  return SetNumberAtOffset(value, offset, order);
}
bool BinEncoder::SetUInt64AtOffset(uint64_t value, unsigned offset,
                                   ByteOrder order) {
  return SetNumberAtOffset(value, offset, order);
}

// In owning mode the pointer holds only until a put has to grow the vector; fetch it again after
// writing.
uint8_t* BinEncoder::GetSerializedBuffer() {
  if (owned_) return owned_->data();
  return fixed_buffer_;
}

unsigned BinEncoder::GetSerializedBufferSize() const {
  if (owned_) return static_cast<unsigned>(owned_->size());
  return fixed_buffer_ ? fixed_used_ : 0;
}

std::unique_ptr<std::vector<uint8_t>>
BinEncoder::ReleaseInternalManagedBuffer() {
  // Moving from the unique_ptr leaves it null. `fixed_buffer_` is also null in an encoder built as
  // owning, so later puts find no buffer and fail.
  return std::move(owned_);
}

}  // namespace lumo
