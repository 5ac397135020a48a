/*
 * Lowers symbolic coefficient graphs into one flat instruction tape and then runs it.
 * compile_batch walks every graph once, depth first, so a node reached from several coefficients
 * yields one instruction, and it emits each node after its operands, making every operand an
 * earlier position. merge_shards and concat join tapes built separately, and only merge_shards
 * shifts operands. evaluate_into fills one value per instruction in tape order after checking the
 * instruction's operand and table indices, while monomial_counts and params_needed scan the same
 * tape for sizes.
 */
#include "surrogate/compiled_coeff.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <string>

#include "core/base/error.h"

namespace quivex {

namespace {

// Both failure helpers never return, so a checked read that calls them stops before any
// out-of-range access.
[[noreturn]] void operand_beyond(uint64_t operand, size_t len) {
  internal_failure("compiled tape: operand " + std::to_string(operand) + " beyond the tape of " +
                   std::to_string(len) + " instructions");
}

[[noreturn]] void table_index_beyond(uint64_t index, size_t len) {
  internal_failure("compiled tape: parameter table index " + std::to_string(index) + " beyond the table of " +
                   std::to_string(len) + " entries");
}

// Marks a node that is scheduled but not yet emitted.
constexpr uint64_t kPending = ~uint64_t{0};

}  // namespace

// Takes coeffs by value: every graph is abandoned and the vector emptied once compiled, so callers
// hand their coefficients over.
CompiledBatch SymbolicCoeff::compile_batch(std::vector<SymbolicCoeff> coeffs) {
  CompiledBatch out;
  // Maps each node seen to its instruction index, or to kPending while its operands are still
  // being emitted; it doubles as the visited set.
  boost::unordered_flat_map<const Node*, uint64_t, NodeIdHash> position;
  // Each node is visited twice: first with exit false to schedule its operands, then with exit
  // true to emit it once they are placed.
  struct Frame {
    const Node* node;
    bool exit;
  };
  std::vector<Frame> stack;
  auto schedule = [&](const Node* n) {
    // try_emplace inserts only unseen nodes, so a node already scheduled or emitted is never
    // pushed a second time.
    if (position.try_emplace(n, kPending).second) stack.push_back(Frame{n, false});
  };
  auto at = [&](const Node* n) {
    const auto it = position.find(n);
    // A pending node has no instruction yet; emitting nodes after their operands keeps every
    // operand placed before it is read.
    QUIVEX_ENSURE(it != position.end() && it->second != kPending, "no entry found for key");
    return it->second;
  };
  for (const SymbolicCoeff& c : coeffs) {
    // An empty coefficient gets no instruction; its root becomes kZeroRoot below.
    if (!c.is_empty()) schedule(c.root().get());
  }
  std::vector<CompiledOp>& ops = out.tape.ops;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const Node& n = *f.node;
    if (!f.exit) {
      // The exit frame goes beneath the operands, so it pops only after both of them are emitted.
      stack.push_back(Frame{f.node, true});
      // second is pushed before first so that first pops first; for Add(x, y) with both unseen,
      // the tape gets x, then y, then the Add.
      if (n.second()) schedule(n.second());
      if (n.first()) schedule(n.first());
      continue;
    }
    switch (n.kind()) {
      case NodeKind::Scalar: ops.push_back(CompiledOp::scalar(n.value())); break;
      case NodeKind::Add: {
        const uint64_t a = at(n.first());
        ops.push_back(CompiledOp::add(a, at(n.second())));
        break;
      }
      case NodeKind::Scale: ops.push_back(CompiledOp::scale(n.value(), at(n.first()))); break;
      case NodeKind::Cos: ops.push_back(CompiledOp::cos(n.param(), at(n.first()))); break;
      case NodeKind::Sin: ops.push_back(CompiledOp::sin(n.param(), at(n.first()))); break;
    }
    // Records the index of the instruction just pushed, replacing kPending so later users of this
    // node find it.
    position[f.node] = ops.size() - 1;
  }
  out.roots.reserve(coeffs.size());
  // For coeffs [empty, c], where c's root is the last of three instructions, roots become
  // [kZeroRoot, 2].
  for (const SymbolicCoeff& c : coeffs) out.roots.push_back(c.is_empty() ? kZeroRoot : at(c.root().get()));
  // Inside a build the heap's end frees the graphs whole; elsewhere they are released here.
  for (SymbolicCoeff& c : coeffs) c.abandon();
  coeffs.clear();
  return out;
}

CompiledOp shift_op(const CompiledOp& op, uint64_t offset) {
  auto moved = [offset](uint64_t x) {
    uint64_t y;
    // Catches wraparound: x = 2^64 - 1 with offset 1 would otherwise become position 0.
    if (__builtin_add_overflow(x, offset, &y)) {
      internal_failure("compiled tape operand index overflowed usize while merging shards (index " +
                       std::to_string(x) + " + shard offset " + std::to_string(offset) + ")");
    }
    return y;
  };
  CompiledOp out = op;
  switch (op.tag) {
    // A Scalar has no operand, and its b holds the value's bits, so only a, plus b for an Add, is
    // moved.
    case OpTag::Scalar: break;
    case OpTag::Add:
      out.a = moved(op.a);
      out.b = moved(op.b);
      break;
    case OpTag::Scale:
    case OpTag::Cos:
    case OpTag::Sin: out.a = moved(op.a); break;
  }
  return out;
}

// Shard k's offset is the instruction count of all shards before it; shards of 3 and 2
// instructions give offsets [0, 3], and the second shard's operand 1 becomes 4.
std::pair<CompiledCoeff, std::vector<uint64_t>> CompiledCoeff::merge_shards(std::vector<CompiledCoeff> shards) {
  size_t total = 0;
  for (const CompiledCoeff& s : shards) total += s.ops.size();
  CompiledCoeff out;
  out.ops.reserve(total);
  std::vector<uint64_t> offsets;
  offsets.reserve(shards.size());
  for (CompiledCoeff& s : shards) {
    const uint64_t offset = out.ops.size();
    offsets.push_back(offset);
    for (const CompiledOp& op : s.ops) out.ops.push_back(shift_op(op, offset));
    s.ops = {};
  }
  return {std::move(out), std::move(offsets)};
}

// Operands are copied unshifted, unlike merge_shards, so each part must already refer to positions
// in the joined tape.
CompiledCoeff CompiledCoeff::concat(std::vector<CompiledCoeff> parts) {
  size_t total = 0;
  for (const CompiledCoeff& p : parts) total += p.ops.size();
  CompiledCoeff out;
  out.ops.reserve(total);
  for (CompiledCoeff& p : parts) {
    out.ops.insert(out.ops.end(), p.ops.begin(), p.ops.end());
    p.ops = {};
  }
  return out;
}

void CompiledCoeff::evaluate_into(const std::vector<double>& lut, std::vector<double>& out) const {
  const size_t n = ops.size();
  // resize keeps an existing allocation when a buffer is reused across calls, and the loop
  // overwrites every entry.
  out.resize(n);
  double* v = out.data();
  const double* t = lut.data();
  const size_t nt = lut.size();
  const CompiledOp* op = ops.data();
  for (size_t i = 0; i < n; ++i, ++op) {
    switch (op->tag) {
      case OpTag::Scalar:
        v[i] = op->num();
        break;
      case OpTag::Add:
        if (__builtin_expect(op->a >= n, 0)) operand_beyond(op->a, n);
        if (__builtin_expect(op->b >= n, 0)) operand_beyond(op->b, n);
        v[i] = v[op->a] + v[op->b];
        break;
      case OpTag::Scale:
        if (__builtin_expect(op->a >= n, 0)) operand_beyond(op->a, n);
        v[i] = op->num() * v[op->a];
        break;
      case OpTag::Cos:
      case OpTag::Sin: {
        // Cos of parameter p reads lut[2p] and Sin reads lut[2p + 1]; Sin with p = 3 reads index
        // 7, so the table needs at least 8 entries.
        const uint64_t k = 2 * static_cast<uint64_t>(op->param) + (op->tag == OpTag::Sin);
        if (__builtin_expect(k >= nt, 0)) table_index_beyond(k, nt);
        if (__builtin_expect(op->a >= n, 0)) operand_beyond(op->a, n);
        v[i] = t[k] * v[op->a];
        break;
      }
      default:
        internal_failure("compiled tape: unknown instruction tag " + std::to_string(static_cast<unsigned>(op->tag)));
    }
  }
}

std::vector<double> CompiledCoeff::evaluate_all(const std::vector<double>& lut) const {
  std::vector<double> out;
  evaluate_into(lut, out);
  return out;
}

// Counts fill in tape order because operands come first: a Scalar is one monomial, an Add sums its
// operands' counts, and Scale, Cos and Sin keep their operand's count; Add(Scalar, Scale(Scalar))
// counts 2.
std::vector<u128> CompiledCoeff::monomial_counts() const {
  const size_t n = ops.size();
  std::vector<u128> counts(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const CompiledOp& op = ops[i];
    if (op.tag == OpTag::Scalar) {
      counts[i] = 1;
      continue;
    }
    if (op.a >= n) operand_beyond(op.a, n);
    if (op.tag == OpTag::Add) {
      if (op.b >= n) operand_beyond(op.b, n);
      // Saturating caps the sum at the u128 maximum instead of wrapping, since shared subgraphs
      // can double the count at each Add.
      counts[i] = saturating_add(counts[op.a], counts[op.b]);
    } else {
      counts[i] = counts[op.a];
    }
  }
  return counts;
}

// Instructions using parameters 0 and 4 give 5, which calls for a table of at least 10 entries.
size_t CompiledCoeff::params_needed() const {
  size_t need = 0;
  for (const CompiledOp& op : ops) {
    if (op.tag == OpTag::Cos || op.tag == OpTag::Sin) need = std::max<size_t>(need, size_t{op.param} + 1);
  }
  return need;
}

}  // namespace quivex
