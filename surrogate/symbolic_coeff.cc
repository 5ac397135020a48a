#include "surrogate/symbolic_coeff.h"

#include <cmath>
#include <new>

#include "core/base/error.h"

namespace quivex {

Node* Node::make(NodeKind kind) {
  bool in_heap = false;
  void* slot = allocate_node_slot(in_heap);
  Node* n = ::new (slot) Node;
  n->first_ = static_cast<uintptr_t>(kind) | (in_heap ? kHeapBit : 0);
  return n;
}

void Node::set_count(u128 c) {
  const uint64_t hi = static_cast<uint64_t>(c >> 64);
  if (hi < kBoxedCount) {
    count_hi_ = static_cast<uint32_t>(hi);
    count_lo_ = static_cast<uint64_t>(c);
    return;
  }
  // Counts this large come only from graphs far beyond any budget: a box of their own
  // keeps every other node at 48 bytes.
  // Taken right after the node on the same thread, so from the same place as the node.
  bool box_in_heap = false;
  void* box = allocate_node_slot(box_in_heap);
  QUIVEX_ENSURE(box_in_heap == in_heap(), "symbolic node: count box and node from different places");
  ::new (box) u128(c);
  count_hi_ = kBoxedCount;
  count_lo_ = reinterpret_cast<uintptr_t>(box);
}

NodeRef Node::scalar(double c) {
  Node* n = make(NodeKind::Scalar);
  n->operand_ = std::bit_cast<uint64_t>(c);
  n->set_count(1);
  n->min_freq = 0;
  n->max_freq = 0;
  n->upper_scale = std::fabs(c);
  return NodeRef(n);
}

NodeRef Node::add(NodeRef a, NodeRef b) {
  Node* n = make(NodeKind::Add);
  n->set_count(saturating_add(a->count(), b->count()));
  n->min_freq = std::min(a->min_freq, b->min_freq);
  n->max_freq = std::max(a->max_freq, b->max_freq);
  // The larger bound, a NaN giving way to a number.
  n->upper_scale = std::fmax(a->upper_scale, b->upper_scale);
  n->first_ |= reinterpret_cast<uintptr_t>(std::exchange(a.p_, nullptr));
  n->operand_ = reinterpret_cast<uintptr_t>(std::exchange(b.p_, nullptr));
  return NodeRef(n);
}

NodeRef Node::make_unary(NodeKind kind, uint64_t operand, NodeRef x) {
  Node* n = make(kind);
  n->operand_ = operand;
  n->set_count(x->count());
  if (kind == NodeKind::Scale) {
    n->min_freq = x->min_freq;
    n->max_freq = x->max_freq;
    n->upper_scale = std::fabs(std::bit_cast<double>(operand)) * x->upper_scale;
  } else {
    n->min_freq = saturating_inc(x->min_freq);
    n->max_freq = saturating_inc(x->max_freq);
    n->upper_scale = x->upper_scale;
  }
  n->first_ |= reinterpret_cast<uintptr_t>(std::exchange(x.p_, nullptr));
  return NodeRef(n);
}

NodeRef Node::scale(double k, NodeRef x) { return make_unary(NodeKind::Scale, std::bit_cast<uint64_t>(k), std::move(x)); }
NodeRef Node::cos(uint32_t p, NodeRef x) { return make_unary(NodeKind::Cos, p, std::move(x)); }
NodeRef Node::sin(uint32_t p, NodeRef x) { return make_unary(NodeKind::Sin, p, std::move(x)); }

NodeRef Node::signed_by(double sign, NodeRef x) {
  if (sign == 1.0) return x;
  return scale(sign, std::move(x));
}

void Node::free_slot(Node* n) noexcept {
  const bool in_heap = n->in_heap();
  if (n->count_hi_ == kBoxedCount) free_node_slot(reinterpret_cast<void*>(static_cast<uintptr_t>(n->count_lo_)), in_heap);
  n->~Node();
  free_node_slot(n, in_heap);
}

void Node::destroy(Node* n) noexcept {
  // A chain (the common shape: one operand per node) is followed without touching the
  // stack; only the second operand of an Add that dies with its parent waits there.
  std::vector<Node*> pending;
  Node* cur = n;
  for (;;) {
    Node* ops[2] = {cur->first_node(), cur->kind() == NodeKind::Add ? cur->second_node() : nullptr};
    free_slot(cur);
    Node* next = nullptr;
    for (Node* op : ops) {
      if (!op || op->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      if (!next) {
        next = op;
      } else {
        pending.push_back(op);
      }
    }
    if (!next) {
      if (pending.empty()) return;
      next = pending.back();
      pending.pop_back();
    }
    cur = next;
  }
}

void GraphReleaser::push(Node* n) noexcept {
  if (size_ == ring_.size()) {
    // Grow, keeping the queue's order: the oldest entry moves to the front.
    std::vector<Node*> bigger(2 * ring_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_ = std::move(bigger);
    head_ = 0;
  }
  __builtin_prefetch(n, 1);
  ring_[(head_ + size_) & (ring_.size() - 1)] = n;
  ++size_;
}

void GraphReleaser::step() noexcept {
  Node* n = ring_[head_];
  head_ = (head_ + 1) & (ring_.size() - 1);
  --size_;
  if (n->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Node* a = n->first_node();
  Node* b = n->kind() == NodeKind::Add ? n->second_node() : nullptr;
  Node::free_slot(n);
  if (a) push(a);
  if (b) push(b);
}

void GraphReleaser::add(NodeRef r) noexcept {
  if (Node* n = std::exchange(r.p_, nullptr)) push(n);
  while (size_ > kDepth) step();
}

void GraphReleaser::drain() noexcept {
  while (size_ > 0) step();
}

}  // namespace quivex
