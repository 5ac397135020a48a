#include "surrogate/node_heap.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/sanitizers.h"
#include "core/engine/thread_pool.h"

#if QUIVEX_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace quivex {

namespace node_heap_detail {

namespace {

// Under AddressSanitizer, memory of a chunk that no live node occupies (free slots and the
// chunk's untouched tail) is poisoned, so a read of a released node or past a slot is
// reported as it would be for the global allocator. Slots are 8-byte multiples on 8-byte
// boundaries, so no two share a shadow granule and threads poison their own slots freely.
// Free-list links live in free slots and are unpoisoned only for the moment of access.
inline void poison(const void* p, size_t n) {
#if QUIVEX_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
inline void unpoison(const void* p, size_t n) {
#if QUIVEX_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

constexpr size_t kChunkBytes = size_t{2} << 20;
// The header keeps the slots 16-byte aligned and off the header's cache line.
constexpr size_t kHeaderBytes = 64;
static_assert(kHeaderBytes % 8 == 0 && kNodeSlotBytes % 8 == 0, "slots must not share a sanitizer granule");

struct ChunkHeader {
  Arena* owner;
};

ChunkHeader* chunk_of(const void* slot) {
  return reinterpret_cast<ChunkHeader*>(reinterpret_cast<uintptr_t>(slot) & ~(uintptr_t{kChunkBytes} - 1));
}

// A fresh chunk aligned to its size: map twice the size and trim both ends. With `huge`
// the chunk asks for a huge page (it is exactly one), so that walks over the graphs in it
// miss the TLB far less.
void* map_chunk(bool huge) {
  void* raw = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kChunkBytes - 1) & ~(uintptr_t{kChunkBytes} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * kChunkBytes;
  if (end > aligned + kChunkBytes) ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), end - aligned - kChunkBytes);
  void* chunk = reinterpret_cast<void*>(aligned);
  if (huge) (void)::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
  return chunk;
}

}  // namespace

// Slots of one arena freed elsewhere, on their way back: one per destination arena on
// every worker, handed over whole when full.
struct Block {
  static constexpr size_t kSlots = 254;
  Block* next = nullptr;
  size_t n = 0;
  void* slots[kSlots];
};

// The free slots of an arena, a stack kept in the free slots themselves: the top slot is a
// block holding up to four more free slots' addresses and the next block. Taking a slot
// therefore waits for memory once per five slots, not for every one (as a list through
// the slots would), and costs no memory beside the slots.
class FreeStack {
 public:
  bool empty() const { return top_ == nullptr; }

  // s is a free (poisoned) slot.
  void push(void* s) {
    if (top_ && access(top_)->n < FreeBlock::kSlots) {
      top_->slots[top_->n++] = s;
      release(top_);
      return;
    }
    if (top_) release(top_);
    auto* b = access(static_cast<FreeBlock*>(s));
    b->next = top_;
    b->n = 0;
    release(b);
    top_ = b;
  }

  // Not empty. The slot comes back unpoisoned.
  void* pop() {
    FreeBlock* b = access(top_);
    if (b->n > 0) {
      void* s = b->slots[--b->n];
      // The caller writes the slot it gets; the next one is fetched meanwhile.
      __builtin_prefetch(b->n > 0 ? b->slots[b->n - 1] : static_cast<void*>(b), 1);
      release(b);
      unpoison(s, kNodeSlotBytes);
      return s;
    }
    top_ = b->next;
    if (top_) __builtin_prefetch(top_);
    unpoison(b, kNodeSlotBytes);
    return b;
  }

 private:
  struct FreeBlock {
    static constexpr uint32_t kSlots = 4;
    FreeBlock* next;
    uint64_t n;
    void* slots[kSlots];
  };
  static_assert(sizeof(FreeBlock) <= kNodeSlotBytes);

  static FreeBlock* access(FreeBlock* b) {
    unpoison(b, sizeof(FreeBlock));
    return b;
  }
  static void release(FreeBlock* b) { poison(b, sizeof(FreeBlock)); }

  FreeBlock* top_ = nullptr;
};

class alignas(64) Arena {
 public:
  Arena(const NodeHeap* heap, size_t index, size_t n_arenas)
      : heap_(heap), index_(index), out_(n_arenas, nullptr) {}
  ~Arena() {
    for (Block* b : out_) delete b;
    for (Block* b = remote_.load(std::memory_order_acquire); b;) delete std::exchange(b, b->next);
    for (void* c : chunks_) {
      unpoison(c, kChunkBytes);  // the next mapping at this address starts clean
      ::munmap(c, kChunkBytes);
    }
  }

  void* alloc() {
    ++allocs_;
    if (!free_.empty()) return free_.pop();
    if (bump_ != end_) return bump();
    if (remote_.load(std::memory_order_relaxed) != nullptr) {
      for (Block* b = remote_.exchange(nullptr, std::memory_order_acquire); b;) {
        for (size_t i = 0; i < b->n; ++i) free_.push(b->slots[i]);
        delete std::exchange(b, b->next);
      }
      return free_.pop();
    }
    new_chunk();
    return bump();
  }

  void free_local(void* s) {
    ++local_frees_;
    poison(s, kNodeSlotBytes);
    free_.push(s);
  }

  // A slot of `owner`, freed on this arena's worker.
  void free_for(Arena& owner, void* s) {
    poison(s, kNodeSlotBytes);  // before the owner can take it back
    Block*& b = out_[owner.index_];
    if (!b) b = new Block;
    b->slots[b->n++] = s;
    if (b->n == Block::kSlots) owner.hand_back(std::exchange(b, nullptr));
  }

  // A block of this arena's slots returns, from any thread.
  void hand_back(Block* b) noexcept {
    remote_frees_.fetch_add(b->n, std::memory_order_relaxed);
    Block* old = remote_.load(std::memory_order_relaxed);
    do {
      b->next = old;
    } while (!remote_.compare_exchange_weak(old, b, std::memory_order_release, std::memory_order_relaxed));
  }

  void hand_back_blocks(std::vector<std::unique_ptr<Arena>>& arenas) {
    for (size_t j = 0; j < out_.size(); ++j) {
      if (out_[j]) arenas[j]->hand_back(std::exchange(out_[j], nullptr));
    }
  }

  const NodeHeap* heap() const { return heap_; }
  size_t chunk_bytes() const { return chunks_.size() * kChunkBytes; }
  size_t in_use() const { return allocs_ - local_frees_ - remote_frees_.load(std::memory_order_relaxed); }

 private:
  void new_chunk() {
    chunks_.reserve(chunks_.size() + 1);
    // Huge pages only once slots have come back: then the build reuses its memory and walks
    // it again and again, where the TLB's reach pays. While it only grows, every chunk is
    // written about once, and small pages fault in faster: where fresh memory is backed
    // lazily (virtual machines), the first fault of a cold huge page costs several times its
    // 512 small ones.
    void* c = map_chunk(local_frees_ > 0 || remote_frees_.load(std::memory_order_relaxed) > 0);
    chunks_.push_back(c);
    static_cast<ChunkHeader*>(c)->owner = this;
    bump_ = static_cast<char*>(c) + kHeaderBytes;
    end_ = bump_ + (kChunkBytes - kHeaderBytes) / kNodeSlotBytes * kNodeSlotBytes;
    poison(bump_, kChunkBytes - kHeaderBytes);
  }

  void* bump() {
    void* p = bump_;
    bump_ += kNodeSlotBytes;
    unpoison(p, kNodeSlotBytes);
    return p;
  }

  // Touched by the owner's worker only.
  const NodeHeap* heap_;
  size_t index_;
  FreeStack free_;
  char* bump_ = nullptr;
  char* end_ = nullptr;
  size_t allocs_ = 0;
  size_t local_frees_ = 0;
  std::vector<void*> chunks_;
  std::vector<Block*> out_;  // slots of other arenas freed here, by owner index
  // Written by other threads.
  alignas(64) std::atomic<Block*> remote_{nullptr};
  std::atomic<size_t> remote_frees_{0};
};

namespace {

thread_local Arena* tl_arena = nullptr;

}  // namespace

}  // namespace node_heap_detail

using node_heap_detail::Arena;
using node_heap_detail::tl_arena;

void* allocate_node_slot(bool& in_heap) {
  if (Arena* a = tl_arena) {
    in_heap = true;
    return a->alloc();
  }
  in_heap = false;
  return ::operator new(kNodeSlotBytes, std::align_val_t{kNodeSlotAlign});
}

void free_node_slot(void* slot, bool in_heap) noexcept {
  if (!in_heap) {
    ::operator delete(slot, std::align_val_t{kNodeSlotAlign});
    return;
  }
  Arena* owner = node_heap_detail::chunk_of(slot)->owner;
  Arena* here = tl_arena;
  if (here == owner) {
    owner->free_local(slot);
  } else if (here && here->heap() == owner->heap()) {
    here->free_for(*owner, slot);
  } else {
    node_heap_detail::poison(slot, kNodeSlotBytes);
    auto* b = new node_heap_detail::Block;
    b->slots[b->n++] = slot;
    owner->hand_back(b);
  }
}

NodeHeap::NodeHeap() {
  ThreadPool& pool = current_pool();
  QUIVEX_ENSURE(current_worker_index().has_value(), "node heap: made outside the workers of a pool");
  const size_t n = pool.num_threads();
  arenas_.reserve(n);
  for (size_t i = 0; i < n; ++i) arenas_.push_back(std::make_unique<Arena>(this, i, n));
  std::atomic<bool> taken{false};
  pool.broadcast([&](size_t i) {
    if (tl_arena) {
      taken.store(true, std::memory_order_relaxed);
    } else {
      tl_arena = arenas_[i].get();
    }
  });
  if (taken.load(std::memory_order_relaxed)) {
    // Leave no worker with an arena of this heap, which is not made.
    pool.broadcast([&](size_t i) {
      if (tl_arena == arenas_[i].get()) tl_arena = nullptr;
    });
    internal_failure("node heap: a second heap on the workers of one pool");
  }
}

NodeHeap::~NodeHeap() {
  current_pool().broadcast([&](size_t i) {
    if (tl_arena == arenas_[i].get()) tl_arena = nullptr;
    arenas_[i].reset();
  });
}

void NodeHeap::hand_back_blocks() {
  current_pool().broadcast([&](size_t i) { arenas_[i]->hand_back_blocks(arenas_); });
}

size_t NodeHeap::chunk_bytes() const {
  size_t n = 0;
  for (const auto& a : arenas_) n += a->chunk_bytes();
  return n;
}

size_t NodeHeap::slots_in_use() const {
  size_t n = 0;
  for (const auto& a : arenas_) n += a->in_use();
  return n;
}

}  // namespace quivex
