#include "lumo/values/dict_rep.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

#include "lumo/values/internal/dict_index.h"
#include "lumo/values/value.h"

namespace lumo {
namespace detail {

// A block of DictArena: a count of the chunks that lie in it, then room.
// While an arena carves from a block, the count holds kCarving more than
// the chunks that are left, so that chunks freed meanwhile never bring it
// to zero; the arena takes that surplus back when it lets go of the block.
struct DictBlock {
  static constexpr size_t kCarving = size_t{1} << 48;
  std::atomic<size_t> chunks;
  char* room() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(DictBlock) % alignof(DictEntry) == 0);

// A free entry slot of an indexed dictionary names the next free one in the
// room that its key had.
DictEntry* NextFreeSlot(DictEntry* slot) {
  return *std::launder(
      reinterpret_cast<DictEntry**>(static_cast<void*>(&slot->key)));
}

void LinkFreeSlot(DictEntry* slot, DictEntry* next) {
  new (static_cast<void*>(&slot->key)) DictEntry*(next);
}

// Lets go of a chunk's block share, or of the chunk itself.
void FreeChunk(DictChunk* chunk) {
  if (DictBlock* block = chunk->block) {
    if (block->chunks.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ::operator delete(block);
    }
    return;
  }
  ::operator delete(chunk);
}

DictArena::~DictArena() { LetGoOfBlock(); }

void DictArena::LetGoOfBlock() {
  if (!block_) return;
  const size_t surplus = DictBlock::kCarving - carved_;
  if (block_->chunks.fetch_sub(surplus, std::memory_order_acq_rel) == surplus) {
    ::operator delete(block_);
  }
  block_ = nullptr;
  next_ = end_ = nullptr;
  carved_ = 0;
}

void* DictArena::Allocate(size_t bytes, DictBlock** block) {
  // Small first blocks for small trees, at most 64 KiB a block so that a
  // dictionary kept from a large tree keeps little else alive.
  constexpr size_t kFirstBlock = size_t{4} << 10;
  constexpr size_t kLargestBlock = size_t{64} << 10;
  // Larger chunks are rare: they come from the heap.
  if (4 * bytes > kLargestBlock - sizeof(DictBlock)) return nullptr;
  if (static_cast<size_t>(end_ - next_) < bytes) {
    LetGoOfBlock();
    size_t size = std::max(next_block_size_, kFirstBlock);
    next_block_size_ = std::min(2 * size, kLargestBlock);
    // Room for at least four chunks of this size.
    while (size - sizeof(DictBlock) < 4 * bytes) size *= 2;
    void* memory = ::operator new(size);
    block_ = new (memory) DictBlock{{DictBlock::kCarving}};
    next_ = block_->room();
    end_ = static_cast<char*>(memory) + size;
  }
  void* room = next_;
  next_ += bytes;
  ++carved_;
  *block = block_;
  return room;
}

DictRep& DictRep::operator=(DictRep&& other) noexcept {
  DictRep incoming(std::move(other));
  std::swap(first_, incoming.first_);
  std::swap(last_, incoming.last_);
  std::swap(size_, incoming.size_);
  std::swap(free_, incoming.free_);
  std::swap(index_, incoming.index_);
  return *this;
}

DictRep::~DictRep() { Clear(); }

void DictRep::Clear() noexcept { ClearReleasing(0); }

void DictRep::ClearReleasing(int depth) noexcept {
  if (index_) DictIndex::Free(index_);
  index_ = nullptr;
  for (DictChunk* chunk = first_; chunk;) {
    DictEntry* entries = chunk->entries();
    for (uint32_t i = 0; i < chunk->used; ++i) {
      if (entries[i].live) {
        Value& child = entries[i].value;
        const Value::Type type = child.type();
        if (type >= Value::Type::DICTIONARY) child.ReleaseChildren(depth + 1);
        // A scalar's storage holds nothing to free, nor does a dictionary
        // that has given up its children: their slots are simply let go
        // with the chunk. A list still has its buffer to free.
        if (type == Value::Type::LIST) {
          Value::ListStorage().swap(child.GetList());
        } else if (type == Value::Type::STRING || type == Value::Type::BINARY) {
          child.~Value();
        }
        entries[i].key.~basic_string();
      }
    }
    DictChunk* next = chunk->next;
    FreeChunk(chunk);
    chunk = next;
  }
  first_ = last_ = nullptr;
  size_ = free_ = 0;
}

Value* DictRep::SlotForRead(std::string_view key, bool maybe_present) {
  if (DictEntry* entry = maybe_present ? FindEntry(key) : nullptr) {
    entry->value = Value();
    return &entry->value;
  }
  DictEntry* entry = free_ == 0 && last_ && last_->used < last_->capacity
                         ? &last_->entries()[last_->used++]
                         : NewEntry();
  new (&entry->key) std::string(key);
  new (&entry->value) Value();
  entry->live = true;
  if (!index_ && size_ < kScanLimit) {
    ++size_;
  } else {
    Indexed(entry);
  }
  return &entry->value;
}

DictEntry* DictRep::FindEntry(std::string_view key) const {
  return LookupEntry(*this, key);
}

Value* DictRep::Find(std::string_view key) const {
  return LookupChild(*this, key);
}

void DictRep::AddChunk(uint32_t capacity, DictArena* arena) {
  const size_t bytes = sizeof(DictChunk) + capacity * sizeof(DictEntry);
  DictBlock* block = nullptr;
  void* room = arena ? arena->Allocate(bytes, &block) : nullptr;
  if (!room) room = ::operator new(bytes);
  auto* chunk = static_cast<DictChunk*>(room);
  chunk->next = nullptr;
  chunk->block = block;
  chunk->capacity = capacity;
  chunk->used = 0;
  if (last_) {
    last_->next = chunk;
  } else {
    first_ = chunk;
  }
  last_ = chunk;
}

void DictRep::Reserve(size_t count) {
  if (count == 0) return;
  if (last_ && last_->capacity - last_->used >= count) return;
  if (free_ >= count) return;
  AddChunk(static_cast<uint32_t>(
      std::min<size_t>(count, std::numeric_limits<uint32_t>::max() / 2)));
}

void DictRep::ReserveIn(size_t count, DictArena* arena) {
  if (count == 0 || first_) {
    Reserve(count);
    return;
  }
  AddChunk(static_cast<uint32_t>(std::min<size_t>(
               count, std::numeric_limits<uint32_t>::max() / 2)),
           arena);
}

DictEntry* DictRep::NewEntry() {
  if (free_ > 0 && index_) {
    DictEntry* slot = index_->free_slots;
    index_->free_slots = NextFreeSlot(slot);
    --free_;
    return slot;
  }
  if (free_ > 0) {
    // Below the scan limit: a few slots to look at.
    for (DictChunk* chunk = first_; chunk; chunk = chunk->next) {
      DictEntry* entries = chunk->entries();
      for (uint32_t i = 0; i < chunk->used; ++i) {
        if (!entries[i].live) {
          --free_;
          return &entries[i];
        }
      }
    }
  }
  if (!last_ || last_->used == last_->capacity) {
    // Each new chunk doubles the room: 4, 8, 16, ... entries in all.
    AddChunk(std::max<uint32_t>(4, size_ + free_));
  }
  return &last_->entries()[last_->used++];
}

void DictRep::Indexed(DictEntry* entry) {
  ++size_;
  if (!index_ && size_ <= kScanLimit) return;
  if (index_ && index_->Insert(entry, DictKeyHash()(entry->key))) return;
  // Past the scan limit, or the index is half full: index every entry
  // anew in room for twice as many.
  uint32_t capacity = 32;
  while (capacity < 4 * static_cast<size_t>(size_)) capacity *= 2;
  DictIndex* index = DictIndex::Make(capacity);
  for (DictChunk* chunk = first_; chunk; chunk = chunk->next) {
    DictEntry* entries = chunk->entries();
    for (uint32_t i = 0; i < chunk->used; ++i) {
      DictEntry* slot = &entries[i];
      if (slot->live) {
        index->Insert(slot, DictKeyHash()(slot->key));
      } else {
        LinkFreeSlot(slot, index->free_slots);
        index->free_slots = slot;
      }
    }
  }
  if (index_) DictIndex::Free(index_);
  index_ = index;
}

Value* DictRep::Add(std::string_view key, Value&& value) {
  DictEntry* entry = NewEntry();
  new (&entry->key) std::string(key);
  new (&entry->value) Value(std::move(value));
  entry->live = true;
  Indexed(entry);
  return &entry->value;
}

Value* DictRep::Set(std::string_view key, Value&& value) {
  if (DictEntry* entry = FindEntry(key)) {
    entry->value = std::move(value);
    return &entry->value;
  }
  return Add(key, std::move(value));
}

Value* DictRep::Set(std::string&& key, Value&& value) {
  if (DictEntry* entry = FindEntry(key)) {
    entry->value = std::move(value);
    return &entry->value;
  }
  DictEntry* entry = NewEntry();
  new (&entry->key) std::string(std::move(key));
  new (&entry->value) Value(std::move(value));
  entry->live = true;
  Indexed(entry);
  return &entry->value;
}

void DictRep::Destroy(DictEntry* entry) noexcept {
  if (index_) index_->Erase(entry);
  entry->live = false;
  --size_;
  ++free_;
  // The slot is free before the value goes, so that nothing its teardown
  // does finds it.
  entry->value.~Value();
  entry->key.~basic_string();
  if (index_) {
    LinkFreeSlot(entry, index_->free_slots);
    index_->free_slots = entry;
  }
}

bool DictRep::Erase(std::string_view key) {
  DictEntry* entry = FindEntry(key);
  if (!entry) return false;
  Destroy(entry);
  return true;
}

std::optional<Value> DictRep::Extract(std::string_view key) {
  DictEntry* entry = FindEntry(key);
  if (!entry) return std::nullopt;
  std::optional<Value> extracted(std::move(entry->value));
  Destroy(entry);
  return extracted;
}

}  // namespace detail
}  // namespace lumo
