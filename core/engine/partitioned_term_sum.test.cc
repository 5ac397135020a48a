/*
 * Unit tests for a term sum split across partitions by key hash, where each partition stores rows
 * of basis-string keys with one coefficient each. Tests build a sum with make_sum and fill it
 * through add, or through a partition's own add when a test needs a fixed layout. They then run
 * one pass (reclaim, retain, key-dependent scaling, phase-only rotation, expectation, export or
 * the exchange) and check rows, coefficients and counters. Many passes run inside
 * pool_of(k).install with several pool sizes, and the test requires the same snapshot or the same
 * bits each time. Some tests set counters, frame entries or outboxes by hand to check what the
 * accessors derive from them. A reference-counted Handle coefficient type, with its own CoeffRepr,
 * checks that the exchange accepts a coefficient that is not trivially copyable and whose
 * magnitude is always 0.0.
 */
#include "core/engine/partitioned_term_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/partitioned_term_sum_test_util.h"
#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"

namespace quivex {
namespace {

// A shared-handle coefficient without numeric rotation factors, as symbolic coefficients are:
// not trivially copyable, absent meaning zero, magnitude always 0.0.
struct Handle {
  // A null pointer stands for zero. Each operation below allocates a fresh value instead of
  // writing through the pointer, because the pointee is const and copies of a Handle share it.
  std::shared_ptr<const double> v;
};
// The rotation parameter that apply_exchange takes for Handle sums, where double sums take the
// angle itself.
struct HandleParam {
  double angle;
};

}  // namespace

// Lets Sum hold Handle coefficients. Members not defined here are inherited from
// CoeffReprDefaults, and Param makes the exchange take a HandleParam.
template <>
struct CoeffRepr<Handle> : CoeffReprDefaults<CoeffRepr<Handle>, Handle, HandleParam> {
  using Param = HandleParam;
  // A null b leaves a unchanged, and a null a takes b's pointer. Otherwise a points to a new
  // value, so a = 1, b = 2 gives a fresh 3 and leaves b's pointee untouched.
  static void add_assign(Handle& a, Handle b) {
    if (!b.v) return;
    a.v = a.v ? std::make_shared<const double>(*a.v + *b.v) : b.v;
  }
  // Splits the coefficient in two: c·cos stays in self and c·sin·(-phase.im) is returned as the
  // child. For c = 2 at a quarter turn with phase.im = 1, self becomes about 0 and the child is
  // -2. A null self returns a null child and stays null.
  static Handle apply_rotation(Handle& self, const HandleParam& p, Phase phase) {
    if (!self.v) return {};
    const SinCos f = detail::sin_cos(p.angle);
    const double c = *self.v;
    self.v = std::make_shared<const double>(c * f.cos);
    return Handle{std::make_shared<const double>((c * f.sin) * -phase.im)};
  }
  // Scaling a null handle leaves it null, so zero stays absent instead of becoming a stored 0.0.
  static void scale_real(Handle& h, double f) {
    if (h.v) h.v = std::make_shared<const double>(*h.v * f);
  }
  // Always 0.0, so any positive min_coeff cutoff counts every child as below it. The last test
  // relies on this.
  static double magnitude(const Handle&) { return 0.0; }
};

namespace {

using namespace testing_util;

// A NaN fails every ordered comparison, which the reclaim and threshold cases use to tell strict
// rules from inclusive ones.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The arguments are the unit count, the partition count and the inline width. FreshRecord shows
// that a partition count of 0 still yields one partition.
template <class F, size_t W>
std::unique_ptr<Sum<F, W>> make_sum(size_t n_units, size_t n, size_t width = 8) {
  return std::make_unique<Sum<F, W>>(n_units, n, width);
}

// ---- record, construction and insertion ----------------------------------------------

TEST(PartitionedTermSum, FreshRecord) {
  // A partition count of 0 is included to check that it is raised to one partition (see parts
  // below).
  for (const size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
    auto s = make_sum<double, 2>(10, n, 0);
    const size_t parts = std::max<size_t>(n, 1);
    ASSERT_EQ(s->partitions.size(), parts);
    ASSERT_EQ(s->outboxes.size(), parts);
    ASSERT_EQ(s->rescue_outboxes.size(), parts);
    for (size_t p = 0; p < parts; ++p) {
      EXPECT_EQ(s->outboxes[p].size(), parts);
      EXPECT_EQ(s->rescue_outboxes[p].size(), parts);
      // A requested width of 0 comes back as 1, and the case further down shows that 40 comes back
      // as 32 for one-word keys.
      EXPECT_EQ(s->partitions[p].inline_width(), 1u);
      EXPECT_EQ(s->partitions[p].inverted.n_columns(), 128u);
      EXPECT_EQ(s->partitions[p].n_units, 10u);
    }
    EXPECT_EQ(s->len(), 0u);
    EXPECT_TRUE(s->is_empty());
    EXPECT_EQ(s->overflow_rows(), 0u);
    EXPECT_EQ(s->scan_counts(), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(s->exchange_counts(), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(s->phase_seconds(), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_EQ(s->phase_busy_seconds(), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_EQ(s->claims_seconds, 0.0);
    EXPECT_TRUE(s->defer_cliffords);
    EXPECT_TRUE(s->frame.identity);
    // Two readout entries per unit. ThroughTheFrame uses index 1 as the Z bit of unit 0.
    EXPECT_EQ(s->frame.readout.size(), 20u);
    EXPECT_EQ(s->key_bytes(), parts * 128);
  }
  // The extra parentheses keep the template comma out of the macro's argument list.
  EXPECT_EQ((make_sum<double, 1>(4, 1, 40)->partitions[0].inline_width()), 32u);

  auto s = make_sum<float, 1>(4, 2);
  s->set_defer_cliffords(false);
  EXPECT_FALSE(s->defer_cliffords);
  s->set_defer_cliffords(true);
  EXPECT_TRUE(s->defer_cliffords);
  // Busy times are stored in nanoseconds and reported in seconds: 3'000'000'000 ns gives 3.0 and 1
  // ns gives 1e-9.
  s->scan_busy_nanos = 3'000'000'000u;
  s->absorb_busy_nanos = 1;
  EXPECT_EQ(s->phase_busy_seconds(), (std::pair<double, double>{3.0, 1e-9}));
}

// The pairs of 128-byte lines (first, last) that the bytes [p, p + n) lie in.
std::pair<uintptr_t, uintptr_t> line_pairs(const void* p, size_t n) {
  // The first and last kCachePad-sized line indices touched. For a = 256, n = 200 and kCachePad =
  // 128, the result is (2, 3).
  const auto a = reinterpret_cast<uintptr_t>(p);
  return {a / kCachePad, (a + n - 1) / kCachePad};
}

// No two partition records and no two outbox rows' vector headers (of either matrix) share
// a pair of cache lines, nor does a record with a row's headers.
template <class F, size_t W>
void expect_no_shared_line_pairs(const Sum<F, W>& s) {
  // Spans are sorted by their first line, so each span must end strictly before the next begins,
  // or two spans share a line.
  std::vector<std::pair<uintptr_t, uintptr_t>> spans;
  for (const auto& part : s.partitions) {
    // Each partition record must also start exactly on a line boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&part) % kCachePad, 0u);
    spans.push_back(line_pairs(&part, sizeof part));
  }
  for (const auto* matrix : {&s.outboxes, &s.rescue_outboxes}) {
    // row.data() covers the row's elements, and each element is itself the header of one
    // destination's vector.
    for (const auto& row : *matrix) spans.push_back(line_pairs(row.data(), row.size() * sizeof row[0]));
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LT(spans[i - 1].second, spans[i].first) << "span " << i;
}

TEST(PartitionedTermSum, WorkersWriteToDistinctCacheLinePairs) {
  // Alignment is checked at compile time for two coefficient types and two key widths.
  static_assert(alignof(Part<double, 1>) == kCachePad && alignof(Part<float, 4>) == kCachePad);
  for (const size_t n : {size_t{2}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(n);
    auto s = make_sum<double, 1>(8, n);
    expect_no_shared_line_pairs(*s);
    // Keys of several lengths spread rows over the partitions, so that the exchange has work to
    // move between them.
    for (const char* k : {"Z", "IZ", "ZZ", "IIY", "XIZ", "IIIZ"}) ASSERT_TRUE(s->add(pauli_key<1>(k), 0.5));
    // The exchange moves both matrices out and back in.
    ASSERT_TRUE(pool_of(n).install([&] {
      return s->apply_exchange<PauliAlgebra>(PauliAlgebra::make_gen_context(pauli_key<1>("XY")), 0.3,
                                             EmitCutoff::none());
    }));
    expect_no_shared_line_pairs(*s);
  }
  // A float sum with four-word keys is checked with no exchange at all.
  expect_no_shared_line_pairs(*make_sum<float, 4>(100, 3));
}

TEST(PartitionedTermSum, AddRoutesByTheKeyHashAndSumsRepeats) {
  struct Case {
    size_t n;
    std::vector<size_t> partition_of_key;  // of the one-word keys 0, 1, 2, 3
  };
  // Each table gives the partition that partition_of assigns to the keys 0 to 3 for that partition
  // count. With one partition, all four keys land in partition 0.
  for (const Case& c : {Case{4, {1, 0, 2, 0}}, Case{3, {0, 1, 1, 0}}, Case{1, {0, 0, 0, 0}}}) {
    auto s = make_sum<double, 1>(32, c.n);
    for (uint64_t k = 0; k < 4; ++k) {
      ASSERT_TRUE(s->add(BasisString<1>{k}, 1.0 + static_cast<double>(k)));
      EXPECT_TRUE(s->partitions[c.partition_of_key[k]].store.find(BasisString<1>{k}).has_value()) << k;
    }
    EXPECT_EQ(s->len(), 4u);
  }
  // Rows keep insertion order within a partition; repeats sum; a zero sum keeps its row.
  auto s = make_sum<double, 1>(32, 4);
  // For 4 partitions, keys 3 and 1 both route to partition 0, so the two rows land in the same
  // store in the order they were added. Adding -1.5 to key 3 gives a sum of 0.0, yet the row stays
  // and len remains 2.
  ASSERT_TRUE(s->add(BasisString<1>{3}, 1.5));
  ASSERT_TRUE(s->add(BasisString<1>{1}, 2.0));
  ASSERT_TRUE(s->add(BasisString<1>{3}, -1.5));
  EXPECT_EQ(s->partitions[0].store.row(0), BasisString<1>{3});
  EXPECT_EQ(s->partitions[0].store.row(1), BasisString<1>{1});
  EXPECT_EQ(s->partitions[0].coeffs[0], 0.0);
  EXPECT_EQ(s->len(), 2u);

  // At the ceiling nothing changes.
  test_hooks::ScopedRowCeiling ceiling(2);
  // With the ceiling at 2, partition 0 is already full. The loop finds the first new key (from 4
  // upward) that routes there, and the add must fail without changing the snapshot.
  const auto before = snapshot(*s);
  auto full = BasisString<1>{0};
  for (uint64_t k = 4;; ++k) {
    if (partition_of(BasisString<1>{k}, 4) == 0) {
      full = BasisString<1>{k};
      break;
    }
  }
  EXPECT_FALSE(s->add(full, 5.0));
  EXPECT_EQ(snapshot(*s), before);
}

TEST(PartitionedTermSum, OverflowRowsAndCounts) {
  // Inline width 2: a row whose key sets more than two positions counts as an overflow row.
  auto s = make_sum<double, 1>(32, 2, 2);
  ASSERT_TRUE(s->add(pauli_key<1>("X"), 1.0));
  ASSERT_TRUE(s->add(pauli_key<1>("YY"), 1.0));   // four positions: overflow at width 2
  ASSERT_TRUE(s->add(pauli_key<1>("XXX"), 1.0));  // three: overflow
  EXPECT_EQ(s->overflow_rows(), 2u);
  // The counters are set by hand. scan_counts returns the sums of visited and declined, (5 + 2,
  // 1), and exchange_counts returns the sums of emitted and hits, (4, 3).
  s->partitions[0].visited = 5;
  s->partitions[1].visited = 2;
  s->partitions[1].declined = 1;
  s->partitions[0].emitted = 4;
  s->partitions[1].hits = 3;
  EXPECT_EQ(s->scan_counts(), (std::pair<uint64_t, uint64_t>{7, 1}));
  EXPECT_EQ(s->exchange_counts(), (std::pair<uint64_t, uint64_t>{4, 3}));
}

// ---- reclaim ----------------------------------------------------------------------

// Weights 1, 2, 3 with coefficients 0.5, NaN, 0.25 and a spare row in every partition.
template <size_t W>
std::unique_ptr<Sum<double, W>> reclaim_fixture(size_t n) {
  // The unit count scales with W so that every fixture key fits. The six rows have weights 1, 2,
  // 3, 1, 3, 2.
  auto s = make_sum<double, W>(32 * W, n);
  const std::vector<std::pair<const char*, double>> terms = {
      {"X", 0.5}, {"XZ", kNaN}, {"XZY", 0.25}, {"IIIIZ", 0.75}, {"IYIYIY", 1.0}, {"IIZZ", 0.1}};
  for (const auto& [p, c] : terms) EXPECT_TRUE(s->add(pauli_key<W>(p), c));
  return s;
}

// Each case lists the rows expected to survive, and the removal count must be 6 minus their
// number.
TEST(Reclaim, CutoffRulesAndDispatchForms) {
  struct Case {
    std::string name;
    std::optional<uint32_t> max_weight;
    std::optional<double> min_coeff;
    bool kernel;
    std::vector<const char*> survivors;
  };
  // Max weight 2 drops the two weight-3 rows. min_coeff 0.25 keeps XZY at exactly 0.25 but drops
  // 0.1 and NaN. Both rules together leave only the weight-1 rows with at least 0.5. With a
  // kernel, the kernel's verdict alone decides, and the weight and coefficient fields are ignored.
  const std::vector<Case> cases = {
      {"weight 2 keeps weight 2", 2u, {}, false, {"X", "XZ", "IIIIZ", "IIZZ"}},
      {"coefficient 0.25 keeps 0.25, drops NaN", {}, 0.25, false, {"X", "XZY", "IIIIZ", "IYIYIY"}},
      {"both", 1u, 0.5, false, {"X", "IIIIZ"}},
      {"kernel alone decides", 1u, 100.0, true, {"XZY", "IYIYIY"}},
  };
  // A true verdict keeps the row: the survivors of the kernel case are exactly the weight-3 rows.
  auto verdict = [](const TermView& t, double) { return t.weight >= 3; };
  for (const Case& c : cases) {
    for (const size_t n : {size_t{1}, size_t{3}}) {
      std::optional<Snapshot<double, 1>> first;
      // The three-worker run is done first and its snapshot is stored. The one-worker run must
      // match it, so the result does not depend on the pool size.
      for (const size_t pool : {size_t{3}, size_t{1}}) {
        SCOPED_TRACE(testing::Message() << c.name << " n " << n << " pool " << pool);
        auto s = reclaim_fixture<1>(n);
        for (auto& p : s->partitions) {
          // Row 0 is marked pending in every partition, so the test can check below that a reclaim
          // with a rule clears pending rows.
          p.reset_pending();
          p.hold_back(0, 1.0);
        }
        EmitCutoff cutoff;
        cutoff.max_weight = c.max_weight;
        cutoff.min_coeff = c.min_coeff;
        cutoff.min_terms = 100;  // the floor plays no part
        if (c.kernel) cutoff.term = std::make_shared<RecordingKernel<decltype(verdict)>>(verdict);
        const auto removed = pool_of(pool).install([&] { return s->reclaim<PauliAlgebra>(cutoff); });
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, 6 - c.survivors.size());
        EXPECT_EQ(s->len(), c.survivors.size());
        for (const char* p : c.survivors) EXPECT_TRUE(as_map(*s).count(pauli_key<1>(p))) << p;
        // Pending rows are emptied even in partitions where nothing was removed.
        for (const auto& p : s->partitions) EXPECT_TRUE(p.pending_rows.empty());
        if (!first) {
          first = snapshot(*s);
        } else {
          EXPECT_EQ(snapshot(*s), *first);
        }
      }
    }
  }
}

TEST(Reclaim, NoRuleTouchesNothing) {
  auto s = reclaim_fixture<2>(2);
  s->partitions[0].reset_pending();
  s->partitions[0].hold_back(0, 1.0);
  EmitCutoff cutoff;
  // No weight, coefficient or kernel rule is set. Reclaim removes nothing and leaves the pending
  // row in place, unlike the cases above.
  cutoff.min_terms = 1;
  const auto removed = s->reclaim<PauliAlgebra>(cutoff);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(s->len(), 6u);
  EXPECT_EQ(s->partitions[0].pending_rows.size(), 1u);
}

TEST(Reclaim, MajoranaWithoutSitesRemovesNothingByWeight) {
  auto s = make_sum<double, 1>(0, 2);
  ASSERT_TRUE(s->add(key_of<1>({0, 1, 2, 3, 5, 9}), 1.0));
  ASSERT_TRUE(s->add(key_of<1>({4}), 1.0));
  EmitCutoff cutoff;
  // With no sites, a max weight of 0 still removes neither key, including the six-index one.
  cutoff.max_weight = 0;
  const auto removed = s->reclaim<MajoranaAlgebra>(cutoff);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
}

TEST(Retain, KeepsRowsByAPredicateOnKeyAndCoefficient) {
  auto s = reclaim_fixture<1>(3);
  const auto removed = pool_of(3).install([&] {
    // c == c is false only for NaN, which drops XZ. The count bound drops the two keys with three
    // non-identity positions, which gives 3 removed out of 6.
    return s->retain([](const BasisString<1>& k, const double& c) { return k.count() <= 2 && c == c; });
  });
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(s->len(), 3u);
}

// ---- generic passes -------------------------------------------------------------

TEST(GenericPasses, MapWithCoeffsAndSaturatingSum) {
  // Each pool size starts from a fresh fixture, so the doubled values are checked once per run.
  for (const size_t pool : {size_t{1}, size_t{3}}) {
    auto s = reclaim_fixture<1>(3);
    pool_of(pool).install([&] {
      s->with_coeffs_mut([](std::span<double> cs) {
        // NaN becomes 0.0 and every other coefficient doubles, giving 1, 0, 0.5, 1.5, 2 and 0.2.
        for (double& c : cs) c = c == c ? 2 * c : 0.0;
      });
    });
    const auto lens = pool_of(pool).install([&] { return s->map_partitions([](auto& p) { return p.store.len; }); });
    ASSERT_EQ(lens.size(), 3u);
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(lens[p], s->partitions[p].store.len);
    EXPECT_EQ(as_map(*s).at(pauli_key<1>("XZY")), 0.5);
    using U = u128;
    // Each value is scaled by 100 and converted to u128, and the six results are added: 100 + 0 +
    // 50 + 150 + 200 + 20.
    const U total = pool_of(pool).install([&] { return s->sum_coeffs([](const double& c) { return U(c * 100); }); });
    EXPECT_EQ(total, U(100 + 0 + 50 + 150 + 200 + 20));
    // Six summands of a quarter of the maximum exceed the u128 range, and the total saturates at
    // the all-ones value instead of wrapping.
    const U huge = pool_of(pool).install([&] { return s->sum_coeffs([](const double&) { return ~U{0} / 4; }); });
    EXPECT_EQ(huge, ~U{0});
  }
}

// ---- key-dependent scaling ----------------------------------------------------------

class WordNoise final : public NoiseKernel {
 public:
  // Declares that the factor depends only on the key words, which lets the sum call the batch form
  // per partition.
  Depends depends() const override { return *Depends::from_bits(Depends::kKeyWords); }
  // Gives 1 + (w mod 7)/8 for first key word w, so factors range from 1.0 to 1.75.
  double factor(const TermView& t) const override { return 1.0 + static_cast<double>(t.words[0] % 7) / 8.0; }
  // Row i's words start at words[i * stride]. The factor matches factor() so that the batch path
  // and the per-term path agree.
  void factor_batch(BasisKind, std::span<const uint64_t> words, size_t stride, std::span<const uint32_t> weights,
                    size_t, LayerContext layer, std::span<double> out) const override {
    // Batches can arrive from several workers at once, so the recorded sizes and layers are
    // guarded.
    std::lock_guard<std::mutex> lock(mutex_);
    batches.push_back(weights.size());
    layers.push_back(layer);
    for (size_t i = 0; i < weights.size(); ++i) out[i] = 1.0 + static_cast<double>(words[i * stride] % 7) / 8.0;
  }
  mutable std::mutex mutex_;
  mutable std::vector<size_t> batches;
  mutable std::vector<LayerContext> layers;
};

TEST(ScaleByKey, EveryCoefficientOnceByItsOwnKeyInBatches) {
  for (const size_t pool : {size_t{1}, size_t{2}}) {
    auto s = make_sum<float, 1>(32, 2);
    // 2100 rows split over two partitions, which is enough to need more than one batch in at least
    // one of them.
    for (uint64_t k = 1; k <= 2100; ++k) ASSERT_TRUE(s->add(BasisString<1>{k * 977}, 1.1f));
    WordNoise noise;
    pool_of(pool).install([&] { s->scale_by_key<PauliAlgebra>(noise, LayerContext{3, 9}); });
    for (const auto& p : s->partitions) {
      for (size_t r = 0; r < p.store.len; ++r) {
        const double f = 1.0 + static_cast<double>(p.store.row(r).words[0] % 7) / 8.0;
        // Bit equality checks that each coefficient was multiplied exactly once, in float, by its
        // own factor.
        EXPECT_EQ(bits_of(p.coeffs[r]), bits_of(1.1f * static_cast<float>(f)));
      }
    }
    // Each partition's rows are expected in chunks of at most 1024. For example, 1100 rows give
    // batches of 1024 and 76. Both lists are sorted because workers finish in any order.
    std::vector<size_t> want;
    for (const auto& p : s->partitions) {
      for (size_t left = p.store.len; left > 0; left -= std::min<size_t>(left, 1024)) want.push_back(std::min<size_t>(left, 1024));
    }
    std::sort(want.begin(), want.end());
    std::sort(noise.batches.begin(), noise.batches.end());
    EXPECT_EQ(noise.batches, want);
    for (const auto& l : noise.layers) EXPECT_EQ(l, (LayerContext{3, 9}));
  }
  // Every partition empty: the kernel is never called.
  auto empty = make_sum<double, 1>(32, 2);
  // With every partition empty, factor_batch records no batch.
  WordNoise noise;
  empty->scale_by_key<PauliAlgebra>(noise, {});
  EXPECT_TRUE(noise.batches.empty());
}

TEST(TryScaleByKey, PartitionThenRowOrderAndStopsAtTheFirstError) {
  auto s = make_sum<double, 1>(32, 3);
  for (const char* p : {"X", "YY", "ZZZ", "IX", "IIZ", "XYZX", "IIIIY"}) ASSERT_TRUE(s->add(pauli_key<1>(p), 1.0));
  std::vector<std::pair<BasisString<1>, uint32_t>> want;
  for (const auto& p : s->partitions) {
    for (size_t r = 0; r < p.store.len; ++r) want.emplace_back(p.store.row(r), p.store.row(r).support());
  }
  std::vector<std::pair<BasisString<1>, uint32_t>> seen;
  // Every call succeeds, so the result is empty. The keys and supports seen must follow partition
  // order, then row order, and every coefficient becomes 2.0.
  const auto ok = s->try_scale_by_key<PauliAlgebra>([&](const BasisString<1>& k, uint32_t w) {
    seen.emplace_back(k, w);
    return std::variant<double, std::string>(2.0);
  });
  EXPECT_FALSE(ok.has_value());
  EXPECT_EQ(seen, want);

  // Failing on the fifth call: the four rows before it stay scaled (by 3), the rest do not.
  size_t calls = 0;
  // The fifth call returns an error string. The four earlier rows were already scaled from 2 to 6,
  // and the failing row and all later rows keep 2.0.
  const auto err = s->try_scale_by_key<PauliAlgebra>([&](const BasisString<1>&, uint32_t) {
    return ++calls == 5 ? std::variant<double, std::string>(std::string("stop")) : std::variant<double, std::string>(3.0);
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "stop");
  size_t i = 0;
  for (const auto& p : s->partitions) {
    // i counts rows across partitions in the same order as the calls were made.
    for (size_t r = 0; r < p.store.len; ++r, ++i) EXPECT_EQ(p.coeffs[r], i < 4 ? 6.0 : 2.0);
  }
}

// ---- phase-only rotation ---------------------------------------------------------------

TEST(PhaseOnly, ScalesExactlyTheAnticommutingRows) {
  // scaled holds keys that anticommute with the generator, and these must go from 2.0 to 2.0 ×
  // -0.5 = -1.0. Keys in kept commute with it and must stay 2.0.
  struct Case {
    bool majorana;
    BasisString<1> gen;
    std::vector<BasisString<1>> scaled, kept;
  };
  // Under X, the keys Z, Y and ZZ anticommute, while X, IZ, XX and the identity commute. The
  // Majorana cases list the same split for the generators {0} and {0,1}.
  const std::vector<Case> cases = {
      {false, pauli_key<1>("X"), {pauli_key<1>("Z"), pauli_key<1>("Y"), pauli_key<1>("ZZ")},
       {pauli_key<1>("X"), pauli_key<1>("IZ"), pauli_key<1>("XX"), BasisString<1>{}}},
      {true, key_of<1>({0}), {key_of<1>({1}), key_of<1>({0, 1})}, {key_of<1>({0}), key_of<1>({1, 2}), BasisString<1>{}}},
      {true, key_of<1>({0, 1}), {key_of<1>({1})}, {key_of<1>({2}), key_of<1>({0, 1})}},
  };
  for (const Case& c : cases) {
    auto s = make_sum<double, 1>(16, 3, 1);  // width 1: most rows overflow
    for (const auto& k : c.scaled) ASSERT_TRUE(s->add(k, 2.0));
    for (const auto& k : c.kept) ASSERT_TRUE(s->add(k, 2.0));
    pool_of(3).install([&] {
      if (c.majorana) {
        s->scale_anticommuting<MajoranaAlgebra>(MajoranaAlgebra::make_gen_context(c.gen), -0.5);
      } else {
        s->scale_anticommuting<PauliAlgebra>(PauliAlgebra::make_signed_gen_context(c.gen, -1.0), -0.5);
      }
    });
    const auto m = as_map(*s);
    for (const auto& k : c.scaled) EXPECT_EQ(m.at(k), -1.0);
    for (const auto& k : c.kept) EXPECT_EQ(m.at(k), 2.0);
    // This pass leaves the scan counters untouched.
    EXPECT_EQ(s->scan_counts(), (std::pair<uint64_t, uint64_t>{0, 0}));
  }
}

TEST(PhaseOnly, HalfTurnFlipsSignsIncludingZeroAndKeepsNan) {
  auto s = make_sum<float, 1>(4, 2);
  ASSERT_TRUE(s->add(pauli_key<1>("Z"), 0.0f));
  ASSERT_TRUE(s->add(pauli_key<1>("Y"), 1.25f));
  ASSERT_TRUE(s->add(pauli_key<1>("ZZ"), std::numeric_limits<float>::quiet_NaN()));
  ASSERT_TRUE(s->add(pauli_key<1>("IZ"), std::numeric_limits<float>::quiet_NaN()));
  // The factor for a half turn is applied to the keys that anticommute with X (Z, Y and ZZ). IZ
  // commutes with X and is left as is.
  const auto factor = CoeffRepr<float>::phase_only_scale(std::numbers::pi, 1e-9);
  ASSERT_TRUE(factor.has_value());
  s->scale_anticommuting<PauliAlgebra>(PauliAlgebra::make_gen_context(pauli_key<1>("X")), *factor);
  const auto m = as_map(*s);
  // Zero times the factor must come out as negative zero, so bits are compared instead of values.
  EXPECT_EQ(bits_of(m.at(pauli_key<1>("Z"))), bits_of(-0.0f));
  EXPECT_EQ(m.at(pauli_key<1>("Y")), -1.25f);
  EXPECT_TRUE(std::isnan(m.at(pauli_key<1>("ZZ"))));
  EXPECT_TRUE(std::isnan(m.at(pauli_key<1>("IZ"))));
}

// ---- expectation value --------------------------------------------------------------

template <class A, class F>
double expectation_of(const std::vector<std::pair<BasisString<1>, F>>& terms, std::vector<uint64_t> fock,
                      size_t n_units = 8, size_t n = 3) {
  // Builds a sum with n partitions (3 by default) and evaluates the expectation in a pool of the
  // same size.
  auto s = make_sum<F, 1>(n_units, n);
  for (const auto& [k, c] : terms) EXPECT_TRUE(s->add(k, c));
  return pool_of(n).install([&] { return s->template expectation<A>(fock); });
}

TEST(Expectation, PauliAndMajoranaValuesInFockStates) {
  struct Case {
    bool majorana;
    std::vector<std::pair<BasisString<1>, double>> terms;
    std::vector<uint64_t> fock;
    double want;
  };
  // Z-type terms give ±coefficient by the parity of the occupied units they cover, terms with an X
  // or Y part give 0, and the identity key gives its coefficient. For example, ZZ with state 0b01
  // has one occupied unit, which gives -1.
  const std::vector<Case> cases = {
      {false, {{pauli_key<1>("Z"), 0.5}, {pauli_key<1>("IX"), -0.25}}, {}, 0.5},
      {false, {{pauli_key<1>("Z"), 0.5}, {pauli_key<1>("IX"), -0.25}}, {0, 0}, 0.5},
      {false, {{pauli_key<1>("ZZ"), 1.0}}, {0b01}, -1.0},
      {false, {{pauli_key<1>("ZZ"), 1.0}}, {0b11}, 1.0},
      {false, {{pauli_key<1>("Y"), 1.0}}, {0b1}, 0.0},
      {false, {{BasisString<1>{}, 0.75}}, {0b111}, 0.75},
      {false, {{pauli_key<1>("Z"), 1.0}}, {uint64_t{1} << 40}, 1.0},  // bits past the units change nothing
      {true, {{key_of<1>({0, 1}), 1.0}}, {0}, -1.0},
      {true, {{key_of<1>({0, 1}), 1.0}}, {1}, 1.0},
      {true, {{key_of<1>({0, 1, 2, 3}), 1.0}}, {0b00}, -1.0},
      {true, {{key_of<1>({0, 1, 2, 3}), 1.0}}, {0b11}, -1.0},
      {true, {{key_of<1>({0, 1, 2, 3}), 1.0}}, {0b01}, 1.0},
      {true, {{key_of<1>({0, 1, 2, 3}), 1.0}}, {0b10}, 1.0},
      {true, {{key_of<1>({0}), 1.0}}, {1}, 0.0},
      {true, {{BasisString<1>{}, -2.0}}, {0b1011}, -2.0},
  };
  for (const Case& c : cases) {
    const double got = c.majorana ? expectation_of<MajoranaAlgebra, double>(c.terms, c.fock)
                                  : expectation_of<PauliAlgebra, double>(c.terms, c.fock);
    EXPECT_EQ(got, c.want);
  }
  // A float coefficient enters as its exact double value.
  const std::vector<std::pair<BasisString<1>, float>> tenth = {{pauli_key<1>("Z"), 0.1f}};
  EXPECT_EQ((expectation_of<PauliAlgebra, float>(tenth, {})), static_cast<double>(0.1f));
  // The sum runs in double: float coefficients 2^24, 1, -2^24 give 1, which a float sum loses.
  const std::vector<std::pair<BasisString<1>, float>> wide = {
      {pauli_key<1>("Z"), 16777216.0f}, {pauli_key<1>("IZ"), 1.0f}, {pauli_key<1>("IIZ"), -16777216.0f}};
  EXPECT_EQ((expectation_of<PauliAlgebra, float>(wide, {})), 1.0);
  // A zero trace still multiplies: an infinite coefficient there makes NaN.
  const std::vector<std::pair<BasisString<1>, double>> inf = {{pauli_key<1>("X"), kInf}};
  EXPECT_TRUE(std::isnan(expectation_of<PauliAlgebra, double>(inf, {})));
}

TEST(Expectation, SummationOrderIsFixed) {
  auto s = make_sum<double, 1>(8, 3);
  // A sum with no rows returns negative zero, not positive zero.
  EXPECT_EQ(bits_of(pool_of(3).install([&] { return s->expectation<PauliAlgebra>({}); })), bits_of(-0.0));
  // Rows in storage order within a partition...
  for (const auto& [p, c] : std::vector<std::pair<const char*, double>>{{"Z", 1e16}, {"IZ", 1.0}, {"IIZ", -1e16}}) {
    // Rows are put straight into partition 1 to fix their order, bypassing routing by hash.
    ASSERT_TRUE(s->partitions[1].add(pauli_key<1>(p), c));
  }
  // 1e16 + 1 rounds back to 1e16, and subtracting 1e16 leaves 0. This shows that the rows were
  // added in storage order.
  EXPECT_EQ(pool_of(3).install([&] { return s->expectation<PauliAlgebra>({}); }), 0.0);
  // ...and partitions by the halving tree: p0 + (p1 + p2).
  for (const size_t pool : {size_t{1}, size_t{3}, size_t{8}}) {
    // Here p1 + p2 cancels to 0 before p0 is added, which gives exactly 1 for every pool size.
    // Adding left to right would give 0.
    auto t = make_sum<double, 1>(8, 3);
    ASSERT_TRUE(t->partitions[0].add(pauli_key<1>("Z"), 1.0));
    ASSERT_TRUE(t->partitions[1].add(pauli_key<1>("IZ"), 1e16));
    ASSERT_TRUE(t->partitions[2].add(pauli_key<1>("IIZ"), -1e16));
    // Pool sizes below, equal to and above the partition count must all give the same value.
    EXPECT_EQ(pool_of(pool).install([&] { return t->expectation<PauliAlgebra>({}); }), 1.0);
  }
}

TEST(Expectation, ThroughTheFrame) {
  auto s = make_sum<double, 1>(4, 2);
  ASSERT_TRUE(s->add(pauli_key<1>("Z"), 0.5));
  ASSERT_TRUE(s->add(pauli_key<1>("X"), kNaN));
  ASSERT_TRUE(s->add(BasisString<1>{}, 0.25));
  s->frame.readout[1].sign = -1.0;  // the Z bit of qubit 0 reads out as -Z0
  s->frame.identity = false;
  // The X row's zero diagonal times NaN gives NaN for both basis states.
  for (const uint64_t state : {0u, 1u}) {
    const double v = pool_of(2).install([&] { return s->expectation<PauliAlgebra>(std::vector<uint64_t>{state}); });
    EXPECT_TRUE(std::isnan(v));  // NaN x 0 from the X row
  }
  auto t = make_sum<double, 1>(4, 2);
  ASSERT_TRUE(t->add(pauli_key<1>("Z"), 0.5));
  ASSERT_TRUE(t->add(pauli_key<1>("X"), 3.0));
  ASSERT_TRUE(t->add(BasisString<1>{}, 0.25));
  t->frame.readout[1].sign = -1.0;
  t->frame.identity = false;
  // In state 0, Z0 reads +1 and the sign flips it to -0.5. In state 1 it gives +0.5. The X row
  // adds 3 × 0.
  EXPECT_EQ(t->expectation<PauliAlgebra>(std::vector<uint64_t>{0}), 0.25 - 0.5);
  EXPECT_EQ(t->expectation<PauliAlgebra>(std::vector<uint64_t>{1}), 0.25 + 0.5);
  // With the flag set the rows are not read, whatever they hold.
  t->frame.identity = true;
  EXPECT_EQ(t->expectation<PauliAlgebra>(std::vector<uint64_t>{0}), 0.75);
}

// ---- count below a threshold -----------------------------------------------------------

TEST(TermsBelow, StrictMagnitudeComparisonInDouble) {
  // Keys 1 to 7 each get one coefficient, so the count can be matched against the list directly.
  auto d = make_sum<double, 1>(8, 3);
  const std::vector<double> cs = {-0.25, 0.25, 0.0, -0.0, kNaN, kInf, 1e300};
  for (size_t i = 0; i < cs.size(); ++i) ASSERT_TRUE(d->add(BasisString<1>{i + 1}, cs[i]));
  struct Case {
    double threshold;
    uint64_t count;
  };
  // The comparison is strict on magnitude. 0.5 counts ±0.25 and both zeros. 0.25 counts only the
  // zeros. A NaN threshold counts nothing. Infinity counts the four finite small values plus
  // 1e300, but not the infinity or the NaN.
  for (const Case c : {Case{0.5, 4}, Case{0.25, 2}, Case{0.0, 0}, Case{-1.0, 0}, Case{kNaN, 0}, Case{kInf, 5}}) {
    EXPECT_EQ(pool_of(3).install([&] { return d->terms_below(c.threshold); }), c.count) << c.threshold;
  }
  auto f = make_sum<float, 1>(8, 2);
  ASSERT_TRUE(f->add(BasisString<1>{1}, 1e-4f));  // slightly below 1e-4
  ASSERT_TRUE(f->add(BasisString<1>{2}, 0.1f));   // slightly above 0.1
  // The float 1e-4f widens to a double just under 1e-4 and is counted. The float 0.1f widens to a
  // double just over 0.1 and is not, so both thresholds give 1.
  EXPECT_EQ(f->terms_below(1e-4), 1u);
  EXPECT_EQ(f->terms_below(0.1), 1u);
  EXPECT_EQ((make_sum<float, 1>(8, 2)->terms_below(1.0)), 0u);
}

// ---- term export ---------------------------------------------------------------

TEST(Export, PartitionThenRowOrderThroughTheFrame) {
  // Rows are placed in partitions 0 and 2, with partition 1 left empty, to check that the iterator
  // skips an empty partition.
  auto s = make_sum<float, 1>(4, 3);
  ASSERT_TRUE(s->partitions[0].add(pauli_key<1>("Z"), 1.0f));
  ASSERT_TRUE(s->partitions[0].add(pauli_key<1>("X"), -0.0f));
  ASSERT_TRUE(s->partitions[2].add(pauli_key<1>("IZ"), 2.0f));
  auto walk = [&] {
    std::vector<std::tuple<BasisString<1>, double, float>> out;
    // lower_bound is 0 here. next returns the key, a sign and the stored coefficient, and keeps
    // returning empty once the iterator is exhausted.
    auto it = s->iter<PauliAlgebra>();
    EXPECT_EQ(it.lower_bound(), 0u);
    while (auto t = it.next()) out.emplace_back(t->key, t->sign, t->coeff);
    EXPECT_FALSE(it.next().has_value());
    return out;
  };
  const auto plain = walk();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(std::get<0>(plain[0]), pauli_key<1>("Z"));
  EXPECT_EQ(std::get<0>(plain[1]), pauli_key<1>("X"));
  EXPECT_EQ(bits_of(std::get<2>(plain[1])), bits_of(-0.0f));
  EXPECT_EQ(std::get<0>(plain[2]), pauli_key<1>("IZ"));
  for (const auto& t : plain) EXPECT_EQ(std::get<1>(t), 1.0);

  // A frame that maps Z0 to -Y0 (readout of bit 1) and X0 to X0.
  s->frame.readout[1] = {pauli_key<1>("Y"), -1.0};
  // With the frame switched on, Z0 comes out as Y0 with sign -1, and X0 comes out unchanged with
  // sign 1.
  s->frame.identity = false;
  const auto framed = walk();
  EXPECT_EQ(std::get<0>(framed[0]), pauli_key<1>("Y"));
  EXPECT_EQ(std::get<1>(framed[0]), -1.0);
  EXPECT_EQ(std::get<0>(framed[1]), pauli_key<1>("X"));
  EXPECT_EQ(std::get<1>(framed[1]), 1.0);

  // An empty sum yields nothing on the first call.
  auto empty = make_sum<double, 1>(4, 2);
  EXPECT_FALSE(empty->iter<MajoranaAlgebra>().next().has_value());
}

// ---- the exchange entry -------------------------------------------------------------

TEST(ApplyExchange, CommutingGeneratorStillRunsBothPhasesAndNoClaims) {
  // ZZ commutes with both Z and IZ, so no children are added and the snapshot is unchanged. Both
  // phases still record time, and the claims phase records none.
  auto s = make_sum<double, 1>(8, 2);
  ASSERT_TRUE(s->add(pauli_key<1>("Z"), 1.0));
  ASSERT_TRUE(s->add(pauli_key<1>("IZ"), 2.0));
  // A seeded rescue entry for key Z. It must be emptied, while the snapshot still equals the one
  // taken before.
  s->rescue_outboxes[1][0].push_back(Routed<double, 1>{pauli_key<1>("Z"), pauli_key<1>("Z").hash_value(), 5.0});
  const auto before = snapshot(*s);
  const auto added = pool_of(2).install([&] {
    return s->apply_exchange<PauliAlgebra>(PauliAlgebra::make_gen_context(pauli_key<1>("ZZ")), 0.3, EmitCutoff::none());
  });
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(snapshot(*s), before);
  EXPECT_GT(s->scan_seconds, 0.0);
  EXPECT_GT(s->absorb_seconds, 0.0);
  EXPECT_EQ(s->claims_seconds, 0.0);
  EXPECT_GT(s->phase_busy_seconds().first, 0.0);
  EXPECT_TRUE(s->rescue_outboxes[1][0].empty());  // emptied by its partition's release step
  ASSERT_EQ(s->outboxes.size(), 2u);
}

// With a single partition and a ceiling of 3, the two rows, which both anticommute with XX, cannot
// take their children, and the exchange returns failure.
TEST(ApplyExchange, CeilingFailureReleasesTheMatricesAndRefusesAFurtherExchange) {
  auto s = make_sum<double, 1>(8, 1);
  ASSERT_TRUE(s->add(pauli_key<1>("Z"), 1.0));
  ASSERT_TRUE(s->add(pauli_key<1>("IZ"), 2.0));
  const auto ctx = PauliAlgebra::make_gen_context(pauli_key<1>("XX"));
  {
    test_hooks::ScopedRowCeiling ceiling(3);
    EXPECT_FALSE(s->apply_exchange<PauliAlgebra>(ctx, 0.3, EmitCutoff::none()));
  }
  // The scan ran and the absorb phase did not. Both outbox matrices are left empty, and any
  // further exchange on this sum throws InternalFailure.
  EXPECT_GT(s->scan_seconds, 0.0);
  EXPECT_EQ(s->absorb_seconds, 0.0);
  EXPECT_TRUE(s->outboxes.empty());
  EXPECT_TRUE(s->rescue_outboxes.empty());
  EXPECT_THROW((void)s->apply_exchange<PauliAlgebra>(ctx, 0.3, EmitCutoff::none()), InternalFailure);
}


// The exchange takes a handle coefficient type as it is: no early decline, complete values
// held back, the same numbers as in double precision.
TEST(ApplyExchange, HandleCoefficientsWithoutRotationFactors) {
  // A random scenario supplies the starting terms and a gate list, and both sums go through the
  // same gates.
  const auto sc = random_scenario<PauliAlgebra, double, 2>(5, false);
  for (const size_t n : {size_t{1}, size_t{3}}) {
    auto plain = make_sum<double, 2>(64, n, 4);
    auto handles = make_sum<Handle, 2>(64, n, 4);
    for (const auto& [k, c] : sc.terms) {
      ASSERT_TRUE(plain->add(k, c));
      ASSERT_TRUE(handles->add(k, Handle{std::make_shared<const double>(c)}));
    }
    for (const auto& g : sc.gates) {
      const auto ctx = PauliAlgebra::make_signed_gen_context(g.gen, g.sign);
      // A double sum and a Handle sum run the same gates, in each case with a pool of n workers.
      ASSERT_TRUE(pool_of(n).install([&] { return plain->apply_exchange<PauliAlgebra>(ctx, g.theta, EmitCutoff::none()); }));
      ASSERT_TRUE(pool_of(n).install(
          [&] { return handles->apply_exchange<PauliAlgebra>(ctx, HandleParam{g.theta}, EmitCutoff::none()); }));
    }
    for (size_t p = 0; p < n; ++p) {
      const auto& a = plain->partitions[p];
      const auto& b = handles->partitions[p];
      ASSERT_EQ(a.store.len, b.store.len);
      for (size_t r = 0; r < a.store.len; ++r) {
        EXPECT_EQ(a.store.row(r), b.store.row(r));
        // Rows must line up one for one, and each Handle value must have the same bits as the
        // double coefficient.
        EXPECT_EQ(bits_of(a.coeffs[r]), bits_of(*b.coeffs[r].v));
      }
    }
    // Every magnitude is 0.0, so a positive coefficient cutoff holds every child back.
    EmitCutoff cutoff;
    // Because every Handle magnitude is 0.0, this cutoff declines every child: len stays the same,
    // nothing is left needing a phase, and the scan reports at least one decline.
    cutoff.min_coeff = 1e-9;
    const size_t before = handles->len();
    const auto ctx = PauliAlgebra::make_gen_context(sc.gates[0].gen);
    ASSERT_TRUE(handles->apply_exchange<PauliAlgebra>(ctx, HandleParam{0.4}, cutoff));
    EXPECT_EQ(handles->len(), before);
    for (const auto& part : handles->partitions) EXPECT_FALSE(part.pending_needs_phase);
    const auto [visited, declined] = handles->scan_counts();
    EXPECT_GT(declined, 0u);
  }
}

}  // namespace
}  // namespace quivex
