/*
 * Reads integers, raw bytes and length-prefixed fields from a buffer it does not own, tracking its
 * place with a cursor. Peek methods leave the cursor alone; Get methods run the matching Peek and
 * then advance by the bytes it covered, so a failed Get moves nothing. Moves are refused unless
 * the cursor stays within the size, which is why the remaining count, size_ - pos_, can be
 * computed without wrapping.
 */
#include "lumo/values/bin_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lumo/values/byte_order_internal.h"

namespace lumo {

// Keeps only the pointer, so the bytes must outlive the decoder. Sizes are capped at the 32-bit
// maximum; bytes of a longer span beyond that cannot be reached.
BinDecoder::BinDecoder(absl::Span<const uint8_t> data)
    : data_(data.data()),
      size_(static_cast<uint32_t>(std::min<size_t>(
          data.size(), std::numeric_limits<uint32_t>::max()))) {}

bool BinDecoder::Advance(unsigned n) {
  // Compares with what remains instead of adding first. With size 10, position 4 and n =
  // 4294967295, the 32-bit sum would wrap to 3 and look valid; here n exceeds 6 and is refused.
  if (n > size_ - pos_) return false;
  pos_ += n;
  return true;
}

bool BinDecoder::Retreat(unsigned n) {
  if (n > pos_) return false;
  pos_ -= n;
  return true;
}

bool BinDecoder::SetCurrentDecodePos(unsigned pos) {
  // A position equal to the size is allowed: it is the end, where only zero-length reads succeed.
  if (pos > size_) return false;
  pos_ = pos;
  return true;
}

// Fields may start at any offset, so the load must not assume alignment. On short input `value` is
// left untouched.
template <typename T>
bool BinDecoder::PeekNumber(T& value, ByteOrder order) const {
  if (sizeof(T) > size_ - pos_) return false;
  value = internal::ConvertByteOrder(internal::LoadUnaligned<T>(data_ + pos_),
                                     order);
  return true;
}

bool BinDecoder::PeekUInt8(uint8_t& value) const {
  // A single byte reads the same in either order, so the choice here has no effect.
  return PeekNumber(value, ByteOrder::kLittleEndian);
}
bool BinDecoder::PeekUInt16(uint16_t& value, ByteOrder order) const {
  return PeekNumber(value, order);
}
bool BinDecoder::PeekUInt32(uint32_t& value, ByteOrder order) const {
  return PeekNumber(value, order);
}
bool BinDecoder::PeekUInt64(uint64_t& value, ByteOrder order) const {
  return PeekNumber(value, order);
}

bool BinDecoder::GetUInt8(uint8_t& value) {
  // Advance cannot fail here, because the peek has already checked the same number of bytes.
  return PeekUInt8(value) && Advance(sizeof(value));
}
bool BinDecoder::GetUInt16(uint16_t& value, ByteOrder order) {
  return PeekUInt16(value, order) && Advance(sizeof(value));
}
bool BinDecoder::GetUInt32(uint32_t& value, ByteOrder order) {
  return PeekUInt32(value, order) && Advance(sizeof(value));
}
bool BinDecoder::GetUInt64(uint64_t& value, ByteOrder order) {
  return PeekUInt64(value, order) && Advance(sizeof(value));
}

// Hands out a pointer into the decoder's own buffer without copying, so it is good only as long as
// that buffer. Asking for zero bytes succeeds even at the end.
bool BinDecoder::PeekDataPointer(const uint8_t*& data, unsigned n) const {
  if (n > size_ - pos_) return false;
  data = data_ + pos_;
  return true;
}

bool BinDecoder::GetDataPointer(const uint8_t*& data, unsigned n) {
  return PeekDataPointer(data, n) && Advance(n);
}

bool BinDecoder::PeekCopyOfData(uint8_t* destination, unsigned n) const {
  if (n > size_ - pos_) return false;
  // memcpy must not be given null pointers even for zero bytes, and an empty span or destination
  // may be null.
  if (n > 0) std::memcpy(destination, data_ + pos_, n);
  return true;
}

// Copies exactly n characters and adds no terminator; a caller that needs one must make room and
// write it.
bool BinDecoder::PeekCopyOfStr(char* destination, unsigned n) const {
  return PeekCopyOfData(reinterpret_cast<uint8_t*>(destination), n);
}

bool BinDecoder::GetCopyOfData(uint8_t* destination, unsigned n) {
  return PeekCopyOfData(destination, n) && Advance(n);
}

bool BinDecoder::GetCopyOfStr(char* destination, unsigned n) {
  return PeekCopyOfStr(destination, n) && Advance(n);
}

// Shared core of the length-prefixed readers, with T as the prefix width. For a two-byte prefix
// and the bytes 00 03 61 62 63, the prefix is 3 and 3 bytes follow it, so length is 3 and total 5.
// A prefix of 4 would fail and leave the outputs unset.
template <typename T>
bool BinDecoder::PeekSized(const uint8_t*& data, unsigned& length,
                           unsigned& total) const {
  T prefix;
  // The prefix is big-endian whatever order the caller uses for plain numbers. Success also proves
  // that sizeof(T) bytes remain, which the subtraction below relies on.
  if (!PeekNumber(prefix, ByteOrder::kBigEndian)) return false;
  // Compare against what remains after the prefix, so nothing can wrap.
  const uint32_t after_prefix = size_ - pos_ - sizeof(T);
  if (prefix > after_prefix) return false;
  data = data_ + pos_ + sizeof(T);
  length = prefix;
  // Cannot overflow: the prefix fits in what follows it, so the sum is at most size_ - pos_.
  total = static_cast<unsigned>(sizeof(T) + prefix);
  return true;
}

// Replaces the old contents of `out`, and a zero length empties it. The length is checked against
// the input before assign, so a huge prefix cannot cause a huge allocation; on failure `out` keeps
// what it had.
template <typename T, typename Container>
bool BinDecoder::PeekSizedCopy(Container& out, unsigned* total) const {
  const uint8_t* data;
  unsigned length;
  unsigned width;
  if (!PeekSized<T>(data, length, width)) return false;
  out.assign(
      reinterpret_cast<const typename Container::value_type*>(data),
      reinterpret_cast<const typename Container::value_type*>(data) + length);
  // Peek callers pass null because they do not move the cursor.
  if (total) *total = width;
  return true;
}

bool BinDecoder::PeekUInt8DataSizeAndCopyOfData(
    std::vector<uint8_t>& data) const {
  return PeekSizedCopy<uint8_t>(data, nullptr);
}
bool BinDecoder::PeekUInt16DataSizeAndCopyOfData(
    std::vector<uint8_t>& data) const {
  return PeekSizedCopy<uint16_t>(data, nullptr);
}
bool BinDecoder::PeekUInt32DataSizeAndCopyOfData(
    std::vector<uint8_t>& data) const {
  return PeekSizedCopy<uint32_t>(data, nullptr);
}

// `length` leaves out the prefix, so a caller that later skips the field by hand must add the
// prefix width to it.
bool BinDecoder::PeekUInt8DataSizeAndDataPointer(const uint8_t*& data,
                                                 unsigned& length) const {
  unsigned total;
  return PeekSized<uint8_t>(data, length, total);
}
bool BinDecoder::PeekUInt16DataSizeAndDataPointer(const uint8_t*& data,
                                                  unsigned& length) const {
  unsigned total;
  return PeekSized<uint16_t>(data, length, total);
}
bool BinDecoder::PeekUInt32DataSizeAndDataPointer(const uint8_t*& data,
                                                  unsigned& length) const {
  unsigned total;
  return PeekSized<uint32_t>(data, length, total);
}

// The length comes from the prefix, so zero bytes inside the string are kept.
bool BinDecoder::PeekUInt8StrSizeAndCopyOfStr(std::string& str) const {
  return PeekSizedCopy<uint8_t>(str, nullptr);
}
bool BinDecoder::PeekUInt16StrSizeAndCopyOfStr(std::string& str) const {
  return PeekSizedCopy<uint16_t>(str, nullptr);
}
bool BinDecoder::PeekUInt32StrSizeAndCopyOfStr(std::string& str) const {
  return PeekSizedCopy<uint32_t>(str, nullptr);
}

bool BinDecoder::GetUInt8DataSizeAndCopyOfData(std::vector<uint8_t>& data) {
  unsigned total;
  // Advances over prefix and payload together: the field 02 AA BB moves the cursor by 3, not 2.
  return PeekSizedCopy<uint8_t>(data, &total) && Advance(total);
}
bool BinDecoder::GetUInt16DataSizeAndCopyOfData(std::vector<uint8_t>& data) {
  unsigned total;
  return PeekSizedCopy<uint16_t>(data, &total) && Advance(total);
}
bool BinDecoder::GetUInt32DataSizeAndCopyOfData(std::vector<uint8_t>& data) {
  unsigned total;
  return PeekSizedCopy<uint32_t>(data, &total) && Advance(total);
}

// The pointer stays good after the advance, since only the cursor moves and the buffer does not.
bool BinDecoder::GetUInt8DataSizeAndDataPointer(const uint8_t*& data,
                                                unsigned& length) {
  unsigned total;
  return PeekSized<uint8_t>(data, length, total) && Advance(total);
}
bool BinDecoder::GetUInt16DataSizeAndDataPointer(const uint8_t*& data,
                                                 unsigned& length) {
  unsigned total;
  return PeekSized<uint16_t>(data, length, total) && Advance(total);
}
bool BinDecoder::GetUInt32DataSizeAndDataPointer(const uint8_t*& data,
                                                 unsigned& length) {
  unsigned total;
  return PeekSized<uint32_t>(data, length, total) && Advance(total);
}

bool BinDecoder::GetUInt8StrSizeAndCopyOfStr(std::string& str) {
  unsigned total;
  return PeekSizedCopy<uint8_t>(str, &total) && Advance(total);
}
bool BinDecoder::GetUInt16StrSizeAndCopyOfStr(std::string& str) {
  unsigned total;
  return PeekSizedCopy<uint16_t>(str, &total) && Advance(total);
}
bool BinDecoder::GetUInt32StrSizeAndCopyOfStr(std::string& str) {
  unsigned total;
  // `total` is set only when the peek succeeds, and the short circuit keeps it from being read
  // otherwise.
  return PeekSizedCopy<uint32_t>(str, &total) && Advance(total);
}

}  // namespace lumo
