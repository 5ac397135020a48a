/*
 * Tests the scan of one rotation, first partition by partition and then across the whole phase
 * dispatch. The cutoff table gives one expected fate per anticommuting row (emitted, dropped, held
 * back with or without the product's phase). run_cutoff_case recomputes each expected value in F's
 * own arithmetic and compares bit patterns, so the float run checks float rounding rather than a
 * tolerance. Further tests cover NaN coefficients, Majorana anticommutation, the reset of an
 * earlier gate's held-back state and the stale-entry clearing of scan_phase. The last checks that
 * every worker count yields identical outboxes.
 */
#include "core/engine/partition_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/partitioned_term_sum_test_util.h"
#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"

namespace quivex {
namespace {

using namespace testing_util;

constexpr double kTheta = 0.5;

// Rows of one partition for a rotation about X0; the children follow from
// U†PU = cos θ P + i sin θ X0 P: Z0 -> +sin Y0, Y0 -> -sin Z0, other qubits unchanged.
struct Row {
  const char* pauli;
  double coeff;
  bool anticommutes;
  const char* child;  // null for commuting rows
  double child_sign;
  uint32_t child_weight;
};
const std::vector<Row> kRows = {
    {"Z", 1.0, true, "Y", +1.0, 1},          {"ZZZ", 2.0, true, "YZZ", +1.0, 3},
    {"YZ", 0.01, true, "ZZ", -1.0, 2},       {"IX", 5.0, false, nullptr, 0, 0},
    {"ZXXX", 3.0, true, "YXXX", +1.0, 4},    {"YZZZZ", 0.001, true, "ZZZZZ", -1.0, 5},
};

enum class Fate { Emitted, Dropped, HeldWithoutPhase, HeldWithPhase };

struct CutoffCase {
  std::string name;
  std::optional<uint32_t> max_weight;
  std::optional<double> min_coeff;  // NaN here: |1.0 sin θ| exactly, the magnitude of row 0's child
  bool kernel;                      // keeps children of even weight
  std::vector<Fate> fates;          // per anticommuting row, in row order
};

template <class F>
void run_cutoff_case(const CutoffCase& cc) {
  SCOPED_TRACE(cc.name);
  const double sin_t = std::sin(kTheta), cos_t = std::cos(kTheta);
  Part<F, 1> part(32, 8);
  for (const Row& r : kRows) ASSERT_TRUE(part.add(pauli_key<1>(r.pauli), static_cast<F>(r.coeff)));
  // Leftovers of a previous gate must not survive the reset.
  part.reset_pending();
  // Row 3 is the commuting IX row, which this scan never holds back, so any slot or claim found
  // there afterwards can only be the leftover planted here.
  part.hold_back(3, F(9));
  part.claim(3);

  EmitCutoff cutoff;
  cutoff.max_weight = cc.max_weight;
  if (cc.min_coeff) {
    // Computed in F, so row 0's child magnitude equals the cutoff exactly and the strict
    // comparison in EmitPrecheck::declines lets it pass; rows 2 and 4 (0.01 and 0.001) fall below
    // it.
    cutoff.min_coeff = std::isnan(*cc.min_coeff)
                           ? static_cast<double>(std::fabs(F(1.0) * static_cast<F>(sin_t)))
                           : *cc.min_coeff;
  }
  // The kernel is built in every case but installed only when cc.kernel is set. It admits a child
  // exactly when its weight is even, so child weights 1, 3, 2, 4, 5 give held, held, emitted,
  // emitted, held.
  auto verdict = [](const TermView& t, double) { return t.weight % 2 == 0; };
  auto kernel = std::make_shared<RecordingKernel<decltype(verdict)>>(verdict);
  if (cc.kernel) {
    cutoff.term = kernel;
    cutoff.layer = LayerContext{2, 7};
  }

  // Three destinations; the routing checks below require each child to sit in vector
  // partition_from_hash(hash, 3).
  const size_t s = 3;
  OutboxRow<F, 1> outbox(s);
  const auto ctx = PauliAlgebra::make_gen_context(pauli_key<1>("X"));
  scan_into<PauliAlgebra>(part, ctx, kTheta, cutoff, s, outbox);

  const F f_sin = static_cast<F>(sin_t), f_cos = static_cast<F>(cos_t);
  std::map<std::string, F> want_routed;
  std::map<size_t, F> want_held;
  uint64_t n_emitted = 0, n_declined = 0, n_visited = 0;
  // Indexes cc.fates, which lists anticommuting rows only, so it skips the commuting row 3.
  size_t k = 0;
  for (size_t r = 0; r < kRows.size(); ++r) {
    const Row& row = kRows[r];
    const F c = static_cast<F>(row.coeff);
    if (!row.anticommutes) {
      EXPECT_EQ(bits_of(part.coeffs[r]), bits_of(c)) << "commuting row " << r << " changed";
      continue;
    }
    ++n_visited;
    // Every visited row ends as c cos θ whatever its child's fate, including rows declined early
    // before their key is decoded.
    EXPECT_EQ(bits_of(part.coeffs[r]), bits_of(F(c * f_cos))) << "row " << r;
    // Example: row 2 (YZ, 0.01) yields child ZZ with value -(0.01 sin θ), following Y0 -> -sin Z0.
    const F v = (c * f_sin) * static_cast<F>(row.child_sign);
    switch (cc.fates[k++]) {
      case Fate::Emitted:
        want_routed[row.child] = v;
        ++n_emitted;
        break;
      case Fate::Dropped:
        break;
      case Fate::HeldWithoutPhase:
        // An early decline stores c sin θ without the product's sign, since the claim step forms
        // the phase only for children it releases.
        want_held[r] = c * f_sin;
        ++n_declined;
        break;
      case Fate::HeldWithPhase:
        want_held[r] = v;
        ++n_declined;
        break;
    }
  }
  EXPECT_EQ(part.visited, n_visited);
  EXPECT_EQ(part.emitted, n_emitted);
  EXPECT_EQ(part.declined, n_declined);
  // The scan itself never absorbs into the store, so no hit can be counted.
  EXPECT_EQ(part.hits, 0u);

  // Routed children: each in its owner's vector, carrying its hash, in ascending parent rows.
  std::map<std::string, F> got_routed;
  for (size_t d = 0; d < s; ++d) {
    size_t last_parent = 0;
    for (const auto& e : outbox[d]) {
      EXPECT_EQ(e.hash, e.key.hash_value());
      EXPECT_EQ(partition_from_hash(e.hash, s), d);
      // Pauli products are XOR on keys, so XORing the child with the generator recovers the parent
      // row.
      const auto parent = part.store.find(e.key ^ ctx.gen);
      ASSERT_TRUE(parent.has_value());
      // Within one destination vector, parents must appear in ascending row order.
      EXPECT_GE(*parent, last_parent);
      last_parent = *parent;
      for (const Row& row : kRows) {
        if (row.child && pauli_key<1>(row.child) == e.key) got_routed[row.child] = e.coeff;
      }
    }
  }
  ASSERT_EQ(got_routed.size(), want_routed.size());
  for (const auto& [key, v] : want_routed) EXPECT_EQ(bits_of(got_routed.at(key)), bits_of(v)) << key;

  // Held-back children: ascending rows, slots pointing at their entries, the stale row reset.
  ASSERT_EQ(part.pending_rows.size(), want_held.size());
  size_t slot = 0;
  for (const auto& [r, v] : want_held) {
    EXPECT_EQ(part.pending_rows[slot], r);
    EXPECT_EQ(part.pending_slot_of(r), slot);
    EXPECT_EQ(bits_of(part.pending_vals[slot]), bits_of(v)) << "held row " << r;
    ++slot;
  }
  EXPECT_FALSE(part.pending_slot_of(3).has_value());
  EXPECT_TRUE(part.claimed_rows.empty());
  // The slot table must cover every stored row, not only the held-back ones.
  EXPECT_GE(part.pending_slot.size(), part.store.len);
  // The phase is deferred only under a plain coefficient rule, since a kernel turns off the
  // precheck.
  EXPECT_EQ(part.pending_needs_phase, cc.min_coeff.has_value() && !cc.kernel);

  if (cc.kernel) {
    // Asked once per visited row, in row order, with the child's weight, |v| and the layer.
    const auto calls = kernel->calls();
    // With a kernel there is no early decline, so it is consulted for every visited row, including
    // the two it holds back.
    ASSERT_EQ(calls.size(), n_visited);
    size_t i = 0;
    for (const Row& row : kRows) {
      if (!row.anticommutes) continue;
      EXPECT_EQ(calls[i].words[0], pauli_key<1>(row.child).words[0]);
      EXPECT_EQ(calls[i].weight, row.child_weight);
      // The magnitude is |c sin θ| in F, widened to double, before the sign is applied.
      EXPECT_EQ(calls[i].magnitude, static_cast<double>(std::fabs(static_cast<F>(row.coeff) * f_sin)));
      EXPECT_EQ(calls[i].layer, (LayerContext{2, 7}));
      ++i;
    }
  }
}

const std::vector<CutoffCase> kCutoffCases = {
    {"no rules: every child emitted", {}, {}, false, {Fate::Emitted, Fate::Emitted, Fate::Emitted, Fate::Emitted, Fate::Emitted}},
    {"weight 3: equal passes, above dropped", 3u, {}, false,
     {Fate::Emitted, Fate::Emitted, Fate::Emitted, Fate::Dropped, Fate::Dropped}},
    {"coefficient: equal passes, below declined early", {}, std::numeric_limits<double>::quiet_NaN(), false,
     {Fate::Emitted, Fate::Emitted, Fate::HeldWithoutPhase, Fate::Emitted, Fate::HeldWithoutPhase}},
    {"coefficient and weight: a small heavy child is held back, not dropped", 3u,
     std::numeric_limits<double>::quiet_NaN(), false,
     {Fate::Emitted, Fate::Emitted, Fate::HeldWithoutPhase, Fate::Dropped, Fate::HeldWithoutPhase}},
    {"kernel replaces both rules", 1u, 100.0, true,
     {Fate::HeldWithPhase, Fate::HeldWithPhase, Fate::Emitted, Fate::Emitted, Fate::HeldWithPhase}},
};

TEST(ScanInto, CutoffCasesDouble) {
  for (const CutoffCase& cc : kCutoffCases) run_cutoff_case<double>(cc);
}

TEST(ScanInto, CutoffCasesFloat) {
  for (const CutoffCase& cc : kCutoffCases) run_cutoff_case<float>(cc);
}

// NaN < min_coeff is false, so the precheck does not decline it. The later coefficient test holds
// it back with the phase applied, and the parent stays NaN after scaling by cos θ.
TEST(ScanInto, NanCoefficientIsNotDeclinedEarlyButHeldBackAsNan) {
  Part<double, 1> part(32, 8);
  ASSERT_TRUE(part.add(pauli_key<1>("Z"), std::numeric_limits<double>::quiet_NaN()));
  EmitCutoff cutoff;
  cutoff.min_coeff = 0.1;
  OutboxRow<double, 1> outbox(1);
  scan_into<PauliAlgebra>(part, PauliAlgebra::make_gen_context(pauli_key<1>("X")), kTheta, cutoff, 1, outbox);
  EXPECT_TRUE(std::isnan(part.coeffs[0]));
  EXPECT_EQ(part.declined, 1u);
  ASSERT_EQ(part.pending_vals.size(), 1u);
  EXPECT_TRUE(std::isnan(part.pending_vals[0]));
  EXPECT_TRUE(outbox[0].empty());
}

// Example of the rule: generator {0} anticommutes with {1} (no shared mode, both odd) and with
// {0,1}, but not with {0} or {1,2}.
TEST(ScanInto, MajoranaVisitsExactlyTheAnticommutingRows) {
  struct Case {
    std::vector<size_t> gen;
    std::vector<std::vector<size_t>> visited, untouched;
  };
  // An odd generator also anticommutes with an odd monomial it shares no mode with.
  const std::vector<Case> cases = {
      {{0}, {{1}, {0, 1}}, {{0}, {1, 2}}},
      {{0, 1}, {{1}}, {{2}, {0, 1}}},
      {{0, 3, 5}, {{1}, {0, 1}, {3, 4, 5}}, {{0, 3}, {1, 2}, {0, 3, 5}}},
  };
  for (const Case& c : cases) {
    Part<double, 1> part(32, 4);
    const BasisString<1> gen = key_of<1>(c.gen);
    // Untouched rows go in first, so rows 0 to untouched.size()-1 are the ones that must keep 1.0.
    // Visited rows follow in order, which with a single destination makes the outbox order equal
    // the visited order.
    for (const auto& ms : c.untouched) ASSERT_TRUE(part.add(key_of<1>(ms), 1.0));
    for (const auto& ms : c.visited) ASSERT_TRUE(part.add(key_of<1>(ms), 1.0));
    OutboxRow<double, 1> outbox(1);
    scan_into<MajoranaAlgebra>(part, MajoranaAlgebra::make_gen_context(gen), kTheta, EmitCutoff::none(), 1, outbox);
    EXPECT_EQ(part.visited, c.visited.size());
    std::vector<BasisString<1>> parents;
    // XOR with the generator recovers each parent key from its routed child.
    for (const auto& e : outbox[0]) parents.push_back(e.key ^ gen);
    std::vector<BasisString<1>> want;
    for (const auto& ms : c.visited) want.push_back(key_of<1>(ms));
    EXPECT_EQ(parents, want);
    for (size_t r = 0; r < c.untouched.size(); ++r) EXPECT_EQ(part.coeffs[r], 1.0);
  }
}

// A partition without anticommuting rows still resets its held-back state for the new gate.
TEST(ScanInto, NothingToVisitStillResetsHeldBackState) {
  // Generator Z on qubit 0 commutes with all three rows added here, so the scan visits nothing.
  Part<double, 2> part(64, 4);
  ASSERT_TRUE(part.add(pauli_key<2>("ZX"), 1.0));
  ASSERT_TRUE(part.add(pauli_key<2>("IIX"), 2.0));
  part.reset_pending();
  part.hold_back(0, 0.5);
  part.claim(0);
  // This row is added after the pending table was sized, so the reset must grow the slot table to
  // three entries.
  ASSERT_TRUE(part.add(pauli_key<2>("IXX"), 3.0));  // a row the old pending table does not cover
  EmitCutoff cutoff;
  cutoff.min_coeff = 1e-3;
  OutboxRow<double, 2> outbox(2);
  scan_into<PauliAlgebra>(part, PauliAlgebra::make_gen_context(pauli_key<2>("Z")), kTheta, cutoff, 2, outbox);
  EXPECT_EQ(part.visited + part.emitted + part.declined, 0u);
  EXPECT_TRUE(part.pending_rows.empty() && part.pending_vals.empty() && part.claimed_rows.empty());
  EXPECT_EQ(part.pending_slot.size(), 3u);
  for (size_t r = 0; r < 3; ++r) EXPECT_FALSE(part.pending_slot_of(r).has_value());
  // Set from the cutoff alone (a coefficient rule without a kernel), even though nothing was held
  // back.
  EXPECT_TRUE(part.pending_needs_phase);
  EXPECT_TRUE(outbox[0].empty() && outbox[1].empty());
}

// ---- the phase dispatch ------------------------------------------------------------------

template <size_t W>
std::vector<Part<double, W>> random_partitions(size_t n, uint64_t seed) {
  // A fixed seed gives each pool size the same partitions, which makes the outboxes comparable.
  std::mt19937_64 rng(seed);
  std::vector<Part<double, W>> parts;
  for (size_t p = 0; p < n; ++p) parts.push_back(Part<double, W>::with_inline_positions(32 * W, 6));
  for (int i = 0; i < 400; ++i) {
    BasisString<W> k{};
    for (int b = 0; b < 6; ++b) k.set(rng() % (64 * W));
    (void)parts[partition_of(k, n)].add(k, static_cast<double>(rng() % 1000) / 100.0 + 0.01);
  }
  return parts;
}

TEST(ScanPhase, SameOutboxesOnEveryPathAndStaleEntriesCleared) {
  const size_t n = 4;
  const auto ctx = PauliAlgebra::make_gen_context(pauli_key<2>("XYZ") ^ pauli_key<2>(std::string(40, 'I') + "ZX"));
  std::optional<OutboxMatrix<double, 2>> first;
  // Pool sizes below, equal to and above the four partitions, plus a single worker; every run must
  // give the same outboxes.
  for (const size_t pool : {size_t{4}, size_t{3}, size_t{8}, size_t{1}}) {
    SCOPED_TRACE(testing::Message() << "pool " << pool);
    auto parts = random_partitions<2>(n, 42);
    auto boxes = make_outbox_matrix<double, 2>(n);
    // An entry left by an earlier gate in a vector this gate may not refill.
    for (size_t s = 0; s < n; ++s) {
      // Children here have |c sin 0.25| at most about 2.5 (c at most 10.0), so a surviving 99.0
      // can only be a stale entry that was not cleared.
      for (size_t d = 0; d < n; ++d) boxes[s][d].push_back(Routed<double, 2>{BasisString<2>{}, 1, 99.0});
    }
    // Starting at 5 checks that task times are added to the counter rather than stored over it.
    std::atomic<uint64_t> busy{5};
    pool_of(pool).install(
        [&] { scan_phase<PauliAlgebra>(parts, boxes, ctx, 0.25, EmitCutoff::none(), n, busy); });
    EXPECT_GT(busy.load(), 5u);
    size_t total = 0;
    for (size_t s = 0; s < n; ++s) {
      // Without a cutoff every visited row must be emitted.
      EXPECT_EQ(parts[s].emitted, parts[s].visited);
      size_t from_s = 0;
      for (size_t d = 0; d < n; ++d) {
        for (const auto& e : boxes[s][d]) {
          EXPECT_NE(e.coeff, 99.0);
          EXPECT_EQ(partition_from_hash(e.hash, n), d);
        }
        from_s += boxes[s][d].size();
      }
      EXPECT_EQ(from_s, parts[s].emitted);
      total += from_s;
    }
    // Guards against a generator that anticommutes with almost nothing, which would make the
    // comparison vacuous.
    EXPECT_GT(total, 50u);
    if (!first) {
      // The first pool's matrix is the reference; later runs must match it entry by entry, in
      // order and bit for bit.
      first = boxes;
      continue;
    }
    for (size_t s = 0; s < n; ++s) {
      for (size_t d = 0; d < n; ++d) {
        ASSERT_EQ(boxes[s][d].size(), (*first)[s][d].size());
        for (size_t i = 0; i < boxes[s][d].size(); ++i) {
          EXPECT_TRUE(boxes[s][d][i].key == (*first)[s][d][i].key);
          EXPECT_EQ(bits_of(boxes[s][d][i].coeff), bits_of((*first)[s][d][i].coeff));
        }
      }
    }
  }
}

TEST(ScanPhase, OnePartitionRoutesEverythingToItsOnlyVector) {
  auto parts = random_partitions<1>(1, 7);
  auto boxes = make_outbox_matrix<double, 1>(1);
  std::atomic<uint64_t> busy{0};
  // Even inside a four-worker pool, a single partition is scanned on the calling thread, and all
  // its children land in vector [0][0].
  pool_of(4).install([&] {
    scan_phase<PauliAlgebra>(parts, boxes, PauliAlgebra::make_gen_context(pauli_key<1>("ZZXY")), 0.25,
                             EmitCutoff::none(), 1, busy);
  });
  EXPECT_GT(parts[0].emitted, 0u);
  EXPECT_EQ(boxes[0][0].size(), parts[0].emitted);
}

TEST(ScanPhase, MismatchedMatrixIsAnInternalFailure) {
  auto parts = random_partitions<1>(2, 7);
  auto boxes = make_outbox_matrix<double, 1>(1);
  std::atomic<uint64_t> busy{0};
  const auto ctx = PauliAlgebra::make_gen_context(pauli_key<1>("Z"));
  // A one-row matrix for two partitions fails the matrix-size check in scan_phase, which throws
  // InternalFailure.
  EXPECT_THROW(scan_phase<PauliAlgebra>(parts, boxes, ctx, 0.25, EmitCutoff::none(), 2, busy), InternalFailure);
}

}  // namespace
}  // namespace quivex
