// SymbolicCoeff: the coefficient of one term in a symbolic back-propagation, a function of
// the circuit parameters θ0, θ1, ... held as an immutable graph of shared nodes. A node is
// Scalar(c), Add(a, b), Scale(k, x), Cos(p, x) = cos θp · x or Sin(p, x) = sin θp · x and
// carries summary figures of the monomials of its expansion (their number, fewest and most
// trigonometric factors, a bound on their real factors), so that pruning can decide whole
// sub-graphs without expanding them. Every rotation wraps the previous coefficient in one
// or two new nodes; no node is ever changed after it is built.
//
// Nodes are shared between partitions and worker threads: reference counts are atomic, and
// the last release tears a graph down with an explicit heap stack, never by recursion, so
// graphs of any depth can be released. Inside a surrogate build nodes come from the build's
// NodeHeap (node_heap.h), elsewhere from the global allocator. In every Add node built here the second operand never
// lies below the first (it may be the first itself); the memoised walks rely on it.
//
// GateParam is the gate parameter of symbolic runs: a circuit parameter index that stays
// symbolic, or a fixed angle. CoeffRepr<SymbolicCoeff> is the coefficient interface that the
// term stores, the scan and the absorb phase use; it has no numeric rotation factors, and
// the magnitude of every symbolic coefficient is 0.0.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/coeff.h"
#include "core/algebra/hasher.h"
#include "core/base/u128.h"
#include "surrogate/node_heap.h"

namespace quivex {

enum class NodeKind : uint8_t { Scalar = 0, Add = 1, Scale = 2, Cos = 3, Sin = 4 };

class Node;

// One owning reference to a node (null for none). Copies take a new reference, moves hand
// the reference over; the last release destroys the node and, iteratively, every node only
// it kept alive.
class NodeRef {
 public:
  NodeRef() noexcept = default;
  NodeRef(const NodeRef& o) noexcept;
  NodeRef(NodeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  NodeRef& operator=(const NodeRef& o) noexcept {
    NodeRef tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  NodeRef& operator=(NodeRef&& o) noexcept {
    NodeRef tmp(std::move(o));
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~NodeRef() {
    if (p_) release(p_);
  }

  const Node* get() const noexcept { return p_; }
  const Node& operator*() const noexcept { return *p_; }
  const Node* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Identity, never value.
  friend bool operator==(const NodeRef& a, const NodeRef& b) noexcept { return a.p_ == b.p_; }

  // A new reference to a node that is alive (held by someone else for the call).
  static NodeRef share(const Node* n) noexcept;

  /// Gives the reference up and leaves this null: a node of a NodeHeap is left to the
  /// heap's end, which frees it with its chunk, any other node is released.
  void abandon() noexcept;

 private:
  friend class Node;
  friend class GraphReleaser;
  explicit NodeRef(Node* adopted) noexcept : p_(adopted) {}
  static void release(Node* n) noexcept;

  Node* p_ = nullptr;
};

// 48 bytes, 16-byte aligned, in this order:
//   refs        4  atomic reference count (a count past 2^31 means a leak and aborts)
//   count      12  bits 0..95 of the monomial count; a count of 2^96 - 2^64 or more lives
//                  in a 16-byte box of its own (the top word then marks it, the low
//                  word points to it)
//   first       8  the first operand, its low 4 bits holding the kind (3) and the heap bit
//   operand     8  Add: the second operand; Scale, Scalar: the number; Cos, Sin: the
//                  parameter index
//   upper_scale 8
//   min_freq, max_freq  4 + 4
// The heap bit says where the node's slot came from (a NodeHeap arena or the global
// allocator, node_heap.h).
class alignas(16) Node {
  static constexpr uintptr_t kKindMask = 7;
  static constexpr uintptr_t kHeapBit = 8;
  static constexpr uintptr_t kTagMask = 15;
  static constexpr uint32_t kBoxedCount = UINT32_MAX;

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t count_hi_ = 0;
  uint64_t count_lo_ = 0;
  uintptr_t first_ = 0;
  uint64_t operand_ = 0;

 public:
  /// Upper bound on |real factor| of any monomial.
  double upper_scale;
  /// Fewest and most cos/sin factors in one monomial; saturate at 2^32 - 1.
  uint32_t min_freq;
  uint32_t max_freq;

  /// Number of monomials of the expansion, with multiplicity; saturates at 2^128 - 1.
  u128 count() const noexcept {
    if (count_hi_ != kBoxedCount) return (static_cast<u128>(count_hi_) << 64) | count_lo_;
    return *reinterpret_cast<const u128*>(static_cast<uintptr_t>(count_lo_));
  }
  NodeKind kind() const noexcept { return static_cast<NodeKind>(first_ & kKindMask); }
  /// Scalar: its value; Scale: its factor.
  double value() const noexcept { return std::bit_cast<double>(operand_); }
  /// Cos, Sin: the parameter index.
  uint32_t param() const noexcept { return static_cast<uint32_t>(operand_); }
  /// Add: the first operand; Scale, Cos, Sin: the operand; Scalar: null.
  const Node* first() const noexcept { return first_node(); }
  /// Add: the second operand; otherwise null.
  const Node* second() const noexcept { return kind() == NodeKind::Add ? second_node() : nullptr; }
  /// True for a node of a NodeHeap arena.
  bool in_heap() const noexcept { return (first_ & kHeapBit) != 0; }

  /// The current number of references (for tests and diagnostics; racy by nature).
  uint64_t ref_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

  // Constructors of the five kinds; each computes the summary figures from the operands'.
  // Nothing is simplified: Scale by 1.0 or 0.0 and Add(x, x) are nodes of their own.
  static NodeRef scalar(double c);
  static NodeRef add(NodeRef a, NodeRef b);
  static NodeRef scale(double k, NodeRef x);
  static NodeRef cos(uint32_t p, NodeRef x);
  static NodeRef sin(uint32_t p, NodeRef x);
  // x itself when sign is exactly 1.0, else scale(sign, x) (a NaN sign gives a Scale).
  static NodeRef signed_by(double sign, NodeRef x);

 private:
  friend class NodeRef;
  friend class GraphReleaser;
  Node() = default;
  // A node of the kind in a fresh slot, one reference, no count, no operand.
  static Node* make(NodeKind kind);
  static NodeRef make_unary(NodeKind kind, uint64_t operand, NodeRef x);
  void set_count(u128 c);
  Node* first_node() const noexcept { return reinterpret_cast<Node*>(first_ & ~kTagMask); }
  Node* second_node() const noexcept { return reinterpret_cast<Node*>(static_cast<uintptr_t>(operand_)); }
  // Gives the slot (and a count box) back.
  static void free_slot(Node* n) noexcept;
  // Frees a node whose count reached zero, and every node only it kept alive.
  static void destroy(Node* n) noexcept;
};

static_assert(sizeof(Node) == 48 && alignof(Node) == 16);

inline NodeRef::NodeRef(const NodeRef& o) noexcept : p_(o.p_) {
  if (p_) {
    // A count this large means a leak of references; it must never wrap.
    if (p_->refs_.fetch_add(1, std::memory_order_relaxed) > static_cast<uint32_t>(INT32_MAX)) std::abort();
  }
}

inline NodeRef NodeRef::share(const Node* n) noexcept {
  Node* m = const_cast<Node*>(n);
  if (m && m->refs_.fetch_add(1, std::memory_order_relaxed) > static_cast<uint32_t>(INT32_MAX)) std::abort();
  return NodeRef(m);
}

inline void NodeRef::release(Node* n) noexcept {
  // acq_rel rather than a separate fence: the destroying thread must see every write made
  // through other references, and ThreadSanitizer models this form.
  if (n->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Node::destroy(n);
}

inline void NodeRef::abandon() noexcept {
  Node* n = std::exchange(p_, nullptr);
  if (n && !n->in_heap()) release(n);
}

/// Releases many references at once, for passes that drop graph after graph: the nodes
/// whose counts are to go down wait in a queue, fetched when they join it, so that the
/// counts of several graphs are on their way from memory together instead of one after
/// another. Everything queued is released by `drain` or at the end of the releaser's life.
class GraphReleaser {
 public:
  GraphReleaser() = default;
  GraphReleaser(const GraphReleaser&) = delete;
  GraphReleaser& operator=(const GraphReleaser&) = delete;
  ~GraphReleaser() { drain(); }

  /// Queues the reference (null is ignored) and works the queue down to its depth.
  void add(NodeRef r) noexcept;
  void drain() noexcept;

 private:
  static constexpr size_t kDepth = 16;
  void push(Node* n) noexcept;
  void step() noexcept;

  std::vector<Node*> ring_ = std::vector<Node*>(64);  // a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

// Identity hash of nodes for the memo tables of the graph walks: fixed, unseeded.
struct NodeIdHash {
  using is_avalanching = void;
  size_t operator()(const Node* p) const noexcept {
    return static_cast<size_t>(fold_mul(reinterpret_cast<uintptr_t>(p), kFoldK));
  }
};

/// The parameter of one gate of a symbolic run.
struct GateParam {
  /// A circuit parameter θ_param that stays symbolic.
  struct Symbolic {
    uint32_t param;
  };
  /// A fixed rotation angle in radians.
  struct Numeric {
    double angle;
  };
  std::variant<Symbolic, Numeric> value;

  static GateParam symbolic(uint32_t p) { return GateParam{Symbolic{p}}; }
  static GateParam numeric(double a) { return GateParam{Numeric{a}}; }
  const Symbolic* as_symbolic() const { return std::get_if<Symbolic>(&value); }
  const Numeric* as_numeric() const { return std::get_if<Numeric>(&value); }
};

struct CompiledBatch;

class SymbolicCoeff {
 public:
  /// The zero coefficient.
  SymbolicCoeff() noexcept = default;
  explicit SymbolicCoeff(NodeRef root) noexcept : root_(std::move(root)) {}

  /// A coefficient referring to a new Scalar(c) (also for c = 0: a node, not zero).
  static SymbolicCoeff from_scalar(double c) { return SymbolicCoeff(Node::scalar(c)); }

  /// 0 for the zero coefficient, else the root's count.
  u128 monomial_count() const noexcept { return root_ ? root_->count() : 0; }
  /// True exactly for the zero coefficient.
  bool is_empty() const noexcept { return !root_; }

  const NodeRef& root() const noexcept { return root_; }
  NodeRef take_root() noexcept { return std::move(root_); }
  void set_root(NodeRef r) noexcept { root_ = std::move(r); }
  /// Becomes zero, leaving a node of a NodeHeap to the heap's end (NodeRef::abandon).
  void abandon() noexcept { root_.abandon(); }

  /// Drops every monomial with more than max_frequency cos/sin factors (exact) and the
  /// parts whose bound on |real factor| is provably below coeff_cutoff (conservative).
  /// Nothing happens when both are absent; a cutoff <= 0 drops nothing.
  void prune(std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff);

  /// Compiles every distinct node reachable from the coefficients into one tape, operands
  /// before their users; the coefficients' references are given up before it returns
  /// (abandoned: released, or left to the NodeHeap the nodes live in).
  /// Roots come in input order, 2^64 - 1 for a zero coefficient.
  static CompiledBatch compile_batch(std::vector<SymbolicCoeff> coeffs);

 private:
  NodeRef root_;
};

template <>
struct CoeffRepr<SymbolicCoeff> : CoeffReprDefaults<CoeffRepr<SymbolicCoeff>, SymbolicCoeff, GateParam> {
  using Param = GateParam;

  static SymbolicCoeff from_real(double c) { return SymbolicCoeff::from_scalar(c); }

  // The stored coefficient becomes the first operand, the added one the second.
  static void add_assign(SymbolicCoeff& self, SymbolicCoeff other) {
    if (other.is_empty()) return;
    if (self.is_empty()) {
      self = std::move(other);
      return;
    }
    self.set_root(Node::add(self.take_root(), other.take_root()));
  }

  // Leaves the kept (cos) branch in self and returns the product (sin) branch; both share
  // the old graph.
  static SymbolicCoeff apply_rotation(SymbolicCoeff& self, const GateParam& param, Phase phase) {
    if (self.is_empty()) return SymbolicCoeff();
    NodeRef x = self.take_root();
    if (const auto* n = param.as_numeric()) {
      double s, c;
      ::sincos(n->angle, &s, &c);
      self.set_root(Node::scale(c, x));
      return SymbolicCoeff(Node::scale(0.0 * phase.re - phase.im * s, std::move(x)));
    }
    const uint32_t p = param.as_symbolic()->param;
    self.set_root(Node::cos(p, x));
    return SymbolicCoeff(Node::signed_by(0.0 * phase.re - phase.im, Node::sin(p, std::move(x))));
  }

  // Zero stays zero; anything else gets a Scale node, also for a factor of 1.0.
  static void scale_real(SymbolicCoeff& self, double factor) {
    if (self.is_empty()) return;
    self.set_root(Node::scale(factor, self.take_root()));
  }

  // The root node, fetched ahead by the scan and the absorb.
  static void prefetch_value(const SymbolicCoeff& c) noexcept {
    if (c.root()) __builtin_prefetch(c.root().get());
  }

  // Emission cutoffs see every symbolic coefficient as magnitude 0.0.
  static double magnitude(const SymbolicCoeff&) { return 0.0; }

  static bool is_clifford_param(const GateParam& param, double eps) {
    const auto* n = param.as_numeric();
    return n && detail::AngleTests::is_clifford_param(n->angle, eps);
  }
  static std::optional<double> phase_only_scale(const GateParam& param, double eps) {
    const auto* n = param.as_numeric();
    if (!n) return std::nullopt;
    return detail::AngleTests::phase_only_scale(n->angle, eps);
  }
  static std::optional<double> clifford_branch_sign(const GateParam& param, Phase phase) {
    const auto* n = param.as_numeric();
    if (!n) return std::nullopt;
    return -phase.im * std::sin(n->angle);
  }
};

}  // namespace quivex
