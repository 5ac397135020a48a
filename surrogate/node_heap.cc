#include "surrogate/node_heap.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"

namespace quivex {

namespace node_heap_detail {

namespace {

constexpr size_t kChunkBytes = size_t{2} << 20;
// The header keeps the slots 16-byte aligned and off the header's cache line.
constexpr size_t kHeaderBytes = 64;
// Slots freed on one worker for another's arena travel in batches of this many.
constexpr uint32_t kBatchSlots = 256;

struct ChunkHeader {
  Arena* owner;
};

ChunkHeader* chunk_of(const void* slot) {
  return reinterpret_cast<ChunkHeader*>(reinterpret_cast<uintptr_t>(slot) & ~(uintptr_t{kChunkBytes} - 1));
}

// A fresh chunk aligned to its size: map twice the size and trim both ends. No huge pages
// are asked for: where fresh memory is backed lazily (virtual machines), faulting in a huge
// page costs several times its 512 small ones.
void* map_chunk() {
  void* raw = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kChunkBytes - 1) & ~(uintptr_t{kChunkBytes} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * kChunkBytes;
  if (end > aligned + kChunkBytes) ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), end - aligned - kChunkBytes);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

struct Batch {
  FreeSlot* head = nullptr;
  FreeSlot* tail = nullptr;
  uint32_t n = 0;
};

class alignas(64) Arena {
 public:
  Arena(const NodeHeap* heap, size_t index, size_t n_arenas) : heap_(heap), index_(index), out_(n_arenas) {}
  ~Arena() {
    for (void* c : chunks_) ::munmap(c, kChunkBytes);
  }

  void* alloc() {
    ++allocs_;
    if (FreeSlot* s = free_) {
      free_ = s->next;
      return s;
    }
    if (bump_ != end_) {
      void* p = bump_;
      bump_ += kNodeSlotBytes;
      return p;
    }
    if (remote_.load(std::memory_order_relaxed) != nullptr) {
      FreeSlot* s = remote_.exchange(nullptr, std::memory_order_acquire);
      free_ = s->next;
      return s;
    }
    new_chunk();
    void* p = bump_;
    bump_ += kNodeSlotBytes;
    return p;
  }

  void free_local(FreeSlot* s) {
    ++local_frees_;
    s->next = free_;
    free_ = s;
  }

  // A slot of `owner`, freed on this arena's worker.
  void free_for(Arena& owner, FreeSlot* s) {
    Batch& b = out_[owner.index_];
    s->next = b.head;
    if (!b.head) b.tail = s;
    b.head = s;
    if (++b.n == kBatchSlots) {
      owner.hand_back(b.head, b.tail, b.n);
      b = Batch{};
    }
  }

  // Slots head .. tail (linked through next) return to this arena, from any thread.
  void hand_back(FreeSlot* head, FreeSlot* tail, uint32_t n) noexcept {
    remote_frees_.fetch_add(n, std::memory_order_relaxed);
    FreeSlot* old = remote_.load(std::memory_order_relaxed);
    do {
      tail->next = old;
    } while (!remote_.compare_exchange_weak(old, head, std::memory_order_release, std::memory_order_relaxed));
  }

  void hand_back_batches(std::vector<std::unique_ptr<Arena>>& arenas) {
    for (size_t j = 0; j < out_.size(); ++j) {
      Batch& b = out_[j];
      if (b.n) arenas[j]->hand_back(b.head, b.tail, b.n);
      b = Batch{};
    }
  }

  const NodeHeap* heap() const { return heap_; }
  size_t chunk_bytes() const { return chunks_.size() * kChunkBytes; }
  size_t in_use() const { return allocs_ - local_frees_ - remote_frees_.load(std::memory_order_relaxed); }

 private:
  void new_chunk() {
    chunks_.reserve(chunks_.size() + 1);
    void* c = map_chunk();
    chunks_.push_back(c);
    static_cast<ChunkHeader*>(c)->owner = this;
    bump_ = static_cast<char*>(c) + kHeaderBytes;
    end_ = bump_ + (kChunkBytes - kHeaderBytes) / kNodeSlotBytes * kNodeSlotBytes;
  }

  // Touched by the owner's worker only.
  const NodeHeap* heap_;
  size_t index_;
  FreeSlot* free_ = nullptr;
  char* bump_ = nullptr;
  char* end_ = nullptr;
  size_t allocs_ = 0;
  size_t local_frees_ = 0;
  std::vector<void*> chunks_;
  std::vector<Batch> out_;  // slots of other arenas freed here, by owner index
  // Written by other threads.
  alignas(64) std::atomic<FreeSlot*> remote_{nullptr};
  std::atomic<size_t> remote_frees_{0};
};

namespace {

thread_local Arena* tl_arena = nullptr;

}  // namespace

}  // namespace node_heap_detail

using node_heap_detail::Arena;
using node_heap_detail::FreeSlot;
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
  FreeSlot* s = static_cast<FreeSlot*>(slot);
  Arena* owner = node_heap_detail::chunk_of(slot)->owner;
  Arena* here = tl_arena;
  if (here == owner) {
    owner->free_local(s);
  } else if (here && here->heap() == owner->heap()) {
    here->free_for(*owner, s);
  } else {
    owner->hand_back(s, s, 1);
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

void NodeHeap::hand_back_batches() {
  current_pool().broadcast([&](size_t i) { arenas_[i]->hand_back_batches(arenas_); });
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
