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

constexpr uint32_t kNoSlot = UINT32_MAX;

// A scheduled occurrence: its replacement once its Exit has run, or the earlier occurrence
// of the same key whose replacement it shares.
struct Slot {
  bool done = false;
  uint32_t same_as = kNoSlot;
  NodeRef replacement;  // null: everything below is dropped
};

// An Enter frame knows its occurrence's slot; an Exit frame also the slots of its operands
// (the second kNoSlot unless an Add), so that no frame looks a key up twice.
struct Frame {
  Key key;
  uint32_t slot;
  uint32_t first = kNoSlot;
  uint32_t second = kNoSlot;
  bool exit = false;
};

// The walk of one root at a time, driven a frame at a time (`step`) so that several walks
// can take turns: a node is fetched when its frame is pushed and read when the frame comes
// up, by then other walks have done their steps. The tables are kept from root to root.
class Pruner {
 public:
  Pruner(std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff)
      : freq_(max_frequency),
        cut_given_(coeff_cutoff.has_value()),
        // A NaN cutoff is active (and never dooms anything, since NaN compares false).
        cut_active_(coeff_cutoff && !(*coeff_cutoff <= 0.0)),
        log_cut_(coeff_cutoff ? std::log2(*coeff_cutoff) : 0.0) {}

  void start(const Node& root) { schedule(Key{&root, 0, 0}); }

  // One frame; false once the walk is done.
  bool step() {
    if (stack_.empty()) return false;
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.exit) {
      exit(f);
    } else {
      enter(f);
    }
    return true;
  }

  // The root's replacement; the tables are emptied for the next root.
  NodeRef finish_root() {
    QUIVEX_ENSURE(!slots_.empty() && slots_.front().done, "prune: the root's replacement is missing");
    NodeRef out = std::move(slots_.front().replacement);
    reset();
    return out;
  }

  // The whole walk of one root.
  NodeRef run(const Node& root) {
    start(root);
    while (step()) {
    }
    return finish_root();
  }

 private:
  // Empties the tables (releasing the replacements they hold) for the next root. A memo
  // grown far beyond what the last root needed is dropped instead: clearing costs its size.
  void reset() {
    const size_t used = slots_.size();
    if (memo_.bucket_count() > 64 && memo_.bucket_count() > 8 * used) {
      memo_ = decltype(memo_)();
    } else {
      memo_.clear();
    }
    slots_.clear();
  }

  // The slot of an occurrence, queued for a visit. Whether the key was met before is asked
  // only when the node comes up (`enter`), where it has been fetched: a node with one
  // reference can be met only once, and most nodes have one.
  uint32_t schedule(const Key& k) {
    const auto slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
    __builtin_prefetch(k.node);
    stack_.push_back(Frame{k, slot});
    return slot;
  }

  void finish(uint32_t slot, NodeRef r) {
    Slot& s = slots_[slot];
    s.done = true;
    s.replacement = std::move(r);
  }

  void enter(const Frame& f) {
    const Key& k = f.key;
    const Node& n = *k.node;
    // Met before in this walk: that occurrence is done, since a node cannot lie below itself.
    // One reference: a key is derived from its parent's key, which was met once (saturated
    // counts aside, where the occurrence is rebuilt alike).
    if (n.ref_count() > 1) {
      const auto [it, fresh] = memo_.try_emplace(k, f.slot);
      if (!fresh) {
        slots_[f.slot].same_as = it->second;
        slots_[f.slot].done = true;
        return;
      }
    }
    if (freq_ && saturating_add(k.depth, n.min_freq) > *freq_) return finish(f.slot, NodeRef());
    if (cut_active_ && log_cut_ > std::log2(n.upper_scale) + static_cast<double>(k.scale_exp)) {
      return finish(f.slot, NodeRef());
    }
    if (!cut_given_ && freq_ && saturating_add(k.depth, n.max_freq) <= *freq_) {
      return finish(f.slot, NodeRef::share(&n));
    }
    const size_t at = stack_.size();
    stack_.push_back(Frame{k, f.slot, kNoSlot, kNoSlot, true});
    switch (n.kind()) {
      case NodeKind::Scalar:
        break;
      case NodeKind::Add: {
        // The second operand is queued first, so the first is visited first.
        const uint32_t b = schedule(Key{n.second(), k.depth, k.scale_exp});
        const uint32_t a = schedule(Key{n.first(), k.depth, k.scale_exp});
        stack_[at].first = a;
        stack_[at].second = b;
        break;
      }
      case NodeKind::Scale:
      case NodeKind::Cos:
      case NodeKind::Sin:
        stack_[at].first = schedule(operand_key(k));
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

  const NodeRef& replacement_of(uint32_t slot) const {
    QUIVEX_ENSURE(slot < slots_.size() && slots_[slot].done, "prune: operand replacement missing at its parent's exit");
    if (slots_[slot].same_as != kNoSlot) slot = slots_[slot].same_as;
    return slots_[slot].replacement;
  }

  void exit(const Frame& f) {
    const Node& n = *f.key.node;
    switch (n.kind()) {
      case NodeKind::Scalar:
        return finish(f.slot, NodeRef::share(&n));
      case NodeKind::Add: {
        const NodeRef& x = replacement_of(f.first);
        const NodeRef& y = replacement_of(f.second);
        if (!x && !y) return finish(f.slot, NodeRef());
        if (!y) return finish(f.slot, NodeRef(x));
        if (!x) return finish(f.slot, NodeRef(y));
        if (x.get() == n.first() && y.get() == n.second()) return finish(f.slot, NodeRef::share(&n));
        return finish(f.slot, Node::add(x, y));
      }
      case NodeKind::Scale:
      case NodeKind::Cos:
      case NodeKind::Sin: {
        const NodeRef& x = replacement_of(f.first);
        if (!x) return finish(f.slot, NodeRef());
        if (x.get() == n.first()) return finish(f.slot, NodeRef::share(&n));
        if (n.kind() == NodeKind::Scale) return finish(f.slot, Node::scale(n.value(), x));
        if (n.kind() == NodeKind::Cos) return finish(f.slot, Node::cos(n.param(), x));
        return finish(f.slot, Node::sin(n.param(), x));
      }
    }
  }

  std::optional<uint32_t> freq_;
  bool cut_given_;
  bool cut_active_;
  double log_cut_;
  boost::unordered_flat_map<Key, uint32_t, KeyHash> memo_;
  std::vector<Slot> slots_;
  std::vector<Frame> stack_;
};

}  // namespace

NodeRef prune_node(const Node& root, std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff) {
  return Pruner(max_frequency, coeff_cutoff).run(root);
}

void SymbolicCoeff::prune(std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff) {
  prune_all(std::span<SymbolicCoeff>(this, 1), max_frequency, coeff_cutoff);
}

void prune_all(std::span<SymbolicCoeff> coeffs, std::optional<uint32_t> max_frequency,
               std::optional<double> coeff_cutoff) {
  if (!max_frequency && !coeff_cutoff) return;
  // The walks of up to kLanes coefficients take turns a frame at a time, so that the fetch
  // of one walk's next node overlaps the others' work: the walk waits on memory, not on
  // arithmetic. Each coefficient still gets its own walk, in its own order.
  constexpr size_t kLanes = 8;
  struct Lane {
    Pruner pruner;
    SymbolicCoeff* coeff = nullptr;
    NodeRef old;
  };
  // The old graphs go together, at the same pace.
  GraphReleaser released;
  std::vector<Lane> lanes;
  lanes.reserve(kLanes);
  size_t next = 0;
  auto take = [&](Lane& lane) {
    while (next < coeffs.size() && coeffs[next].is_empty()) ++next;
    if (next == coeffs.size()) {
      lane.coeff = nullptr;
      return;
    }
    lane.coeff = &coeffs[next++];
    lane.old = lane.coeff->take_root();
    lane.pruner.start(*lane.old);
  };
  for (size_t i = 0; i < kLanes && next < coeffs.size(); ++i) {
    lanes.push_back(Lane{Pruner(max_frequency, coeff_cutoff), nullptr, NodeRef()});
    take(lanes.back());
    if (!lanes.back().coeff) lanes.pop_back();
  }
  size_t active = lanes.size();
  while (active > 0) {
    for (Lane& lane : lanes) {
      if (!lane.coeff || lane.pruner.step()) continue;
      lane.coeff->set_root(lane.pruner.finish_root());
      released.add(std::move(lane.old));
      take(lane);
      if (!lane.coeff) --active;
    }
  }
}

}  // namespace quivex
