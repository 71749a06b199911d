#ifndef LUMO_VALUES_BIN_ENCODER_H_
#define LUMO_VALUES_BIN_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/types/span.h"
#include "lumo/base/export.h"
#include "lumo/values/byte_order.h"

namespace lumo {

// Writes unsigned integers, raw bytes and strings, optionally behind a length
// prefix, into a byte buffer. The byte order of every multi-byte number is
// chosen per call; one-byte operations ignore it.
//
// Two modes, fixed at construction:
//  - owning: the encoder owns a growable vector. Its capacity grows in steps
//    of at least the grow size (512 unless SetGrowSize says otherwise), so a
//    stream of small puts reallocates rarely. Puts fail only after the vector
//    was handed out by ReleaseInternalManagedBuffer. Data beyond
//    kMaxOwnedSize bytes is a std::length_error, as for a standard container.
//  - fixed: the encoder writes into the caller's buffer, which it does not
//    own and which must outlive it. Puts fail when the buffer is full.
//
// Every operation returns false on failure and then leaves the written data
// as it was, with one exception: a sized put whose prefix was written but
// whose data does not fit keeps the prefix.
//
// Not thread-safe; one thread at a time. Not copyable.
class LUMO_EXPORT BinEncoder {
 public:
  // The largest number of bytes an owning encoder holds.
  static constexpr size_t kMaxOwnedSize = 2147483647u;
  static constexpr unsigned kDefaultGrowSize = 512;

  // Owning mode with 512 bytes reserved.
  BinEncoder();
  // Owning mode with exactly `initial_capacity` bytes reserved.
  explicit BinEncoder(unsigned initial_capacity);
  // Fixed mode over `capacity` bytes at `buffer`. A null buffer makes every
  // put fail.
  BinEncoder(uint8_t* buffer, unsigned capacity);
  explicit BinEncoder(absl::Span<uint8_t> buffer);

  BinEncoder(const BinEncoder&) = delete;
  BinEncoder& operator=(const BinEncoder&) = delete;

  ~BinEncoder();

  // Sets the minimum capacity step of the owned vector. Returns true in
  // owning mode; in fixed mode the value is kept but has no effect, and the
  // call returns false.
  bool SetGrowSize(unsigned grow_size);

  bool PutUInt8(uint8_t value);
  bool PutUInt16(uint16_t value, ByteOrder order);
  bool PutUInt32(uint32_t value, ByteOrder order);
  bool PutUInt64(uint64_t value, ByteOrder order);
  bool PutUInt(uint8_t value, ByteOrder order) { return PutUInt8(value); }
  bool PutUInt(uint16_t value, ByteOrder order) {
    return PutUInt16(value, order);
  }
  bool PutUInt(uint32_t value, ByteOrder order) {
    return PutUInt32(value, order);
  }
  bool PutUInt(uint64_t value, ByteOrder order) {
    return PutUInt64(value, order);
  }

  // Appends raw bytes. `data` may point into this encoder's own buffer.
  bool PutData(const uint8_t* data, unsigned length);
  bool PutData(absl::Span<const uint8_t> data);
  // Appends the characters, without terminator or prefix.
  bool PutStr(std::string_view str);
  // Appends the characters and one zero byte; all or nothing.
  bool PutStrWithZeroEnding(std::string_view str);
  // Appends the serialized bytes of `other` (which may be this encoder).
  bool PutEncoder(const BinEncoder& other);

  // Append the length as an unsigned prefix of 8, 16 or 32 bits (in `order`),
  // then the bytes. A length that does not fit the prefix fails and writes
  // nothing. When the prefix fits but the data does not, the prefix stays
  // written and the call returns false.
  bool PutUInt8DataSizeAndData(const uint8_t* data, unsigned length);
  bool PutUInt16DataSizeAndData(const uint8_t* data, unsigned length,
                                ByteOrder order);
  bool PutUInt32DataSizeAndData(const uint8_t* data, unsigned length,
                                ByteOrder order);
  bool PutUInt8StrSizeAndStr(std::string_view str);
  bool PutUInt16StrSizeAndStr(std::string_view str, ByteOrder order);
  bool PutUInt32StrSizeAndStr(std::string_view str, ByteOrder order);

  // Overwrite bytes already written at `offset`; they never extend the data.
  // Fail when the value would not lie wholly inside the written bytes.
  bool SetUInt8AtOffset(uint8_t value, unsigned offset);
  bool SetUInt16AtOffset(uint16_t value, unsigned offset, ByteOrder order);
  bool SetUInt32AtOffset(uint32_t value, unsigned offset, ByteOrder order);
  bool SetUInt64AtOffset(uint64_t value, unsigned offset, ByteOrder order);

  // The first written byte (null once the owned vector was released, or for
  // a fixed encoder over a null buffer).
  uint8_t* GetSerializedBuffer();
  unsigned GetSerializedBufferSize() const;

  // Hands the owned vector to the caller. Afterwards the encoder has no
  // buffer: every put and set fails and the size is 0. A fixed encoder has
  // nothing to hand out: it returns null and keeps writing into its buffer.
  std::unique_ptr<std::vector<uint8_t>> ReleaseInternalManagedBuffer();

 private:
  // Whether `n` more bytes can be appended; in owning mode this reserves the
  // room, so the append that follows does not reallocate.
  bool EnsureEnoughNewSpace(size_t n);
  // Appends `n` bytes after a successful EnsureEnoughNewSpace(n).
  void AppendUnchecked(const void* data, size_t n);
  static constexpr size_t kNotOwned = static_cast<size_t>(-1);
  // The offset of `data` inside the owned bytes, or kNotOwned.
  size_t OwnedOffsetOf(const void* data) const;
  // The space check and the append; `data` may point into the own buffer.
  bool Append(const void* data, size_t n);
  template <typename T>
  bool PutNumber(T value, ByteOrder order);
  template <typename T>
  bool SetNumberAtOffset(T value, unsigned offset, ByteOrder order);
  // Writes the length as a T and then the bytes.
  template <typename T>
  bool PutSizeAndData(const void* data, size_t length, ByteOrder order);

  std::unique_ptr<std::vector<uint8_t>> owned_;
  unsigned grow_size_ = 0;
  uint8_t* fixed_buffer_ = nullptr;
  uint32_t fixed_capacity_ = 0;
  uint32_t fixed_used_ = 0;
};

}  // namespace lumo

#endif  // LUMO_VALUES_BIN_ENCODER_H_
