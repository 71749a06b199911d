#include "lumo/task/task_node.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace lumo::internal {

namespace {

// Every block starts with a header naming the cache it belongs to (null for
// blocks too large to cache) and its size class; the node follows.
//
// A thread's cache keeps, per size class, a free list that only the thread
// touches and a stack that other threads push freed blocks onto. The thread
// allocates from its free list and, when that is empty, takes the whole
// stack in one exchange. So a block is freed into the cache of the thread
// that made it, and no malloc arena is shared between a poster and the
// thread that runs its tasks.
//
// Caches are never freed: a thread that ends leaves its cache to the next
// thread that starts allocating, because blocks still in flight hold its
// address.

constexpr size_t kHeaderSize = kTaskNodeMemoryAlignment;
// Blocks start on a cache line, so that a node of a 128-byte class spans
// exactly two lines: every line of it moves between the poster and the
// thread that runs it.
constexpr size_t kBlockAlignment = 64;
constexpr size_t kClassSizes[] = {128, 256};
constexpr int kClassCount = 2;
constexpr int kUncached = kClassCount;
// At most this many free blocks per class stay with a cache; the rest go
// back to malloc, so a burst of posts does not pin its memory for good.
constexpr uint32_t kMaxCachedBlocks = 4096;

struct Cache;

struct alignas(kHeaderSize) BlockHeader {
  Cache* home;
  int size_class;
  // From the start of the memory malloc gave to the header.
  uint32_t offset;
};
static_assert(sizeof(BlockHeader) == kHeaderSize);

// A free block: the link lives where the node was.
struct FreeBlock {
  FreeBlock* next;
  // A block a few places further down the same list, or null: where the
  // allocating thread starts fetching early. Only ever prefetched, never
  // read, so a stale value costs nothing.
  FreeBlock* ahead;
};

// How many places ahead a block of a returned batch names.
constexpr uint32_t kAheadDistance = 4;

// Blocks of another thread, gathered to go back to it in one push.
struct ReturnBatch {
  Cache* home = nullptr;
  FreeBlock* first = nullptr;
  FreeBlock* last = nullptr;
  uint32_t count = 0;
  // The last blocks added, by count modulo the distance.
  FreeBlock* recent[kAheadDistance] = {};
};
constexpr uint32_t kReturnBatchSize = 32;
// Batches per size class: tasks from several posters interleave, so one
// batch per poster (up to a few posters) keeps batches from being cut short.
constexpr int kBatchSlots = 8;

struct alignas(64) Cache {
  // The owning thread's.
  FreeBlock* free_list[kClassCount] = {};
  uint32_t free_count[kClassCount] = {};
  ReturnBatch batch[kClassCount][kBatchSlots];
  // Pushed by other threads, taken whole by the owner.
  alignas(64) std::atomic<uintptr_t> returned[kClassCount] = {};
};

FreeBlock* AsFreeBlock(BlockHeader* header) {
  return reinterpret_cast<FreeBlock*>(reinterpret_cast<char*>(header) +
                                      kHeaderSize);
}
BlockHeader* HeaderOf(FreeBlock* block) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(block) -
                                        kHeaderSize);
}

// A returned stack's top word: the top block's header address (a multiple
// of the block alignment) with the number of pushes onto the stack in its
// low bits, so that a push learns the stack's size without reading a block
// that the owner may have taken meanwhile. Each push brings at most a batch.
constexpr uintptr_t kPushCountMask = kBlockAlignment - 1;
constexpr uintptr_t kMaxPushes = kPushCountMask;
uintptr_t StackTop(FreeBlock* block, uintptr_t pushes) {
  return reinterpret_cast<uintptr_t>(HeaderOf(block)) | pushes;
}
FreeBlock* TopBlock(uintptr_t top) {
  const uintptr_t header = top & ~kPushCountMask;
  return header == 0 ? nullptr
                     : AsFreeBlock(reinterpret_cast<BlockHeader*>(header));
}
uintptr_t TopPushes(uintptr_t top) { return top & kPushCountMask; }

// Plain malloc memory, aligned by hand: malloc's aligned allocation path is
// much slower than its plain one.
BlockHeader* AllocateBlock(size_t block_size) {
  char* memory =
      static_cast<char*>(::operator new(block_size + kBlockAlignment));
  const uintptr_t address = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t aligned =
      (address + kBlockAlignment - 1) & ~uintptr_t{kBlockAlignment - 1};
  auto* header = reinterpret_cast<BlockHeader*>(aligned);
  header->offset = static_cast<uint32_t>(aligned - address);
  return header;
}

void ReleaseToMalloc(BlockHeader* header) {
  ::operator delete(reinterpret_cast<char*>(header) - header->offset);
}

// Caches of threads that have ended, waiting for a new owner.
std::mutex& OrphanLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<Cache*>& Orphans() {
  static std::vector<Cache*>* orphans = new std::vector<Cache*>;
  return *orphans;
}

// Pushes the chain `first`..`last` of `count` blocks onto `home`'s returned
// stack; past the limit of cached blocks the chain goes to malloc instead (a
// burst that the poster is not taking back).
void PushReturned(Cache* home, int size_class, FreeBlock* first,
                  FreeBlock* last, uint32_t count) {
  std::atomic<uintptr_t>& returned = home->returned[size_class];
  uintptr_t top = returned.load(std::memory_order_relaxed);
  for (;;) {
    const uintptr_t pushes = TopPushes(top) + 1;
    if (pushes > kMaxPushes) {
      while (first != nullptr) {
        FreeBlock* next = first == last ? nullptr : first->next;
        ReleaseToMalloc(HeaderOf(first));
        first = next;
      }
      return;
    }
    last->next = TopBlock(top);
    if (returned.compare_exchange_weak(top, StackTop(first, pushes),
                                       std::memory_order_release,
                                       std::memory_order_relaxed)) {
      return;
    }
  }
}

void FlushBatch(ReturnBatch& batch, int size_class) {
  if (batch.count != 0) {
    PushReturned(batch.home, size_class, batch.first, batch.last, batch.count);
  }
  batch = ReturnBatch();
}

// The calling thread's cache. Plain thread-locals, so that they can still
// be read while the thread's other thread-locals are destroyed (a task node
// freed then goes back to its cache as usual).
// The initial-exec model spares every post a call to __tls_get_addr; the
// two words fit the static TLS space that a shared library may use.
thread_local Cache* thread_cache __attribute__((tls_model("initial-exec"))) =
    nullptr;
thread_local bool thread_ended __attribute__((tls_model("initial-exec"))) =
    false;

// Hands the thread's cache on when the thread ends. Blocks on its free list
// go back to malloc; blocks still in flight come back to the cache, which
// the next thread adopts.
struct CacheReleaser {
  ~CacheReleaser() {
    Cache* cache = thread_cache;
    thread_ended = true;
    thread_cache = nullptr;
    if (cache == nullptr) return;
    for (int c = 0; c < kClassCount; ++c) {
      for (ReturnBatch& batch : cache->batch[c]) FlushBatch(batch, c);
      FreeBlock* block = cache->free_list[c];
      while (block != nullptr) {
        FreeBlock* next = block->next;
        ReleaseToMalloc(HeaderOf(block));
        block = next;
      }
      cache->free_list[c] = nullptr;
      cache->free_count[c] = 0;
    }
    std::lock_guard<std::mutex> lock(OrphanLock());
    Orphans().push_back(cache);
  }
};
thread_local CacheReleaser cache_releaser;

// Null once the thread is ending.
Cache* ThisThreadCache() {
  if (thread_cache != nullptr || thread_ended) return thread_cache;
  (void)&cache_releaser;  // registers the hand-over at thread end
  Cache* cache = nullptr;
  {
    std::lock_guard<std::mutex> lock(OrphanLock());
    if (!Orphans().empty()) {
      cache = Orphans().back();
      Orphans().pop_back();
    }
  }
  if (cache == nullptr) cache = new Cache;
  thread_cache = cache;
  return cache;
}

int SizeClassFor(size_t size) {
  for (int c = 0; c < kClassCount; ++c) {
    if (size + kHeaderSize <= kClassSizes[c]) return c;
  }
  return kUncached;
}

// Keeps `block` on the owner's free list, or gives it back to malloc when
// the list is full.
void KeepOrRelease(Cache* cache, int size_class, FreeBlock* block) {
  if (cache->free_count[size_class] >= kMaxCachedBlocks) {
    ReleaseToMalloc(HeaderOf(block));
    return;
  }
  block->next = cache->free_list[size_class];
  block->ahead = nullptr;
  cache->free_list[size_class] = block;
  ++cache->free_count[size_class];
}

// Moves the blocks other threads returned onto the free list.
bool Refill(Cache* cache, int size_class) {
  const uintptr_t top =
      cache->returned[size_class].exchange(0, std::memory_order_acquire);
  FreeBlock* block = TopBlock(top);
  if (block == nullptr) return false;
  cache->free_list[size_class] = block;
  // An upper bound: a push brings a batch at most.
  cache->free_count[size_class] = static_cast<uint32_t>(
      std::min<uintptr_t>(TopPushes(top) * kReturnBatchSize, kMaxCachedBlocks));
  return true;
}

}  // namespace

void* AllocateTaskNodeMemory(size_t size) {
  const int size_class = SizeClassFor(size);
  Cache* cache = size_class == kUncached ? nullptr : ThisThreadCache();
  if (cache != nullptr) {
    FreeBlock* block = cache->free_list[size_class];
    if (block == nullptr && Refill(cache, size_class)) {
      block = cache->free_list[size_class];
    }
    if (block != nullptr) {
      FreeBlock* next = block->next;
      FreeBlock* ahead = block->ahead;
      cache->free_list[size_class] = next;
      --cache->free_count[size_class];
      // The blocks coming next were last written by the thread that freed
      // them: start fetching them now, the next one and the one a few posts
      // ahead (one post is too short for a line to come from another core).
      if (next != nullptr) {
        __builtin_prefetch(next, 1);
        __builtin_prefetch(reinterpret_cast<char*>(next) + 64, 1);
      }
      if (ahead != nullptr) {
        __builtin_prefetch(ahead, 1);
        __builtin_prefetch(reinterpret_cast<char*>(ahead) + 64, 1);
      }
      return block;
    }
  }
  const size_t block_size =
      cache != nullptr ? kClassSizes[size_class] : size + kHeaderSize;
  BlockHeader* header = AllocateBlock(block_size);
  header->home = cache;
  header->size_class = cache != nullptr ? size_class : kUncached;
  return AsFreeBlock(header);
}

void FreeTaskNodeMemory(void* memory) {
  auto* block = static_cast<FreeBlock*>(memory);
  BlockHeader* header = HeaderOf(block);
  Cache* home = header->home;
  if (home == nullptr) {
    ReleaseToMalloc(header);
    return;
  }
  const int size_class = header->size_class;
  Cache* mine = ThisThreadCache();
  if (home == mine) {
    KeepOrRelease(home, size_class, block);
    return;
  }
  // Another thread's block: it goes back to that thread's cache in a batch
  // (one atomic push per batch keeps the returned stack's line from moving
  // between the two threads on every task).
  if (mine == nullptr) {
    block->next = nullptr;
    block->ahead = nullptr;
    PushReturned(home, size_class, block, block, 1);
    return;
  }
  const size_t slot =
      (reinterpret_cast<uintptr_t>(home) / alignof(Cache)) % kBatchSlots;
  ReturnBatch& batch = mine->batch[size_class][slot];
  if (batch.home != home) FlushBatch(batch, size_class);
  batch.home = home;
  // The batch is a stack: the block added kAheadDistance adds ago will be
  // taken that many places after this one.
  FreeBlock*& recent = batch.recent[batch.count % kAheadDistance];
  block->next = batch.first;
  block->ahead = batch.count >= kAheadDistance ? recent : nullptr;
  recent = block;
  batch.first = block;
  if (batch.last == nullptr) batch.last = block;
  if (++batch.count >= kReturnBatchSize) FlushBatch(batch, size_class);
}

}  // namespace lumo::internal
