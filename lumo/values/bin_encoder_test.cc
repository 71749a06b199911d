/*
 * Checks BinEncoder in both of its modes, mostly through tables whose rows hold a callable and the
 * expected result, so one loop body covers many operations. Written copies out the bytes for
 * comparison, and CapacityOf reads the vector's capacity by taking it away from the encoder. Guard
 * bytes and exactly sized fixed buffers expose writes past the capacity. The later cases cover
 * released and null buffers, sources that lie inside the encoder's own growing buffer, and the
 * size limit of the owned vector.
 */
#include "lumo/values/bin_encoder.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace lumo {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr ByteOrder kBig = ByteOrder::kBigEndian;
constexpr ByteOrder kLittle = ByteOrder::kLittleEndian;

// Returns a copy, so the result stays valid when the encoder later grows. A null buffer comes with
// size 0 and gives an empty vector.
Bytes Written(BinEncoder& encoder) {
  const uint8_t* p = encoder.GetSerializedBuffer();
  return Bytes(p, p + encoder.GetSerializedBufferSize());
}

// The encoder has no accessor for its capacity, so this releases the vector and reads it there.
// The encoder is unusable afterwards, which makes this the last call on it. It must be in owning
// mode with its vector still present, since the released pointer is dereferenced.
size_t CapacityOf(BinEncoder& encoder) {
  return encoder.ReleaseInternalManagedBuffer()->capacity();
}

// Each row runs twice on fresh encoders, once owning and once fixed, so both storage paths must
// give identical bytes.
TEST(BinEncoderTest, EveryPutWritesTheDocumentedBytes) {
  const uint8_t two[] = {0xAA, 0xBB};
  struct Case {
    const char* name;
    std::function<bool(BinEncoder&)> put;
    // Serves as the expected content and, through its size, as the exact capacity of the fixed
    // run.
    Bytes want;
  };
  const Case cases[] = {
      {"u8", [](BinEncoder& e) { return e.PutUInt8(0x7F); }, {0x7F}},
      {"u16 big",
       [](BinEncoder& e) { return e.PutUInt16(0x1234, kBig); },
       {0x12, 0x34}},
      {"u16 little",
       [](BinEncoder& e) { return e.PutUInt16(0x1234, kLittle); },
       {0x34, 0x12}},
      {"u16 any non-zero order is little",
       [](BinEncoder& e) { return e.PutUInt16(0x1234, ByteOrder{7}); },
       {0x34, 0x12}},
      {"u32 big",
       [](BinEncoder& e) { return e.PutUInt32(0x01020304, kBig); },
       {1, 2, 3, 4}},
      {"u32 little",
       [](BinEncoder& e) { return e.PutUInt32(0x01020304, kLittle); },
       {4, 3, 2, 1}},
      {"u64 big",
       [](BinEncoder& e) { return e.PutUInt64(0x0102030405060708, kBig); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"u64 little",
       [](BinEncoder& e) { return e.PutUInt64(0x0102030405060708, kLittle); },
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"PutUInt overloads",
       [](BinEncoder& e) {
         // The expected 15 bytes split by width into 01, then 00 02, then 03 00 00 00 (the only
         // little-endian one), then seven zeros and 04. The && chain stops at the first put that
         // fails.
         return e.PutUInt(uint8_t{1}, kBig) && e.PutUInt(uint16_t{2}, kBig) &&
                e.PutUInt(uint32_t{3}, kLittle) && e.PutUInt(uint64_t{4}, kBig);
       },
       {1, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}},
      {"data", [&](BinEncoder& e) { return e.PutData(two, 2); }, {0xAA, 0xBB}},
      {"data span",
       [&](BinEncoder& e) { return e.PutData(absl::MakeConstSpan(two)); },
       {0xAA, 0xBB}},
      {"empty data", [&](BinEncoder& e) { return e.PutData(nullptr, 0); }, {}},
      {"str", [](BinEncoder& e) { return e.PutStr("ab"); }, {0x61, 0x62}},
      {"str with zero ending",
       [](BinEncoder& e) { return e.PutStrWithZeroEnding("ab"); },
       {0x61, 0x62, 0x00}},
      {"u8 sized data",
       [&](BinEncoder& e) { return e.PutUInt8DataSizeAndData(two, 2); },
       {2, 0xAA, 0xBB}},
      {"u16 sized data big",
       [&](BinEncoder& e) { return e.PutUInt16DataSizeAndData(two, 2, kBig); },
       {0, 2, 0xAA, 0xBB}},
      {"u16 sized data little",
       [&](BinEncoder& e) {
         return e.PutUInt16DataSizeAndData(two, 2, kLittle);
       },
       {2, 0, 0xAA, 0xBB}},
      {"u32 sized data big",
       [&](BinEncoder& e) { return e.PutUInt32DataSizeAndData(two, 2, kBig); },
       {0, 0, 0, 2, 0xAA, 0xBB}},
      {"u8 sized str",
       [](BinEncoder& e) { return e.PutUInt8StrSizeAndStr("x"); },
       {1, 'x'}},
      {"u16 sized str little",
       [](BinEncoder& e) { return e.PutUInt16StrSizeAndStr("xy", kLittle); },
       {2, 0, 'x', 'y'}},
      {"u32 sized str little",
       [](BinEncoder& e) { return e.PutUInt32StrSizeAndStr("xy", kLittle); },
       {2, 0, 0, 0, 'x', 'y'}},
      {"empty sized str",
       [](BinEncoder& e) { return e.PutUInt16StrSizeAndStr("", kBig); },
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinEncoder owning;
    ASSERT_TRUE(c.put(owning));
    EXPECT_EQ(Written(owning), c.want);

    // A fixed buffer of exactly the needed size takes the same bytes.
    Bytes buffer(c.want.size() + 1, 0xEE);
    // The capacity leaves out the last byte of the vector, which acts as the guard. The extra byte
    // also keeps the pointer non-null for the row that writes nothing; a null buffer would make
    // even an empty put fail.
    BinEncoder fixed(buffer.data(), static_cast<unsigned>(c.want.size()));
    ASSERT_TRUE(c.put(fixed));
    EXPECT_EQ(Written(fixed), c.want);
    EXPECT_EQ(buffer.back(), 0xEE) << "wrote past the capacity";
  }
}

// The rows cover a request below the grow size, one above it, one that fits without growth, and a
// grow size of 0. In the last case the step falls back to the request, so 0 + 3 gives capacity 3.
TEST(BinEncoderTest, OwnedCapacityGrowsByTheLargerOfGrowSizeAndRequest) {
  struct Case {
    unsigned initial;
    unsigned grow;
    size_t put;
    size_t want_capacity;
  };
  const Case cases[] = {
      {4, 512, 5, 4 + 512},   {4, 512, 600, 4 + 600}, {4, 512, 4, 4},
      {4, 1000, 5, 4 + 1000}, {0, 512, 1, 512},       {0, 0, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << "+" << c.put);
    BinEncoder encoder(c.initial);
    // Only later growth uses this value; the initial capacity was already reserved by the
    // constructor.
    EXPECT_TRUE(encoder.SetGrowSize(c.grow));
    const Bytes data(c.put, 1);
    ASSERT_TRUE(encoder.PutData(data.data(), static_cast<unsigned>(c.put)));
    // An exact match also depends on the standard library: reserve promises at least the requested
    // capacity, and the usual implementations allocate just that amount for a larger request.
    EXPECT_EQ(CapacityOf(encoder), c.want_capacity);
  }
  BinEncoder defaults;
  EXPECT_EQ(CapacityOf(defaults), 512u);
}

// Starting from capacity 0, the first put grows to 512 and the 513th to 1024, which then holds all
// 1000 bytes. Doubling from one byte would also end at 1024, so it is the table above that tells
// the two policies apart.
TEST(BinEncoderTest, ManySmallPutsGrowInSteps) {
  BinEncoder encoder(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(encoder.PutUInt8(i & 0xFF));
  EXPECT_EQ(encoder.GetSerializedBufferSize(), 1000u);
  EXPECT_EQ(CapacityOf(encoder), 1024u);  // two steps of 512
}

// Four bytes fill the buffer exactly. Later puts of one byte fail, while an empty string still
// succeeds because it needs no room, and the bytes already there must survive the failures.
TEST(BinEncoderTest, FixedBufferFailsWhenFullAndKeepsItsData) {
  uint8_t buffer[4];
  BinEncoder encoder(buffer, sizeof(buffer));
  EXPECT_FALSE(encoder.SetGrowSize(100));
  EXPECT_TRUE(encoder.PutUInt32(0x01020304, kBig));
  EXPECT_FALSE(encoder.PutUInt8(5));
  EXPECT_FALSE(encoder.PutStr("a"));
  EXPECT_TRUE(encoder.PutStr(""));
  EXPECT_EQ(encoder.GetSerializedBufferSize(), 4u);
  // The same address shows that the encoder works in the caller's memory and not in a copy.
  EXPECT_EQ(encoder.GetSerializedBuffer(), buffer);
  EXPECT_EQ(Written(encoder), (Bytes{1, 2, 3, 4}));
}

// One of two usable bytes is taken, so each row needs more than the single byte left. The marker
// in buffer[1] would reveal a partial write that the reported size alone would hide.
TEST(BinEncoderTest, WholeOrNothingPutsWriteNothingWhenTheyDoNotFit) {
  struct Case {
    const char* name;
    std::function<bool(BinEncoder&)> put;
  };
  const Case cases[] = {
      {"u16", [](BinEncoder& e) { return e.PutUInt16(1, kBig); }},
      {"u32", [](BinEncoder& e) { return e.PutUInt32(1, kBig); }},
      {"u64", [](BinEncoder& e) { return e.PutUInt64(1, kBig); }},
      {"str", [](BinEncoder& e) { return e.PutStr("abc"); }},
      {"str with zero",
       [](BinEncoder& e) { return e.PutStrWithZeroEnding("ab"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[3] = {0xEE, 0xEE, 0xEE};
    // The capacity is one less than the array.
    BinEncoder encoder(buffer, 2);
    ASSERT_TRUE(encoder.PutUInt8(9));
    EXPECT_FALSE(c.put(encoder));
    EXPECT_EQ(encoder.GetSerializedBufferSize(), 1u);
    EXPECT_EQ(buffer[1], 0xEE);
  }
}

// The two-byte prefix fits in three bytes, but the one byte left cannot take both data bytes. The
// result is a record that announces two bytes and holds none, so a caller must not go on using the
// output after such a failure.
TEST(BinEncoderTest, SizedPutKeepsItsPrefixWhenTheDataDoesNotFit) {
  uint8_t buffer[3];
  BinEncoder encoder(buffer, sizeof(buffer));
  const uint8_t data[] = {7, 8};
  EXPECT_FALSE(encoder.PutUInt16DataSizeAndData(data, 2, kBig));
  EXPECT_EQ(encoder.GetSerializedBufferSize(), 2u);
  EXPECT_EQ(Written(encoder), (Bytes{0, 2}));
}

// Lengths sit on both sides of each limit: 255 and 256 for 8 bits, 65535 and 65536 for 16 bits.
// Expected sizes are prefix plus data, for example 65535 + 2 = 65537, and 0 on refusal, because
// not even the prefix may be written.
TEST(BinEncoderTest, SizedPutRefusesALengthItsPrefixCannotHold) {
  // The rows capture these strings by reference, so they must live until the loop has finished.
  const std::string s255(255, 'a'), s256(256, 'a');
  const std::string s65535(65535, 'b'), s65536(65536, 'b');
  struct Case {
    const char* name;
    std::function<bool(BinEncoder&)> put;
    bool ok;
    size_t size;
  };
  const Case cases[] = {
      {"u8 str 255",
       [&](BinEncoder& e) { return e.PutUInt8StrSizeAndStr(s255); }, true, 256},
      {"u8 str 256",
       [&](BinEncoder& e) { return e.PutUInt8StrSizeAndStr(s256); }, false, 0},
      {"u8 data 256",
       [&](BinEncoder& e) {
         return e.PutUInt8DataSizeAndData(
             reinterpret_cast<const uint8_t*>(s256.data()), 256);
       },
       false, 0},
      {"u16 str 65535",
       [&](BinEncoder& e) { return e.PutUInt16StrSizeAndStr(s65535, kBig); },
       true, 65537},
      {"u16 str 65536",
       [&](BinEncoder& e) { return e.PutUInt16StrSizeAndStr(s65536, kLittle); },
       false, 0},
      {"u16 data 65536",
       [&](BinEncoder& e) {
         return e.PutUInt16DataSizeAndData(
             reinterpret_cast<const uint8_t*>(s65536.data()), 65536, kBig);
       },
       false, 0},
      {"u32 str 65536",
       [&](BinEncoder& e) { return e.PutUInt32StrSizeAndStr(s65536, kBig); },
       true, 65540},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with the default capacity, so the large rows also pass through growth between or
    // after the prefix bytes.
    BinEncoder encoder;
    EXPECT_EQ(c.put(encoder), c.ok);
    EXPECT_EQ(encoder.GetSerializedBufferSize(), c.size);
  }
}

// The buffer is filled with zeros first, so any changed byte stands out. A set at the last valid
// offset must succeed, one step further must fail, and in both cases the size must stay as
// written.
TEST(BinEncoderTest, SetAtOffsetOverwritesOnlyWrittenBytes) {
  struct Case {
    const char* name;
    // Number of zero bytes put before the set; this written size, not the reserved capacity,
    // bounds the offsets.
    unsigned written;
    std::function<bool(BinEncoder&)> set;
    bool ok;
    Bytes want;
  };
  const Case cases[] = {
      {"u16 at 1",
       3,
       [](BinEncoder& e) { return e.SetUInt16AtOffset(0xABCD, 1, kBig); },
       true,
       {0, 0xAB, 0xCD}},
      {"u16 at 2 runs past",
       3,
       [](BinEncoder& e) { return e.SetUInt16AtOffset(0xABCD, 2, kBig); },
       false,
       {0, 0, 0}},
      {"u16 on empty",
       0,
       [](BinEncoder& e) { return e.SetUInt16AtOffset(0xABCD, 0, kBig); },
       false,
       {}},
      {"u8 at last",
       3,
       [](BinEncoder& e) { return e.SetUInt8AtOffset(9, 2); },
       true,
       {0, 0, 9}},
      {"u8 past end",
       3,
       [](BinEncoder& e) { return e.SetUInt8AtOffset(9, 3); },
       false,
       {0, 0, 0}},
      {"u32 little at 0",
       4,
       [](BinEncoder& e) {
         return e.SetUInt32AtOffset(0x01020304, 0, kLittle);
       },
       true,
       {4, 3, 2, 1}},
      {"u32 huge offset",
       4,
       [](BinEncoder& e) {
         // In 32-bit arithmetic 0xFFFFFFFF + 4 wraps to 3, which a check by addition would accept
         // as inside four bytes.
         return e.SetUInt32AtOffset(1, 0xFFFFFFFFu, kLittle);
       },
       false,
       {0, 0, 0, 0}},
      {"u64 needs 8",
       7,
       [](BinEncoder& e) { return e.SetUInt64AtOffset(1, 0, kBig); },
       false,
       {0, 0, 0, 0, 0, 0, 0}},
      {"u64 at 1",
       9,
       [](BinEncoder& e) {
         return e.SetUInt64AtOffset(0x0102030405060708, 1, kBig);
       },
       true,
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinEncoder encoder;
    for (unsigned i = 0; i < c.written; ++i) ASSERT_TRUE(encoder.PutUInt8(0));
    EXPECT_EQ(c.set(encoder), c.ok);
    EXPECT_EQ(Written(encoder), c.want);
  }
}

// The vector leaves with its content intact, and the encoder it came from stays without a buffer
// instead of starting a new one.
TEST(BinEncoderTest, ReleasedEncoderHasNoBuffer) {
  BinEncoder encoder;
  ASSERT_TRUE(encoder.PutStr("abc"));
  std::unique_ptr<std::vector<uint8_t>> released =
      encoder.ReleaseInternalManagedBuffer();
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(*released, (Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(encoder.PutUInt8(1));
  // Even an empty put fails here: without a buffer the space check refuses regardless of the
  // length.
  EXPECT_FALSE(encoder.PutData(nullptr, 0));
  EXPECT_FALSE(encoder.SetUInt8AtOffset(1, 0));
  EXPECT_FALSE(encoder.SetGrowSize(4));
  EXPECT_EQ(encoder.GetSerializedBufferSize(), 0u);
  EXPECT_EQ(encoder.GetSerializedBuffer(), nullptr);
  // A second release has nothing left to give, so callers need to check the result for null.
  EXPECT_EQ(encoder.ReleaseInternalManagedBuffer(), nullptr);
}

// The failed release must not disturb the fixed mode, so the put that follows still lands in the
// caller's array.
TEST(BinEncoderTest, FixedEncoderReleasesNothingAndKeepsWriting) {
  uint8_t buffer[2];
  BinEncoder encoder(absl::MakeSpan(buffer));
  EXPECT_EQ(encoder.ReleaseInternalManagedBuffer(), nullptr);
  EXPECT_TRUE(encoder.PutUInt16(0x0102, kBig));
  EXPECT_EQ(Written(encoder), (Bytes{1, 2}));
}

// The stated capacity of 16 has no effect without a buffer. The empty string matters most here, as
// it would succeed on a real buffer that is full.
TEST(BinEncoderTest, NullFixedBufferFailsEveryPut) {
  BinEncoder encoder(nullptr, 16);
  EXPECT_FALSE(encoder.PutUInt8(1));
  EXPECT_FALSE(encoder.PutStr(""));
  EXPECT_EQ(encoder.GetSerializedBufferSize(), 0u);
  EXPECT_EQ(encoder.GetSerializedBuffer(), nullptr);
}

// The source is a fixed encoder and the target an owning one, which shows that the bytes are
// fetched according to the source's mode, not the target's.
TEST(BinEncoderTest, PutEncoderAppendsAnotherEncodersBytes) {
  uint8_t buffer[3];
  BinEncoder fixed(buffer, sizeof(buffer));
  ASSERT_TRUE(fixed.PutStr("xyz"));
  BinEncoder owning(0);
  ASSERT_TRUE(owning.PutUInt8(1));
  ASSERT_TRUE(owning.PutEncoder(fixed));
  EXPECT_EQ(Written(owning), (Bytes{1, 'x', 'y', 'z'}));

  // Into a fixed buffer that lacks room: nothing is written.
  uint8_t small[2];
  BinEncoder target(small, sizeof(small));
  EXPECT_FALSE(target.PutEncoder(fixed));
  EXPECT_EQ(target.GetSerializedBufferSize(), 0u);
}

// Capacity 4 is filled by "abcd", so each later append has to grow the vector while its source
// lies inside it. The sizes run 4, 8, 14 and 18: the whole content again, six bytes from offset 2,
// then "abc" with its zero.
TEST(BinEncoderTest, AppendingItsOwnBytesSurvivesGrowth) {
  BinEncoder encoder(4);
  // A step of one byte leaves growth to the request itself, so no spare room remains to spare the
  // next append a reallocation.
  encoder.SetGrowSize(1);
  ASSERT_TRUE(encoder.PutStr("abcd"));
  ASSERT_TRUE(encoder.PutEncoder(encoder));
  EXPECT_EQ(Written(encoder), (Bytes{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
  // Bytes from inside the buffer, while the buffer must grow.
  ASSERT_TRUE(encoder.PutData(encoder.GetSerializedBuffer() + 2, 6));
  ASSERT_TRUE(encoder.PutStrWithZeroEnding(std::string_view(
      reinterpret_cast<const char*>(encoder.GetSerializedBuffer()), 3)));
  EXPECT_EQ(Written(encoder),
            (Bytes{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'c', 'd', 'a', 'b',
                   'c', 'd', 'a', 'b', 'c', 0}));
}

// Two reallocations can strike one call: the first for the prefix, the second for the 40 data
// bytes. With an 8-bit prefix the capacity goes from 40 to 41 and then to 81, so the source has to
// be found again after each.
TEST(BinEncoderTest, SizedPutOfItsOwnBytesSurvivesGrowthForThePrefix) {
  // The buffer is full, so the prefix alone moves the bytes the data is
  // taken from.
  struct Case {
    const char* name;
    std::function<bool(BinEncoder&, std::string_view)> put;
    // The length 40 as the row's prefix width and byte order encode it.
    Bytes prefix;
  };
  const Case cases[] = {
      {"u8 str",
       [](BinEncoder& e, std::string_view s) {
         return e.PutUInt8StrSizeAndStr(s);
       },
       {40}},
      {"u16 str",
       [](BinEncoder& e, std::string_view s) {
         return e.PutUInt16StrSizeAndStr(s, kBig);
       },
       {0, 40}},
      {"u32 data",
       [](BinEncoder& e, std::string_view s) {
         return e.PutUInt32DataSizeAndData(
             reinterpret_cast<const uint8_t*>(s.data()), s.size(), kLittle);
       },
       {40, 0, 0, 0}},
  };
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reserved to the exact length of the text, so putting it leaves the vector full.
    BinEncoder encoder(text.size());
    encoder.SetGrowSize(1);
    ASSERT_TRUE(encoder.PutStr(text));
    ASSERT_TRUE(
        c.put(encoder, std::string_view(reinterpret_cast<const char*>(
                                            encoder.GetSerializedBuffer()),
                                        text.size())));
    // The original text stays first, followed by the prefix and a second copy of the text. Stale
    // source bytes would show up in that last part.
    Bytes want(text.begin(), text.end());
    want.insert(want.end(), c.prefix.begin(), c.prefix.end());
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(Written(encoder), want);
  }
}

// The request of 0x80000000 bytes is one more than kMaxOwnedSize, and one byte is already written.
// It exceeds the spare capacity too, so the call reaches the limit check and throws where other
// failures return false.
TEST(BinEncoderTest, OwnedDataBeyondTheMaximumIsALengthError) {
  BinEncoder encoder(8);
  ASSERT_TRUE(encoder.PutUInt8(1));
  // The space check fails before any byte is read, so no real source of
  // that size is needed.
  const uint8_t dummy = 0;
  EXPECT_THROW(encoder.PutData(&dummy, 0x80000000u), std::length_error);
  // The exception leaves the encoder as it was, with its first byte still counted.
  EXPECT_EQ(encoder.GetSerializedBufferSize(), 1u);
}

}  // namespace
}  // namespace lumo
