#include "core/engine/absorb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/engine/partitioned_term_sum.h"
#include "core/engine/partitioned_term_sum_test_util.h"
#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"

namespace quivex {
namespace {

using namespace testing_util;
using Ctx1 = PauliGenContext<1>;

template <class F>
Routed<F, 1> routed(const char* p, F c) {
  const auto k = pauli_key<1>(p);
  return Routed<F, 1>{k, k.hash_value(), c};
}

template <class F>
std::vector<std::string> row_keys(const Part<F, 1>& part) {
  std::vector<std::string> out;
  for (size_t r = 0; r < part.store.len; ++r) {
    const auto k = part.store.row(r);
    std::string s;
    for (size_t q = 0; q < 6; ++q) s += "IXZY"[(k.words[0] >> (2 * q)) & 3];
    while (!s.empty() && s.back() == 'I') s.pop_back();
    out.push_back(s);
  }
  return out;
}

// The inbound column of partition 1 of 3 is read source by source, each vector in order;
// new keys become rows in that order, present ones merge, and only held-back rows are claimed.
TEST(AbsorbInto, MergesAndAppendsInSourceOrderAndClaimsHeldBackRows) {
  Part<float, 1> part(32, 4);
  ASSERT_TRUE(part.add(pauli_key<1>("Z"), 1.0f));    // row 0: holds a branch back
  ASSERT_TRUE(part.add(pauli_key<1>("IZ"), 0.1f));   // row 1: holds none
  part.reset_pending();
  part.hold_back(0, 0.25f);
  ASSERT_TRUE(part.add(pauli_key<1>("IIZ"), 2.0f));  // row 2: beyond the pending table

  auto inbound = make_outbox_matrix<float, 1>(3);
  inbound[0][1] = {routed("X", 0.0f), routed("Z", 0.3f)};
  inbound[2][1] = {routed("Y", std::numeric_limits<float>::quiet_NaN()), routed("X", 1.5f), routed("IZ", 0.2f),
                   routed("IIZ", 1.0f)};
  inbound[1][0] = {routed("XX", 5.0f)};  // another partition's column: never read
  inbound[2][2] = {routed("XXX", 5.0f)};
  std::atomic<uint64_t> busy{0};
  const auto added = absorb_into<PauliAlgebra>(1, part, inbound, 3, nullptr, nullptr, busy);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(row_keys(part), (std::vector<std::string>{"Z", "IZ", "IIZ", "X", "Y"}));
  EXPECT_EQ(part.coeffs[0], 1.0f + 0.3f);
  EXPECT_EQ(part.coeffs[1], 0.1f + 0.2f);  // one single-precision addition
  EXPECT_EQ(part.coeffs[2], 3.0f);
  EXPECT_EQ(part.coeffs[3], 0.0f + 1.5f);  // the second X merged into the row the first made
  EXPECT_TRUE(std::isnan(part.coeffs[4]));
  EXPECT_EQ(part.hits, 4u);
  EXPECT_EQ(part.claimed_rows, (std::vector<uint32_t>{0}));
  EXPECT_GT(busy.load(), 0u);
  // Inbound vectors are only read.
  EXPECT_EQ(inbound[0][1].size(), 2u);
  EXPECT_EQ(inbound[2][1].size(), 4u);
}

TEST(AbsorbInto, NoInboundEntriesStillReleasesAndTimes) {
  Part<double, 1> part(32, 4);
  ASSERT_TRUE(part.add(pauli_key<1>("Z"), 1.0));
  auto inbound = make_outbox_matrix<double, 1>(2);
  auto rescue = make_outbox_matrix<double, 1>(2);
  rescue[0][1].push_back(routed("Y", 4.0));  // last gate's release
  WorkerSlots<OutboxRow<double, 1>> rows(rescue);
  const Ctx1 ctx = PauliAlgebra::make_gen_context(pauli_key<1>("X"));
  std::atomic<uint64_t> busy{0};
  const auto added = absorb_into<PauliAlgebra>(0, part, inbound, 2, &ctx, &rows, busy);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  EXPECT_TRUE(rescue[0][0].empty() && rescue[0][1].empty());
  EXPECT_EQ(part.emitted, 0u);
  EXPECT_GT(busy.load(), 0u);
}

// Released branches: the held value times -Im of the product's phase when the scan declined
// it before forming the phase, else as stored; in claim order, to the owner of the child key.
// Under X0: Z0 -> +sign Y0 (phase sign i^3), Y0 -> -sign Z0 (phase sign i^1).
template <class F>
void check_release(double sign, bool needs_phase) {
  SCOPED_TRACE(testing::Message() << "sign " << sign << " needs_phase " << needs_phase << " F " << sizeof(F));
  Part<F, 1> part(32, 4);
  const F held_z = static_cast<F>(0.1), held_y = static_cast<F>(-0.3), held_x = static_cast<F>(7.0);
  ASSERT_TRUE(part.add(pauli_key<1>("Y"), F(1)));
  ASSERT_TRUE(part.add(pauli_key<1>("Z"), F(2)));
  ASSERT_TRUE(part.add(pauli_key<1>("YX"), F(3)));
  part.reset_pending();
  part.hold_back(0, held_y);
  part.hold_back(1, held_z);
  part.hold_back(2, held_x);
  part.pending_needs_phase = needs_phase;
  auto inbound = make_outbox_matrix<F, 1>(1);
  inbound[0][0] = {routed("YX", F(1)), routed("Z", F(1)), routed("Y", F(1))};  // claims rows 2, 1, 0
  auto rescue = make_outbox_matrix<F, 1>(1);
  WorkerSlots<OutboxRow<F, 1>> rows(rescue);
  const auto ctx = PauliAlgebra::make_signed_gen_context(pauli_key<1>("X"), sign);
  std::atomic<uint64_t> busy{0};
  const size_t cap = part.claimed_rows.capacity();
  ASSERT_TRUE(absorb_into<PauliAlgebra>(0, part, inbound, 1, &ctx, &rows, busy));
  const F s = static_cast<F>(sign);
  const std::vector<std::pair<const char*, F>> want = {
      {"ZX", needs_phase ? held_x * -s : held_x},  // Y0 X1 -> -sign Z0 X1
      {"Y", needs_phase ? held_z * s : held_z},
      {"Z", needs_phase ? held_y * -s : held_y},
  };
  ASSERT_EQ(rescue[0][0].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(rescue[0][0][i].key == pauli_key<1>(want[i].first)) << i;
    EXPECT_EQ(rescue[0][0][i].hash, rescue[0][0][i].key.hash_value());
    EXPECT_EQ(bits_of(rescue[0][0][i].coeff), bits_of(want[i].second)) << i;
  }
  EXPECT_EQ(part.emitted, 3u);
  EXPECT_TRUE(part.claimed_rows.empty());
  EXPECT_GE(part.claimed_rows.capacity(), std::max<size_t>(cap, 3));
  EXPECT_EQ(part.pending_rows.size(), 3u);  // the held-back state stays until the next scan
  EXPECT_EQ(bits_of(part.pending_vals[1]), bits_of(held_z));
}

TEST(DrainClaims, ReleasedValueCarriesThePhaseExactlyOnce) {
  for (const double sign : {1.0, -1.0}) {
    for (const bool needs_phase : {true, false}) {
      check_release<double>(sign, needs_phase);
      check_release<float>(sign, needs_phase);
    }
  }
}

TEST(DrainClaims, AClaimedRowWithoutBranchIsAnInternalFailure) {
  Part<double, 1> part(32, 4);
  ASSERT_TRUE(part.add(pauli_key<1>("Z"), 1.0));
  part.reset_pending();
  part.claimed_rows.push_back(0);
  OutboxRow<double, 1> row(1);
  try {
    drain_claims<PauliAlgebra>(part, PauliAlgebra::make_gen_context(pauli_key<1>("X")), 1, row);
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "a claimed row holds a branch");
  }
}

// ---- the phase over all partitions ---------------------------------------------------

struct AbsorbSetup {
  std::vector<Part<double, 1>> parts;
  OutboxMatrix<double, 1> inbound;
};

// Each partition holds keys with held-back branches; the inbound matrix hits some of them
// and brings new keys, from every source.
AbsorbSetup random_setup(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  AbsorbSetup s;
  for (size_t p = 0; p < n; ++p) s.parts.push_back(Part<double, 1>::with_inline_positions(32, 4));
  std::vector<BasisString<1>> keys;
  for (int i = 0; i < 300; ++i) {
    BasisString<1> k{rng() & rng() & rng()};
    if (s.parts[partition_of(k, n)].add(k, 1.0)) keys.push_back(k);
  }
  for (auto& p : s.parts) {
    p.reset_pending();
    for (size_t r = 0; r < p.store.len; r += 2) p.hold_back(r, 0.5 + static_cast<double>(r));
  }
  s.inbound = make_outbox_matrix<double, 1>(n);
  for (int i = 0; i < 600; ++i) {
    BasisString<1> k = i % 3 == 0 ? BasisString<1>{rng()} : keys[rng() % keys.size()];
    s.inbound[rng() % n][partition_of(k, n)].push_back(
        Routed<double, 1>{k, k.hash_value(), static_cast<double>(rng() % 100) / 7.0});
  }
  return s;
}

TEST(AbsorbExchange, SamePartitionsAndReleasesOnEveryPath) {
  const size_t n = 3;
  const auto ctx = PauliAlgebra::make_gen_context(pauli_key<1>("XYZZ"));
  std::optional<std::pair<std::vector<Snapshot<double, 1>>, OutboxMatrix<double, 1>>> first;
  for (const size_t pool : {size_t{3}, size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE(testing::Message() << "pool " << pool);
    AbsorbSetup s = random_setup(n, 11);
    size_t rows_before = 0;
    for (const auto& p : s.parts) rows_before += p.store.len;
    auto rescue = make_outbox_matrix<double, 1>(n);
    std::atomic<uint64_t> busy{0};
    const auto added = pool_of(pool).install([&] {
      return absorb_exchange<PauliAlgebra>(s.parts, s.inbound, n, busy,
                                           ClaimTarget<PauliAlgebra, double, 1>{ctx, rescue});
    });
    ASSERT_TRUE(added);
    size_t rows_after = 0, claims = 0;
    for (const auto& p : s.parts) {
      rows_after += p.store.len;
      claims += p.emitted;
      EXPECT_TRUE(p.claimed_rows.empty());
    }
    EXPECT_EQ(*added, rows_after - rows_before);
    EXPECT_GT(*added, 0u);
    EXPECT_GT(claims, 0u);
    std::vector<Snapshot<double, 1>> snaps;
    for (auto& p : s.parts) {
      Snapshot<double, 1> one;
      for (size_t r = 0; r < p.store.len; ++r) {
        auto& v = one.parts.emplace_back();
        v.emplace_back(p.store.row(r), bits_of(p.coeffs[r]));
      }
      snaps.push_back(one);
    }

    // The rescue call without claim target: claims stay listed, rescue rows untouched.
    const auto rescue_copy = rescue;
    const auto again = pool_of(pool).install(
        [&] { return absorb_exchange<PauliAlgebra>(s.parts, rescue, n, busy, std::nullopt); });
    ASSERT_TRUE(again);
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = 0; b < n; ++b) EXPECT_EQ(rescue[a][b].size(), rescue_copy[a][b].size());
    }

    if (!first) {
      first.emplace(snaps, rescue);
      continue;
    }
    EXPECT_EQ(snaps, first->first);
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = 0; b < n; ++b) {
        ASSERT_EQ(rescue[a][b].size(), first->second[a][b].size());
        for (size_t i = 0; i < rescue[a][b].size(); ++i) {
          EXPECT_TRUE(rescue[a][b][i].key == first->second[a][b][i].key);
          EXPECT_EQ(rescue[a][b][i].coeff, first->second[a][b][i].coeff);
        }
      }
    }
  }
}

TEST(AbsorbExchange, NoPartitionsIsAnEmptySuccess) {
  std::vector<Part<double, 1>> parts;
  OutboxMatrix<double, 1> inbound;
  std::atomic<uint64_t> busy{0};
  const auto added = absorb_exchange<PauliAlgebra>(parts, inbound, 0, busy, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(busy.load(), 0u);
}

// A partition at the row ceiling: merges before the failing entry stand, nothing after it is
// taken, its rescue row is left alone. In broadcast mode the other partitions finish; with
// one thread the partitions after the failing one never start.
TEST(AbsorbExchange, CeilingStopsThePartitionAndFailsThePhase) {
  for (const size_t pool : {size_t{2}, size_t{1}}) {
    SCOPED_TRACE(testing::Message() << "pool " << pool);
    const size_t n = 2;
    std::vector<Part<double, 1>> parts;
    for (size_t p = 0; p < n; ++p) parts.push_back(Part<double, 1>::with_inline_positions(32, 4));
    // Four keys of each partition; partition 0 is full at a ceiling of 4 rows.
    std::vector<std::vector<BasisString<1>>> keys(n);
    for (uint64_t w = 1; keys[0].size() < 6 || keys[1].size() < 6; ++w) {
      const BasisString<1> k{w};
      if (keys[partition_of(k, n)].size() < 6) keys[partition_of(k, n)].push_back(k);
    }
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(parts[0].add(keys[0][i], 1.0));
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(parts[1].add(keys[1][i], 1.0));
    auto inbound = make_outbox_matrix<double, 1>(n);
    auto msg = [](const BasisString<1>& k) { return Routed<double, 1>{k, k.hash_value(), 2.0}; };
    inbound[0][0] = {msg(keys[0][0]), msg(keys[0][4]), msg(keys[0][1])};
    inbound[1][1] = {msg(keys[1][0]), msg(keys[1][2]), msg(keys[1][3])};
    auto rescue = make_outbox_matrix<double, 1>(n);
    rescue[0][1].push_back(msg(keys[1][0]));
    rescue[1][0].push_back(msg(keys[0][0]));
    const auto ctx = PauliAlgebra::make_gen_context(pauli_key<1>("X"));
    std::atomic<uint64_t> busy{0};
    test_hooks::ScopedRowCeiling ceiling(4);
    const auto added = pool_of(pool).install([&] {
      return absorb_exchange<PauliAlgebra>(parts, inbound, n, busy, ClaimTarget<PauliAlgebra, double, 1>{ctx, rescue});
    });
    EXPECT_FALSE(added);
    EXPECT_EQ(parts[0].store.len, 4u);
    EXPECT_EQ(parts[0].coeffs[0], 3.0);  // merged before the failing entry
    EXPECT_EQ(parts[0].coeffs[1], 1.0);  // after it: never taken
    EXPECT_EQ(rescue[0][1].size(), 1u);  // the failing partition's rescue row is untouched
    if (pool == 2) {
      EXPECT_EQ(parts[1].store.len, 4u);
      EXPECT_EQ(parts[1].coeffs[0], 3.0);
      EXPECT_TRUE(rescue[1][0].empty());  // the other partition released (nothing) into its row
    } else {
      EXPECT_EQ(parts[1].store.len, 2u);
      EXPECT_EQ(parts[1].coeffs[0], 1.0);
      EXPECT_EQ(rescue[1][0].size(), 1u);
    }
  }
}

// ---- worked values of the claim path, through a whole exchange --------------------------

struct Worked {
  std::vector<std::pair<const char*, double>> terms;
  const char* gen;
  double theta;
  double min_coeff;
  std::vector<std::pair<const char*, double>> want;
};

TEST(Claims, WorkedValuesThroughTheExchange) {
  const std::vector<Worked> cases = {
      // X0's child (0.0998) is held back; Y0's child hits X0, which claims it back onto Y0.
      {{{"X", 1.0}, {"Y", 6.0}}, "Z", 0.1, 0.5, {{"X", 1.5940046651589947}, {"Y", 5.870191575021327}}},
      // X0's child (0.0059) is held back and claimed by Z0's child landing on X0.
      {{{"Z", 1.0}, {"X", 0.02}}, "Y", 0.3, 0.01, {{"Z", 0.9612468932588327}}},
  };
  for (const Worked& w : cases) {
    for (const size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
      for (const size_t pool : {size_t{1}, n}) {
        SCOPED_TRACE(testing::Message() << w.gen << " n " << n << " pool " << pool);
        auto sum = Sum<double, 1>::with_inline_positions(32, n, 4);
        for (const auto& [p, c] : w.terms) ASSERT_TRUE(sum.add(pauli_key<1>(p), c));
        EmitCutoff cutoff;
        cutoff.min_coeff = w.min_coeff;
        const auto ctx = PauliAlgebra::make_gen_context(pauli_key<1>(w.gen));
        const auto added = pool_of(pool).install([&] { return sum.apply_exchange<PauliAlgebra>(ctx, w.theta, cutoff); });
        ASSERT_TRUE(added);
        EXPECT_EQ(*added, 0u);
        EXPECT_EQ(sum.len(), w.terms.size());
        const auto terms = as_map(sum);
        for (const auto& [p, c] : w.want) EXPECT_EQ(terms.at(pauli_key<1>(p)), c) << p;
        EXPECT_EQ(sum.scan_counts(), (std::pair<uint64_t, uint64_t>{2, 1}));
        EXPECT_EQ(sum.exchange_counts(), (std::pair<uint64_t, uint64_t>{2, 2}));  // one routed, one released
        EXPECT_GT(sum.claims_seconds, 0.0);
      }
    }
  }
}

}  // namespace
}  // namespace quivex
