/*
 * Exercises the buffer classes through their public calls, plus one protected constructor reached
 * by a small subclass. The tests watch three things: which bytes data() points at after a cursor
 * or offset moves, what a resize keeps, and who frees the memory. Ownership is checked by address
 * comparison, by a weak pointer, and by reading bytes after a buffer is gone. Writes that fill a
 * whole block carry no expectation of their own; an overrun there shows up only under a memory
 * checker. The tests share no state, so they can run in any order.
 */
#include "lumo/net/io_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(IOBufferTest, DefaultHasNoMemory) {
  IOBuffer buf;
  EXPECT_EQ(buf.data(), nullptr);
}

TEST(IOBufferTest, SizedBuffersAreWritable) {
  struct Case {
    size_t size;
  };
  for (const Case c : {Case{1}, Case{17}, Case{4096}, Case{1 << 20}}) {
    // The cast picks the int constructor, while the next line passes size_t unchanged, so both
    // plain overloads are run for each size.
    auto by_int = std::make_shared<IOBufferWithSize>(static_cast<int>(c.size));
    auto by_size = std::make_shared<IOBufferWithSize>(c.size);
    ASSERT_NE(by_int->data(), nullptr);
    ASSERT_NE(by_size->data(), nullptr);
    EXPECT_EQ(by_int->size(), static_cast<int>(c.size));
    EXPECT_EQ(by_size->size(), static_cast<int>(c.size));
    // Every byte of the block is ours (ASan checks the bounds).
    std::memset(by_int->data(), 0x5a, c.size);
    std::memset(by_size->data(), 0xa5, c.size);
    // Only the 0x5a block is read back: that value is below 128 and compares equal whether char is
    // signed or not, whereas 0xa5 would read as negative where char is signed.
    EXPECT_EQ(by_int->data()[c.size - 1], 0x5a);
  }
  auto plain = std::make_shared<IOBuffer>(64);
  ASSERT_NE(plain->data(), nullptr);
  std::memset(plain->data(), 0, 64);
}

// Every integer type a host may hold a size in builds each sizing
// constructor, not only int and size_t: the cipher's lengths come as
// unsigned int, and make_shared must pick a constructor for it.
template <typename T>
class IOBufferSizeTypeTest : public testing::Test {};

// Reaches the protected constructor that adopts a block.
class AdoptingBuffer : public IOBufferWithSize {
 public:
  // Hands `size` on in its own type, so that overload resolution in the protected constructors is
  // what gets tested. The block must come from new[] because the base destructor releases it with
  // delete[].
  template <typename T>
  explicit AdoptingBuffer(T size)
      : IOBufferWithSize(new char[static_cast<size_t>(size)], size) {}
};

using SizeTypes =
    testing::Types<unsigned int, uint32_t, uint16_t, uint8_t, unsigned long,
                   unsigned long long, uint64_t, long, long long, short>;
TYPED_TEST_SUITE(IOBufferSizeTypeTest, SizeTypes);

TYPED_TEST(IOBufferSizeTypeTest, EverySizingConstructorTakesIt) {
  // 40 fits the narrowest type in the list, uint8_t, so no instantiation truncates it.
  const TypeParam size = 40;
  auto plain = std::make_shared<IOBuffer>(size);
  ASSERT_NE(plain->data(), nullptr);
  std::memset(plain->data(), 1, 40);

  auto sized = std::make_shared<IOBufferWithSize>(size);
  ASSERT_NE(sized->data(), nullptr);
  EXPECT_EQ(sized->size(), 40);
  std::memset(sized->data(), 2, 40);

  // Covers 30 of the 40 bytes, so size() must report the given limit and not the size of the base.
  auto drainable = std::make_shared<DrainableIOBuffer>(sized, TypeParam{30});
  EXPECT_EQ(drainable->size(), 30);
  EXPECT_EQ(drainable->BytesRemaining(), 30);
  EXPECT_EQ(drainable->data(), sized->data());

  AdoptingBuffer adopted(size);
  EXPECT_EQ(adopted.size(), 40);
  std::memset(adopted.data(), 3, 40);

  IOBufferWithSize empty{TypeParam{0}};
  EXPECT_EQ(empty.size(), 0);
  EXPECT_NE(empty.data(), nullptr);
}

// new char[0] returns a non-null pointer, which keeps an empty block distinct from a
// default-constructed buffer, whose data() is null.
TEST(IOBufferTest, ZeroSizeGivesAValidEmptyBlock) {
  IOBufferWithSize buf(0);
  EXPECT_EQ(buf.size(), 0);
  EXPECT_NE(buf.data(), nullptr);
  IOBuffer plain(size_t{0});
  EXPECT_NE(plain.data(), nullptr);
}

TEST(IOBufferTest, SharedThroughTheBaseType) {
  std::shared_ptr<IOBuffer> buf = std::make_shared<IOBufferWithSize>(8);
  std::memcpy(buf->data(), "abcdefgh", 8);
  std::shared_ptr<IOBuffer> other = buf;
  // Leaves `other` as the sole owner; the block must survive until that last reference goes.
  buf.reset();
  EXPECT_EQ(std::string(other->data(), 8), "abcdefgh");
}

TEST(StringIOBufferTest, CopiesAConstString) {
  const std::string text = "hello, world";
  StringIOBuffer buf(text);
  EXPECT_EQ(buf.size(), static_cast<int>(text.size()));
  EXPECT_EQ(std::string(buf.data(), buf.size()), text);
  EXPECT_NE(buf.data(), text.data());
  // Writing through the buffer must not reach `text`, which a buffer that merely pointed at the
  // caller's characters would change.
  buf.data()[0] = 'j';
  EXPECT_EQ(text, "hello, world");
}

TEST(StringIOBufferTest, TakesOverAMovedInString) {
  // Long enough to live on the heap, so taking it over keeps its characters.
  auto owned = std::make_unique<std::string>(std::string(100, 'x') + "tail");
  // Taken before the move, because `owned` is null afterwards. Swapping two strings exchanges
  // their heap pointers, so the address stays the same.
  const char* chars = owned->data();
  StringIOBuffer buf(std::move(owned));
  EXPECT_EQ(buf.size(), 104);
  EXPECT_EQ(buf.data(), chars);
  EXPECT_EQ(std::string(buf.data() + 100, 4), "tail");

  // A string this short may be stored inside the string object itself, where a swap has to copy
  // characters, so only the contents are compared and not the address.
  StringIOBuffer small(std::make_unique<std::string>("hello"));
  EXPECT_EQ(small.size(), 5);
  EXPECT_EQ(std::string(small.data(), small.size()), "hello");

  StringIOBuffer empty(std::make_unique<std::string>());
  EXPECT_EQ(empty.size(), 0);
  EXPECT_NE(empty.data(), nullptr);
}

TEST(DrainableIOBufferTest, CursorWalksThroughTheBase) {
  auto base = std::make_shared<IOBufferWithSize>(10);
  std::memcpy(base->data(), "0123456789", 10);
  auto drainable = std::make_shared<DrainableIOBuffer>(base, 10);
  EXPECT_EQ(drainable->size(), 10);
  EXPECT_EQ(drainable->data(), base->data());
  EXPECT_EQ(drainable->BytesRemaining(), 10);
  EXPECT_EQ(drainable->BytesConsumed(), 0);

  drainable->DidConsume(4);
  EXPECT_EQ(drainable->BytesRemaining(), 6);
  EXPECT_EQ(drainable->BytesConsumed(), 4);
  EXPECT_EQ(drainable->data(), base->data() + 4);
  EXPECT_EQ(*drainable->data(), '4');

  // 4 + 6 = 10 puts the cursor one past the last byte: the pointer may be compared but not read.
  drainable->DidConsume(6);
  EXPECT_EQ(drainable->BytesRemaining(), 0);
  EXPECT_EQ(drainable->data(), base->data() + 10);

  // SetOffset counts from the start of the base, unlike DidConsume, which adds to the current
  // position; 0 therefore rewinds completely.
  drainable->SetOffset(0);
  EXPECT_EQ(drainable->BytesRemaining(), 10);
  EXPECT_EQ(drainable->BytesConsumed(), 0);
  EXPECT_EQ(drainable->data(), base->data());
}

TEST(DrainableIOBufferTest, CoversOnlyItsSize) {
  auto base = std::make_shared<IOBufferWithSize>(100);
  DrainableIOBuffer drainable(base, size_t{30});
  EXPECT_EQ(drainable.size(), 30);
  drainable.DidConsume(10);
  // 30 - 10 = 20: the 70 bytes of the base beyond the given size are not counted.
  EXPECT_EQ(drainable.BytesRemaining(), 20);
}

TEST(DrainableIOBufferTest, PartialWritesDrainAMessage) {
  const std::string message = "a message written in uneven pieces";
  auto drainable = std::make_shared<DrainableIOBuffer>(
      std::make_shared<StringIOBuffer>(message), message.size());
  std::string written;
  int piece = 1;
  // The message has 34 characters: pieces of 1 to 7 take 28, and the eighth is cut from 8 to the
  // remaining 6. The append has to come before DidConsume, which moves data() past the piece.
  while (drainable->BytesRemaining() > 0) {
    const int n = std::min(piece++, drainable->BytesRemaining());
    written.append(drainable->data(), n);
    drainable->DidConsume(n);
  }
  EXPECT_EQ(written, message);
  EXPECT_EQ(drainable->BytesConsumed(), static_cast<int>(message.size()));
}

TEST(DrainableIOBufferTest, KeepsItsBaseAlive) {
  auto base = std::make_shared<StringIOBuffer>("kept alive");
  // A weak pointer does not count as an owner, so it can report when the base is destroyed without
  // delaying that.
  std::weak_ptr<StringIOBuffer> watch = base;
  auto drainable = std::make_shared<DrainableIOBuffer>(std::move(base), 10);
  EXPECT_FALSE(watch.expired());
  // The drainable is now the base's only owner, and its bytes stay readable.
  EXPECT_EQ(std::string(drainable->data(), 10), "kept alive");
  drainable.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(GrowableIOBufferTest, StartsEmpty) {
  GrowableIOBuffer buf;
  EXPECT_EQ(buf.capacity(), 0);
  EXPECT_EQ(buf.offset(), 0);
  EXPECT_EQ(buf.RemainingCapacity(), 0);
  EXPECT_EQ(buf.StartOfBuffer(), nullptr);
}

TEST(GrowableIOBufferTest, ShrinkingPullsTheOffsetBackAndKeepsBytes) {
  auto buf = std::make_shared<GrowableIOBuffer>();
  ASSERT_TRUE(buf->SetCapacity(100));
  for (int i = 0; i < 100; ++i) buf->StartOfBuffer()[i] = static_cast<char>(i);
  buf->set_offset(80);
  EXPECT_EQ(buf->data(), buf->StartOfBuffer() + 80);
  EXPECT_EQ(buf->RemainingCapacity(), 20);

  // The offset of 80 lies beyond the new capacity and is pulled back to 50, which leaves no room
  // to read into.
  ASSERT_TRUE(buf->SetCapacity(50));
  EXPECT_EQ(buf->capacity(), 50);
  EXPECT_EQ(buf->offset(), 50);
  EXPECT_EQ(buf->RemainingCapacity(), 0);
  EXPECT_EQ(buf->data(), buf->StartOfBuffer() + 50);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(buf->StartOfBuffer()[i], static_cast<char>(i)) << i;
  }
}

TEST(GrowableIOBufferTest, GrowingKeepsBytesAndOffset) {
  GrowableIOBuffer buf;
  ASSERT_TRUE(buf.SetCapacity(16));
  std::memcpy(buf.StartOfBuffer(), "0123456789abcdef", 16);
  buf.set_offset(10);
  // Large enough that the block has to move.
  ASSERT_TRUE(buf.SetCapacity(1 << 20));
  EXPECT_EQ(buf.offset(), 10);
  EXPECT_EQ(buf.RemainingCapacity(), (1 << 20) - 10);
  EXPECT_EQ(buf.data(), buf.StartOfBuffer() + 10);
  EXPECT_EQ(std::string(buf.StartOfBuffer(), 16), "0123456789abcdef");
  // Fills all 1048566 bytes after the offset to show that the new space is usable. It overwrites
  // bytes 10 to 15 of the text, so it must follow the content check.
  std::memset(buf.data(), 0, buf.RemainingCapacity());
}

TEST(GrowableIOBufferTest, AccumulatingReadsLandInOrder) {
  const std::string wire = "head:0123456789";
  GrowableIOBuffer buf;
  ASSERT_TRUE(buf.SetCapacity(5));
  size_t sent = 0;
  // Stands in for a socket read: copies to data(), then advances the offset. The caller keeps n
  // within RemainingCapacity(), since nothing here checks it.
  auto receive = [&](int n) {
    std::memcpy(buf.data(), wire.data() + sent, n);
    sent += n;
    buf.set_offset(buf.offset() + n);
  };
  receive(2);
  receive(3);
  EXPECT_EQ(buf.RemainingCapacity(), 0);
  // Grows a full buffer from 5 to 15 bytes. The offset stays at 5, so the loop adds 4, 4 and 2
  // bytes right behind the first five.
  ASSERT_TRUE(buf.SetCapacity(static_cast<int>(wire.size())));
  while (buf.RemainingCapacity() > 0)
    receive(std::min(4, buf.RemainingCapacity()));
  EXPECT_EQ(std::string(buf.StartOfBuffer(), buf.offset()), wire);
}

TEST(GrowableIOBufferTest, CapacityZeroReleasesTheBlock) {
  GrowableIOBuffer buf;
  ASSERT_TRUE(buf.SetCapacity(32));
  buf.set_offset(8);
  // The offset of 8 must drop to 0 together with the capacity, or data() would be computed from a
  // null block.
  ASSERT_TRUE(buf.SetCapacity(0));
  EXPECT_EQ(buf.capacity(), 0);
  EXPECT_EQ(buf.offset(), 0);
  EXPECT_EQ(buf.StartOfBuffer(), nullptr);
  EXPECT_EQ(buf.RemainingCapacity(), 0);
  // And it can grow again afterwards.
  ASSERT_TRUE(buf.SetCapacity(8));
  std::memset(buf.data(), 1, 8);
}

TEST(GrowableIOBufferTest, NegativeCapacityIsRefusedAndChangesNothing) {
  GrowableIOBuffer buf;
  ASSERT_TRUE(buf.SetCapacity(10));
  std::memcpy(buf.StartOfBuffer(), "abcdefghij", 10);
  buf.set_offset(3);
  char* block = buf.StartOfBuffer();
  // A negative capacity is turned away before the block is touched, so the saved address must
  // still match.
  EXPECT_FALSE(buf.SetCapacity(-1));
  EXPECT_EQ(buf.capacity(), 10);
  EXPECT_EQ(buf.offset(), 3);
  EXPECT_EQ(buf.StartOfBuffer(), block);
  EXPECT_EQ(buf.data(), block + 3);
  EXPECT_EQ(std::string(block, 10), "abcdefghij");
}

TEST(WrappedIOBufferTest, NeverFreesBorrowedMemory) {
  char lent[] = "borrowed bytes";
  {
    auto wrapped = std::make_shared<WrappedIOBuffer>(lent);
    EXPECT_EQ(wrapped->data(), lent);
  }
  // A stack array freed by the buffer would have crashed above (ASan reports
  // it); the bytes are as they were.
  EXPECT_STREQ(lent, "borrowed bytes");

  // The unique_ptr still owns this block, so a wrapper that freed it would cause a use after free
  // in the comparison and a second free at the end of the test.
  auto heap = std::make_unique<char[]>(4);
  std::memcpy(heap.get(), "abc", 4);
  { WrappedIOBuffer wrapped(heap.get()); }
  EXPECT_STREQ(heap.get(), "abc");
}

}  // namespace
}  // namespace lumo
