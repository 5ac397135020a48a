/*
 * Checks MajoranaAlgebra's key-level product, anticommutation, weight, trace and key conversions,
 * and the two-plane term encoding of MajoranaBasis. There are two kinds of reference. Dense
 * Jordan-Wigner matrices from gamma and monomial_matrix fit in three sites. Plain site loops
 * (reference_weight, reference_trace) run at every width. Typed tests repeat each check for keys
 * of 1 to 64 words and seed the generator with the width, so a failure reproduces. Wide random
 * keys are compared with dense matrices by relabelling their modes in order, and the key-level
 * results are also compared with MajoranaMonomial's own methods so the two stay in step.
 */
#include "majorana/majorana_algebra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "core/base/error.h"
#include "tests/cpp/dense.h"
#include "tests/cpp/keys.h"

namespace quivex {
namespace {

// ---- Dense reference: Jordan-Wigner matrices, qubit k acting on bit k of the state index.

using testing_support::cd;
using testing_support::key_of;
using testing_support::kron;
using testing_support::Mat;
using testing_support::single;

// gamma_2k = Z_0..Z_{k-1} X_k, gamma_2k+1 = Z_0..Z_{k-1} Y_k.
Mat gamma(size_t j, size_t n_sites) {
  // Builds the Kronecker product one site at a time and puts each new site on the left, so site k
  // ends up as bit k of the state index; for j = 3 on two sites this gives Y on site 1 times Z on
  // site 0.
  Mat r = Mat::Identity(1, 1);
  for (size_t k = 0; k < n_sites; ++k) {
    // Sites below j / 2 carry the Z string, site j / 2 carries X for even j and Y for odd j, and
    // sites above it carry the identity.
    const char c = k < j / 2 ? 'Z' : k == j / 2 ? (j % 2 ? 'Y' : 'X') : 'I';
    r = kron(single(c), r);
  }
  return r;
}

// i^h(m) gamma_j1 ... gamma_jm over the modes of the low 2 * n_sites bits of `modes`.
Mat monomial_matrix(uint64_t modes, size_t n_sites) {
  const size_t dim = size_t{1} << n_sites;
  // Multiplies the gammas of the set bits in ascending mode order, starting from the identity, so
  // an empty mode set gives the identity matrix.
  Mat r = Mat::Identity(dim, dim);
  for (size_t j = 0; j < 2 * n_sites; ++j)
    if ((modes >> j) & 1) r = r * gamma(j, n_sites);
  const int m = std::popcount(modes);
  // hermiticity_exp of the mode count indexes this table of 1, i, -1 and -i; the three-site test
  // checks that every resulting matrix is Hermitian.
  const cd prefactor[4] = {1, cd(0, 1), -1, cd(0, -1)};
  return prefactor[hermiticity_exp(static_cast<uint64_t>(m))] * r;
}

// Compares by the norm of the difference, so matrices that agree up to rounding pass; the phases
// themselves are compared exactly elsewhere.
bool close(const Mat& a, const Mat& b) { return (a - b).norm() < 1e-12; }

// ---- Width-generic helpers.

// Each of the first n_bits set with probability density.
template <size_t W>
BasisString<W> bernoulli_key(std::mt19937_64& rng, size_t n_bits, double density) {
  // Bits at or above n_bits stay clear, so a caller can confine the key to the low modes.
  BasisString<W> k{};
  std::bernoulli_distribution coin(density);
  for (size_t j = 0; j < n_bits; ++j)
    if (coin(rng)) k.set(j);
  return k;
}

// A few distinct positions spread over the whole key, ascending.
template <size_t W>
std::vector<size_t> random_positions(std::mt19937_64& rng, size_t count) {
  // Draws until count distinct positions are found and rejects repeats, so count must not exceed
  // 64W or the loop never ends; sorting makes index i the i-th smallest mode, which the
  // relabelling test relies on.
  std::vector<size_t> all;
  while (all.size() < count) {
    const size_t p = rng() % (64 * W);
    if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
  }
  std::sort(all.begin(), all.end());
  return all;
}

// Non-identity sites of the Jordan-Wigner image over all 32W sites; sites at or above
// n_sites count when they hold a mode.
template <size_t W>
uint32_t reference_weight(const BasisString<W>& key, size_t n_sites) {
  if (n_sites == 0) return 0;
  const size_t sites = 32 * W;
  // x and z hold the Pauli content of each site as the modes are applied one by one.
  std::vector<uint8_t> x(sites, 0), z(sites, 0);
  for (size_t j = 0; j < 64 * W; ++j) {
    if (!key.test(j)) continue;
    // Each mode j toggles Z on every site below j / 2 and toggles X on its own site, and for odd j
    // it also toggles Z there to make Y; toggling lets overlapping Z strings cancel.
    for (size_t s = 0; s < j / 2; ++s) z[s] ^= 1;
    x[j / 2] ^= 1;
    if (j % 2) z[j / 2] ^= 1;
  }
  uint32_t w = 0;
  for (size_t s = 0; s < sites; ++s) {
    // Inside n_sites a site counts when it holds X or Z; past it only the site's own modes count
    // and Z strings reaching it are ignored. For key {0, 5} on four sites, site 0 holds X and Z,
    // site 1 holds Z and site 2 holds X and Z, which gives 3.
    if (s < n_sites) {
      w += x[s] | z[s];
    } else {
      w += key.test(2 * s) || key.test(2 * s + 1);
    }
  }
  return w;
}

// The trace loop site by site.
template <size_t W>
double reference_trace(const BasisString<W>& key, size_t n_units, const std::vector<uint64_t>& fock) {
  // paired counts the sites that hold both of their modes, and product collects +1 for each such
  // site that is occupied and -1 for each that is empty.
  int paired = 0, product = 1;
  for (size_t k = 0; k < n_units; ++k) {
    const bool lo = key.test(2 * k), hi = key.test(2 * k + 1);
    // A site with exactly one of its two modes makes the whole trace zero.
    if (lo != hi) return 0.0;
    if (lo) {
      // Fock words past the end of the vector count as empty sites.
      const bool occ = k / 64 < fock.size() && ((fock[k / 64] >> (k % 64)) & 1);
      product *= occ ? 1 : -1;
      ++paired;
    }
  }
  // Every two paired sites flip the sign. For {0, 1, 2, 3} on two sites with only site 0 occupied,
  // product is -1 and paired / 2 is 1, so the trace is +1.
  return (paired / 2) % 2 == 0 ? product : -product;
}

template <size_t W>
Bitset bitset_of(const BasisString<W>& key) {
  // Copies the key's words into a Bitset so the value type can be built from the same modes.
  return Bitset::from_slice(key.words);
}

// Each width is the key's word count, from 1 to 64, so every typed test runs once per width.
template <class T>
class MajoranaKeys : public ::testing::Test {};
using Widths = ::testing::Types<std::integral_constant<size_t, 1>, std::integral_constant<size_t, 2>,
                                std::integral_constant<size_t, 4>, std::integral_constant<size_t, 8>,
                                std::integral_constant<size_t, 16>, std::integral_constant<size_t, 32>,
                                std::integral_constant<size_t, 64>>;
TYPED_TEST_SUITE(MajoranaKeys, Widths);

// The build fails if MajoranaAlgebra stops meeting Basis at any tested width, or if MajoranaBasis
// stops meeting TermBasis.
static_assert(Basis<MajoranaAlgebra, 1> && Basis<MajoranaAlgebra, 2> && Basis<MajoranaAlgebra, 4> &&
              Basis<MajoranaAlgebra, 8> && Basis<MajoranaAlgebra, 16> && Basis<MajoranaAlgebra, 32> &&
              Basis<MajoranaAlgebra, 64>);
static_assert(TermBasis<MajoranaBasis>);

// Every pair of monomials on three sites against the dense operators, for the key-level
// product and for the value type.
TEST(MajoranaDense, EveryProductOnThreeSites) {
  // Precomputes all 64 monomials over the six modes of three sites, indexed by their mode mask.
  std::vector<Mat> ops;
  for (uint64_t m = 0; m < 64; ++m) ops.push_back(monomial_matrix(m, 3));
  for (uint64_t a = 0; a < 64; ++a) {
    const BasisString<1> ka{{a}};
    // Builds the generator context once per left factor and reuses it for every right factor.
    const auto ctx = MajoranaAlgebra::make_gen_context(ka);
    const MajoranaMonomial ma(Bitset::from_slice(ka.words), 6);
    for (uint64_t b = 0; b < 64; ++b) {
      const BasisString<1> kb{{b}};
      const auto [child, phase] = MajoranaAlgebra::product(ctx, kb);
      // The child's modes are the symmetric difference of the two factors' modes.
      ASSERT_EQ(child.words[0], a ^ b);
      ASSERT_TRUE(close(ops[a] * ops[b], cd(phase.re, phase.im) * ops[a ^ b])) << a << " * " << b;
      const bool commute = close(ops[a] * ops[b], ops[b] * ops[a]);
      // Any two monomials either commute or anticommute, so the dense commute test settles the
      // expected answer.
      ASSERT_EQ(MajoranaAlgebra::anticommutes(ctx, kb), !commute) << a << ", " << b;
      // The phase is purely real exactly when the pair commutes.
      ASSERT_EQ(phase.im == 0.0, commute);

      // The value type must return the same phase and modes as the key-level product.
      const auto [vphase, vm] = ma.matmul_internal(MajoranaMonomial(Bitset::from_slice(kb.words), 6));
      ASSERT_EQ(vphase, phase);
      ASSERT_EQ(vm.modes, Bitset::from_slice(child.words));
      ASSERT_EQ(ma.commutes_with_impl(MajoranaMonomial(Bitset::from_slice(kb.words), 6)), commute);
    }
    // The operator is Hermitian and its diagonal is the trace in each basis state.
    ASSERT_TRUE(close(ops[a], ops[a].adjoint()));
    // The eight Fock states of three sites are the integers 0 to 7, with bit s giving the
    // occupation of site s; exact equality holds because every matrix entry is 0, ±1 or ±i.
    for (uint64_t fock = 0; fock < 8; ++fock) {
      const std::vector<uint64_t> f = {fock};
      const double expected = ops[a](fock, fock).real();
      ASSERT_EQ(MajoranaAlgebra::trace(ka, 3, f), expected) << a << " in " << fock;
      ASSERT_EQ(ma.trace_fock_state_impl(Bitset::from_slice(f)), expected);
    }
  }
}

TEST(MajoranaProduct, WorkedExamples) {
  struct Case {
    std::vector<size_t> gen, key, child;
    Phase phase;
  };
  // Phases are given for sign +1. Swapping the factors {0} and {1} flips the phase. An empty
  // generator leaves the key unchanged with phase 1, and a monomial times itself leaves no modes
  // with phase 1. Mode 70 needs the second word, hence width 2.
  const std::vector<Case> cases = {
      {{0, 1}, {1, 2}, {0, 2}, {0.0, 1.0}},
      {{1}, {0}, {0, 1}, {0.0, 1.0}},
      {{0}, {1}, {0, 1}, {0.0, -1.0}},
      {{2}, {0, 1}, {0, 1, 2}, {1.0, 0.0}},
      {{}, {3, 70}, {3, 70}, {1.0, 0.0}},
      {{3, 70}, {3, 70}, {}, {1.0, 0.0}},
  };
  for (const Case& c : cases) {
    // A negative generator sign must negate both parts of the phase and leave the child unchanged.
    for (double sign : {1.0, -1.0}) {
      const auto ctx = MajoranaAlgebra::make_signed_gen_context(key_of<2>(c.gen), sign);
      const auto [child, phase] = MajoranaAlgebra::product(ctx, key_of<2>(c.key));
      EXPECT_EQ(child, key_of<2>(c.child));
      EXPECT_EQ(phase.re, sign * c.phase.re);
      EXPECT_EQ(phase.im, sign * c.phase.im);
    }
  }
  // The unsigned context has sign +1.
  EXPECT_EQ(MajoranaAlgebra::make_gen_context(key_of<1>({0})).sign, 1.0);
}

// The phase of a product depends only on the order of the modes involved, so keys spread
// over the whole width are checked against the dense operators of their modes relabelled
// 0, 1, 2, ... in order.
TYPED_TEST(MajoranaKeys, ProductAndCommutationMatchDenseOperatorsOfRelabelledModes) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(100 + W);
  for (int trial = 0; trial < 300; ++trial) {
    // Six distinct sorted positions, so mode positions[i] plays mode i among the six modes of
    // three dense sites.
    const std::vector<size_t> positions = random_positions<W>(rng, 6);
    BasisString<W> g{}, s{};
    uint64_t small_g = 0, small_s = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
      const unsigned pick = rng() % 4;  // neither, gen, key, both
      if (pick & 1) {
        g.set(positions[i]);
        small_g |= uint64_t{1} << i;
      }
      if (pick & 2) {
        s.set(positions[i]);
        small_s |= uint64_t{1} << i;
      }
    }
    // Alternates the generator sign so that both signs are covered.
    const double sign = trial % 2 ? -1.0 : 1.0;
    const auto ctx = MajoranaAlgebra::make_signed_gen_context(g, sign);
    const auto [child, phase] = MajoranaAlgebra::product(ctx, s);
    ASSERT_EQ(child, g ^ s);
    const Mat lhs = monomial_matrix(small_g, 3) * monomial_matrix(small_s, 3);
    // The dense product on the relabelled modes, scaled by the sign, must equal the reported phase
    // times the child's matrix.
    ASSERT_TRUE(close(sign * lhs, cd(phase.re, phase.im) * monomial_matrix(small_g ^ small_s, 3)));
    const bool commute = close(lhs, monomial_matrix(small_s, 3) * monomial_matrix(small_g, 3));
    ASSERT_EQ(MajoranaAlgebra::anticommutes(ctx, s), !commute);
    // The scan's rule: generator-column parity, plus the row's own parity for odd generators.
    const bool scan = g.parity_and(s) ^ (MajoranaAlgebra::uses_row_parity(ctx) && (s.count() & 1));
    ASSERT_EQ(scan, !commute);
    // fold_generator must return a reference to the context's own generator, so the addresses are
    // compared.
    ASSERT_EQ(&MajoranaAlgebra::fold_generator(ctx), &ctx.gen);
  }
}

TYPED_TEST(MajoranaKeys, CommutationEdgeCases) {
  constexpr size_t W = TypeParam::value;
  // top is the highest mode a key of W words can hold.
  const size_t top = 64 * W - 1;
  const auto anti = [](const BasisString<W>& a, const BasisString<W>& b) {
    return MajoranaAlgebra::anticommutes(MajoranaAlgebra::make_gen_context(a), b);
  };
  // The empty monomial commutes with everything, in either order.
  EXPECT_FALSE(anti(key_of<W>({}), key_of<W>({0, top})));
  EXPECT_FALSE(anti(key_of<W>({0, top}), key_of<W>({})));
  // A monomial commutes with itself.
  EXPECT_FALSE(anti(key_of<W>({1, 5, top}), key_of<W>({1, 5, top})));
  // By the scan rule, the overlap {top} has odd parity, and the odd generator adds the key's even
  // count, so the pair anticommutes.
  EXPECT_TRUE(anti(key_of<W>({top}), key_of<W>({top, 3})));
  // There is no overlap, but the generator is odd and the key's count is one, so the pair
  // anticommutes.
  EXPECT_TRUE(anti(key_of<W>({3}), key_of<W>({top})));
  // No overlap and an even key count leave the pair commuting.
  EXPECT_FALSE(anti(key_of<W>({3}), key_of<W>({4, top})));
}

TYPED_TEST(MajoranaKeys, WeightIsTheJordanWignerImage) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(200 + W);
  const size_t sites = 32 * W;
  for (int trial = 0; trial < 60; ++trial) {
    // Every third trial uses a sparse key and the rest use a dense one.
    const BasisString<W> key = bernoulli_key<W>(rng, 64 * W, trial % 3 == 0 ? 0.02 : 0.4);
    // The site counts cover zero, the edges of the key, just past half, three times the key's
    // sites and one random count.
    for (size_t n_sites : {size_t{0}, size_t{1}, size_t{2}, sites / 2 + 1, sites - 1, sites, 3 * sites,
                           static_cast<size_t>(rng() % (sites + 1))}) {
      ASSERT_EQ(MajoranaAlgebra::weight(key, n_sites), reference_weight(key, n_sites))
          << "trial " << trial << " n_sites " << n_sites;
    }
  }
}

TYPED_TEST(MajoranaKeys, WeightEdgeCases) {
  constexpr size_t W = TypeParam::value;
  const size_t sites = 32 * W;
  // The empty key has weight 0 whatever the site count.
  for (size_t n : {size_t{0}, size_t{1}, sites}) EXPECT_EQ(MajoranaAlgebra::weight(BasisString<W>{}, n), 0u);
  // A site count of 0 gives 0 even when modes are present.
  EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({0, 5, 64 * W - 1}), 0), 0u);
  for (size_t k : {size_t{0}, size_t{1}, sites / 2, sites - 1}) {
    // A lone even mode on site k puts Z on the k sites below and X on site k, so the weight is k +
    // 1.
    EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({2 * k}), sites), k + 1);
    // An odd mode gives Y on site k plus the same Z string, so the weight is again k + 1.
    EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({2 * k + 1}), k + 1), k + 1);
    // Both modes of one site cancel their Z strings and leave a single non-identity site.
    EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({2 * k, 2 * k + 1}), sites), 1u);
    // A lone mode on a site at or above n_sites counts one, the Z string below it still does.
    if (k > 0) {
      // Here the k sites of the Z string lie below n_sites, and site k adds one for its own mode.
      EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({2 * k}), k), k + 1);
    }
  }
  // Mode 1 is Y on site 0, and mode 2 adds Z there, which leaves X; mode 2 also puts X on site 1,
  // so the weight is 2.
  EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({1, 2}), 4), 2u);
  // Site 0 holds X and Z, site 1 holds the Z from mode 4 and site 2 holds its X, so the weight is
  // 3.
  EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({0, 4}), 4), 3u);
  EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({0, 5}), 4), 3u);
  EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({0, 5}), sites), 3u);  // more sites change nothing
  // Sites at or above n_sites holding modes count one each.
  EXPECT_EQ(MajoranaAlgebra::weight(key_of<W>({0, 1, 4, 5}), 1), 2u);
}

TYPED_TEST(MajoranaKeys, TraceMatchesTheSiteLoop) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(300 + W);
  const size_t sites = 32 * W;
  for (int trial = 0; trial < 200; ++trial) {
    // Mostly paired keys, so that the sign path is exercised, with a stray mode now and then.
    BasisString<W> key{};
    // Each site is paired with probability one in three.
    for (size_t k = 0; k < sites; ++k) {
      if (rng() % 3 == 0) {
        key.set(2 * k);
        key.set(2 * k + 1);
      }
    }
    // Every fourth trial sets one extra mode, which may leave a site with a single mode and so a
    // zero trace.
    if (trial % 4 == 0) key.set(rng() % (64 * W));
    // The Fock vector has (W + 1) / 2 words, enough for all 32W sites, except on every third
    // trial, where it is empty and every site reads as unoccupied.
    std::vector<uint64_t> fock((W + 1) / 2 - (trial % 3 == 0 ? (W + 1) / 2 : 0));
    for (auto& w : fock) w = rng();
    // The unit counts are 0, 1, a random count and all sites.
    for (size_t n_units : {size_t{0}, size_t{1}, static_cast<size_t>(rng() % (sites + 1)), sites}) {
      ASSERT_EQ(MajoranaAlgebra::trace(key, n_units, fock), reference_trace(key, n_units, fock))
          << "trial " << trial << " n_units " << n_units;
    }
  }
}

TYPED_TEST(MajoranaKeys, TraceEdgeCases) {
  constexpr size_t W = TypeParam::value;
  const std::vector<uint64_t> none;
  const std::vector<uint64_t> site0 = {1}, sites01 = {3};
  // The empty key has trace 1.
  EXPECT_EQ(MajoranaAlgebra::trace(BasisString<W>{}, 32 * W, none), 1.0);
  // With no units nothing is examined, so even unpaired modes give 1.
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 3, 9}), 0, site0), 1.0);
  // One empty paired site gives product -1 and no sign flip.
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 1}), 1, none), -1.0);
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 1}), 1, site0), 1.0);
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 1, 2, 3}), 2, site0), 1.0);
  // Two occupied paired sites give product 1, and the pair then flips it to -1.
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 1, 2, 3}), 2, sites01), -1.0);
  // Two empty paired sites also give product 1, so the result is again -1.
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 1, 2, 3}), 2, none), -1.0);
  // Mode 4 alone on site 2 makes the trace zero.
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 1, 4}), 3, site0), 0.0);
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({0, 1, 4}), 2, site0), 1.0);  // site 2 not looked at
  const size_t top = 32 * W - 1;
  // The last site of the key is reached, and since it is empty it gives -1.
  EXPECT_EQ(MajoranaAlgebra::trace(key_of<W>({2 * top, 2 * top + 1}), 32 * W, none), -1.0);
  // A unit count beyond the key's 32W sites is refused with InternalFailure.
  EXPECT_THROW(MajoranaAlgebra::trace(BasisString<W>{}, 32 * W + 1, none), InternalFailure);
}

TYPED_TEST(MajoranaKeys, KeyLevelAlgebraAgreesWithTheValueType) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(400 + W);
  const uint64_t n_modes = 64 * W;
  for (int trial = 0; trial < 100; ++trial) {
    const double density = trial % 2 ? 0.3 : 0.03;
    // Random monomials over all 64W modes, alternating between sparse and dense.
    const MajoranaMonomial a = MajoranaMonomial::from_modes(bitset_of(bernoulli_key<W>(rng, n_modes, density)), n_modes);
    const MajoranaMonomial b = MajoranaMonomial::from_modes(bitset_of(bernoulli_key<W>(rng, n_modes, density)), n_modes);
    const BasisString<W> ka = majorana::to_basis_string<W>(a), kb = majorana::to_basis_string<W>(b);
    const auto ctx = MajoranaAlgebra::make_gen_context(ka);
    const auto [child, phase] = MajoranaAlgebra::product(ctx, kb);
    const auto [vphase, vm] = a.matmul_internal(b);
    ASSERT_EQ(child, majorana::to_basis_string<W>(vm));
    ASSERT_EQ(phase, vphase);
    ASSERT_EQ(MajoranaAlgebra::anticommutes(ctx, kb), !a.commutes_with_impl(b));
    // The key-level weight over n_modes / 2 sites matches the weight the monomial stores, and
    // resulting_weight gives it without forming the product.
    ASSERT_EQ(MajoranaAlgebra::weight(ka, n_modes / 2), a.weight);
    ASSERT_EQ(MajoranaAlgebra::weight(child, n_modes / 2), vm.weight);
    ASSERT_EQ(MajoranaAlgebra::weight(child, n_modes / 2), a.resulting_weight(b));
    // A random occupation of the 32W sites, copied into plain words.
    const BasisString<W> fock_key = bernoulli_key<W>(rng, 32 * W, 0.5);
    const std::vector<uint64_t> fock(fock_key.words.begin(), fock_key.words.end());
    ASSERT_EQ(MajoranaAlgebra::trace(ka, n_modes / 2, fock), a.trace_fock_state_impl(Bitset::from_slice(fock)));
    // Converting the child back must rebuild every stored field, not just the modes.
    const MajoranaMonomial back = MajoranaAlgebra::from_basis_string<W>(child, n_modes);
    ASSERT_EQ(back, vm);
    ASSERT_EQ(back.weight, vm.weight);
    ASSERT_EQ(back.p, vm.p);
    ASSERT_EQ(back.is_number_preserving, vm.is_number_preserving);
  }
}

TYPED_TEST(MajoranaKeys, ConversionsDropWhatDoesNotFit) {
  constexpr size_t W = TypeParam::value;
  // Modes at or above 64W do not reach the key.
  std::vector<uint64_t> words(W + 2, 0);
  // Modes 0 and 2 in the first word, the top key mode in word W - 1, and further modes in the two
  // words past the key.
  words[0] = 0b101;
  words[W - 1] |= uint64_t{1} << 63;
  words[W] = 1;
  words[W + 1] = 7;
  const MajoranaMonomial wide(Bitset::from_slice(words), 64 * (W + 2));
  const BasisString<W> key = majorana::to_basis_string<W>(wide);
  // Only the modes below 64W survive.
  EXPECT_EQ(key, key_of<W>({0, 2, 64 * W - 1}));

  // Key bits at or above n_modes are dropped.
  EXPECT_TRUE(majorana::from_basis_string(key, 0).modes.is_zero());
  EXPECT_EQ(majorana::from_basis_string(key, 0).n_modes, 0u);
  // Two modes keep only mode 0, and three modes keep modes 0 and 2.
  EXPECT_EQ(majorana::from_basis_string(key, 2).modes, Bitset::from_slice(std::vector<uint64_t>{1}));
  EXPECT_EQ(majorana::from_basis_string(key, 3).modes, Bitset::from_slice(std::vector<uint64_t>{0b101}));
  // One mode short of the key's width drops the top mode.
  EXPECT_EQ(majorana::from_basis_string(key, 64 * W - 1).modes, Bitset::from_slice(std::vector<uint64_t>{0b101}));
  const MajoranaMonomial full = majorana::from_basis_string(key, 64 * W);
  EXPECT_EQ(majorana::to_basis_string<W>(full), key);
  EXPECT_FALSE(full.is_number_preserving);
  // The rebuilt weight agrees with the key-level weight over all 32W sites.
  EXPECT_EQ(full.weight, MajoranaAlgebra::weight(key, 32 * W));
  // A system larger than the key keeps every key bit.
  EXPECT_EQ(majorana::to_basis_string<W>(majorana::from_basis_string(key, 64 * W + 100)), key);
}

// ---- The plane encoding of the flat term store.

TEST(MajoranaPlanes, WeightSparseWorkedExamples) {
  // S is the span of one plane: row entries below S are mode bits, and S + s is bit s of the p
  // plane.
  const uint32_t S = 64;
  struct Case {
    std::vector<uint32_t> row;
    uint64_t n_units;
    uint32_t weight;
  };
  const std::vector<Case> cases = {
      {{0, 1}, 4, 1},        {{0, S, S + 1}, 4, 1}, {{1, S, S + 1}, 4, 1}, {{0, 2, S}, 4, 2},
      {{}, 4, 0},            {{0, 2, S}, 0, 0},     {{0, 2, S}, 1, 0},     {{S, S + 1}, 4, 2},
      {{0, 4, S, S + 1, S + 2}, 4, 1},  // mode 4 and p bit 2 lie on site 2, past the two sites
  };
  for (const Case& c : cases) EXPECT_EQ(MajoranaBasis::weight_sparse(c.row, S, c.n_units), c.weight);
}

// For rows whose p plane holds the prefix parity, the sparse weight is the monomial's weight.
TEST(MajoranaPlanes, WeightSparseAgreesWithTheStoredTerm) {
  std::mt19937_64 rng(500);
  // Unit counts on both sides of 64-bit word boundaries.
  for (uint64_t n_units : {2ull, 8ull, 64ull, 100ull, 128ull, 130ull, 512ull}) {
    // stride_words gives the words per plane, so span is the number of bit positions in one plane.
    const uint64_t stride = MajoranaBasis::stride_words(n_units);
    const uint64_t span = 64 * stride;
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<uint64_t> words((n_units + 63) / 64, 0);
      for (uint64_t j = 0; j < n_units; ++j)
        if (rng() % (trial % 2 ? 2 : 9) == 0) words[j / 64] |= uint64_t{1} << (j % 64);
      const MajoranaMonomial m = MajoranaMonomial::from_modes(Bitset::from_slice(words), n_units);
      std::vector<uint64_t> plane0(stride), plane1(stride);
      // Writes the modes to plane0 and the p bits to plane1.
      MajoranaBasis::term_into_planes(m, n_units, plane0, plane1);
      std::vector<uint32_t> row;
      // Lists the set bits of both planes as one sparse row, with the p plane offset by span.
      for (uint64_t i = 0; i < 2 * span; ++i) {
        const auto& plane = i < span ? plane0 : plane1;
        const uint64_t b = i % span;
        if ((plane[b / 64] >> (b % 64)) & 1) row.push_back(static_cast<uint32_t>(i));
      }
      ASSERT_EQ(MajoranaBasis::weight_sparse(row, span, n_units), m.weight) << n_units << " trial " << trial;
      // Rebuilding from the planes must give back the same monomial and all its derived fields.
      const MajoranaMonomial back = MajoranaBasis::term_from_planes(plane0, plane1, n_units);
      ASSERT_EQ(back, m);
      ASSERT_EQ(back.p, m.p);
      ASSERT_EQ(back.weight, m.weight);
      ASSERT_EQ(back.n_modes, n_units);
      ASSERT_EQ(back.is_number_preserving, m.is_number_preserving);
    }
  }
}

TEST(MajoranaPlanes, FromPlanesTakesPAsStored) {
  // One-word planes: a mode plane holding only mode 0 and an empty p plane.
  const std::vector<uint64_t> modes = {0b1}, p = {0b0};
  // p empty although mode 0 is alone: q = mask, site 0 single, site 1 a bare Z.
  const MajoranaMonomial m = MajoranaBasis::term_from_planes(modes, p, 4);
  // p is taken as stored, not recomputed from the modes.
  EXPECT_TRUE(m.p.is_zero());
  EXPECT_EQ(m.weight, 2u);
  EXPECT_FALSE(m.is_number_preserving);
  EXPECT_EQ(MajoranaBasis::term_from_planes(modes, modes, 1).weight, 0u);
  const std::vector<uint64_t> pair = {0b11};
  // A pair of modes with an empty p counts as number preserving.
  EXPECT_TRUE(MajoranaBasis::term_from_planes(pair, p, 4).is_number_preserving);
}

TEST(MajoranaPlanes, IntoPlanesRefusesATermThatDoesNotFit) {
  // Mode 64 needs a second word, which the one-word planes lack.
  const MajoranaMonomial wide = MajoranaMonomial::from_modes(Bitset::from_slice(std::vector<uint64_t>{1, 1}), 128);
  std::vector<uint64_t> plane0(1, 0xAA), plane1(1, 0xBB);
  try {
    MajoranaBasis::term_into_planes(wide, 128, plane0, plane1);
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    // The refusal is raised as a value error.
    EXPECT_EQ(e.kind(), ErrorKind::Value);
  }
  EXPECT_EQ(plane0[0], 0xAAu);  // nothing written
  EXPECT_EQ(plane1[0], 0xBBu);
  // p spans all 64 sites of a lone low mode; it must fit as well.
  const MajoranaMonomial lone = MajoranaMonomial::from_modes(Bitset::from_slice(std::vector<uint64_t>{1}), 256);
  // two0 starts with 9 in its first word so that the test can see it being overwritten.
  std::vector<uint64_t> one0(1), one1(1), two0(2, 9), two1(2);
  EXPECT_THROW(MajoranaBasis::term_into_planes(lone, 256, one0, one1), Error);
  MajoranaBasis::term_into_planes(lone, 256, two0, two1);
  // Mode 0 lands in the first word and the rest of the plane is cleared, while the p plane is all
  // ones in both words.
  EXPECT_EQ(two0, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(two1, (std::vector<uint64_t>{~uint64_t{0}, ~uint64_t{0}}));
}

}  // namespace
}  // namespace quivex
