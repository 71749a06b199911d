// Drives a BinDecoder over an exactly sized copy of part of the input with a
// sequence of reads chosen by the rest. Checks that the cursor stays inside
// the span, that failures and peeks do not move it, that every read returns
// the bytes at the cursor (re-encoded with a BinEncoder, they must equal the
// bytes consumed) and that nothing reads outside the span.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lumo/values/bin_decoder.h"
#include "lumo/values/bin_encoder.h"

namespace {

using lumo::BinDecoder;
using lumo::BinEncoder;
using lumo::ByteOrder;

// Traps whatever the build mode, unlike assert, so a broken rule ends the run as a crash that the
// fuzzer records.
void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The bytes the decoder moved over since `before`.
std::vector<uint8_t> Consumed(const std::vector<uint8_t>& buffer,
                              unsigned before, const BinDecoder& decoder) {
  // The cursor must not be behind `before`, or the iterator range would be reversed; callers get
  // here only after a read that moved forward or stayed put.
  return std::vector<uint8_t>(buffer.begin() + before,
                              buffer.begin() + decoder.GetCurrentDecodePos());
}

// Returns an independent copy of what the encoder has written so far, so it can be compared as a
// value.
std::vector<uint8_t> Bytes(BinEncoder& encoder) {
  const uint8_t* p = encoder.GetSerializedBuffer();
  return std::vector<uint8_t>(p, p + encoder.GetSerializedBufferSize());
}

// Peeks and then gets the same number in the same byte order. The two must agree on success and on
// value, and only the get may move the cursor.
template <typename T>
void ReadNumber(FuzzedDataProvider& ops, BinDecoder& decoder,
                const std::vector<uint8_t>& buffer) {
  const ByteOrder order =
      ops.ConsumeBool() ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
  const unsigned before = decoder.GetCurrentDecodePos();
  T peeked = 0;
  const bool peek_ok = decoder.PeekUInt(peeked, order);
  Check(decoder.GetCurrentDecodePos() == before);
  T value = 0;
  const bool ok = decoder.GetUInt(value, order);
  Check(ok == peek_ok);
  // The cursor never exceeds the buffer size, so the subtraction cannot wrap. With 10 bytes and
  // the cursor at 7, 3 bytes remain: a uint16_t must succeed and a uint32_t must fail.
  Check(ok == (decoder.buffer_size() - before >= sizeof(T)));
  if (!ok) {
    Check(decoder.GetCurrentDecodePos() == before);
    return;
  }
  Check(value == peeked);
  Check(decoder.GetCurrentDecodePos() == before + sizeof(T));
  BinEncoder encoder;
  Check(encoder.PutUInt(value, order));
  // Encoding in the order used for reading must restore the source bytes: 01 02 read big-endian is
  // 0x0102 and has to come back as 01 02.
  Check(Bytes(encoder) == Consumed(buffer, before, decoder));
}

// One sized read of prefix width `width` (1, 2 or 4) in one of its forms.
void ReadSized(FuzzedDataProvider& ops, BinDecoder& decoder,
               const std::vector<uint8_t>& buffer, int width) {
  const unsigned before = decoder.GetCurrentDecodePos();
  // One number picks two things: form % 3 selects the kind of output and form >= 3 selects get
  // over peek. Form 4, for example, is a get that yields a data pointer.
  const int form = ops.ConsumeIntegralInRange(0, 5);
  const bool get = form >= 3;
  std::vector<uint8_t> got;
  bool ok = false;
  switch (form % 3) {
    case 0: {
      // A recognisable starting value, so that a failed read which still touches its output is
      // noticed below.
      std::vector<uint8_t> data = {0xAB};
      if (width == 1) {
        ok = get ? decoder.GetUInt8DataSizeAndCopyOfData(data)
                 : decoder.PeekUInt8DataSizeAndCopyOfData(data);
      } else if (width == 2) {
        ok = get ? decoder.GetUInt16DataSizeAndCopyOfData(data)
                 : decoder.PeekUInt16DataSizeAndCopyOfData(data);
      } else {
        ok = get ? decoder.GetUInt32DataSizeAndCopyOfData(data)
                 : decoder.PeekUInt32DataSizeAndCopyOfData(data);
      }
      if (!ok) Check(data == std::vector<uint8_t>{0xAB});
      got = data;
      break;
    }
    case 1: {
      const uint8_t* p = nullptr;
      // The null pointer and the 7 are markers too; a failed read has to leave both as they are.
      unsigned length = 7;
      if (width == 1) {
        ok = get ? decoder.GetUInt8DataSizeAndDataPointer(p, length)
                 : decoder.PeekUInt8DataSizeAndDataPointer(p, length);
      } else if (width == 2) {
        ok = get ? decoder.GetUInt16DataSizeAndDataPointer(p, length)
                 : decoder.PeekUInt16DataSizeAndDataPointer(p, length);
      } else {
        ok = get ? decoder.GetUInt32DataSizeAndDataPointer(p, length)
                 : decoder.PeekUInt32DataSizeAndDataPointer(p, length);
      }
      if (!ok) {
        Check(p == nullptr && length == 7);
      } else {
        const uint8_t* begin = buffer.data();
        // The result must be a view into the buffer itself. The length is compared first, so that
        // p + length is formed only for a length the buffer could hold. An empty payload may point
        // exactly at the end.
        Check(p >= begin && length <= buffer.size() &&
              p + length <= begin + buffer.size());
        got.assign(p, p + length);
      }
      break;
    }
    default: {
      std::string str = "x";
      if (width == 1) {
        ok = get ? decoder.GetUInt8StrSizeAndCopyOfStr(str)
                 : decoder.PeekUInt8StrSizeAndCopyOfStr(str);
      } else if (width == 2) {
        ok = get ? decoder.GetUInt16StrSizeAndCopyOfStr(str)
                 : decoder.PeekUInt16StrSizeAndCopyOfStr(str);
      } else {
        ok = get ? decoder.GetUInt32StrSizeAndCopyOfStr(str)
                 : decoder.PeekUInt32StrSizeAndCopyOfStr(str);
      }
      if (!ok) Check(str == "x");
      got.assign(str.begin(), str.end());
      break;
    }
  }
  // Failures and peeks must both leave the cursor alone, but a successful peek carries on, because
  // its payload is checked against the buffer just like that of a get.
  if (!ok || !get) {
    Check(decoder.GetCurrentDecodePos() == before);
    if (!ok) return;
  }
  // The record re-encoded is exactly the bytes at the cursor.
  BinEncoder encoder;
  const auto length = static_cast<unsigned>(got.size());
  if (width == 1) {
    Check(encoder.PutUInt8DataSizeAndData(got.data(), length));
  } else if (width == 2) {
    // The sized reads take no byte order, and their prefix is expected to be big-endian. Three
    // payload bytes at width 2 give the record 00 03 plus the payload, 5 bytes in all.
    Check(encoder.PutUInt16DataSizeAndData(got.data(), length,
                                           ByteOrder::kBigEndian));
  } else {
    Check(encoder.PutUInt32DataSizeAndData(got.data(), length,
                                           ByteOrder::kBigEndian));
  }
  const std::vector<uint8_t> record = Bytes(encoder);
  // Must come before the memcmp, which would otherwise run past the end of the buffer if a read
  // returned too much.
  Check(record.size() <= buffer.size() - before);
  Check(std::memcmp(record.data(), buffer.data() + before, record.size()) == 0);
  // A get skips prefix and payload together, so the 5-byte record above moves the cursor by 5.
  if (get) Check(decoder.GetCurrentDecodePos() == before + record.size());
}

// Reads n bytes without a size prefix in one of four ways; each must succeed exactly when n bytes
// are left.
void ReadRaw(FuzzedDataProvider& ops, BinDecoder& decoder,
             const std::vector<uint8_t>& buffer) {
  const unsigned before = decoder.GetCurrentDecodePos();
  // Zero is included on purpose of coverage: it fits even with the cursor at the end, and data()
  // of the empty vector may then be null.
  const unsigned n = ops.ConsumeIntegralInRange<unsigned>(0, 64);
  const bool fits = n <= decoder.GetUnDecodedBufferSize();
  std::vector<uint8_t> copy(n);
  switch (ops.ConsumeIntegralInRange(0, 3)) {
    case 0:
      Check(decoder.PeekCopyOfData(copy.data(), n) == fits);
      Check(decoder.GetCurrentDecodePos() == before);
      break;
    case 1:
      Check(decoder.GetCopyOfStr(reinterpret_cast<char*>(copy.data()), n) ==
            fits);
      break;
    case 2: {
      const uint8_t* p = nullptr;
      Check(decoder.GetDataPointer(p, n) == fits);
      if (fits) {
        // The pointer must refer to the buffer at the old cursor position, not to a copy.
        Check(p == buffer.data() + before);
        // The pointers may be null when n is 0, and memcpy does not allow null even for a size of
        // zero.
        if (n > 0) std::memcpy(copy.data(), p, n);
      }
      break;
    }
    default:
      Check(decoder.GetCopyOfData(copy.data(), n) == fits);
      break;
  }
  if (!fits) {
    Check(decoder.GetCurrentDecodePos() == before);
    return;
  }
  // After a peek the cursor has not moved and Consumed() would be empty, so only reads that moved
  // it are compared. Equality also proves that the cursor moved by exactly n, the size of `copy`.
  if (decoder.GetCurrentDecodePos() != before) {
    Check(copy == Consumed(buffer, before, decoder));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider ops(data, size);
  // The provider takes integers from the end of the input and byte runs from the front. If fewer
  // bytes remain than asked for, the buffer is simply shorter, which is why later checks use
  // buffer.size() and not this number.
  const size_t buffer_size = ops.ConsumeIntegralInRange<size_t>(0, 4096);
  // An exact heap copy, so that any read past its end is caught.
  const std::vector<uint8_t> buffer = ops.ConsumeBytes<uint8_t>(buffer_size);
  // The decoder hands out pointers into `buffer`, so the vector must outlive it and stay
  // unchanged.
  BinDecoder decoder(buffer);
  // The cap bounds the time per input. Once the input is used up the provider keeps returning
  // fixed values, so further steps would add nothing.
  for (int step = 0; step < 256 && ops.remaining_bytes() > 0; ++step) {
    const unsigned before = decoder.GetCurrentDecodePos();
    switch (ops.ConsumeIntegralInRange(0, 9)) {
      case 0:
        ReadNumber<uint8_t>(ops, decoder, buffer);
        break;
      case 1:
        ReadNumber<uint16_t>(ops, decoder, buffer);
        break;
      case 2:
        ReadNumber<uint32_t>(ops, decoder, buffer);
        break;
      case 3:
        ReadNumber<uint64_t>(ops, decoder, buffer);
        break;
      case 4:
        ReadSized(ops, decoder, buffer, 1);
        break;
      case 5:
        ReadSized(ops, decoder, buffer, 2);
        break;
      case 6:
        ReadSized(ops, decoder, buffer, 4);
        break;
      case 7:
        ReadRaw(ops, decoder, buffer);
        break;
      case 8: {
        // Distances go up to 69999, far past the largest buffer of 4096 bytes, so refused moves
        // are exercised as well.
        const unsigned n = ops.ConsumeIntegral<unsigned>() % 70000;
        const bool forward = ops.ConsumeBool();
        const bool ok = forward ? decoder.Advance(n) : decoder.Retreat(n);
        // Comparing with the room left avoids the overflow that before + n could have. In a
        // 100-byte buffer with the cursor at 40, up to 60 forward or 40 back is allowed.
        Check(ok == (forward ? n <= buffer.size() - before : n <= before));
        if (!ok) Check(decoder.GetCurrentDecodePos() == before);
        break;
      }
      default: {
        // Positions up to 8191 cover both sides of the limit; the position just past the last byte
        // is valid.
        const unsigned pos = ops.ConsumeIntegral<unsigned>() % 8192;
        Check(decoder.SetCurrentDecodePos(pos) == (pos <= buffer.size()));
        break;
      }
    }
    // Holds after each step, and the next step's subtractions of the cursor from the size depend
    // on it.
    Check(decoder.GetCurrentDecodePos() <= decoder.buffer_size());
    Check(decoder.GetUnDecodedBufferSize() ==
          decoder.buffer_size() - decoder.GetCurrentDecodePos());
  }
  return 0;
}
