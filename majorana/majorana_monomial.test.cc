/*
 * Tests the Majorana monomial value and the phase and compression routines under it. Brute-force
 * references, a per-site Jordan-Wigner count of non-identity qubits and a pair count for the
 * resorting parity, are checked against the library on worked and random inputs. Some inputs use
 * systems of up to 2^40 modes, where the held form of the prefix parity p keeps cost tied to the
 * set modes. Other tests fix how products take the left factor's system, where the
 * number-preserving flag comes from (the constructor's argument or the modes), and how the
 * Fock-state trace, hash, equality and byte record behave.
 */
#include "majorana/majorana_monomial.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "core/algebra/cpu.h"
#include "core/base/error.h"

namespace quivex {
namespace {

// Word 0 holds modes 0..63, word 1 modes 64..127, and so on.
Bitset bits(std::initializer_list<uint64_t> words) { return Bitset::from_words(std::vector<uint64_t>(words)); }

// Each of the first n_bits bits is set independently with probability `density`. The word count is
// rounded up, so 130 bits give 3 words and bits 130..191 stay zero.
Bitset random_bits(std::mt19937_64& rng, size_t n_bits, double density = 0.5) {
  std::vector<uint64_t> words((n_bits + 63) / 64, 0);
  std::bernoulli_distribution coin(density);
  for (size_t b = 0; b < n_bits; ++b) {
    if (coin(rng)) words[b / 64] |= uint64_t{1} << (b % 64);
  }
  return Bitset::from_words(words);
}

// Number of non-identity qubits of the Jordan-Wigner image of a mode set: gamma_2k is
// Z_0..Z_{k-1} X_k and gamma_2k+1 is Z_0..Z_{k-1} Y_k; per qubit only the (x, z) bits matter.
uint32_t reference_jw_weight(const Bitset& modes, uint64_t n_sites) {
  // x and z are the per-qubit Pauli bits. A factor that appears twice cancels, so each factor
  // toggles its bit with XOR.
  std::vector<uint8_t> x(n_sites, 0), z(n_sites, 0);
  for (uint64_t j = 0; j < 2 * n_sites; ++j) {
    if (!modes.bit(j)) continue;
    const uint64_t k = j / 2;
    // Example: mode 3 (j = 3, k = 1) toggles z[0], x[1] and z[1], giving Z_0 Y_1 with weight 2.
    for (uint64_t s = 0; s < k; ++s) z[s] ^= 1;
    x[k] ^= 1;
    if (j % 2 == 1) z[k] ^= 1;
  }
  uint32_t w = 0;
  // A qubit counts when either bit is set: X, Y or Z.
  for (uint64_t s = 0; s < n_sites; ++s) w += (x[s] | z[s]);
  return w;
}

// The expected value is bit 1 of m, so it repeats 0, 0, 1, 1 with period 4.
TEST(MajoranaPhaseRoutines, HermiticityExpIsBitOneOfTheLength) {
  const int32_t expected[] = {0, 0, 1, 1, 0, 0, 1, 1, 0};
  for (uint64_t m = 0; m < 9; ++m) EXPECT_EQ(hermiticity_exp(m), expected[m]) << m;
}

// The reference counts pairs (i in a, j in b) with j < i, clipped to b's bit length. The test
// expects resorting_parity to be the parity of that count.
TEST(MajoranaPhaseRoutines, ResortingParityMatchesPairCount) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    // Each list has 0 to 4 words, so empty lists are covered.
    const size_t na = rng() % 5, nb = rng() % 5;
    std::vector<uint64_t> a(na), b(nb);
    // Every third trial is sparse, so long runs of zero words occur.
    const double density = (trial % 3 == 0) ? 0.05 : 0.5;
    std::bernoulli_distribution coin(density);
    for (auto* v : {&a, &b}) {
      for (auto& w : *v) {
        w = 0;
        for (int bit = 0; bit < 64; ++bit) w |= uint64_t{coin(rng)} << bit;
      }
    }
    if (trial % 7 == 0 && nb > 0) b[0] |= uint64_t{1} << 63;  // bit 63 has nothing above it in its word
    uint64_t pairs = 0;
    for (size_t i = 0; i < 64 * na; ++i) {
      if (!((a[i / 64] >> (i % 64)) & 1)) continue;
      for (size_t j = 0; j < std::min(i, 64 * nb); ++j) pairs += (b[j / 64] >> (j % 64)) & 1;
    }
    EXPECT_EQ(resorting_parity(a, b), (pairs & 1) == 1) << "trial " << trial;
  }
}

// m2 and m01: mode 2 passes modes 0 and 1, two pairs, so even. m01 and m12: j < i holds for no
// pair, because the shared mode 1 is not counted against itself.
TEST(MajoranaPhaseRoutines, ResortingParityWorkedExamples) {
  const std::vector<uint64_t> m0 = {1}, m1 = {2}, m2 = {4}, m01 = {3}, m12 = {6};
  EXPECT_TRUE(resorting_parity(m1, m0));    // gamma_1 gamma_0: one transposition
  EXPECT_FALSE(resorting_parity(m0, m1));   // already ascending
  EXPECT_FALSE(resorting_parity(m2, m01));  // two transpositions
  EXPECT_FALSE(resorting_parity(m01, m12));
  // `high` is mode 64 (word 1, bit 0) and `low` is mode 63 (word 0, bit 63).
  const std::vector<uint64_t> high = {0, 1}, low = {0x8000000000000000ull};
  EXPECT_TRUE(resorting_parity(high, low));  // mode 64 above mode 63, across words
  EXPECT_FALSE(resorting_parity(low, high));
}

// Output bit k must be mode 2k + offset up to block_end (n_qubits rounded up to a multiple of 64),
// and zero above it. For n_qubits = 33, block_end is 64, so sites 33..63 are still read from the
// modes.
TEST(CompressToQubits, BitKIsModeTwoKPlusOffsetUpToTheBlockEnd) {
  std::mt19937_64 rng(5);
  for (uint64_t n_qubits : {1ull, 31ull, 32ull, 33ull, 64ull, 65ull, 130ull, 300ull}) {
    // The extra 150 bits put set modes past the block, so the cut at block_end is exercised.
    const Bitset modes = random_bits(rng, 2 * n_qubits + 150);  // also modes past n_qubits
    for (unsigned offset : {0u, 1u}) {
      const Bitset out = compress_to_qubits(modes, n_qubits, offset);
      const uint64_t block_end = 64 * ((n_qubits + 63) / 64);
      // Bits up to 64 past block_end are checked, to show the output stops there.
      for (uint64_t k = 0; k < block_end + 64; ++k) {
        const bool expected = k < block_end && modes.bit(2 * k + offset);
        ASSERT_EQ(out.bit(k), expected) << "n_qubits " << n_qubits << " offset " << offset << " site " << k;
      }
    }
  }
}

TEST(CompressToQubits, PortableAndBmi2PathsAgree) {
  // The BMI2 path is compared only where the processor runs it. Word counts include 0, and output
  // lengths are both shorter and longer than the input gives.
  if (!cpu_features().bmi2) GTEST_SKIP() << "no BMI2 on this processor";
  std::mt19937_64 rng(6);
  for (size_t n_words : {0u, 1u, 2u, 3u, 7u, 16u}) {
    std::vector<uint64_t> modes(n_words);
    for (auto& w : modes) w = rng();
    for (size_t n_out : {1u, 2u, 5u, 9u}) {
      for (unsigned offset : {0u, 1u}) {
        // The two outputs start from different fill values, so they can only compare equal if each
        // path writes every output word.
        std::vector<uint64_t> a(n_out, 0xdeadbeef), b(n_out, 0x12345678);
        detail::compress_to_qubits_portable(modes, offset, a);
        detail::compress_to_qubits_bmi2(modes, offset, b);
        EXPECT_EQ(a, b) << n_words << " words, " << n_out << " out, offset " << offset;
      }
    }
  }
}

// Below n_qubits, bit k of p is the XOR of bits 0..k of `single`; above it, in the last word,
// `single` passes through unchanged. Example: single = 0b101, n_qubits = 5 gives p bits 0..4 = 1,
// 1, 0, 0, 0.
TEST(MajoranaMonomialRoutines, ScanPIsInclusivePrefixParityBelowNQubits) {
  std::mt19937_64 rng(7);
  for (uint64_t n_qubits : {1ull, 2ull, 5ull, 63ull, 64ull, 65ull, 200ull}) {
    const Bitset mask = Bitset::all_ones_upto(n_qubits);
    // `single` fills whole words, so bits above n_qubits are set too.
    const Bitset single = random_bits(rng, 64 * ((n_qubits + 63) / 64), 0.3);
    const Bitset p = MajoranaMonomial::scan_p(single, n_qubits, mask);
    bool parity = false;
    for (uint64_t k = 0; k < 64 * ((n_qubits + 63) / 64); ++k) {
      parity ^= single.bit(k);
      const bool expected = k < n_qubits ? parity : single.bit(k);
      ASSERT_EQ(p.bit(k), expected) << "n_qubits " << n_qubits << " bit " << k;
    }
  }
}

// Covers all 256 mode sets of 8 modes (4 sites). Both the constructor and compute_weight_for are
// checked against the reference.
TEST(MajoranaMonomialWeight, EveryModeSetOnFourSitesMatchesTheJordanWignerImage) {
  for (uint64_t m = 0; m < 256; ++m) {
    const MajoranaMonomial mono(bits({m}), 8);
    EXPECT_EQ(mono.weight, reference_jw_weight(mono.modes, 4)) << "modes " << m;
    EXPECT_EQ(MajoranaMonomial::compute_weight_for(mono.modes, 8), mono.weight);
  }
}

// Mode counts around 64 and 128 put sites on both sides of word boundaries.
TEST(MajoranaMonomialWeight, WideRandomMonomialsMatchTheJordanWignerImage) {
  std::mt19937_64 rng(8);
  for (uint64_t n_modes : {2ull, 64ull, 126ull, 128ull, 130ull, 512ull, 1000ull}) {
    for (double density : {0.02, 0.5}) {
      const Bitset modes = random_bits(rng, n_modes, density);
      const MajoranaMonomial mono = MajoranaMonomial::from_modes(modes, n_modes);
      EXPECT_EQ(mono.weight, reference_jw_weight(modes, n_modes / 2)) << n_modes;
      // p holds the inclusive prefix parity of the half-occupied sites.
      bool parity = false;
      for (uint64_t k = 0; k < n_modes / 2; ++k) {
        // Site k is half occupied when exactly one of its modes 2k and 2k+1 is set.
        parity ^= modes.bit(2 * k) != modes.bit(2 * k + 1);
        ASSERT_EQ(mono.p_bit(k), parity) << n_modes << " site " << k;
      }
    }
  }
}

// mono.p may hold fewer words than the full scan. full_p must rebuild the full scan from p and
// p_tail, and weight_from_parts must give the same weight from the raw parts.
TEST(MajoranaMonomialWeight, HeldParityIsTheScanOverAllSites) {
  std::mt19937_64 rng(11);
  for (uint64_t n_modes : {4ull, 130ull, 1000ull, 5000ull}) {
    for (double density : {0.001, 0.02, 0.5}) {
      // Modes only in the low part of the system, so that p has a long continuation.
      const Bitset modes = random_bits(rng, std::min<uint64_t>(n_modes, 300), density);
      const MajoranaMonomial mono = MajoranaMonomial::from_modes(modes, n_modes);
      const uint64_t n_qubits = n_modes / 2;
      const Bitset mask = Bitset::all_ones_upto(n_qubits);
      const auto [single, occupied] = MajoranaMonomial::compress_single_occupied(modes, n_qubits);
      const Bitset p = MajoranaMonomial::scan_p(single, n_qubits, mask);
      ASSERT_EQ(mono.full_p(), p) << n_modes;
      ASSERT_LE(mono.p.num_words(), single.num_words()) << n_modes;
      ASSERT_EQ(mono.weight, MajoranaMonomial::weight_from_parts(single, occupied, p, mask)) << n_modes;
    }
  }
}

// With 2^40 modes, gamma_0 half occupies site 0. Its parity is then 1 from site 0 to site huge/2 -
// 1, held as an empty p with p_tail set, and p_bit is false past the last site.
TEST(MajoranaMonomialWeight, CostFollowsTheModesNotTheSystemSize) {
  // Without the held form each of these needs gigabytes (or more) for p and the site mask.
  const uint64_t huge = uint64_t{1} << 40;
  const MajoranaMonomial lone(bits({1}), huge);
  EXPECT_EQ(lone.weight, 1u);
  EXPECT_TRUE(lone.p.is_zero() && lone.p_tail);
  EXPECT_TRUE(lone.p_bit(huge / 2 - 1));
  EXPECT_FALSE(lone.p_bit(huge / 2));
  const MajoranaMonomial empty(Bitset(), huge);
  EXPECT_EQ(empty.weight, 0u);
  EXPECT_FALSE(empty.p_tail);
  // gamma_1 at the top site has a Z on every site below it.
  const uint64_t sites = uint64_t{1} << 20;
  // Mode 2 * sites - 1 is gamma_1 of the top site, giving Z on every lower site and Y on the top
  // site: weight 2^20.
  const MajoranaMonomial top(bits({1}).shl(2 * sites - 1), 2 * sites);
  EXPECT_EQ(top.weight, sites);
  // gamma_0 gamma_1 fills site 0, so no site is half occupied: p is zero with no tail, and the
  // weight is 1 (a single Z_0).
  const auto [phase, product] = lone.matmul_internal(MajoranaMonomial(bits({2}), huge));
  EXPECT_EQ(product.modes, bits({3}));
  EXPECT_EQ(product.weight, 1u);
  EXPECT_TRUE(product.p.is_zero() && !product.p_tail);
  // Modes {0, 2} map to X_0 times Z_0 X_1, which is Y_0 X_1: weight 2.
  EXPECT_EQ(lone.resulting_weight(MajoranaMonomial(bits({4}), huge)), 2u);
}

TEST(MajoranaMonomialWeight, WorkedExamples) {
  struct Case {
    uint64_t modes, n_modes;
    uint32_t weight;
  };
  // Example: 0b100001 is modes 0 and 5, which map to X_0 and Z_0 Z_1 Y_2. Their product is Y_0 Z_1
  // Y_2, weight 3. With n_modes 0 there are no sites, so 0b1111 weighs 0.
  for (const Case c : {Case{0b100001, 8, 3}, Case{0b11, 8, 1}, Case{0b110, 8, 2}, Case{0b10001, 8, 3},
                       Case{0b1100, 8, 1}, Case{0b11, 2, 1}, Case{1, 2, 1}, Case{0, 0, 0}, Case{0b1111, 0, 0},
                       // Odd n_modes: one site, yet compression reads site 1 inside the first block.
                       Case{0b100, 3, 2}}) {
    EXPECT_EQ(MajoranaMonomial(bits({c.modes}), c.n_modes).weight, c.weight) << c.modes << "/" << c.n_modes;
  }
}

// The constructor takes the flag from its argument (default true). from_modes sets it when every
// site below n_modes / 2 has both of its modes or neither.
TEST(MajoranaMonomial, ConstructorKeepsTheCallersFlagFromModesTestsThePairs) {
  const MajoranaMonomial empty(Bitset(), 0);
  EXPECT_EQ(empty.weight, 0u);
  EXPECT_TRUE(empty.p.is_zero());
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_TRUE(empty.is_number_preserving);
  EXPECT_TRUE(empty.to_bytes_vec().empty());
  // The identity monomial has trace 1 in any Fock state.
  EXPECT_EQ(empty.trace_fock_state_impl(bits({0x5})), 1.0);

  const MajoranaMonomial g0(bits({1}), 2);
  EXPECT_TRUE(g0.is_number_preserving);  // the constructor's default, not a site test
  EXPECT_FALSE(MajoranaMonomial(bits({3}), 4, false).is_number_preserving);
  EXPECT_FALSE(MajoranaMonomial::from_modes(bits({1}), 2).is_number_preserving);
  EXPECT_TRUE(MajoranaMonomial::from_modes(bits({0b1100}), 8).is_number_preserving);
  // Pairs only matter below n_modes / 2 sites.
  EXPECT_TRUE(MajoranaMonomial::from_modes(bits({0b10011}), 4).is_number_preserving);
  EXPECT_FALSE(MajoranaMonomial::from_modes(bits({0b10011}), 6).is_number_preserving);
  // bits({0, 0, 1}) is mode 128, on site 64. That site exists with 300 modes but not with 128.
  EXPECT_FALSE(MajoranaMonomial::from_modes(bits({0, 0, 1}), 300).is_number_preserving);
  EXPECT_TRUE(MajoranaMonomial::from_modes(bits({0, 0, 1}), 128).is_number_preserving);
}

// The tests show that swapping the factors flips the sign of the imaginary phase, and that
// squaring gamma_0 gamma_1 gives phase 1 and no modes.
TEST(MajoranaMonomial, ProductsOnOneSite) {
  const MajoranaMonomial g0(bits({1}), 2), g1(bits({2}), 2), g01(bits({3}), 2);
  {
    const auto [phase, m] = g0.matmul_internal(g1);
    EXPECT_EQ(phase, (Phase{0.0, -1.0}));
    EXPECT_EQ(m.modes, bits({3}));
    EXPECT_EQ(m.weight, 1u);
    EXPECT_TRUE(m.is_number_preserving);
  }
  {
    const auto [phase, m] = g1.matmul_internal(g0);
    EXPECT_EQ(phase, (Phase{0.0, 1.0}));
    EXPECT_EQ(m.modes, bits({3}));
  }
  {
    const auto [phase, m] = g01.matmul_internal(g01);
    EXPECT_EQ(phase, (Phase{1.0, 0.0}));
    EXPECT_TRUE(m.modes.is_zero());
    EXPECT_EQ(m.weight, 0u);
    EXPECT_TRUE(m.is_number_preserving);
  }
  {
    // gamma_1 times the identity leaves site 0 half occupied, so the product's flag is false.
    const auto [phase, m] = MajoranaMonomial(bits({2}), 2).matmul_internal(MajoranaMonomial(bits({0}), 2));
    EXPECT_EQ(phase, (Phase{1.0, 0.0}));
    EXPECT_FALSE(m.is_number_preserving);  // derived from the modes, unlike the constructor
    EXPECT_EQ(m.modes, bits({2}));
  }
}

// The product keeps the left factor's n_modes and matches from_modes of the XOR of the mode sets
// in that system. resulting_weight is compared only when the sizes are equal.
TEST(MajoranaMonomial, ProductTakesTheLeftSystemAndWeighsLikeADirectMonomial) {
  std::mt19937_64 rng(9);
  struct Sizes {
    uint64_t left, right;
  };
  for (const Sizes s : {Sizes{2, 8}, Sizes{8, 2}, Sizes{8, 8}, Sizes{64, 200}, Sizes{300, 40}, Sizes{130, 130}}) {
    for (int trial = 0; trial < 20; ++trial) {
      const MajoranaMonomial a = MajoranaMonomial::from_modes(random_bits(rng, s.left, 0.3), s.left);
      const MajoranaMonomial b = MajoranaMonomial::from_modes(random_bits(rng, s.right, 0.3), s.right);
      const auto [phase, m] = a.matmul_internal(b);
      const MajoranaMonomial direct = MajoranaMonomial::from_modes(a.modes ^ b.modes, s.left);
      EXPECT_EQ(m.n_modes, s.left);
      EXPECT_EQ(m.modes, direct.modes);
      EXPECT_EQ(m.weight, direct.weight) << s.left << "x" << s.right;
      EXPECT_EQ(m.p, direct.p) << s.left << "x" << s.right;
      EXPECT_EQ(m.is_number_preserving, direct.is_number_preserving);
      if (s.left == s.right) {
        EXPECT_EQ(a.resulting_weight(b), m.weight);
      }
    }
  }
  // The case that a plain XOR of the cached parities gets wrong.
  const auto [phase, m] = MajoranaMonomial(bits({0}), 2).matmul_internal(MajoranaMonomial(bits({1}), 8));
  // The result lives in the 2-mode system, where gamma_0 is X_0 with weight 1.
  EXPECT_EQ(m.weight, 1u);
  EXPECT_EQ(m.weight, MajoranaMonomial(bits({1}), 2).weight);
}

TEST(MajoranaMonomial, EqualSystemsKeepTheXorOfTheCachedParities) {
  // A monomial whose stored p is not its prefix parity (as read from a term store's planes):
  // a product with a factor of the same size XORs the parities as they are.
  MajoranaMonomial odd(bits({1}), 4);
  // p and the tail are cleared by hand, so they no longer match the modes.
  odd.p = Bitset();
  odd.p_tail = false;
  const MajoranaMonomial identity(Bitset(), 4);
  const auto [phase, m] = odd.matmul_internal(identity);
  EXPECT_TRUE(m.p.is_zero());
  // single = occupied = {0}, q = p XOR mask = {0, 1}: sites 0 and 1 count.
  EXPECT_EQ(m.weight, 2u);
}

// The cases follow the rule that monomials of lengths a and b sharing c modes commute when ab + c
// is even. Example: g0 and g01 give 1·2 + 1 = 3, so they do not commute.
TEST(MajoranaMonomial, CommutationAndOverlap) {
  const MajoranaMonomial g0(bits({1}), 4), g1(bits({2}), 4), g01(bits({3}), 4), g23(bits({12}), 4);
  EXPECT_FALSE(g0.commutes_with_impl(g1));
  EXPECT_FALSE(g01.commutes_with_impl(g0));
  EXPECT_FALSE(g0.commutes_with_impl(g01));
  EXPECT_TRUE(g01.commutes_with_impl(g23));
  for (const auto* m : {&g0, &g1, &g01, &g23}) EXPECT_TRUE(m->commutes_with_impl(*m));
  // Words past the shorter list count as zero.
  EXPECT_FALSE(MajoranaMonomial(bits({1, 1}), 130).commutes_with_impl(MajoranaMonomial(bits({1}), 130)));
  // bits({3, 1}) against bits({1}) gives 3·1 + 1 = 4, so they commute. bits({1, 1}) gives 2·1 + 1
  // = 3, so they do not.
  EXPECT_TRUE(MajoranaMonomial(bits({3, 1}), 130).commutes_with_impl(MajoranaMonomial(bits({1}), 130)));
  // {0, 1} and {1, 2} share only mode 1.
  EXPECT_EQ(MajoranaMonomial(bits({0b11}), 4).overlap(MajoranaMonomial(bits({0b110}), 4)), 1u);
  EXPECT_EQ(g01.resulting_weight(g23), MajoranaMonomial(bits({15}), 4).weight);
}

// Any half-occupied site gives 0. Each occupied fully paired site flips the sign relative to the
// all-empty state: 0b1111 gives -1 when empty, +1 with one site occupied and -1 with two.
TEST(MajoranaMonomial, TraceInAFockState) {
  struct Case {
    uint64_t modes, n_modes, fock;
    double expected;
  };
  for (const Case c : {Case{0b11, 2, 0, -1.0}, Case{0b11, 2, 1, 1.0}, Case{0b1111, 4, 0, -1.0},
                       Case{0b1111, 4, 0b01, 1.0}, Case{0b1111, 4, 0b11, -1.0}, Case{1, 2, 0, 0.0},
                       Case{0b100, 3, 0, 1.0},       // site 1 is past n_modes / 2 and not looked at
                       Case{0b1100, 4, 0b10, 1.0},   // one pair, occupied
                       Case{0b1101, 4, 0, 0.0}, Case{0b111100, 6, 0b110, -1.0}}) {
    EXPECT_EQ(MajoranaMonomial(bits({c.modes}), c.n_modes).trace_fock_state_impl(bits({c.fock})), c.expected)
        << c.modes << "/" << c.n_modes << " fock " << c.fock;
  }
  // Sites past the Fock state's words are empty; pairs in a high word count.
  const MajoranaMonomial high(bits({0, 0, 0b11}), 300);
  EXPECT_EQ(high.trace_fock_state_impl(bits({1})), -1.0);
  EXPECT_EQ(high.trace_fock_state_impl(bits({0, 1})), 1.0);
}

// The fixed values pin the hash. The same mode set with a different n_modes hashes the same.
TEST(MajoranaMonomial, HashAndEqualityLookAtTheModesOnly) {
  EXPECT_EQ(static_cast<int64_t>(MajoranaMonomial(Bitset(), 0).hash()), -840252934345773679);
  EXPECT_EQ(static_cast<int64_t>(MajoranaMonomial(Bitset(), 10).hash()), -840252934345773679);
  EXPECT_EQ(static_cast<int64_t>(MajoranaMonomial(bits({1}), 2).hash()), 9000414329294931254);
  EXPECT_EQ(static_cast<int64_t>(MajoranaMonomial(bits({3}), 4).hash()), 6710898913033165604);
  // b differs from a in n_modes and in the flag, yet compares equal and hashes the same.
  const MajoranaMonomial a(bits({3}), 4), b(bits({3}), 8, false);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a == MajoranaMonomial(bits({1}), 4));
}

TEST(MajoranaMonomialRecord, BytesAreTheModeMaskCutToTheSystem) {
  struct Case {
    Bitset modes;
    uint64_t n_modes;
    std::vector<uint8_t> bytes;
  };
  // The record is ceil(n_modes / 8) little-endian bytes of the modes, with modes past n_modes
  // dropped. Mode 9 in a 4-mode system gives 0x00; 20 modes give 3 bytes; 72 modes give 9 bytes,
  // with mode 64 in byte 8.
  const std::vector<Case> cases = {
      {bits({3}), 4, {0x03}},
      {bits({1 << 9}), 4, {0x00}},
      {bits({0x100}), 8, {0x00}},
      {bits({1}), 20, {0x01, 0x00, 0x00}},
      {Bitset(), 0, {}},
      {bits({0, 1}), 72, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(MajoranaMonomial(c.modes, c.n_modes).to_bytes_vec(), c.bytes);
}

TEST(MajoranaMonomialRecord, ReadingKeepsEveryByteAndRecomputesTheDerivedFields) {
  const std::vector<uint8_t> two = {0x03, 0x01};
  // Unlike the constructor, from_bytes_vec works out the flag from the modes, as the single byte
  // 0x01 below shows.
  const MajoranaMonomial m = MajoranaMonomial::from_bytes_vec(two, 4);
  EXPECT_EQ(m.modes, bits({0x103}));  // mode 8 kept although past n_modes
  EXPECT_EQ(m.n_modes, 4u);
  const std::vector<uint8_t> pair = {0x03}, lone = {0x01};
  EXPECT_TRUE(MajoranaMonomial::from_bytes_vec(pair, 4).is_number_preserving);
  EXPECT_FALSE(MajoranaMonomial::from_bytes_vec(lone, 4).is_number_preserving);
  EXPECT_EQ(MajoranaMonomial::from_bytes_vec(lone, 4).weight, 1u);
  EXPECT_TRUE(MajoranaMonomial::from_bytes_vec({}, 0).modes.is_zero());

  std::mt19937_64 rng(10);
  // The odd counts 1 and 13 end the record partway through a byte.
  for (uint64_t n_modes : {1ull, 8ull, 13ull, 64ull, 200ull}) {
    const Bitset modes = random_bits(rng, n_modes);
    const MajoranaMonomial t = MajoranaMonomial::from_modes(modes, n_modes);
    const MajoranaMonomial back = MajoranaMonomial::from_bytes_vec(t.to_bytes_vec(), n_modes);
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.weight, t.weight);
    EXPECT_EQ(back.p, t.p);
    EXPECT_EQ(back.is_number_preserving, t.is_number_preserving);
  }
}

}  // namespace
}  // namespace quivex
