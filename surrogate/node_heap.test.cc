// The per-worker node arenas: where nodes come from, how slots freed on other threads find
// their way back, large counts in boxes of their own, abandoned references, and deep chains
// released without recursion inside a heap.
#include "surrogate/node_heap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/sanitizers.h"
#include "core/engine/thread_pool.h"
#include "surrogate/symbolic_coeff.h"

namespace quivex {
namespace {

constexpr size_t kWorkers = 4;

// A chain of n Cos nodes over a scalar (n + 1 nodes).
NodeRef chain(size_t n, double leaf = 1.0) {
  NodeRef x = Node::scalar(leaf);
  for (size_t i = 0; i < n; ++i) x = Node::cos(static_cast<uint32_t>(i % 7), std::move(x));
  return x;
}

TEST(NodeHeap, NodesComeFromTheArenaOfTheirWorkerWhileTheHeapLives) {
  ThreadPool pool(kWorkers);
  EXPECT_FALSE(Node::scalar(1.0)->in_heap());
  pool.install([&] {
    {
      NodeHeap heap;
      const std::vector<int> inside = pool.broadcast([&](size_t) {
        const NodeRef x = chain(3);
        return x->in_heap() && x->first()->in_heap() && Node::scalar(2.0)->in_heap() ? 1 : 0;
      });
      for (size_t i = 0; i < kWorkers; ++i) EXPECT_EQ(inside[i], 1) << i;
      // Another thread, outside the pool, has no arena.
      bool plain = true;
      std::thread([&] { plain = Node::scalar(4.0)->in_heap(); }).join();
      EXPECT_FALSE(plain);
    }
    const std::vector<int> after = pool.broadcast([&](size_t) { return Node::scalar(3.0)->in_heap() ? 1 : 0; });
    for (size_t i = 0; i < kWorkers; ++i) EXPECT_EQ(after[i], 0) << i;
  });
}

TEST(NodeHeap, ASecondHeapOnOnePoolIsRefusedAndLeavesTheFirstInstalled) {
  ThreadPool pool(kWorkers);
  pool.install([&] {
    NodeHeap heap;
    EXPECT_THROW(NodeHeap second, InternalFailure);
    const std::vector<int> inside = pool.broadcast([&](size_t) { return Node::scalar(1.0)->in_heap() ? 1 : 0; });
    for (size_t i = 0; i < kWorkers; ++i) EXPECT_EQ(inside[i], 1) << i;
    heap.hand_back_blocks();
    EXPECT_EQ(heap.slots_in_use(), 0u);
  });
  EXPECT_THROW(NodeHeap outside_any_pool, InternalFailure);
}

// Graphs built on every worker and released on others, on a plain thread and by their
// builders: after the blocks are handed back every slot is free again, and building as
// much once more takes no new chunk.
TEST(NodeHeap, SlotsFreedOnAnyThreadReturnToTheirArena) {
  constexpr size_t kLength = 20'000;
  ThreadPool pool(kWorkers);
  pool.install([&] {
    NodeHeap heap;
    std::vector<NodeRef> graphs(3 * kWorkers);
    auto build = [&] {
      pool.broadcast([&](size_t i) {
        for (size_t k = 0; k < 3; ++k) {
          // Shared below: the Add's operands share one chain, and the chains of two
          // workers are joined, so releases cross arenas inside one graph too.
          NodeRef x = chain(kLength, static_cast<double>(i));
          graphs[3 * i + k] = Node::add(Node::sin(1, x), Node::cos(2, x));
        }
      });
      pool.broadcast([&](size_t i) {
        const size_t j = (i + 1) % kWorkers;
        graphs[3 * i + 2] = Node::add(graphs[3 * i + 2], NodeRef::share(graphs[3 * j + 1].get()));
      });
    };
    build();
    const size_t in_use = heap.slots_in_use();
    EXPECT_EQ(in_use, 3 * kWorkers * (kLength + 4) + kWorkers);
    const size_t chunks = heap.chunk_bytes();
    // Worker i drops the graphs of worker i + 1, a plain thread those of the last k, and
    // the builders the rest.
    pool.broadcast([&](size_t i) { graphs[3 * ((i + 1) % kWorkers)] = NodeRef(); });
    std::thread([&] {
      for (size_t i = 0; i < kWorkers; ++i) graphs[3 * i + 1] = NodeRef();
    }).join();
    pool.broadcast([&](size_t i) { graphs[3 * i + 2] = NodeRef(); });
    heap.hand_back_blocks();
    EXPECT_EQ(heap.slots_in_use(), 0u);
    build();
    EXPECT_EQ(heap.slots_in_use(), in_use);
    EXPECT_EQ(heap.chunk_bytes(), chunks);
    pool.broadcast([&](size_t i) {
      for (size_t k = 0; k < 3; ++k) graphs[3 * ((i + 2) % kWorkers) + k] = NodeRef();
    });
    heap.hand_back_blocks();
    EXPECT_EQ(heap.slots_in_use(), 0u);
  });
}

TEST(NodeHeap, DeepChainsAreReleasedWithoutRecursion) {
  constexpr size_t kDepth = kAddressSanitizer || kThreadSanitizer ? 1'000'000 : 10'000'000;
  ThreadPool pool(2);
  pool.install([&] {
    NodeHeap heap;
    NodeRef x = chain(kDepth);
    EXPECT_EQ(x->max_freq, kDepth);
    EXPECT_EQ(heap.slots_in_use(), kDepth + 1);
    // Released on the other worker: every slot goes through a block.
    pool.broadcast([&](size_t i) {
      if (i == 1) x = NodeRef();
    });
    heap.hand_back_blocks();
    EXPECT_EQ(heap.slots_in_use(), 0u);
  });
}

// Counts from 2^96 - 2^64 up live in a box of their own, in a heap and outside; the box is
// freed with its node.
TEST(NodeHeap, LargeCountsLiveInBoxesOfTheirOwn) {
  const u128 boxed_from = (u128{1} << 96) - (u128{1} << 64);
  auto check = [&](NodeHeap* heap) {
    // Doubling a scalar's count 127 times walks through every width.
    std::vector<NodeRef> doubled{Node::scalar(1.0)};
    for (int i = 0; i < 127; ++i) doubled.push_back(Node::add(doubled.back(), doubled.back()));
    for (int i = 0; i <= 127; ++i) EXPECT_TRUE(doubled[i]->count() == u128{1} << i) << i;
    const NodeRef below = Node::add(doubled[95], Node::scalar(0.0));
    NodeRef at = doubled[95];
    for (int i = 64; i < 95; ++i) at = Node::add(at, doubled[i]);  // 2^96 - 2^64
    const NodeRef past = Node::add(at, Node::scalar(1.0));
    EXPECT_TRUE(at->count() == boxed_from);
    EXPECT_TRUE(past->count() == boxed_from + 1);
    EXPECT_TRUE(Node::cos(3, past)->count() == boxed_from + 1);
    EXPECT_TRUE(Node::scale(0.5, doubled[127])->count() == u128{1} << 127);
    NodeRef full = Node::add(doubled[127], doubled[127]);
    full = Node::add(full, Node::scalar(5.0));
    EXPECT_TRUE(full->count() == kMaxCount);
    EXPECT_TRUE((below->count() == (u128{1} << 95) + 1));
    if (heap) {
      EXPECT_GT(heap->slots_in_use(), doubled.size());
    }
  };
  check(nullptr);
  ThreadPool pool(1);
  pool.install([&] {
    NodeHeap heap;
    check(&heap);
    EXPECT_EQ(heap.slots_in_use(), 0u);
  });
}

// Abandoning a reference to a heap node keeps the node for the heap's end; any other node is
// released as by dropping the reference.
TEST(NodeHeap, AbandonedReferencesStayWithTheHeap) {
  SymbolicCoeff outside = SymbolicCoeff::from_scalar(1.0);
  SymbolicCoeff second = outside;
  EXPECT_EQ(outside.root()->ref_count(), 2u);
  second.abandon();
  EXPECT_TRUE(second.is_empty());
  EXPECT_EQ(outside.root()->ref_count(), 1u);

  ThreadPool pool(1);
  pool.install([&] {
    NodeHeap heap;
    SymbolicCoeff kept(chain(10));
    SymbolicCoeff gone = kept;
    gone.abandon();
    EXPECT_TRUE(gone.is_empty());
    EXPECT_EQ(kept.root()->ref_count(), 2u);
    kept = SymbolicCoeff();
    EXPECT_EQ(heap.slots_in_use(), 11u);
  });
}

// Graphs released together: every node that only they kept alive is freed once, nodes they
// share with a survivor stay with their counts back where they were, and a wide tree (whose
// queue outgrows its first size) goes whole.
TEST(NodeHeap, GraphsReleasedTogetherFreeExactlyWhatOnlyTheyHeld) {
  ThreadPool pool(1);
  pool.install([&] {
    NodeHeap heap;
    const NodeRef kept = chain(50);  // 51 nodes
    {
      GraphReleaser released;
      for (int i = 0; i < 200; ++i) {
        NodeRef g = i % 3 ? chain(static_cast<size_t>(i)) : Node::add(Node::sin(0, kept), Node::cos(1, kept));
        if (i % 7 == 0) g = Node::add(g, g);
        released.add(std::move(g));
        released.add(NodeRef());
      }
      // A balanced sum of 4096 leaves.
      std::vector<NodeRef> level;
      for (int i = 0; i < 4096; ++i) level.push_back(Node::scale(2.0, Node::scalar(i)));
      while (level.size() > 1) {
        std::vector<NodeRef> up;
        for (size_t i = 0; i + 1 < level.size(); i += 2) up.push_back(Node::add(level[i], level[i + 1]));
        level = std::move(up);
      }
      released.add(std::move(level.front()));
      released.drain();
      EXPECT_EQ(heap.slots_in_use(), 51u);
      released.add(chain(1000));
    }  // the end of the releaser releases what it still holds
    EXPECT_EQ(heap.slots_in_use(), 51u);
    EXPECT_EQ(kept->ref_count(), 1u);
  });
}

enum class Read { LiveNode, ReleasedOnItsWorker, ReleasedOnAnotherWorker, ReleasedOnAPlainThread,
                  FirstOfTwoReleased, SecondOfTwoReleased, PastTheLastSlot };

// Two nodes made on worker 0 of a heap, then one byte read of a live, released or untouched
// slot while the heap (and so its chunk) lives. The first of two slots freed on a worker
// holds the free stack's links, the second is an entry among them.
void read_slot(Read how) {
  ThreadPool pool(2);
  pool.install([&] {
    NodeHeap heap;
    std::vector<NodeRef> nodes(2);
    auto on_worker = [&](size_t worker, auto&& f) {
      pool.broadcast([&](size_t i) {
        if (i == worker) f();
      });
    };
    on_worker(0, [&] {
      nodes[0] = Node::scalar(1.0);
      nodes[1] = Node::scalar(2.0);
    });
    const char* at = reinterpret_cast<const char*>(nodes[0].get());
    switch (how) {
      case Read::LiveNode: break;
      case Read::ReleasedOnItsWorker: on_worker(0, [&] { nodes[0] = NodeRef(); }); break;
      case Read::ReleasedOnAnotherWorker: on_worker(1, [&] { nodes[0] = NodeRef(); }); break;
      case Read::ReleasedOnAPlainThread: std::thread([&] { nodes[0] = NodeRef(); }).join(); break;
      case Read::FirstOfTwoReleased:
      case Read::SecondOfTwoReleased:
        if (how == Read::SecondOfTwoReleased) at = reinterpret_cast<const char*>(nodes[1].get());
        on_worker(0, [&] {
          nodes[0] = NodeRef();
          nodes[1] = NodeRef();
        });
        break;
      case Read::PastTheLastSlot: at = reinterpret_cast<const char*>(nodes[1].get()) + kNodeSlotBytes; break;
    }
    (void)*reinterpret_cast<const volatile char*>(at + 8);
  });
}

// The arenas poison what no live node occupies, so AddressSanitizer reports a read of a
// released node, however it was released, and a read past the slots handed out.
TEST(NodeHeapDeathTest, AReadOfAReleasedNodeOrPastTheSlotsIsReported) {
  if (!kAddressSanitizer) GTEST_SKIP() << "needs the AddressSanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  read_slot(Read::LiveNode);  // no report: the reads below die for what they read
  for (const Read how : {Read::ReleasedOnItsWorker, Read::ReleasedOnAnotherWorker, Read::ReleasedOnAPlainThread,
                         Read::FirstOfTwoReleased, Read::SecondOfTwoReleased, Read::PastTheLastSlot}) {
    EXPECT_DEATH(read_slot(how), "AddressSanitizer: use-after-poison") << static_cast<int>(how);
  }
}

}  // namespace
}  // namespace quivex
