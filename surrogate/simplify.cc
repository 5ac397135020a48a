/*
 * Expands each coefficient's node graph into monomials (a run of per-parameter cos/sin powers kept
 * sorted by parameter, times a real factor), sums the factors of equal runs, and rebuilds the
 * coefficient as a balanced Add tree over one trig chain per non-zero monomial. Batch runs its
 * passes in a fixed order. count_references tallies the in-batch references to each node. expand
 * fills memo_ bottom-up, where take_or_clone moves an expansion out on its last reference. run
 * then rebuilds each distinct root once. simplify_sharded gives each consecutive chunk its own
 * Batch, so chunks share no state.
 */
#include "surrogate/simplify.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <utility>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"

namespace quivex {

void FactorRun::increment_in_place(uint32_t param, bool is_sin) {
  // The lower-bound search keeps entries_ in ascending param order, so equal runs compare equal
  // entry by entry whatever order their factors were added in.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), param,
                             [](const Entry& e, uint32_t p) { return e.param < p; });
  // A new param starts at 0/0 and one of its powers is raised just below, so no entry stays with
  // both powers 0.
  if (it == entries_.end() || it->param != param) it = entries_.insert(it, Entry{param, 0, 0});
  uint32_t& pow = is_sin ? it->sin_pow : it->cos_pow;
  pow = saturating_inc(pow);
}

uint64_t FactorRun::hash() const {
  FoldHasher h;
  h.write_len(entries_.size());
  for (const Entry& e : entries_) {
    // param and cos_pow are both 32-bit, so packing them into one 64-bit word loses nothing; the
    // length written first keeps runs of different sizes apart.
    h.write_len((static_cast<uint64_t>(e.param) << 32) | e.cos_pow);
    h.write_len(e.sin_pow);
  }
  return h.finish();
}

namespace {

// Indices into one monomial list, hashed and compared by the runs they point at.
struct RunAt {
  const std::vector<Monomial>* list;
  // Hash and equality both reach through the list, so the set stores only 32-bit indices while
  // lookups compare whole runs.
  size_t operator()(uint32_t i) const { return static_cast<size_t>((*list)[i].run.hash()); }
  bool operator()(uint32_t i, uint32_t j) const { return (*list)[i].run == (*list)[j].run; }
};

using Expansion = std::vector<Monomial>;

class Batch {
 public:
  void run(std::span<SymbolicCoeff> coeffs) {
    // The counts must be complete before expand, since take_or_clone relies on them to spot an
    // operand's last reader.
    count_references(coeffs);
    expand(coeffs);
    // Keyed by the old root pointer, so coefficients sharing a root share one rebuilt NodeRef and
    // the rebuild runs once per root.
    boost::unordered_flat_map<const Node*, NodeRef, NodeIdHash> rebuilt;
    for (SymbolicCoeff& c : coeffs) {
      if (c.is_empty()) continue;
      const Node* root = c.root().get();
      auto it = rebuilt.find(root);
      if (it == rebuilt.end()) {
        // A root's count includes one per coefficient holding it, and only parent reads decrement
        // it, so a root's expansion is never moved out of memo_ before this point.
        const auto m = memo_.find(root);
        QUIVEX_ENSURE(m != memo_.end(), "simplify: a root without its expansion");
        it = rebuilt.emplace(root, rebuild_balanced(m->second)).first;
      }
      c.set_root(it->second);
    }
  }

 private:
  // Pass 0: references to every node from inside the batch.
  void count_references(std::span<SymbolicCoeff> coeffs) {
    std::vector<const Node*> work;
    auto note = [&](const Node* n) {
      // Each node is counted once per coefficient rooted at it and once per operand slot of each
      // distinct parent; Add(x, x) gives x a count of 2. Only a node's first sighting queues its
      // operands, so a node reached by many paths counts its children once.
      auto [it, fresh] = remaining_.try_emplace(n, 0u);
      ++it->second;
      if (fresh) work.push_back(n);
    };
    for (const SymbolicCoeff& c : coeffs) {
      if (!c.is_empty()) note(c.root().get());
    }
    while (!work.empty()) {
      const Node* n = work.back();
      work.pop_back();
      if (n->first()) note(n->first());
      if (n->second()) note(n->second());
    }
  }

  // Pass 1: every node's expansion, operands before their users, the first operand of an
  // Add completely before the second.
  void expand(std::span<SymbolicCoeff> coeffs) {
    struct Frame {
      const Node* node;
      bool exit;
    };
    std::vector<Frame> stack;
    auto schedule = [&](const Node* n) {
      // scheduled_ persists across coefficients, so a node shared between coefficients is entered
      // once per batch.
      if (scheduled_.insert(n).second) stack.push_back(Frame{n, false});
    };
    for (const SymbolicCoeff& c : coeffs) {
      if (c.is_empty()) continue;
      schedule(c.root().get());
      while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        if (f.exit) {
          memo_.emplace(f.node, expansion_of(*f.node));
          continue;
        }
        // The exit frame sits beneath the operand frames and pops after them. The second operand
        // is pushed first, so the first ends on top and is expanded first.
        stack.push_back(Frame{f.node, true});
        if (f.node->second()) schedule(f.node->second());
        if (f.node->first()) schedule(f.node->first());
      }
    }
  }

  Expansion expansion_of(const Node& n) {
    switch (n.kind()) {
      case NodeKind::Scalar:
        return Expansion{Monomial{FactorRun(), n.value()}};
      case NodeKind::Scale: {
        Expansion e = take_or_clone(n.first());
        // Scaling every factor cannot make two runs equal, so no regrouping is needed; a zero
        // scale leaves zero factors, which rebuild_balanced drops.
        for (Monomial& m : e) m.factor = n.value() * m.factor;
        return e;
      }
      case NodeKind::Cos:
      case NodeKind::Sin: {
        Expansion e = take_or_clone(n.first());
        const bool is_sin = n.kind() == NodeKind::Sin;
        // Raising the same power in every monomial keeps distinct runs distinct, so no regrouping
        // is needed here.
        for (Monomial& m : e) m.run.increment_in_place(n.param(), is_sin);
        return e;
      }
      case NodeKind::Add: {
        Expansion e = take_or_clone(n.first());
        Expansion b = take_or_clone(n.second());
        e.reserve(e.size() + b.size());
        for (Monomial& m : b) e.push_back(std::move(m));
        // Only concatenation can bring equal runs together: cos θ0·1 + cos θ0·2 concatenates to
        // two entries, which group merges into cos θ0·3.
        return group(std::move(e));
      }
    }
    // Reached only for a kind outside the four cases, which yields an empty expansion.
    return {};
  }

  // The expansion of an operand for one of its parents: moved out for the last reference
  // from inside the batch, copied for the others.
  Expansion take_or_clone(const Node* n) {
    const auto r = remaining_.find(n);
    QUIVEX_ENSURE(r != remaining_.end(), "remaining must already have an entry from pass 0");
    const auto m = memo_.find(n);
    QUIVEX_ENSURE(m != memo_.end(), "child must already be deduped by post-order exit ordering");
    // The last in-batch reader takes the memo entry and erases it, freeing it once no parent needs
    // it; earlier readers get copies. For Add(x, x), the first read copies (count 2→1) and the
    // second moves (1→0).
    if (--r->second == 0) {
      Expansion e = std::move(m->second);
      memo_.erase(m);
      return e;
    }
    return m->second;
  }

  boost::unordered_flat_map<const Node*, uint32_t, NodeIdHash> remaining_;
  boost::unordered_flat_set<const Node*, NodeIdHash> scheduled_;
  boost::unordered_flat_map<const Node*, Expansion, NodeIdHash> memo_;
};

}  // namespace

std::vector<Monomial> group(std::vector<Monomial> list) {
  std::vector<Monomial> out;
  out.reserve(list.size());
  boost::unordered_flat_set<uint32_t, RunAt, RunAt> index(list.size(), RunAt{&out}, RunAt{&out});
  for (Monomial& m : list) {
    const double f = m.factor;
    // The candidate goes into out first because the set hashes and compares indices through out.
    // If an equal run is already present, the candidate is popped and its factor is added to the
    // earlier entry. For example, A:1, B:2, A:3 gives [A:4, B:2].
    out.push_back(Monomial{std::move(m.run), 0.0});
    const auto [it, fresh] = index.insert(static_cast<uint32_t>(out.size() - 1));
    if (!fresh) out.pop_back();
    out[*it].factor += f;
  }
  return out;
}

NodeRef build_leaf(const FactorRun& run, double factor) {
  NodeRef n = Node::scalar(factor);
  for (const FactorRun::Entry& e : run.entries()) {
    // Each param's cos wrappers sit inside its sin wrappers, with params ascending, so the
    // outermost node is the sin (or cos) of the highest param.
    for (uint32_t i = 0; i < e.cos_pow; ++i) n = Node::cos(e.param, std::move(n));
    for (uint32_t i = 0; i < e.sin_pow; ++i) n = Node::sin(e.param, std::move(n));
  }
  return n;
}

NodeRef rebuild_balanced(const std::vector<Monomial>& list) {
  std::vector<NodeRef> level;
  for (const Monomial& m : list) {
    // Both +0.0 and -0.0 compare equal to 0.0 and are dropped; NaN compares unequal and stays.
    if (m.factor != 0.0) level.push_back(build_leaf(m.run, m.factor));
  }
  if (level.empty()) return NodeRef();
  while (level.size() > 1) {
    std::vector<NodeRef> up;
    up.reserve((level.size() + 1) / 2);
    // Five leaves give [L0..L4] → [L0+L1, L2+L3, L4] → [(L0+L1)+(L2+L3), L4] → one root, so the
    // depth grows with ceil(log2 n).
    for (size_t i = 0; i + 1 < level.size(); i += 2) up.push_back(Node::add(std::move(level[i]), std::move(level[i + 1])));
    if (level.size() % 2 == 1) up.push_back(std::move(level.back()));
    level = std::move(up);
  }
  return std::move(level.front());
}

void simplify_batch(std::span<SymbolicCoeff> coeffs) { Batch().run(coeffs); }

void simplify_sharded(std::span<SymbolicCoeff> coeffs, size_t n_shards) {
  const size_t len = coeffs.size();
  const size_t shards = std::max<size_t>(1, n_shards);
  // chunk is ceil(len / shards), but at least 1. With len 10 and 4 shards, chunk is 3, giving
  // chunks of 3, 3, 3 and 1; with len 0, chunk is still 1.
  const size_t chunk = std::max<size_t>(1, (len + shards - 1) / shards);
  current_pool().parallel_for_chunks(len, chunk, [&](size_t begin, size_t end) {
    // Each chunk runs its own Batch, so a root shared across chunks is rebuilt separately in each
    // chunk.
    simplify_batch(coeffs.subspan(begin, end - begin));
  });
}

}  // namespace quivex
