#ifndef LUMO_VALUES_BIN_DECODER_H_
#define LUMO_VALUES_BIN_DECODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "lumo/base/export.h"
#include "lumo/values/byte_order.h"

namespace lumo {

// Reads what a BinEncoder wrote from a byte span with a movable cursor (the
// decode position, always between 0 and the size).
//
// Every read of n bytes first checks that n bytes remain; otherwise it fails
// (returns false), leaving the position and its out-parameters unchanged.
// Peek forms read without moving; Get forms read and advance. The decoder
// never reads outside its span.
//
// The decoder does not own the bytes: the caller keeps them alive and
// unchanged while it is used. Not thread-safe; copying copies the cursor.
class LUMO_EXPORT BinDecoder {
 public:
  // Position 0 over `data`. Spans longer than 4 GiB - 1 are cut to that.
  explicit BinDecoder(absl::Span<const uint8_t> data);

  absl::Span<const uint8_t> buffer() const { return {data_, size_}; }
  unsigned buffer_size() const { return size_; }
  unsigned GetCurrentDecodePos() const { return pos_; }
  const uint8_t* GetUnDecodedBuffer() const { return data_ + pos_; }
  unsigned GetUnDecodedBufferSize() const { return size_ - pos_; }

  // Fails when fewer than `n` bytes remain.
  bool Advance(unsigned n);
  // Fails when `n` exceeds the position.
  bool Retreat(unsigned n);
  // Fails when `pos` exceeds the size; the size itself is valid.
  bool SetCurrentDecodePos(unsigned pos);

  bool PeekUInt8(uint8_t& value) const;
  bool PeekUInt16(uint16_t& value, ByteOrder order) const;
  bool PeekUInt32(uint32_t& value, ByteOrder order) const;
  bool PeekUInt64(uint64_t& value, ByteOrder order) const;
  bool PeekUInt(uint8_t& value, ByteOrder order) const {
    return PeekUInt8(value);
  }
  bool PeekUInt(uint16_t& value, ByteOrder order) const {
    return PeekUInt16(value, order);
  }
  bool PeekUInt(uint32_t& value, ByteOrder order) const {
    return PeekUInt32(value, order);
  }
  bool PeekUInt(uint64_t& value, ByteOrder order) const {
    return PeekUInt64(value, order);
  }

  bool GetUInt8(uint8_t& value);
  bool GetUInt16(uint16_t& value, ByteOrder order);
  bool GetUInt32(uint32_t& value, ByteOrder order);
  bool GetUInt64(uint64_t& value, ByteOrder order);
  bool GetUInt(uint8_t& value, ByteOrder order) { return GetUInt8(value); }
  bool GetUInt(uint16_t& value, ByteOrder order) {
    return GetUInt16(value, order);
  }
  bool GetUInt(uint32_t& value, ByteOrder order) {
    return GetUInt32(value, order);
  }
  bool GetUInt(uint64_t& value, ByteOrder order) {
    return GetUInt64(value, order);
  }

  // Copy `n` bytes to `destination` (no terminator is added).
  bool PeekCopyOfData(uint8_t* destination, unsigned n) const;
  bool PeekCopyOfStr(char* destination, unsigned n) const;
  bool GetCopyOfData(uint8_t* destination, unsigned n);
  bool GetCopyOfStr(char* destination, unsigned n);

  // Point `data` at the next `n` bytes inside the span, without copying.
  bool PeekDataPointer(const uint8_t*& data, unsigned n) const;
  bool GetDataPointer(const uint8_t*& data, unsigned n);

  // Sized reads: a length prefix of 8, 16 or 32 bits, then that many bytes.
  // The 16- and 32-bit prefixes are always read big-endian; data written
  // with little-endian prefixes is read as a number and then the bytes. The
  // Get forms advance by the prefix width plus the length.
  bool PeekUInt8DataSizeAndCopyOfData(std::vector<uint8_t>& data) const;
  bool PeekUInt16DataSizeAndCopyOfData(std::vector<uint8_t>& data) const;
  bool PeekUInt32DataSizeAndCopyOfData(std::vector<uint8_t>& data) const;
  bool PeekUInt8DataSizeAndDataPointer(const uint8_t*& data,
                                       unsigned& length) const;
  bool PeekUInt16DataSizeAndDataPointer(const uint8_t*& data,
                                        unsigned& length) const;
  bool PeekUInt32DataSizeAndDataPointer(const uint8_t*& data,
                                        unsigned& length) const;
  bool PeekUInt8StrSizeAndCopyOfStr(std::string& str) const;
  bool PeekUInt16StrSizeAndCopyOfStr(std::string& str) const;
  bool PeekUInt32StrSizeAndCopyOfStr(std::string& str) const;

  bool GetUInt8DataSizeAndCopyOfData(std::vector<uint8_t>& data);
  bool GetUInt16DataSizeAndCopyOfData(std::vector<uint8_t>& data);
  bool GetUInt32DataSizeAndCopyOfData(std::vector<uint8_t>& data);
  bool GetUInt8DataSizeAndDataPointer(const uint8_t*& data, unsigned& length);
  bool GetUInt16DataSizeAndDataPointer(const uint8_t*& data, unsigned& length);
  bool GetUInt32DataSizeAndDataPointer(const uint8_t*& data, unsigned& length);
  bool GetUInt8StrSizeAndCopyOfStr(std::string& str);
  bool GetUInt16StrSizeAndCopyOfStr(std::string& str);
  bool GetUInt32StrSizeAndCopyOfStr(std::string& str);

 private:
  template <typename T>
  bool PeekNumber(T& value, ByteOrder order) const;
  // Finds the bytes behind a big-endian length prefix of type T: sets
  // `data`, `length` and the total width (prefix plus bytes).
  template <typename T>
  bool PeekSized(const uint8_t*& data, unsigned& length, unsigned& total) const;
  template <typename T, typename Container>
  bool PeekSizedCopy(Container& out, unsigned* total) const;

  const uint8_t* data_;
  uint32_t size_;
  uint32_t pos_ = 0;
};

}  // namespace lumo

#endif  // LUMO_VALUES_BIN_DECODER_H_
