// NodeHeap: where the coefficient nodes of one surrogate build live, so that building and
// releasing them never goes through the global allocator and the end of the build frees
// them chunk by chunk instead of node by node.
//
// The heap has one arena per worker of the pool it is made on, installed on that worker for
// the heap's life. A worker cuts its nodes from its own arena: first from the slots freed
// into it, else by bumping through its current chunk (2 MiB, aligned to its size, so that
// the chunk header and with it the owning arena of any slot are found from its address),
// else from the slots other workers have handed back, else from a new chunk. A slot freed
// on its owner's worker goes on that arena's stack of free slots; one freed on another
// worker of the heap joins that worker's block of slots for the owner, handed over whole
// when full (254 slots, one atomic exchange); one freed on any other thread goes back at
// once, in a block of its own.
//
// An arena asks for huge pages for its chunks once slots have come back to it (the build
// then walks reused memory again and again); before that, chunks are written about once,
// and small pages fault in faster.
//
// Slots are 48 bytes, 16-byte aligned. Threads without an arena (outside any build) take
// their slots from the global allocator; a slot records where it came from (Node's heap
// bit), so either kind can be freed on any thread. Under AddressSanitizer the arenas poison
// what no live node occupies, so a read of a released node is reported there too.
//
// The heap's end (its destructor, on a worker of its pool) uninstalls the arenas and frees
// their chunks with whatever is still in them: by then every reference to its nodes must
// have been released or abandoned (NodeRef::abandon). A pool runs at most one heap at a
// time; a second one on the same pool is a broken invariant.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quivex {

inline constexpr size_t kNodeSlotBytes = 48;
inline constexpr size_t kNodeSlotAlign = 16;

namespace node_heap_detail {

class Arena;

}  // namespace node_heap_detail

/// A slot of kNodeSlotBytes: from the calling thread's arena (in_heap true) when it has
/// one, else from the global allocator.
void* allocate_node_slot(bool& in_heap);
/// Gives a slot back to where it came from; any thread may free any slot.
void free_node_slot(void* slot, bool in_heap) noexcept;

class NodeHeap {
 public:
  /// One arena per worker of the current pool, each installed on its worker. Must be made on
  /// a worker of that pool, and the pool must have no other heap installed.
  NodeHeap();
  /// Uninstalls the arenas and frees their chunks, every worker its own.
  ~NodeHeap();
  NodeHeap(const NodeHeap&) = delete;
  NodeHeap& operator=(const NodeHeap&) = delete;

  /// Every worker hands the slots waiting in its blocks back to their arenas.
  void hand_back_blocks();

  /// Bytes of the chunks taken so far (for tests and diagnostics).
  size_t chunk_bytes() const;
  /// Slots handed out and not given back yet, over all arenas; a slot waiting in another
  /// worker's block counts as handed out. Read only while no worker allocates or frees.
  size_t slots_in_use() const;

 private:
  std::vector<std::unique_ptr<node_heap_detail::Arena>> arenas_;
};

}  // namespace quivex
