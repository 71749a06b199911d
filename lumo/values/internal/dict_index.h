#ifndef LUMO_VALUES_INTERNAL_DICT_INDEX_H_
#define LUMO_VALUES_INTERNAL_DICT_INDEX_H_

// The key index of the dictionary storage and the entry search, shared by
// the storage itself and by Value's lookups, which inline the search.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "absl/base/attributes.h"
#include "lumo/values/value.h"

namespace lumo {
namespace detail {

// Keys to their entries, for dictionaries past the scan limit: one block
// of open-addressed slots (linear probing, at most half full) holding each
// key's hash and its entry, so that a lookup goes from the dictionary to
// the slots to the entry. It also keeps the list of free entry slots.
struct DictIndex {
  struct Slot {
    size_t hash;
    DictEntry* entry;  // null for an empty slot
  };

  static DictIndex* Make(uint32_t capacity) {
    void* block = ::operator new(sizeof(DictIndex) + capacity * sizeof(Slot));
    auto* index = new (block) DictIndex;
    index->mask = capacity - 1;
    index->count = 0;
    index->free_slots = nullptr;
    for (uint32_t i = 0; i < capacity; ++i)
      index->slots()[i] = Slot{0, nullptr};
    return index;
  }
  static void Free(DictIndex* index) { ::operator delete(index); }

  Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
  uint32_t capacity() const { return mask + 1; }

  DictEntry* Find(std::string_view key) {
    const size_t hash = DictKeyHash()(key);
    const DictKeyEq equal;
    for (uint32_t i = static_cast<uint32_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots()[i];
      if (!slot.entry) return nullptr;
      if (slot.hash == hash && equal(slot.entry->key, key)) return slot.entry;
    }
  }

  // Adds an entry whose key is not in the index yet; false when the index
  // must grow first.
  bool Insert(DictEntry* entry, size_t hash) {
    if (2 * (count + 1) > capacity()) return false;
    uint32_t i = static_cast<uint32_t>(hash) & mask;
    while (slots()[i].entry) i = (i + 1) & mask;
    slots()[i] = Slot{hash, entry};
    ++count;
    return true;
  }

  void Erase(DictEntry* entry) {
    const size_t hash = DictKeyHash()(entry->key);
    uint32_t hole = static_cast<uint32_t>(hash) & mask;
    while (slots()[hole].entry != entry) hole = (hole + 1) & mask;
    // Moves later slots of the probe run back into the hole, so that no run
    // is cut short.
    for (uint32_t next = (hole + 1) & mask; slots()[next].entry;
         next = (next + 1) & mask) {
      const uint32_t home = static_cast<uint32_t>(slots()[next].hash) & mask;
      const bool stays = hole < next ? (home > hole && home <= next)
                                     : (home > hole || home <= next);
      if (stays) continue;
      slots()[hole] = slots()[next];
      hole = next;
    }
    slots()[hole] = Slot{0, nullptr};
    --count;
  }

  uint32_t mask;
  uint32_t count;
  // The slots of removed entries, each naming the next in the room its key
  // had, so that an insertion takes one without a scan. (A dictionary below
  // the scan limit has never had more slots than the limit: it scans.)
  DictEntry* free_slots;
};

// The entry under `key`, or null: by the index past the scan limit, by a
// scan below it. Not exported, so that lookups here inline it.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline DictEntry* LookupEntry(
    const DictRep& dict, std::string_view key) {
  if (DictIndex* index = dict.index()) return index->Find(key);
  const DictKeyEq equal;
  for (DictChunk* chunk = dict.first(); chunk; chunk = chunk->next) {
    DictEntry* entries = chunk->entries();
    for (uint32_t i = 0; i < chunk->used; ++i) {
      if (entries[i].live && equal(entries[i].key, key)) return &entries[i];
    }
  }
  return nullptr;
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline Value* LookupChild(const DictRep& dict,
                                                       std::string_view key) {
  DictEntry* entry = LookupEntry(dict, key);
  return entry ? &entry->value : nullptr;
}

}  // namespace detail
}  // namespace lumo

#endif  // LUMO_VALUES_INTERNAL_DICT_INDEX_H_
