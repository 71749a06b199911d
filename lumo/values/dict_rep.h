#ifndef LUMO_VALUES_DICT_REP_H_
#define LUMO_VALUES_DICT_REP_H_

// The storage behind a DICTIONARY Value: entries in chunks that never move,
// a hash index past a few entries, and the arena that the blob reader takes
// chunks from. The library's own; hosts use the Value methods.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "lumo/base/export.h"

namespace lumo {

class Value;

namespace detail {

// Hash and equality of dictionary keys, transparent over std::string_view
// so that lookups build no std::string.
struct DictKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const {
    return absl::Hash<absl::string_view>()(
        absl::string_view(key.data(), key.size()));
  }
};
struct DictKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = a.size();
    if (n != b.size()) return false;
    // Keys are mostly short: compare them with two overlapping loads
    // instead of a call to memcmp.
    if (n >= 8 && n <= 16) {
      return Load<uint64_t>(a.data()) == Load<uint64_t>(b.data()) &&
             Load<uint64_t>(a.data() + n - 8) ==
                 Load<uint64_t>(b.data() + n - 8);
    }
    if (n >= 4 && n < 8) {
      return Load<uint32_t>(a.data()) == Load<uint32_t>(b.data()) &&
             Load<uint32_t>(a.data() + n - 4) ==
                 Load<uint32_t>(b.data() + n - 4);
    }
    return a == b;
  }

 private:
  template <typename T>
  static T Load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  }
};

struct DictBlock;
struct DictChunk;
struct DictEntry;
struct DictIndex;

// Room for the dictionary chunks of one read, carved from blocks of a few
// kilobytes instead of one heap allocation per dictionary. Each chunk keeps
// its block alive, so a dictionary may outlive the arena and the tree it was
// read into (a moved-out child keeps just its block); a block is freed with
// its last chunk, from any thread. One thread at a time uses an arena.
class LUMO_EXPORT DictArena {
 public:
  DictArena() = default;
  DictArena(const DictArena&) = delete;
  DictArena& operator=(const DictArena&) = delete;
  ~DictArena();

  // Room for `bytes` (a multiple of 8), or null when it is better taken from
  // the heap; `*block` is the block that the caller's chunk keeps alive.
  void* Allocate(size_t bytes, DictBlock** block);

 private:
  void LetGoOfBlock();

  DictBlock* block_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  // Chunks carved from block_ so far.
  size_t carved_ = 0;
  size_t next_block_size_ = 0;
};

// How a Value holds a DICTIONARY (the library's own; hosts use the Value
// methods). Entries live in chunks that never move, so a child stays put
// while other keys come and go: one chunk for a dictionary whose size is
// known (read or copied), more as it grows. A small dictionary is scanned;
// past kScanLimit entries a hash index finds keys. A removed entry's slot
// is used again by a later insertion; past the scan limit the index keeps
// a list of them, so that neither costs a walk of the dictionary.
class LUMO_EXPORT DictRep {
 public:
  static constexpr uint32_t kScanLimit = 8;

  DictRep() noexcept = default;
  DictRep(DictRep&& other) noexcept
      : first_(std::exchange(other.first_, nullptr)),
        last_(std::exchange(other.last_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        free_(std::exchange(other.free_, 0)),
        index_(std::exchange(other.index_, nullptr)) {}
  // Takes `other` first: it may lie inside this dictionary.
  DictRep& operator=(DictRep&& other) noexcept;
  DictRep(const DictRep&) = delete;
  DictRep& operator=(const DictRep&) = delete;
  ~DictRep();

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  DictChunk* first() const { return first_; }
  DictIndex* index() const { return index_; }

  // The child under `key`, or null.
  Value* Find(std::string_view key) const;
  // Stores `value` under `key`, replacing what was there; returns the child.
  Value* Set(std::string_view key, Value&& value);
  Value* Set(std::string&& key, Value&& value);
  // Stores under a key the caller knows is absent.
  Value* Add(std::string_view key, Value&& value);
  // Makes room for `count` more entries in one chunk.
  void Reserve(size_t count);
  // Reserve for an empty dictionary, in a chunk taken from `arena`.
  void ReserveIn(size_t count, DictArena* arena);
  bool Erase(std::string_view key);
  std::optional<Value> Extract(std::string_view key);
  void Clear() noexcept;
  // For the library's readers: a NONE child under `key`, in place of any
  // child there, for the caller to build the value in. A caller that knows
  // the key is new passes `maybe_present` false and saves the search.
  Value* SlotForRead(std::string_view key, bool maybe_present);
  // Clear for Value's teardown: each child container first gives up its
  // own children, `depth` levels below where the teardown started.
  void ClearReleasing(int depth) noexcept;

 private:
  DictEntry* FindEntry(std::string_view key) const;
  DictEntry* NewEntry();
  void AddChunk(uint32_t capacity, DictArena* arena = nullptr);
  void Indexed(DictEntry* entry);
  void Destroy(DictEntry* entry) noexcept;

  DictChunk* first_ = nullptr;
  DictChunk* last_ = nullptr;
  uint32_t size_ = 0;
  // Slots of removed entries, waiting to be used again.
  uint32_t free_ = 0;
  DictIndex* index_ = nullptr;
};

}  // namespace detail
}  // namespace lumo

#endif  // LUMO_VALUES_DICT_REP_H_
