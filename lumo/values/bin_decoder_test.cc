/*
 * Exercises BinDecoder over small byte vectors with known contents, checking both what a read
 * yields and where it leaves the cursor. The length-prefixed readers are wrapped by
 * AllSizedReaders into one common callable, so the same record, truncation and overflow checks run
 * over each prefix width and output form. SizedRecord builds the input for the first two of these.
 * A separate round trip feeds BinEncoder output back through the decoder in the order it was
 * written. The vectors are named locals because the decoder only points at their bytes and would
 * dangle over a temporary.
 */
#include "lumo/values/bin_decoder.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/values/bin_encoder.h"

namespace lumo {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr ByteOrder kBig = ByteOrder::kBigEndian;
constexpr ByteOrder kLittle = ByteOrder::kLittleEndian;

// The peek leaves the position at 0, so the following get reads the same four bytes and the two
// orders can be compared: 78 56 34 12 is 0x12345678 little-endian and 0x78563412 big-endian.
TEST(BinDecoderTest, ReadsNumbersInEitherOrder) {
  const Bytes bytes = {0x78, 0x56, 0x34, 0x12};
  BinDecoder decoder(bytes);
  uint32_t value = 0;
  ASSERT_TRUE(decoder.PeekUInt32(value, kLittle));
  EXPECT_EQ(value, 0x12345678u);
  ASSERT_TRUE(decoder.GetUInt32(value, kBig));
  EXPECT_EQ(value, 0x78563412u);
  EXPECT_EQ(decoder.GetCurrentDecodePos(), 4u);

  // Nine bytes leave the eight-byte read one step from success. One plus two bytes are consumed,
  // so at position 3 only six remain and the 64-bit read fails; moving back to 1 leaves exactly
  // eight, and the same read succeeds.
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  BinDecoder d(eight);
  uint8_t u8;
  uint16_t u16;
  uint64_t u64;
  ASSERT_TRUE(d.GetUInt(u8, kBig));
  EXPECT_EQ(u8, 1);
  ASSERT_TRUE(d.GetUInt(u16, kBig));
  EXPECT_EQ(u16, 0x0203);
  ASSERT_TRUE(d.PeekUInt(u16, ByteOrder{3}));  // non-zero: little-endian
  EXPECT_EQ(u16, 0x0504);
  EXPECT_FALSE(d.GetUInt(u64, kBig));  // 6 bytes left
  EXPECT_EQ(d.GetCurrentDecodePos(), 3u);
  ASSERT_TRUE(d.SetCurrentDecodePos(1));
  ASSERT_TRUE(d.GetUInt64(u64, kBig));
  EXPECT_EQ(u64, 0x0203040506070809u);
}

// Moves are tried at the limit and one past it in both directions. With three bytes and position
// 2, one more byte may be advanced and two retreated, so Advance(2) and Retreat(3) must fail and
// leave the position at 2.
TEST(BinDecoderTest, CursorMovesOnlyWithinTheSpan) {
  const Bytes bytes = {1, 2, 3};
  BinDecoder decoder(bytes);
  EXPECT_FALSE(decoder.Retreat(1));
  EXPECT_TRUE(decoder.Advance(2));
  EXPECT_EQ(decoder.GetUnDecodedBufferSize(), 1u);
  EXPECT_EQ(decoder.GetUnDecodedBuffer(), bytes.data() + 2);
  EXPECT_FALSE(decoder.Advance(2));  // remaining + 1
  EXPECT_FALSE(decoder.Retreat(3));  // position + 1
  EXPECT_EQ(decoder.GetCurrentDecodePos(), 2u);
  EXPECT_TRUE(decoder.Retreat(2));
  EXPECT_TRUE(decoder.SetCurrentDecodePos(3));  // the size itself is valid
  EXPECT_FALSE(decoder.SetCurrentDecodePos(4));
  // The marker value shows that a failed read does not store anything, not even zero.
  uint8_t value = 0xEE;
  EXPECT_FALSE(decoder.PeekUInt8(value));  // exhausted
  EXPECT_FALSE(decoder.GetUInt8(value));
  EXPECT_EQ(value, 0xEE);
  EXPECT_EQ(decoder.buffer().data(), bytes.data());
  EXPECT_EQ(decoder.buffer_size(), 3u);
}

TEST(BinDecoderTest, CopiesAndPointersCoverTheNextBytes) {
  const Bytes bytes = {'a', 'b', 'c', 'd'};
  BinDecoder decoder(bytes);
  // The third character is a guard: after a two-byte copy it must still be 'x', which a terminator
  // or an overlong copy would replace.
  char text[3] = {'x', 'x', 'x'};
  ASSERT_TRUE(decoder.PeekCopyOfStr(text, 2));
  EXPECT_EQ(std::string(text, 3), "abx");  // no terminator added
  ASSERT_TRUE(decoder.GetCopyOfStr(text, 1));
  uint8_t data[2];
  ASSERT_TRUE(decoder.GetCopyOfData(data, 2));
  EXPECT_EQ(data[0], 'b');
  EXPECT_EQ(data[1], 'c');
  const uint8_t* p = nullptr;
  // Three of the four bytes are consumed here, so a two-byte request exceeds the single remaining
  // 'd' and the pointer must keep its null value.
  EXPECT_FALSE(decoder.PeekDataPointer(p, 2));
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(decoder.PeekDataPointer(p, 1));
  EXPECT_EQ(p, bytes.data() + 3);
  ASSERT_TRUE(decoder.GetDataPointer(p, 1));
  EXPECT_EQ(decoder.GetUnDecodedBufferSize(), 0u);
  EXPECT_FALSE(decoder.GetCopyOfData(data, 1));
  // A zero-byte copy needs no remaining bytes, so it succeeds even with the cursor at the end.
  EXPECT_TRUE(decoder.PeekCopyOfData(data, 0));
}

// Every sized reader, by prefix width and output form, as one callable that
// gives the bytes read, or nothing on failure (then `untouched` tells whether
// the out-parameters kept their values).
struct SizedReader {
  const char* name;
  // Prefix width in bytes, which SizedRecord also takes to build matching input.
  int width;
  // True when success must move the cursor by prefix plus data; false for the peek forms, which
  // must leave it alone.
  bool get;  // advances
  std::function<std::optional<Bytes>(BinDecoder&, bool* untouched)> read;
};

// Builds the table of 18 readers: three prefix widths, three output forms, peek and get. The three
// adapters hide the different signatures, so a test can loop over the table without knowing
// whether a reader fills a vector, a string or a pointer with a length. A new sized reader is
// covered by adding a row here.
std::vector<SizedReader> AllSizedReaders() {
  // The parameter is generic because peek methods are const members and get methods are not, which
  // makes their member pointer types different.
  auto copy_data = [](auto method) {
    return [method](BinDecoder& d, bool* untouched) -> std::optional<Bytes> {
      // Starts non-empty so that a reader which clears or resizes its output before failing is
      // noticed.
      std::vector<uint8_t> data = {0xEE};
      if ((d.*method)(data)) return data;
      *untouched = data == Bytes{0xEE};
      return std::nullopt;
    };
  };
  auto copy_str = [](auto method) {
    return [method](BinDecoder& d, bool* untouched) -> std::optional<Bytes> {
      std::string str = "untouched";
      if ((d.*method)(str)) return Bytes(str.begin(), str.end());
      *untouched = str == "untouched";
      return std::nullopt;
    };
  };
  // Pointer readers have two outputs, so both get a starting value that a failed read must
  // preserve.
  auto pointer = [](auto method) {
    return [method](BinDecoder& d, bool* untouched) -> std::optional<Bytes> {
      const uint8_t* data = nullptr;
      unsigned length = 12345;
      if (!(d.*method)(data, length)) {
        *untouched = data == nullptr && length == 12345u;
        return std::nullopt;
      }
      // The pointer lies inside the decoder's span.
      const uint8_t* begin = d.buffer().data();
      // Checked before the bytes are copied below, because reading through a pointer outside the
      // span would be undefined.
      EXPECT_TRUE(data >= begin && data + length <= begin + d.buffer_size());
      // Copies the bytes out so that pointer readers compare by content, like the copying ones.
      return Bytes(data, data + length);
    };
  };
  using D = BinDecoder;
  return {
      {"Peek8Data", 1, false, copy_data(&D::PeekUInt8DataSizeAndCopyOfData)},
      {"Peek16Data", 2, false, copy_data(&D::PeekUInt16DataSizeAndCopyOfData)},
      {"Peek32Data", 4, false, copy_data(&D::PeekUInt32DataSizeAndCopyOfData)},
      {"Get8Data", 1, true, copy_data(&D::GetUInt8DataSizeAndCopyOfData)},
      {"Get16Data", 2, true, copy_data(&D::GetUInt16DataSizeAndCopyOfData)},
      {"Get32Data", 4, true, copy_data(&D::GetUInt32DataSizeAndCopyOfData)},
      {"Peek8Ptr", 1, false, pointer(&D::PeekUInt8DataSizeAndDataPointer)},
      {"Peek16Ptr", 2, false, pointer(&D::PeekUInt16DataSizeAndDataPointer)},
      {"Peek32Ptr", 4, false, pointer(&D::PeekUInt32DataSizeAndDataPointer)},
      {"Get8Ptr", 1, true, pointer(&D::GetUInt8DataSizeAndDataPointer)},
      {"Get16Ptr", 2, true, pointer(&D::GetUInt16DataSizeAndDataPointer)},
      {"Get32Ptr", 4, true, pointer(&D::GetUInt32DataSizeAndDataPointer)},
      {"Peek8Str", 1, false, copy_str(&D::PeekUInt8StrSizeAndCopyOfStr)},
      {"Peek16Str", 2, false, copy_str(&D::PeekUInt16StrSizeAndCopyOfStr)},
      {"Peek32Str", 4, false, copy_str(&D::PeekUInt32StrSizeAndCopyOfStr)},
      {"Get8Str", 1, true, copy_str(&D::GetUInt8StrSizeAndCopyOfStr)},
      {"Get16Str", 2, true, copy_str(&D::GetUInt16StrSizeAndCopyOfStr)},
      {"Get32Str", 4, true, copy_str(&D::GetUInt32StrSizeAndCopyOfStr)},
  };
}

// A big-endian prefix of `width` bytes holding `length`, then `payload`.
Bytes SizedRecord(int width, uint32_t length, const Bytes& payload) {
  Bytes record;
  // Emits the most significant byte first; push_back keeps the low eight bits of each shifted
  // value. For width 2 and length 3 it pushes 3 >> 8 = 0 and then 3. The widest prefix used is 4,
  // so the shift stays at 24 or less, below the 32 bits of `length`.
  for (int i = width - 1; i >= 0; --i) record.push_back(length >> (8 * i));
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

// Starts behind a lead byte so that a reader working from the start of the span, not from the
// cursor, would take 0x99 as part of the prefix. With a 16-bit prefix the record is 00 03 61 62
// 63: a get ends at 1 + 5 = 6, a peek stays at 1.
TEST(BinDecoderTest, SizedReadsTakeABigEndianPrefixAndItsBytes) {
  const Bytes payload = {'a', 'b', 'c'};
  for (const SizedReader& reader : AllSizedReaders()) {
    SCOPED_TRACE(reader.name);
    // A lead byte and a trailing byte show that only the record is read.
    Bytes input = {0x99};
    const Bytes record = SizedRecord(reader.width, 3, payload);
    input.insert(input.end(), record.begin(), record.end());
    input.push_back(0x77);
    BinDecoder decoder(input);
    ASSERT_TRUE(decoder.Advance(1));
    bool untouched = false;
    EXPECT_EQ(reader.read(decoder, &untouched), payload);
    EXPECT_EQ(decoder.GetCurrentDecodePos(),
              reader.get ? 1 + record.size() : 1u);

    // A zero length is a valid, empty record.
    const Bytes empty = SizedRecord(reader.width, 0, {});
    BinDecoder zero(empty);
    EXPECT_EQ(reader.read(zero, &untouched), Bytes{});
    EXPECT_EQ(zero.GetCurrentDecodePos(), reader.get ? empty.size() : 0u);
  }
}

// Each proper prefix of a valid record must be refused. For a 16-bit record of 2 + 4 bytes, cuts 0
// and 1 break the length itself, and cuts 2 to 5 leave a readable length of 4 with too few bytes
// behind it.
TEST(BinDecoderTest, SizedReadsFailOnEveryTruncationAndMoveNothing) {
  const Bytes payload = {'a', 'b', 'c', 'd'};
  for (const SizedReader& reader : AllSizedReaders()) {
    SCOPED_TRACE(reader.name);
    const Bytes record = SizedRecord(reader.width, 4, payload);
    for (size_t cut = 0; cut < record.size(); ++cut) {
      SCOPED_TRACE(cut);
      // An exactly sized copy, so that a read past it is caught by ASan.
      const Bytes truncated(record.begin(), record.begin() + cut);
      BinDecoder decoder(truncated);
      bool untouched = false;
      EXPECT_EQ(reader.read(decoder, &untouched), std::nullopt);
      EXPECT_TRUE(untouched);
      EXPECT_EQ(decoder.GetCurrentDecodePos(), 0u);
    }
  }
}

// In 32-bit arithmetic 4 + 0xFFFFFFFF wraps to 3, which would seem to fit the six bytes of input.
// A reader must therefore compare the length with what remains after the prefix, or add in a wider
// type.
TEST(BinDecoderTest, LengthPrefixNearTheLimitCannotWrap) {
  for (const SizedReader& reader : AllSizedReaders()) {
    // Narrower prefixes cannot reach this case: 255 + 1 and 65535 + 2 are far below the 32-bit
    // limit.
    if (reader.width != 4) continue;
    SCOPED_TRACE(reader.name);
    const Bytes input = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'};
    BinDecoder decoder(input);
    bool untouched = false;
    EXPECT_EQ(reader.read(decoder, &untouched), std::nullopt);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(decoder.GetCurrentDecodePos(), 0u);
  }
}

TEST(BinDecoderTest, DocumentedSizedExamples) {
  const Bytes abc = {0x00, 0x03, 0x61, 0x62, 0x63};
  BinDecoder peek(abc);
  std::string str;
  ASSERT_TRUE(peek.PeekUInt16StrSizeAndCopyOfStr(str));
  EXPECT_EQ(str, "abc");
  EXPECT_EQ(peek.GetCurrentDecodePos(), 0u);
  ASSERT_TRUE(peek.GetUInt16StrSizeAndCopyOfStr(str));
  EXPECT_EQ(str, "abc");
  EXPECT_EQ(peek.GetCurrentDecodePos(), 5u);

  // The prefix promises five bytes but two follow. The cursor must return 0, not 2, so a caller
  // can retry or report the start of the record.
  const Bytes short_data = {0x00, 0x05, 0x61, 0x62};
  BinDecoder decoder(short_data);
  std::vector<uint8_t> data;
  EXPECT_FALSE(decoder.GetUInt16DataSizeAndCopyOfData(data));
  EXPECT_EQ(decoder.GetCurrentDecodePos(), 0u);
}

// Reads must mirror the puts in order, width and byte order, since the stream carries no type
// information. The 300-character string needs a length of 0x012C, so both bytes of its 16-bit
// prefix are non-zero and a swapped order would show.
TEST(BinDecoderTest, ReadsBackWhatTheEncoderWrote) {
  BinEncoder encoder;
  ASSERT_TRUE(encoder.PutUInt8(0xAB));
  ASSERT_TRUE(encoder.PutUInt16(0x1234, kLittle));
  ASSERT_TRUE(encoder.PutUInt32(0xDEADBEEF, kBig));
  ASSERT_TRUE(encoder.PutUInt64(0x0102030405060708, kLittle));
  ASSERT_TRUE(encoder.PutUInt8StrSizeAndStr("short"));
  ASSERT_TRUE(encoder.PutUInt16StrSizeAndStr(std::string(300, 'x'), kBig));
  ASSERT_TRUE(encoder.PutUInt32StrSizeAndStr("little", kLittle));
  ASSERT_TRUE(encoder.PutStrWithZeroEnding("z"));

  // The decoder points straight into the encoder's buffer, so nothing more may be put while it is
  // in use: growth would move the bytes.
  BinDecoder decoder(
      {encoder.GetSerializedBuffer(), encoder.GetSerializedBufferSize()});
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  std::string str;
  ASSERT_TRUE(decoder.GetUInt8(u8));
  EXPECT_EQ(u8, 0xAB);
  ASSERT_TRUE(decoder.GetUInt16(u16, kLittle));
  EXPECT_EQ(u16, 0x1234);
  ASSERT_TRUE(decoder.GetUInt32(u32, kBig));
  EXPECT_EQ(u32, 0xDEADBEEFu);
  ASSERT_TRUE(decoder.GetUInt64(u64, kLittle));
  EXPECT_EQ(u64, 0x0102030405060708u);
  ASSERT_TRUE(decoder.GetUInt8StrSizeAndCopyOfStr(str));
  EXPECT_EQ(str, "short");
  ASSERT_TRUE(decoder.GetUInt16StrSizeAndCopyOfStr(str));
  EXPECT_EQ(str, std::string(300, 'x'));
  // A little-endian prefix is read as a number, then the bytes.
  ASSERT_TRUE(decoder.GetUInt32(u32, kLittle));
  ASSERT_EQ(u32, 6u);
  // GetCopyOfStr writes through a raw pointer and cannot enlarge the string, so the room must
  // exist first.
  str.resize(u32);
  ASSERT_TRUE(decoder.GetCopyOfStr(str.data(), u32));
  EXPECT_EQ(str, "little");
  char z[2];
  ASSERT_TRUE(decoder.GetCopyOfStr(z, 2));
  EXPECT_EQ(z[0], 'z');
  EXPECT_EQ(z[1], '\0');
  // All 335 written bytes are accounted for, so neither side added or skipped any.
  EXPECT_EQ(decoder.GetUnDecodedBufferSize(), 0u);
}

TEST(BinDecoderTest, CopiesCarryTheirOwnCursor) {
  const Bytes bytes = {1, 2, 3};
  BinDecoder first(bytes);
  ASSERT_TRUE(first.Advance(1));
  BinDecoder second = first;
  ASSERT_TRUE(second.Advance(1));
  EXPECT_EQ(first.GetCurrentDecodePos(), 1u);
  EXPECT_EQ(second.GetCurrentDecodePos(), 2u);
}

// With size and position both 0, a read of one or more bytes fails, while moves that stay at 0 are
// still valid.
TEST(BinDecoderTest, EmptySpanFailsEveryRead) {
  BinDecoder decoder(absl::Span<const uint8_t>{});
  uint8_t u8;
  std::string str;
  EXPECT_FALSE(decoder.PeekUInt8(u8));
  EXPECT_FALSE(decoder.GetUInt8StrSizeAndCopyOfStr(str));
  EXPECT_TRUE(decoder.Advance(0));
  EXPECT_TRUE(decoder.SetCurrentDecodePos(0));
  EXPECT_EQ(decoder.GetUnDecodedBufferSize(), 0u);
}

}  // namespace
}  // namespace lumo
