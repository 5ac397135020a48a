#include "surrogate/prune.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base/error.h"

namespace quivex {

int32_t scale_exponent(double k) {
  const double e = std::ceil(std::log2(std::fabs(k)));
  if (std::isnan(e)) return 0;
  if (e <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (e >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(e);
}

namespace {

int32_t saturating_add_i32(int32_t a, int32_t b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  if (s < INT32_MIN) return INT32_MIN;
  if (s > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(s);
}

struct Key {
  const Node* node;
  uint32_t depth;
  int32_t scale_exp;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  using is_avalanching = void;
  size_t operator()(const Key& k) const noexcept {
    const uint64_t fig = (static_cast<uint64_t>(k.depth) << 32) | static_cast<uint32_t>(k.scale_exp);
    return static_cast<size_t>(fold_mul(reinterpret_cast<uintptr_t>(k.node) ^ kFoldS0, fig ^ kFoldK));
  }
};

// A scheduled occurrence: its replacement once its Exit has run.
struct Slot {
  bool done = false;
  NodeRef replacement;  // null: everything below is dropped
};

struct Frame {
  Key key;
  bool exit;
};

class Pruner {
 public:
  Pruner(std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff)
      : freq_(max_frequency),
        cut_given_(coeff_cutoff.has_value()),
        // A NaN cutoff is active (and never dooms anything, since NaN compares false).
        cut_active_(coeff_cutoff && !(*coeff_cutoff <= 0.0)),
        log_cut_(coeff_cutoff ? std::log2(*coeff_cutoff) : 0.0) {}

  NodeRef run(const Node& root) {
    const Key rk{&root, 0, 0};
    schedule(rk);
    while (!stack_.empty()) {
      const Frame f = stack_.back();
      stack_.pop_back();
      if (f.exit) {
        exit(f.key);
      } else {
        enter(f.key);
      }
    }
    return std::move(memo_[rk].replacement);
  }

 private:
  void schedule(const Key& k) {
    if (memo_.try_emplace(k).second) stack_.push_back(Frame{k, false});
  }

  void finish(const Key& k, NodeRef r) {
    Slot& s = memo_[k];
    s.done = true;
    s.replacement = std::move(r);
  }

  void enter(const Key& k) {
    const Node& n = *k.node;
    if (freq_ && saturating_add(k.depth, n.min_freq) > *freq_) return finish(k, NodeRef());
    if (cut_active_ && log_cut_ > std::log2(n.upper_scale) + static_cast<double>(k.scale_exp)) {
      return finish(k, NodeRef());
    }
    if (!cut_given_ && freq_ && saturating_add(k.depth, n.max_freq) <= *freq_) return finish(k, NodeRef::share(&n));
    stack_.push_back(Frame{k, true});
    switch (n.kind()) {
      case NodeKind::Scalar:
        break;
      case NodeKind::Add:
        schedule(Key{n.second(), k.depth, k.scale_exp});
        schedule(Key{n.first(), k.depth, k.scale_exp});
        break;
      case NodeKind::Scale:
      case NodeKind::Cos:
      case NodeKind::Sin:
        schedule(operand_key(k));
        break;
    }
  }

  // The key under which the one operand of a Scale, Cos or Sin occurrence is visited.
  Key operand_key(const Key& k) const {
    const Node& n = *k.node;
    if (n.kind() == NodeKind::Scale) {
      return Key{n.first(), k.depth, cut_given_ ? saturating_add_i32(k.scale_exp, scale_exponent(n.value())) : 0};
    }
    return Key{n.first(), freq_ ? saturating_inc(k.depth) : 0, k.scale_exp};
  }

  const NodeRef& replacement_of(const Key& k) const {
    const auto it = memo_.find(k);
    QUIVEX_ENSURE(it != memo_.end() && it->second.done, "prune: operand replacement missing at its parent's exit");
    return it->second.replacement;
  }

  void exit(const Key& k) {
    const Node& n = *k.node;
    switch (n.kind()) {
      case NodeKind::Scalar:
        return finish(k, NodeRef::share(&n));
      case NodeKind::Add: {
        const NodeRef& x = replacement_of(Key{n.first(), k.depth, k.scale_exp});
        const NodeRef& y = replacement_of(Key{n.second(), k.depth, k.scale_exp});
        if (!x && !y) return finish(k, NodeRef());
        if (!y) return finish(k, x);
        if (!x) return finish(k, y);
        if (x.get() == n.first() && y.get() == n.second()) return finish(k, NodeRef::share(&n));
        return finish(k, Node::add(x, y));
      }
      case NodeKind::Scale:
      case NodeKind::Cos:
      case NodeKind::Sin: {
        const NodeRef& x = replacement_of(operand_key(k));
        if (!x) return finish(k, NodeRef());
        if (x.get() == n.first()) return finish(k, NodeRef::share(&n));
        if (n.kind() == NodeKind::Scale) return finish(k, Node::scale(n.value(), x));
        if (n.kind() == NodeKind::Cos) return finish(k, Node::cos(n.param(), x));
        return finish(k, Node::sin(n.param(), x));
      }
    }
  }

  std::optional<uint32_t> freq_;
  bool cut_given_;
  bool cut_active_;
  double log_cut_;
  boost::unordered_flat_map<Key, Slot, KeyHash> memo_;
  std::vector<Frame> stack_;
};

}  // namespace

NodeRef prune_node(const Node& root, std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff) {
  return Pruner(max_frequency, coeff_cutoff).run(root);
}

void SymbolicCoeff::prune(std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff) {
  if (!max_frequency && !coeff_cutoff) return;
  if (is_empty()) return;
  NodeRef old = take_root();
  root_ = prune_node(*old, max_frequency, coeff_cutoff);
}

}  // namespace quivex
