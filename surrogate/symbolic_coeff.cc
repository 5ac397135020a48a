#include "surrogate/symbolic_coeff.h"

#include <cmath>

namespace quivex {

NodeRef Node::scalar(double c) {
  Node* n = new Node;
  n->kind_ = NodeKind::Scalar;
  n->value_ = c;
  n->count = 1;
  n->min_freq = 0;
  n->max_freq = 0;
  n->upper_scale = std::fabs(c);
  return NodeRef(n);
}

NodeRef Node::add(NodeRef a, NodeRef b) {
  Node* n = new Node;
  n->kind_ = NodeKind::Add;
  n->count = saturating_add(a->count, b->count);
  n->min_freq = std::min(a->min_freq, b->min_freq);
  n->max_freq = std::max(a->max_freq, b->max_freq);
  // The larger bound, a NaN giving way to a number.
  n->upper_scale = std::fmax(a->upper_scale, b->upper_scale);
  n->a_ = std::exchange(a.p_, nullptr);
  n->b_ = std::exchange(b.p_, nullptr);
  return NodeRef(n);
}

NodeRef Node::make_unary(NodeKind kind, uint32_t p, double v, NodeRef x) {
  Node* n = new Node;
  n->kind_ = kind;
  n->param_ = p;
  n->value_ = v;
  n->count = x->count;
  if (kind == NodeKind::Scale) {
    n->min_freq = x->min_freq;
    n->max_freq = x->max_freq;
    n->upper_scale = std::fabs(v) * x->upper_scale;
  } else {
    n->min_freq = saturating_inc(x->min_freq);
    n->max_freq = saturating_inc(x->max_freq);
    n->upper_scale = x->upper_scale;
  }
  n->a_ = std::exchange(x.p_, nullptr);
  return NodeRef(n);
}

NodeRef Node::scale(double k, NodeRef x) { return make_unary(NodeKind::Scale, 0, k, std::move(x)); }
NodeRef Node::cos(uint32_t p, NodeRef x) { return make_unary(NodeKind::Cos, p, 0.0, std::move(x)); }
NodeRef Node::sin(uint32_t p, NodeRef x) { return make_unary(NodeKind::Sin, p, 0.0, std::move(x)); }

NodeRef Node::signed_by(double sign, NodeRef x) {
  if (sign == 1.0) return x;
  return scale(sign, std::move(x));
}

void Node::destroy(Node* n) noexcept {
  // A chain (the common shape: one operand per node) is followed without touching the
  // stack; only the second operand of an Add that dies with its parent waits there.
  std::vector<Node*> pending;
  Node* cur = n;
  for (;;) {
    Node* ops[2] = {cur->a_, cur->b_};
    delete cur;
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

}  // namespace quivex
