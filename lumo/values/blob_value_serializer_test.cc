/*
 * Pins the blob form of Value byte for byte and checks the limits on reading and writing it.
 * Serialize and DeserializeOne each do one direction, so a test can compare values with
 * hand-written bytes. Built byte vectors cover truncated, malformed, repeated-key and too deeply
 * nested input; small derived serializers cover children written through the virtual call and the
 * taking back of refused output. Replaced global operator new and delete keep two shared counters,
 * from which PeakAllocatedDuring works out the reader's peak memory. The last test sends seeded
 * random trees through both directions.
 */
#include "lumo/values/blob_value_serializer.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "lumo/values/testing/value_literals.h"
#include "lumo/values/value.h"

// Every allocation of this test binary goes through a meter, so that a test
// can see how much memory a call had at its peak. (Sanitizer builds keep
// their own allocator and skip the measurement.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMO_ALLOCATION_METER_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A compiler that meets both conditions defines the macro twice, which is legal because the two
// definitions are identical.
#define LUMO_ALLOCATION_METER_OFF 1
#endif

#ifndef LUMO_ALLOCATION_METER_OFF
namespace {

// Bytes currently held, as requested by callers, without the heads. Atomic because tests allocate
// from several threads, and constant-initialized, so allocations made by static initializers
// before main are counted properly.
std::atomic<size_t> g_allocated{0};
// The highest value g_allocated has reached since PeakAllocatedDuring last restarted it.
std::atomic<size_t> g_peak_allocated{0};

// Room in front of each block for its size, keeping the block aligned.
constexpr size_t kMeterHead = alignof(std::max_align_t);

}  // namespace

// Array new and the nothrow forms forward here by default, so they are metered too. With a head of
// 16 bytes, a request for 100 takes 116 from malloc, counts 100 and returns the address 16 bytes
// in.
void* operator new(size_t size) {
  void* block = std::malloc(size + kMeterHead);
  if (!block) throw std::bad_alloc();
  // The size has to travel with the block, because the plain operator delete is given nothing but
  // the pointer.
  std::memcpy(block, &size, sizeof(size));
  // fetch_add returns the total before the addition, so the size is added once more to get the
  // total that includes this block.
  const size_t now = g_allocated.fetch_add(size) + size;
  size_t peak = g_peak_allocated.load();
  // A failed exchange loads the current peak into `peak`, so the loop tests again against the
  // fresh value. With now at 500 and peak at 300, another thread storing 600 first makes the
  // exchange fail, and the loop ends because 500 is not above 600.
  while (now > peak && !g_peak_allocated.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kMeterHead;
}

// Undoes operator new: steps back over the head to the address malloc returned, which is the only
// one free accepts. Null has no head in front of it and must return before any arithmetic.
void operator delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kMeterHead;
  size_t size;
  std::memcpy(&size, block, sizeof(size));
  // Works on the copy of the size taken above, since the head is gone once the block is freed.
  g_allocated.fetch_sub(size);
  std::free(block);
}

// The size argument is ignored: the head already holds it, so both forms of delete subtract
// exactly what operator new added.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#endif

namespace lumo {
namespace {

// The most memory held at once while `run` ran, beyond what was held
// before it; nullopt when the meter is off.
std::optional<size_t> PeakAllocatedDuring(const std::function<void()>& run) {
#ifdef LUMO_ALLOCATION_METER_OFF
  // The callable still runs, because callers go on to check what it produced; they only lose the
  // measurement.
  run();
  return std::nullopt;
#else
  const size_t before = g_allocated.load();
  // Restarts the peak at the present level, so a higher peak from earlier work does not count.
  // From here the peak only rises, which keeps the subtraction below from wrapping.
  g_peak_allocated.store(before);
  run();
  return g_peak_allocated.load() - before;
#endif
}

using Bytes = std::vector<uint8_t>;
using Type = Value::Type;

// Enters through Value::Serialize, which hands the value to the serializer. The check is an EXPECT
// because gtest's ASSERT macros return without a value and so cannot be used in a function that
// returns one.
std::vector<uint8_t> Serialize(const Value& value) {
  Bytes out;
  BlobValueSerializer serializer(out);
  EXPECT_TRUE(value.Serialize(&serializer));
  return out;
}

// Reads one value from an exactly sized heap copy of `bytes` (so that ASan
// sees any read past the end) and reports how many bytes it consumed.
std::unique_ptr<Value> DeserializeOne(const Bytes& bytes,
                                      bool* consumed_all = nullptr) {
  const Bytes copy(bytes);
  // The reader borrows `copy`, which is gone when this function returns. Comparing the returned
  // tree afterwards therefore relies on the tree owning its strings, keys and blobs.
  BlobValueDeserializer deserializer(copy);
  std::unique_ptr<Value> value = Value::Deserialize(&deserializer);
  if (consumed_all) {
    // Whatever follows the value is what the next call sees; with nothing
    // left it fails.
    BlobValueDeserializer rest = deserializer;
    *consumed_all = rest.Deserialize(nullptr, nullptr) == nullptr;
  }
  return value;
}

using testing::Dict;

// Appends the arguments from left to right, the order the comma fold guarantees, so elements stand
// as written in the call. Forwarding lets a temporary Value be moved into the list.
template <typename... Values>
Value List(Values&&... values) {
  Value list(Type::LIST);
  (list.Append(std::forward<Values>(values)), ...);
  return list;
}

// Passes everything on to the base class, so children come back through
// the virtual slot.
class PassThrough : public BlobValueSerializer {
 public:
  using BlobValueSerializer::BlobValueSerializer;
  bool Serialize(const Value& value) override {
    return BlobValueSerializer::Serialize(value);
  }
};

// Each row is used three ways: the value must encode to the bytes, the bytes must decode to an
// equal value, and nothing readable may be left behind them.
TEST(BlobValueFormatTest, EachTypeHasItsExactBytesBothWays) {
  struct Case {
    const char* name;
    std::function<Value()> make;
    Bytes bytes;
  };
  // Numbers stand with the lowest byte first. The smallest int is 0x80000000, hence 00 00 00 80;
  // 1.0 is 0x3FF0000000000000, hence six zeros, F0, 3F; -2.5 is 0xC004000000000000, hence six
  // zeros, 04, C0. String lengths count bytes and not characters: the single character U+00E9 has
  // length 2.
  const Case cases[] = {
      {"none", [] { return Value(); }, {0x00}},
      {"false", [] { return Value(false); }, {0x01, 0x00}},
      {"true", [] { return Value(true); }, {0x01, 0x01}},
      {"int -1", [] { return Value(-1); }, {0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int little-endian",
       [] { return Value(0x01020304); },
       {0x02, 0x04, 0x03, 0x02, 0x01}},
      {"int min",
       [] { return Value(std::numeric_limits<int>::min()); },
       {0x02, 0x00, 0x00, 0x00, 0x80}},
      {"double 1.0",
       [] { return Value(1.0); },
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"double -2.5",
       [] { return Value(-2.5); },
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0}},
      {"empty string",
       [] { return Value(""); },
       {0x04, 0x00, 0x00, 0x00, 0x00}},
      {"string",
       [] { return Value("ab"); },
       {0x04, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62}},
      {"string with NUL",
       [] { return Value(std::string("a\0b", 3)); },
       {0x04, 0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62}},
      {"utf-8 string",
       [] { return Value(u"\u00e9"); },
       {0x04, 0x02, 0x00, 0x00, 0x00, 0xC3, 0xA9}},
      {"empty blob",
       [] { return Value(Type::BINARY); },
       {0x05, 0x00, 0x00, 0x00, 0x00}},
      {"blob",
       [] {
         return Value(Bytes{0x00, 0xFF});
       },
       {0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"empty dict",
       [] { return Value(Type::DICTIONARY); },
       {0x06, 0x00, 0x00, 0x00, 0x00}},
      {"empty list",
       [] { return Value(Type::LIST); },
       {0x07, 0x00, 0x00, 0x00, 0x00}},
      {"dict of a list",
       [] {
         // A key carries no tag of its own, only its length and bytes. The parts add up to 5 + 5 +
         // 5 + 2 + 5 = 22 bytes.
         return Dict({{"a", List(true, 2)}});
       },
       {0x06, 0x01, 0x00, 0x00, 0x00,    // dictionary, 1 entry
        0x01, 0x00, 0x00, 0x00, 0x61,    // key "a"
        0x07, 0x02, 0x00, 0x00, 0x00,    // list, 2 elements
        0x01, 0x01,                      // true
        0x02, 0x02, 0x00, 0x00, 0x00}},  // 2
      {"empty key",
       [] {
         // After the five-byte dictionary head come four zero bytes for key length 0 and one more
         // for the NONE tag, ten bytes in all.
         return Dict({{"", Value()}});
       },
       {0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"nested lists",
       [] { return List(Value(Type::LIST), List(Value())); },
       {0x07, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x07, 0x01,
        0x00, 0x00, 0x00, 0x00}},
  };
  // No row has a dictionary with more than one entry: entries are written in iteration order,
  // which a fixed byte string could not rely on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value value = c.make();
    EXPECT_EQ(Serialize(value), c.bytes);
    bool consumed_all = false;
    std::unique_ptr<Value> read = DeserializeOne(c.bytes, &consumed_all);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, value);
    EXPECT_TRUE(consumed_all);
  }
}

// Checked in the reading direction only, since writing the result does not give the same bytes
// back: 01 05 reads as true, and true is written 01 01.
TEST(BlobValueFormatTest, ReaderAcceptsNonCanonicalForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<Value()> want;
  };
  const Case cases[] = {
      {"any non-zero boolean byte is true",
       {0x01, 0x05},
       [] { return Value(true); }},
      {"boolean 0xFF", {0x01, 0xFF}, [] { return Value(true); }},
      {"NaN reads as 0.0",
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F},
       [] { return Value(0.0); }},
      {"infinity reads as 0.0",
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x7F},
       [] { return Value(0.0); }},
      {"a repeated key keeps the later child",
       {0x06, 0x02, 0x00, 0x00, 0x00,  // 2 entries
        0x01, 0x00, 0x00, 0x00, 0x61, 0x02, 0x01, 0x00, 0x00, 0x00,   // a: 1
        0x01, 0x00, 0x00, 0x00, 0x61, 0x02, 0x02, 0x00, 0x00, 0x00},  // a: 2
       [] {
         return Dict({{"a", Value(2)}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Value> read = DeserializeOne(c.bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, c.want());
  }
}

TEST(BlobValueFormatTest, RepeatedKeysKeepTheLaterChildAtAnySize) {
  // Keys alike in length and first bytes, so that only a full comparison
  // tells them apart; dictionaries small enough to be scanned and large
  // enough to be indexed; the repeat early, late, or both.
  for (const int size : {1, 2, 7, 8, 9, 16, 40}) {
    // First, middle and last key: 0, 20 and 39 for 40 keys. For one key all three are 0, and the
    // same case simply runs three times.
    for (const int repeated : {0, size / 2, size - 1}) {
      SCOPED_TRACE(::testing::Message() << size << " keys, " << repeated);
      // With i below 40 the keys run from key-1000 to key-1039, all eight characters long and
      // differing only in the last two.
      auto key = [](int i) { return absl::StrCat("key-", 1000 + i); };
      Bytes bytes = {0x06};
      // The count covers entries as they stand in the data, so the repeat is included: 40 distinct
      // keys give a count of 41.
      write_num_to_blob(bytes, static_cast<unsigned>(size + 1));
      Value want(Type::DICTIONARY);
      for (int i = 0; i < size; ++i) {
        // The temporary string lives to the end of the full expression, so the span over it is
        // valid for the whole call.
        write_span_to_blob(bytes, absl::MakeConstSpan(key(i)));
        bytes.insert(bytes.end(), {0x02});
        write_num_to_blob(bytes, i);
        want.SetIntKey(key(i), i);
      }
      write_span_to_blob(bytes, absl::MakeConstSpan(key(repeated)));
      // The later child is a string where the earlier one was an integer, so a reader that
      // replaced only the payload would be caught as well.
      bytes.insert(bytes.end(), {0x04});
      write_span_to_blob(bytes, absl::MakeConstSpan(std::string("later")));
      want.SetStringKey(key(repeated), "later");
      std::unique_ptr<Value> read = DeserializeOne(bytes);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->DictSize(), static_cast<unsigned>(size));
      EXPECT_EQ(*read, want);
      // Looks up each key by itself, so that an entry still counted but no longer found would
      // show.
      for (int i = 0; i < size; ++i) EXPECT_NE(read->FindKey(key(i)), nullptr);
    }
  }
}

TEST(BlobValueFormatTest, ReadDictionariesOutliveTheTreeTheyWereReadIn) {
  // Enough dictionaries of every size to fill many blocks of the reader's
  // storage; some are moved out of the tree, the tree goes first and the
  // rest go on other threads, in an order unrelated to the reading.
  Value list(Type::LIST);
  for (int i = 0; i < 3000; ++i) {
    Value dict(Type::DICTIONARY);
    // Gives 0 to 39 integer keys, and with "inner" 1 to 40 entries per dictionary.
    for (int k = 0; k < i % 40; ++k) dict.SetIntKey(absl::StrCat("k", k), i);
    dict.SetKey("inner",
                Dict({{"n", Value(i)}, {"s", Value(std::string(40, 'x'))}}));
    list.Append(std::move(dict));
  }
  // A repeated key whose first child was a dictionary: it goes while the
  // reader still fills the same storage.
  Bytes repeated = {0x06};
  write_num_to_blob(repeated, 2u);
  // Writes the entry "d" twice, first with {"a": 0} and then with {"a": 1}; the second must win.
  for (int twice = 0; twice < 2; ++twice) {
    write_span_to_blob(repeated, absl::MakeConstSpan(std::string("d")));
    const Bytes child = Serialize(Dict({{"a", Value(twice)}}));
    repeated.insert(repeated.end(), child.begin(), child.end());
  }
  std::unique_ptr<Value> read_repeated = DeserializeOne(repeated);
  ASSERT_NE(read_repeated, nullptr);
  EXPECT_EQ(*read_repeated, Dict({{"d", Dict({{"a", Value(1)}})}}));

  std::unique_ptr<Value> read = DeserializeOne(Serialize(list));
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(*read, list);
  std::vector<Value> kept;
  // Takes every third dictionary, so kept[j] comes from index 3 * j and 1000 of the 3000 are kept.
  for (size_t i = 0; i < read->GetList().size(); i += 3) {
    Value& dict = read->GetList()[i];
    // An odd index takes the whole dictionary, an even one only its inner dictionary, whose parent
    // stays in the tree. Both branches are moves, so nothing is cloned out of the reader's
    // storage.
    kept.push_back(i % 2 ? std::move(dict) : std::move(*dict.FindKey("inner")));
  }
  // Destroys the tree while the moved-out dictionaries still live in blocks they shared with it.
  // Storage tied to the tree would be gone for the comparisons below.
  read.reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<Value> share;
    std::vector<Value> want;
    // Thread t gets entries t, t + 4, t + 8 and so on, 250 each, so neighbours from the same
    // reading end up on different threads.
    for (size_t j = t; j < kept.size(); j += 4) {
      const size_t i = 3 * j;
      // `list` was only written out and never changed, so it still supplies the expected values,
      // found through the same index rule as above.
      want.push_back(i % 2 ? list.GetList()[i].Clone()
                           : list.GetList()[i].FindKey("inner")->Clone());
      share.push_back(std::move(kept[j]));
    }
    // The closure owns both vectors, so no thread touches another's values or the locals of this
    // loop, which end with each pass.
    threads.emplace_back([share = std::move(share), want = std::move(want)] {
      for (size_t j = 0; j < share.size(); ++j) EXPECT_EQ(share[j], want[j]);
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so each one is joined before
  // the vector goes.
  for (std::thread& thread : threads) thread.join();
}

TEST(BlobValueFormatTest, ReaderFailsOnBadInput) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Covers each point where input can stop or lie: the tag, a count, a length, the bytes behind
  // it, a child. In the rows with a count of 0xFFFFFFFF the first children are valid, so the
  // reader has to begin building and then fail when the bytes run out.
  const Case cases[] = {
      {"empty input", {}},
      {"tag above 7", {0x08}},
      {"tag 0xFF", {0xFF, 0x00}},
      {"boolean without payload", {0x01}},
      {"short integer", {0x02, 0x01, 0x02, 0x03}},
      {"short double", {0x03, 0, 0, 0, 0, 0, 0, 0}},
      {"string length runs past", {0x04, 0x05, 0x00, 0x00, 0x00, 0x61, 0x62}},
      {"string length cut", {0x04, 0x00, 0x00, 0x00}},
      {"string length 0xFFFFFFFF", {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x61}},
      {"blob length runs past", {0x05, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {"blob length 0xFFFFFFFF", {0x05, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"dict count cut", {0x06, 0x01, 0x00}},
      {"dict entry missing", {0x06, 0x01, 0x00, 0x00, 0x00}},
      {"dict key length cut", {0x06, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {"dict key runs past",
       {0x06, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x61}},
      {"dict key length 0xFFFFFFFF",
       {0x06, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"dict child missing",
       {0x06, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61}},
      {"dict child bad",
       {0x06, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61, 0x09}},
      {"dict count larger than the data",
       {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"list count cut", {0x07, 0x01}},
      {"list element missing", {0x07, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {"list element bad", {0x07, 0x01, 0x00, 0x00, 0x00, 0x08}},
      {"list count 0xFFFFFFFF", {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeserializeOne(c.bytes), nullptr);
  }
}

// One value of every type, nested, for the truncation test.
Value EveryType() {
  // The entry with the empty key holds a dictionary, so an empty key and an empty container meet
  // in one place.
  Value root = Dict({{"none", Value()},
                     {"bool", Value(true)},
                     {"int", Value(-123456)},
                     {"double", Value(3.25)},
                     {"string", Value("text \xe2\x9c\x93")},
                     {"empty", Value("")},
                     {"blob", Value(Bytes{0, 1, 2, 0xFE, 0xFF})},
                     {"", Value(Type::DICTIONARY)}});
  // The dots separate path steps: "nested" becomes a dictionary holding "list", and the next call
  // adds "deeper" to that same dictionary.
  root.SetPath("nested.list", List(1, "two", 3.0, false, Value(Type::LIST)));
  root.SetPath("nested.deeper.blob", Value(Type::BINARY));
  return root;
}

TEST(BlobValueFormatTest, EveryTruncationOfAValidBlobFails) {
  const Bytes whole = Serialize(EveryType());
  // Guards the loop below: with a very short encoding it would try only a few cuts and prove
  // little.
  ASSERT_GT(whole.size(), 100u);
  // Each proper prefix must fail, from 0 bytes to one short of the whole. The root's count
  // promises all entries, so even a cut in the last one leaves the root incomplete.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Bytes truncated(whole.begin(), whole.begin() + cut);
    EXPECT_EQ(DeserializeOne(truncated), nullptr);
  }
  // The uncut bytes must read back, or the failures above could have had another cause than the
  // cut.
  std::unique_ptr<Value> full = DeserializeOne(whole);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(*full, EveryType());
}

TEST(BlobValueFormatTest, LargeContainersRoundTrip) {
  // Larger than any room the reader sets aside up front.
  Value list(Type::LIST);
  Value dict(Type::DICTIONARY);
  for (int i = 0; i < 5000; ++i) {
    list.Append(i);
    dict.SetIntKey(std::to_string(i), -i);
  }
  const Value both = List(std::move(list), std::move(dict));
  std::unique_ptr<Value> read = DeserializeOne(Serialize(both));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, both);
}

TEST(BlobValueFormatTest, SmallHostileInputCannotBuildAHugeTree) {
  // 10 million NONE elements in 10 MB: ~40 times that as a tree.
  constexpr unsigned kCount = 10'000'000;
  Bytes hostile = {0x07};
  write_num_to_blob(hostile, kCount);
  hostile.resize(hostile.size() + kCount, 0x00);
  std::unique_ptr<Value> read;
  // `hostile` was allocated before the measurement starts, so its 10 MB are not part of the peak.
  const std::optional<size_t> peak = PeakAllocatedDuring([&] {
    BlobValueDeserializer deserializer(hostile);
    read = deserializer.Deserialize(nullptr, nullptr);
  });
  EXPECT_EQ(read, nullptr);
  if (peak) {
    // The default budget is 64 MiB, so the bound is 128 MiB. The factor of two leaves room for
    // memory held beyond what the budget counts.
    EXPECT_LT(*peak, 2 * BlobValueDeserializer::kDefaultMaxTreeBytes);
  }

  // A caller that expects such trees allows more.
  constexpr unsigned kAllowed = 1'500'000;
  Bytes large = {0x07};
  write_num_to_blob(large, kAllowed);
  large.resize(large.size() + kAllowed, 0x00);
  // The same bytes must fail with 64 MiB and succeed with 256 MiB. For 1.5 million elements this
  // holds only if the tree is charged more than about 44 and at most about 178 bytes per element.
  EXPECT_EQ(DeserializeOne(large), nullptr);
  BlobValueDeserializer generous(large);
  generous.set_max_tree_bytes(size_t{256} << 20);
  EXPECT_EQ(generous.max_tree_bytes(), size_t{256} << 20);
  read = generous.Deserialize(nullptr, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ListSize(), kAllowed);
}

TEST(BlobValueFormatTest, TreeBudgetCountsWhatTheTreeHolds) {
  // Twice the tight budget used below, so the text alone goes past it, whether it is a string, a
  // blob or a key.
  const std::string text(2000, 't');
  struct Case {
    const char* name;
    Value value;
  };
  Value many_keys(Type::DICTIONARY);
  for (int i = 0; i < 100; ++i) many_keys.SetIntKey(std::to_string(i), i);
  Value many_elements(Type::LIST);
  for (int i = 0; i < 100; ++i) many_elements.Append(i);
  const Case cases[] = {
      {"string", Value(text)},
      {"blob", Value(std::vector<uint8_t>(text.begin(), text.end()))},
      {"key", Dict({{text, Value()}})},
      {"dictionary", std::move(many_keys)},
      {"list", std::move(many_elements)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Serialize(c.value);
    BlobValueDeserializer tight(bytes);
    // For the two containers of 100 children this leaves 10 bytes per child, too little for their
    // values; the larger budget below leaves 1000 per child.
    tight.set_max_tree_bytes(1000);
    EXPECT_EQ(tight.Deserialize(nullptr, nullptr), nullptr);
    // Each call has the whole budget: a failure spends nothing of the next.
    BlobValueDeserializer enough(bytes);
    enough.set_max_tree_bytes(100'000);
    // Reads the same bytes twice through one reader. If the first call's spending carried over,
    // the second would start with less than the whole budget.
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<Value> read = enough.Deserialize(nullptr, nullptr);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(*read, c.value);
      enough.Reset();
    }
    // The copy takes over the budget that was set, not the default of a new deserializer.
    BlobValueDeserializer copy = tight;
    EXPECT_EQ(copy.max_tree_bytes(), 1000u);
  }
  // The default takes a message with a megabyte attachment.
  const Value message =
      Dict({{"attachment", Value(std::vector<uint8_t>(1 << 20, 7))}});
  EXPECT_NE(DeserializeOne(Serialize(message)), nullptr);
}

TEST(BlobValueFormatTest, ValuesWrittenBackToBackReadInOrder) {
  Bytes out;
  BlobValueSerializer serializer(out);
  ASSERT_TRUE(serializer.Serialize(Value(1)));
  ASSERT_TRUE(serializer.Serialize(Value("two")));  // appends, never clears
  // The integer takes 1 + 4 bytes, the string 1 + 4 + 3.
  ASSERT_EQ(out.size(), 5u + 8u);

  // Made only after the writing is done: the reader keeps a pointer into `out`, and a further
  // append could move the vector's storage.
  BlobValueDeserializer deserializer(out);
  std::unique_ptr<Value> first = deserializer.Deserialize(nullptr, nullptr);
  std::unique_ptr<Value> second = deserializer.Deserialize(nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*first, Value(1));
  EXPECT_EQ(*second, Value("two"));
  EXPECT_EQ(deserializer.Deserialize(nullptr, nullptr), nullptr);
  deserializer.Reset();
  std::unique_ptr<Value> again = deserializer.Deserialize(nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, Value(1));

  // Empties the caller's own vector, since the serializer holds no buffer of its own.
  serializer.Reset();
  EXPECT_TRUE(out.empty());
}

TEST(BlobValueFormatTest, FailedReadIsNotRewound) {
  // A list whose second element has a bad tag, then a lone NONE.
  const Bytes bytes = {0x07, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x08, 0x00};
  BlobValueDeserializer deserializer(bytes);
  // Marker values that would change if the reader wrote to its error outputs.
  int code = 42;
  std::string text = "untouched";
  // Reads the list head and the element 01 01, then stops at 08. The position stays behind that
  // byte, with only the final 00 left.
  EXPECT_EQ(deserializer.Deserialize(&code, &text), nullptr);
  EXPECT_EQ(code, 42);
  EXPECT_EQ(text, "untouched");
  // The next read starts after the bad tag.
  std::unique_ptr<Value> next = deserializer.Deserialize(nullptr, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->is_none());
  EXPECT_EQ(deserializer.Deserialize(nullptr, nullptr), nullptr);
}

TEST(BlobValueFormatTest, CopiedDeserializerKeepsTheCursor) {
  const Bytes bytes = {0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01};
  BlobValueDeserializer original(bytes);
  ASSERT_NE(original.Deserialize(nullptr, nullptr), nullptr);
  // Taken at position 5, after the integer. Both readers then read the same 01 01, so the copy's
  // read must not move the original's position.
  BlobValueDeserializer copy = original;
  std::unique_ptr<Value> from_copy = copy.Deserialize(nullptr, nullptr);
  std::unique_ptr<Value> from_original = original.Deserialize(nullptr, nullptr);
  ASSERT_NE(from_copy, nullptr);
  ASSERT_NE(from_original, nullptr);
  EXPECT_EQ(*from_copy, Value(true));
  EXPECT_EQ(*from_original, Value(true));
}

// `depth` containers nested in one another, the innermost holding 7.
Bytes Nested(int depth, bool dicts, bool alternate = false) {
  Bytes bytes;
  for (int i = 0; i < depth; ++i) {
    // `alternate` overrides `dicts`; the outermost level is then a dictionary and the kinds take
    // turns inward.
    const bool dict = alternate ? i % 2 == 0 : dicts;
    if (dict) {
      // Tag, count 1, key length 1 and the key make 10 bytes per dictionary level, against 5 per
      // list level. Two alternating levels with the integer come to 10 + 5 + 5 = 20 bytes.
      bytes.insert(bytes.end(), {0x06, 1, 0, 0, 0, 1, 0, 0, 0, 'k'});
    } else {
      bytes.insert(bytes.end(), {0x07, 1, 0, 0, 0});
    }
  }
  bytes.insert(bytes.end(), {0x02, 7, 0, 0, 0});
  return bytes;
}

TEST(BlobValueFormatTest, NestingDeeperThanTheLimitFails) {
  const int kLimit = BlobValueDeserializer::kMaxNestingDepth;
  struct Case {
    const char* name;
    bool dicts;
    bool alternate;
  };
  const Case cases[] = {
      {"lists", false, false},
      {"dictionaries", true, false},
      {"alternating", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Value> at_limit =
        DeserializeOne(Nested(kLimit, c.dicts, c.alternate));
    ASSERT_NE(at_limit, nullptr);
    // Walk down to the 7.
    const Value* v = at_limit.get();
    // Each step enters one container, so after 128 steps `v` stands on the innermost value.
    for (int i = 0; i < kLimit; ++i) {
      v = v->is_dict() ? v->FindKey("k") : &v->GetList()[0];
    }
    EXPECT_EQ(*v, Value(7));
    // Clones and comparisons of an accepted tree stay within the stack.
    EXPECT_EQ(at_limit->Clone(), *at_limit);

    // One level more, 129, must fail, which together with the success above fixes the limit
    // exactly.
    EXPECT_EQ(DeserializeOne(Nested(kLimit + 1, c.dicts, c.alternate)),
              nullptr);
  }
  // Very deep input is rejected early, without exhausting the stack.
  EXPECT_EQ(DeserializeOne(Nested(1000000, false)), nullptr);
  EXPECT_EQ(DeserializeOne(Nested(200000, true)), nullptr);
}

TEST(BlobValueSerializerTest, TreesDeeperThanTheReaderAcceptsAreRefused) {
  const int kLimit = BlobValueDeserializer::kMaxNestingDepth;
  for (const bool dicts : {true, false}) {
    SCOPED_TRACE(dicts ? "dictionaries" : "lists");
    // Obtained by reading, so the tree is known to be one the reader accepts.
    std::unique_ptr<Value> at_limit = DeserializeOne(Nested(kLimit, dicts));
    ASSERT_NE(at_limit, nullptr);
    EXPECT_EQ(Serialize(*at_limit), Nested(kLimit, dicts));
    Bytes out;
    PassThrough pass_through(out);
    // Here children return through the override, where the depth has to be kept in nesting_depth_
    // between calls. Both ways of writing must agree at the limit.
    EXPECT_TRUE(at_limit->Serialize(&pass_through));
    EXPECT_EQ(out, Nested(kLimit, dicts));

    // Just past the limit, well past it, and deep enough that plain recursion over the whole tree
    // would risk the stack.
    for (const int depth : {kLimit + 1, 200, 100000}) {
      SCOPED_TRACE(depth);
      Value deep(7);
      // Builds from the inside out: each pass wraps what exists so far in one more container.
      for (int i = 0; i < depth; ++i) {
        Value outer(dicts ? Type::DICTIONARY : Type::LIST);
        if (dicts) {
          outer.SetKey("k", std::move(deep));
        } else {
          outer.Append(std::move(deep));
        }
        deep = std::move(outer);
      }
      Bytes refused;
      BlobValueSerializer serializer(refused);
      EXPECT_FALSE(deep.Serialize(&serializer));
      // Both serializers write to `refused`, so the check for emptiness covers the two refusals at
      // once.
      PassThrough derived(refused);
      EXPECT_FALSE(deep.Serialize(&derived));
      EXPECT_TRUE(refused.empty());
      // The serializer stays usable.
      EXPECT_TRUE(serializer.Serialize(Value(1)));
      // Uses all 128 levels, so it succeeds only if the refusal before it brought nesting_depth_
      // back to zero; even one level left over would make this tree too deep.
      EXPECT_TRUE(derived.Serialize(*at_limit));
      // The integer takes 5 bytes. The nested tree takes 128 * 10 + 5 = 1285 bytes as dictionaries
      // and 128 * 5 + 5 = 645 as lists.
      EXPECT_EQ(refused.size(), 5 + Nested(kLimit, dicts).size());
    }
  }
}

TEST(BlobValueSerializerTest, ChildrenGoThroughTheVirtualSlot) {
  // Writes every integer as NONE.
  class IntsAsNone : public BlobValueSerializer {
   public:
    using BlobValueSerializer::BlobValueSerializer;
    bool Serialize(const Value& value) override {
      if (value.is_int()) return BlobValueSerializer::Serialize(Value());
      return BlobValueSerializer::Serialize(value);
    }
  };
  // Refuses strings.
  class NoStrings : public BlobValueSerializer {
   public:
    using BlobValueSerializer::BlobValueSerializer;
    bool Serialize(const Value& value) override {
      // Refuses before anything of the string is written, so what has to be taken back is the work
      // of the enclosing containers.
      return !value.is_string() && BlobValueSerializer::Serialize(value);
    }
  };
  const Value list = List(1, "x", 2);
  Bytes out;
  IntsAsNone ints_as_none(out);
  ASSERT_TRUE(list.Serialize(&ints_as_none));
  // The count stays 3: each integer still takes its place, as a single 00 byte where the tag and
  // four payload bytes would have stood.
  EXPECT_EQ(out,
            (Bytes{0x07, 0x03, 0, 0, 0, 0x00, 0x04, 0x01, 0, 0, 0, 'x', 0x00}));

  // A refusal anywhere takes back everything the call wrote.
  out = {0xAA};
  NoStrings no_strings(out);
  // By the time "x" is refused, the list head and the integer 1 have been written after the AA;
  // both must go again.
  EXPECT_FALSE(list.Serialize(&no_strings));
  EXPECT_EQ(out, (Bytes{0xAA}));
  const Value dict = Dict({{"s", Value("x")}});
  EXPECT_FALSE(dict.Serialize(&no_strings));
  EXPECT_EQ(out, (Bytes{0xAA}));
  // The refusal happens in the third list down and has to pass through each enclosing list before
  // the outermost call returns false.
  EXPECT_FALSE(List(List(1, List("x"))).Serialize(&no_strings));
  EXPECT_EQ(out, (Bytes{0xAA}));
}

TEST(BlobValueSerializerTest, RefusedValueLeavesTheOutputAsItWas) {
  const int kLimit = BlobValueDeserializer::kMaxNestingDepth;
  // One level too deep, with entries before and after the deep one so that
  // a partial encoding would hold a good deal.
  Value too_deep(7);
  // Runs from 0 to the limit inclusive, which makes 129 levels. Each list holds its number, the
  // deeper list and "after".
  for (int i = 0; i <= kLimit; ++i) {
    Value outer(Type::LIST);
    outer.Append(i);
    outer.Append(std::move(too_deep));
    outer.Append("after");
    too_deep = std::move(outer);
  }
  for (const bool derived : {false, true}) {
    SCOPED_TRACE(derived ? "derived" : "base");
    Bytes out;
    std::unique_ptr<BlobValueSerializer> serializer =
        derived ? std::make_unique<PassThrough>(out)
                : std::make_unique<BlobValueSerializer>(out);
    ASSERT_TRUE(serializer->Serialize(Value("first")));
    const Bytes before = out;
    EXPECT_FALSE(serializer->Serialize(too_deep));
    EXPECT_EQ(out, before);
    // What is appended next reads back as itself.
    ASSERT_TRUE(serializer->Serialize(Value(5)));
    BlobValueDeserializer reader(out);
    std::unique_ptr<Value> first = reader.Deserialize(nullptr, nullptr);
    std::unique_ptr<Value> next = reader.Deserialize(nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*first, Value("first"));
    EXPECT_EQ(*next, Value(5));
    EXPECT_EQ(reader.Deserialize(nullptr, nullptr), nullptr);
  }
}

TEST(BlobValueSerializerTest, DerivedSerializerSeesEveryNodeAndWritesTheSame) {
  // Counts the values it is asked to write and changes nothing.
  class Counting : public BlobValueSerializer {
   public:
    using BlobValueSerializer::BlobValueSerializer;
    bool Serialize(const Value& value) override {
      ++calls;
      return BlobValueSerializer::Serialize(value);
    }
    int calls = 0;
  };
  const Value tree = EveryType();
  // Both append after what the vector already holds.
  Bytes plain = {0xAA};
  Bytes counted = {0xAA};
  BlobValueSerializer serializer(plain);
  Counting counting(counted);
  ASSERT_TRUE(serializer.Serialize(tree));
  ASSERT_TRUE(tree.Serialize(&counting));
  // Going child by child through the override must give the same bytes as the base class. Both
  // write the same tree object, so the order of entries agrees too.
  EXPECT_EQ(counted, plain);
  EXPECT_EQ(plain[0], 0xAA);
  // The root is 1, its eight direct entries 8, "nested" 1, its list 1 with 5 elements, "deeper" 1
  // and the blob in it 1. Keys are not values and are not counted.
  EXPECT_EQ(counting.calls, 18);  // every node of the tree
  ASSERT_TRUE(serializer.Serialize(Value(5)));
  EXPECT_EQ(plain.size(), counted.size() + 5);
}

TEST(BlobValueSerializerTest, CopiesShareTheOutput) {
  Bytes out;
  BlobValueSerializer serializer(out);
  // Copies the pointer to the vector, so both objects append behind each other's output.
  BlobValueSerializer copy = serializer;
  ASSERT_TRUE(serializer.Serialize(Value()));
  ASSERT_TRUE(copy.Serialize(Value(false)));
  EXPECT_EQ(out, (Bytes{0x00, 0x01, 0x00}));
}

TEST(BlobPrimitivesTest, WriteNumbersAndSpans) {
  Bytes out;
  write_num_to_blob(out, -2);
  write_num_to_blob(out, 0x01020304u);
  write_num_to_blob(out, 1.0);
  write_span_to_blob(out, absl::Span<const char>("hi", 2));
  // A default span has a null data pointer. Only its length is written, as four zero bytes, and
  // nothing is copied from the pointer.
  write_span_to_blob(out, absl::Span<const uint8_t>());
  // In order: -2 as FE FF FF FF, 0x01020304 from its lowest byte up, the eight bytes of 1.0, then
  // length 2 with "hi", then length 0.
  EXPECT_EQ(out, (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0,
                        0,    0,    0,    0,    0,    0xF0, 0x3F, 2,    0,
                        0,    0,    'h',  'i',  0,    0,    0,    0}));
}

TEST(BlobPrimitivesTest, ReadsStayWithinTheEnd) {
  // Three spans in a row: length 2 at offset 0 with "ab" behind it, length 0 at offset 6, and
  // length 0xFFFFFFFF at offset 10 with nothing behind it.
  const Bytes bytes = {0x02, 0x00, 0x00, 0x00, 'a',  'b',  0x00,
                       0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t* begin = bytes.data();
  const uint8_t* end = begin + bytes.size();

  int number = 99;
  EXPECT_TRUE(read_num_from_blob(begin, begin + 4, number));
  EXPECT_EQ(number, 2);
  number = 99;
  // Three bytes cannot hold an int, and the 99 must still be there afterwards.
  EXPECT_FALSE(read_num_from_blob(begin, begin + 3, number));
  EXPECT_EQ(number, 99);
  double d;
  EXPECT_FALSE(read_num_from_blob(begin, begin + 7, d));
  EXPECT_FALSE(read_num_from_blob(end, end, number));

  absl::Span<const char> text = read_span_from_blob<char>(begin, end);
  ASSERT_NE(text.data(), nullptr);
  EXPECT_EQ(std::string(text.data(), text.size()), "ab");
  // The length itself can be read, but only one of its two bytes lies before the end. On the next
  // line even the length is cut.
  EXPECT_EQ(read_span_from_blob<char>(begin, begin + 5).data(), nullptr);
  EXPECT_EQ(read_span_from_blob<char>(begin, begin + 3).data(), nullptr);

  // A zero length points just past the length, never null.
  absl::Span<const uint8_t> empty =
      read_span_from_blob<uint8_t>(begin + 6, end);
  // Offset 6 plus the four length bytes. A non-null pointer is what tells an empty span from a
  // failed read.
  EXPECT_EQ(empty.data(), begin + 10);
  EXPECT_EQ(empty.size(), 0u);

  // The largest length cannot wrap the bounds check.
  absl::Span<const uint8_t> huge =
      read_span_from_blob<uint8_t>(begin + 10, end);
  // The length is compared with the 0 bytes that remain. Adding it to the position instead could
  // wrap where pointers have 32 bits.
  EXPECT_EQ(huge.data(), nullptr);
  EXPECT_EQ(huge.size(), 0u);
}

// Random trees of every type: nesting, unicode and raw-byte keys, large
// blobs, doubles from random bits.
class RandomValues {
 public:
  // One seed gives the same sequence of trees in the same build. Standard libraries may implement
  // the distributions differently, so a seed need not give the same tree elsewhere.
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // The top levels are containers, the deepest ones scalars.
  Value Tree(int depth) {
    // Depths 0 and 1 give a dictionary or list, depths 2 to 5 any kind, and depth 6 onward only
    // scalars, strings and blobs. That ends the recursion with at most six nested containers, far
    // below the nesting limit.
    const int kind = depth < 2 ? Uniform(6, 7) : Uniform(0, depth >= 6 ? 5 : 7);
    switch (kind) {
      case 0:
        return Value();
      case 1:
        return Value(Uniform(0, 1) == 1);
      case 2:
        return Value(static_cast<int>(rng_()));
      case 3:
        // Random bits can also form a NaN or an infinity, which happens when all eleven exponent
        // bits are set, about once in 2048 draws.
        return Value(std::bit_cast<double>(static_cast<uint64_t>(rng_())));
      case 4:
        return Value(Text(Uniform(0, 40)));
      case 5:
        return Blob(Uniform(0, 64));
      case 6: {
        Value dict(Type::DICTIONARY);
        const int entries = Uniform(0, 8);
        for (int i = 0; i < entries; ++i) {
          // Keys may repeat, above all the empty one, and SetKey then replaces the earlier child,
          // so the dictionary can end up with fewer than `entries` entries.
          dict.SetKey(Key(), Tree(depth + 1));
        }
        return dict;
      }
      default: {
        Value list(Type::LIST);
        const int elements = Uniform(0, 8);
        for (int i = 0; i < elements; ++i) {
          list.Append(Tree(depth + 1));
        }
        return list;
      }
    }
  }

  Value Blob(size_t size) {
    Bytes blob(size);
    for (uint8_t& b : blob) b = static_cast<uint8_t>(rng_());
    return Value(std::move(blob));
  }

  // Both ends are included, so Uniform(0, 8) can give 8. Needs lo <= hi.
  int Uniform(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }

 private:
  // UTF-8 text from several scripts, including four-byte characters.
  std::string Text(int chars) {
    // Together the ranges need one, two, three and four bytes per character. None touches the
    // surrogates 0xD800 to 0xDFFF, which UTF-8 does not allow: the nearest range ends at 0xD7A3.
    static constexpr char32_t kRanges[][2] = {
        {0x20, 0x7E},        {0xA0, 0x2FF},    {0x400, 0x4FF},
        {0x4E00, 0x9FFF},    {0xAC00, 0xD7A3}, {0x1F300, 0x1F6FF},
        {0x10000, 0x10FFFF},
    };
    std::string out;
    for (int i = 0; i < chars; ++i) {
      // Chooses the range first and the character second, so the 95 ASCII characters come up as
      // often as the million beyond 0xFFFF.
      const auto& range = kRanges[Uniform(0, std::size(kRanges) - 1)];
      const char32_t c =
          std::uniform_int_distribution<uint32_t>(range[0], range[1])(rng_);
      AppendUtf8(c, &out);
    }
    return out;
  }

  std::string Key() {
    // On average one key in six is empty, one is raw bytes and four are text.
    switch (Uniform(0, 5)) {
      case 0:
        return "";
      case 1: {  // raw bytes, not necessarily UTF-8
        std::string raw(Uniform(1, 6), '\0');
        for (char& ch : raw) ch = static_cast<char>(rng_());
        return raw;
      }
      default:
        return Text(Uniform(1, 12));
    }
  }

  // Puts the high bits in a lead byte that shows the sequence length and six bits in each byte
  // after it. U+00E9 gives C3 A9, U+4E00 gives E4 B8 80 and U+1F300 gives F0 9F 8C 80. The limits
  // are tested in rising order, so each character gets its shortest form.
  static void AppendUtf8(char32_t c, std::string* out) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Shared by all draws, so each call changes what the later ones return.
  std::mt19937_64 rng_;
};

TEST(BlobValuePropertyTest, RandomTreesRoundTripBackToBack) {
  constexpr int kValuesPerSeed = 25;
  // Twelve seeds with 25 values each make 300 trees, written to one vector per seed.
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    RandomValues random(seed);
    std::vector<Value> values;
    Bytes out;
    BlobValueSerializer serializer(out);
    for (int i = 0; i < kValuesPerSeed; ++i) {
      values.push_back(random.Tree(0));
      if (i == 0) {
        // One large blob per seed, beside the tree.
        values.back() = List(random.Blob(random.Uniform(256 << 10, 1 << 20)),
                             std::move(values.back()));
      }
      ASSERT_TRUE(serializer.Serialize(values.back()));
    }
    BlobValueDeserializer deserializer(out);
    Bytes again;
    BlobValueSerializer reserializer(again);
    // `values` keeps the order of writing, so a value that consumed a byte too many or too few
    // would upset the comparison of those after it.
    for (const Value& want : values) {
      std::unique_ptr<Value> got = deserializer.Deserialize(nullptr, nullptr);
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(*got, want);
      // Writes the tree that was read, not the original, so the size check below covers what the
      // reader built.
      ASSERT_TRUE(reserializer.Serialize(*got));
    }
    EXPECT_EQ(deserializer.Deserialize(nullptr, nullptr), nullptr);
    // Entry order may differ, the size may not.
    EXPECT_EQ(again.size(), out.size());
  }
}

}  // namespace
}  // namespace lumo
