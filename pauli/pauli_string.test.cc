/*
 * Tests the native `PauliString` and `PauliBasis`. It checks weight, repr and hash against fixed
 * values and checks product phases against explicit per-qubit 2x2 matrix products on random
 * multi-word masks. It also covers Fock-state traces, record byte layout and round trips, refusal
 * of short records, and plane round trips. `mask` and `ps` build single-word strings, and
 * `random_mask` builds sparse multi-word masks from seeded generators so runs repeat exactly.
 */
#include "pauli/pauli_string.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/sanitizers.h"

namespace quivex {
namespace {

using Bytes = std::vector<uint8_t>;

Bitset mask(uint64_t v) { return Bitset::from_words(SmallWords{v}); }
PauliString ps(uint64_t x, uint64_t z, uint64_t n) { return PauliString(mask(x), mask(z), n); }

// Maps -1 to -2 the way CPython does for hash results, so the expected numbers are in that form.
int64_t python_hash(const PauliString& p) {
  const auto v = static_cast<int64_t>(p.hash());
  return v == -1 ? -2 : v;
}

struct ValueCase {
  uint64_t x, z, n;
  uint32_t weight;
  std::string repr;
  int64_t hash;
};

class PauliStringValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PauliStringValues, WeightReprHash) {
  const auto& c = GetParam();
  const PauliString p = ps(c.x, c.z, c.n);
  EXPECT_EQ(p.weight, c.weight);
  EXPECT_EQ(p.repr(), c.repr);
  EXPECT_EQ(python_hash(p), c.hash);
}

// For x = 5 and z = 3, x|z = 7, giving weight 3. The n = 2 and n = 77 identity cases share a hash
// because `n_qubits` is not hashed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PauliStringValues,
    ::testing::Values(ValueCase{5, 3, 3, 3, "PauliString(x=0b101, z=0b11, n_qubits=3)", -2766703315905245135},
                      ValueCase{0, 0, 2, 0, "PauliString(x=0b0, z=0b0, n_qubits=2)", 2700012472261027750},
                      ValueCase{0, 0, 77, 0, "PauliString(x=0b0, z=0b0, n_qubits=77)", 2700012472261027750},
                      ValueCase{1, 0, 1, 1, "PauliString(x=0b1, z=0b0, n_qubits=1)", -6356663506038852293},
                      ValueCase{0, 1, 1, 1, "PauliString(x=0b0, z=0b1, n_qubits=1)", -5906064337807818934},
                      ValueCase{1, 1, 1, 1, "PauliString(x=0b1, z=0b1, n_qubits=1)", 3484003757668961504}));

TEST(PauliString, WideMasksAreKeptWhole) {
  // Bit 70 lies far above `n_qubits` = 3 but is still stored, counted in weight and printed as 71
  // binary digits.
  const PauliString p(mask(1).shl(70), Bitset(), 3);
  EXPECT_EQ(p.weight, 1u);
  EXPECT_EQ(p.repr(), "PauliString(x=0b1" + std::string(70, '0') + ", z=0b0, n_qubits=3)");
}

TEST(PauliString, IdentityIgnoresCountsAndWeight) {
  EXPECT_EQ(ps(1, 0, 1), ps(1, 0, 64));
  EXPECT_EQ(ps(1, 0, 1).hash(), ps(1, 0, 64).hash());
  EXPECT_FALSE(ps(1, 0, 1) == ps(1, 2, 1));
}

// Reference phase of a product: per qubit, the 2x2 matrices multiplied and matched.
std::complex<double> reference_phase(const PauliString& a, const PauliString& b, uint64_t n_bits) {
  using cd = std::complex<double>;
  const cd i(0, 1);
  // Row-major [a00, a01, a10, a11] for I, X, Z and Y, with Y = [[0, -i], [i, 0]].
  auto mat = [&](bool x, bool z) -> std::array<cd, 4> {
    if (!x && !z) return {1, 0, 0, 1};
    if (x && !z) return {0, 1, 1, 0};
    if (!x && z) return {1, 0, 0, -1};
    return {0, -i, i, 0};
  };
  cd phase = 1;
  for (uint64_t q = 0; q < n_bits; ++q) {
    const auto ma = mat(a.x.bit(q), a.z.bit(q));
    const auto mb = mat(b.x.bit(q), b.z.bit(q));
    // `mc` is the Pauli that the XORed bits name, so `prod` should equal phase * `mc`.
    const auto mc = mat(a.x.bit(q) != b.x.bit(q), a.z.bit(q) != b.z.bit(q));
    const std::array<cd, 4> prod = {ma[0] * mb[0] + ma[1] * mb[2], ma[0] * mb[1] + ma[1] * mb[3],
                                    ma[2] * mb[0] + ma[3] * mb[2], ma[2] * mb[1] + ma[3] * mb[3]};
    // The first nonzero entry of `mc` gives the phase, because Pauli entries are 0 or of magnitude
    // 1. For X*Z: `prod` = [0, -1, 1, 0], `mc` = Y, and -1 / -i = -i.
    for (int e = 0; e < 4; ++e)
      if (std::abs(mc[e]) > 0.5) {
        phase *= prod[e] / mc[e];
        break;
      }
  }
  return phase;
}

Bitset random_mask(std::mt19937_64& rng, size_t words) {
  std::vector<uint64_t> w(words);
  // ANDing two draws sets each bit with probability 1/4, keeping masks sparse.
  for (auto& v : w) v = rng() & rng();
  return Bitset::from_slice(w);
}

// Products, commutation and trace on masks wider than any key (heap-held bit sets).
TEST(PauliString, ProductMatchesPerQubitMatrices) {
  std::mt19937_64 rng(5);
  for (int iter = 0; iter < 300; ++iter) {
    // The operands get independent widths of 1 to 7 words, so mismatched word counts exercise the
    // missing-word paths.
    const size_t wa = 1 + rng() % 7, wb = 1 + rng() % 7;
    const PauliString a(random_mask(rng, wa), random_mask(rng, wa), 7);
    const PauliString b(random_mask(rng, wb), random_mask(rng, wb), 300);
    const auto [phase, prod] = a.product(b);
    // 64*7 bits covers the widest possible mask.
    const auto ref = reference_phase(a, b, 64 * 7);
    EXPECT_EQ(std::complex<double>(phase.re, phase.im), ref);
    EXPECT_EQ(prod.x, a.x ^ b.x);
    EXPECT_EQ(prod.z, a.z ^ b.z);
    // The product takes the left operand's 7, not b's 300.
    EXPECT_EQ(prod.n_qubits, 7u);
    EXPECT_EQ(prod.weight, (prod.x | prod.z).count_ones());
    // Commuting pairs have a real phase; anticommuting ones an imaginary one.
    EXPECT_EQ(a.commutes_with(b), phase.im == 0.0);
    EXPECT_TRUE(a.commutes_with(a));
    const auto [self_phase, self_prod] = a.product(a);
    // Every Pauli squares to the identity with phase 1.
    EXPECT_EQ(self_phase, (Phase{1.0, 0.0}));
    EXPECT_EQ(self_prod.weight, 0u);
  }
}

TEST(PauliString, WorkedProducts) {
  const auto x = ps(1, 0, 1), z = ps(0, 1, 1), y = ps(1, 1, 1);
  // X*Z = -iY, and reversing the order flips the sign to +i.
  EXPECT_EQ(x.product(z).first, (Phase{0.0, -1.0}));
  EXPECT_EQ(x.product(z).second, y);
  EXPECT_EQ(z.product(x).first, (Phase{0.0, 1.0}));
  EXPECT_EQ(y.product(x).first, (Phase{0.0, -1.0}));
  EXPECT_EQ(y.product(x).second, z);
  EXPECT_EQ(ps(1, 0, 2).product(ps(0, 1, 5)).second.n_qubits, 2u);
  EXPECT_FALSE(x.commutes_with(z));
  // XX and ZZ anticommute on two qubits, an even count, so they commute.
  EXPECT_TRUE(ps(3, 0, 2).commutes_with(ps(0, 3, 2)));
}

TEST(PauliString, TraceWithFockState) {
  // z = 0b101 covers qubits 0 and 2. State 1 occupies qubit 0, giving one overlap and -1; state 2
  // overlaps neither, giving +1.
  EXPECT_EQ(ps(0, 5, 3).trace_with_fock_state(mask(1)), -1.0);
  EXPECT_EQ(ps(0, 5, 3).trace_with_fock_state(mask(2)), 1.0);
  EXPECT_EQ(ps(1, 0, 1).trace_with_fock_state(Bitset()), 0.0);
  EXPECT_EQ(ps(0, 0, 0).trace_with_fock_state(mask(7)), 1.0);
  // A Z past the state's words reads an empty qubit.
  EXPECT_EQ(PauliString(Bitset(), mask(1).shl(200), 1).trace_with_fock_state(mask(~uint64_t{0})), 1.0);
}

struct RecordCase {
  PauliString term;
  Bytes record;
};

class PauliRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PauliRecords, ToBytesVec) { EXPECT_EQ(GetParam().term.to_bytes_vec(), GetParam().record); }

// With n = 12, len = 2, so 0x100 in z lands in z's second byte. With n = 3, len = 1, so bit 9 is
// cut off. With n = 0 the record is empty.
INSTANTIATE_TEST_SUITE_P(Cases, PauliRecords,
                         ::testing::Values(RecordCase{ps(5, 3, 3), {0x05, 0x03}},
                                           RecordCase{ps(0xFF, 0, 12), {0xFF, 0, 0, 0}},
                                           RecordCase{ps(0xFF, 0x100, 12), {0xFF, 0, 0, 1}},
                                           RecordCase{ps(1 << 9, 0, 3), {0, 0}},  // cut off
                                           RecordCase{ps(1, 1, 0), {}},
                                           // Bits from n_qubits up to the byte boundary stay.
                                           RecordCase{ps(0x80, 0x40, 5), {0x80, 0x40}}));

// The record length of the largest qubit counts does not wrap around to a short record.
TEST(PauliString, RecordOfHugeQubitCountIsAnAllocationFailure) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer aborts on a 2^62-byte request instead of throwing";
  // ceil((2^64-1)/8) = 2^61 bytes per mask, so reserving both masks needs 2^62 bytes.
  EXPECT_THROW((void)ps(1, 0, ~uint64_t{0}).to_bytes_vec(), std::bad_alloc);
}

TEST(PauliString, FromBytesVec) {
  // The third byte is past 2*len = 2 and is ignored.
  const Bytes rec = {0x05, 0x03, 0xAA};
  const PauliString p = PauliString::from_bytes_vec(rec, 3);
  EXPECT_EQ(p.x, mask(5));
  EXPECT_EQ(p.z, mask(3));
  EXPECT_EQ(p.n_qubits, 3u);
  EXPECT_EQ(p.weight, 3u);
  const PauliString empty = PauliString::from_bytes_vec({}, 0);
  EXPECT_TRUE(empty.x.is_zero() && empty.z.is_zero());
  EXPECT_EQ(empty.n_qubits, 0u);
}

// A record shorter than both masks is refused instead of being read past its end.
TEST(PauliString, FromBytesVecRefusesShortRecords) {
  const Bytes rec = {0x05, 0x03, 0x01};
  // Each n needs more than the 1 byte per mask that 3 bytes allow: 17 and 24 need 3, 9 needs 2,
  // and the maximum needs 2^61.
  for (uint64_t n : {uint64_t{17}, uint64_t{24}, uint64_t{9}, ~uint64_t{0}}) {
    try {
      (void)PauliString::from_bytes_vec(rec, n);
      ADD_FAILURE() << "accepted a short record for n = " << n;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Value);
    }
  }
  EXPECT_THROW((void)PauliString::from_bytes_vec(std::span<const uint8_t>(rec).first(1), 1), Error);
  // n = 8 needs one byte per mask, so two bytes are exactly enough.
  EXPECT_NO_THROW((void)PauliString::from_bytes_vec(std::span<const uint8_t>(rec).first(2), 8));
}

TEST(PauliString, RecordRoundTrip) {
  std::mt19937_64 rng(9);
  for (int iter = 0; iter < 300; ++iter) {
    const uint64_t n = rng() % 400;
    // Masks below 8 * ceil(n / 8) bits survive the record.
    const uint64_t bits = (n + 7) / 8 * 8;
    // The masks are clipped to whole record bytes, for example 16 bits for n = 12, so the round
    // trip is exact.
    const Bitset keep = Bitset::all_ones_upto(bits);
    const PauliString t(random_mask(rng, 7) & keep, random_mask(rng, 7) & keep, n);
    const Bytes rec = t.to_bytes_vec();
    EXPECT_EQ(rec.size(), 2 * ((n + 7) / 8));
    const PauliString back = PauliString::from_bytes_vec(rec, n);
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.weight, t.weight);
    EXPECT_EQ(back.n_qubits, n);
  }
}

TEST(PauliBasis, PlanesRoundTrip) {
  std::mt19937_64 rng(13);
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{64}, uint64_t{65}, uint64_t{200}, uint64_t{300}}) {
    const uint64_t stride = PauliBasis::stride_words(n);
    // The masks are clipped to the plane width so the terms fit.
    const Bitset keep = Bitset::all_ones_upto(64 * stride);
    const PauliString t(random_mask(rng, 5) & keep, random_mask(rng, 5) & keep, n);
    // Stale words in the output planes must be cleared.
    std::vector<uint64_t> p0(stride, ~uint64_t{0}), p1(stride, ~uint64_t{0});
    PauliBasis::term_into_planes(t, n, p0, p1);
    const PauliString back = PauliBasis::term_from_planes(p0, p1, n);
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.weight, t.weight);
    EXPECT_EQ(back.n_qubits, n);
  }
}

TEST(PauliBasis, TermIntoPlanesRefusesTermsWiderThanThePlane) {
  const PauliString wide(mask(1), mask(1).shl(64), 2);  // z needs two words
  std::vector<uint64_t> p0(1, 0xAB), p1(1, 0xCD);
  try {
    // The `z` mask needs a second word but each plane holds one, so the call is expected to throw
    // `Error` of kind `Value`.
    PauliBasis::term_into_planes(wide, 2, p0, p1);
    ADD_FAILURE() << "a two-word mask was written into a one-word plane";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Value);
  }
  // Nothing was written.
  EXPECT_EQ(p0[0], 0xABu);
  EXPECT_EQ(p1[0], 0xCDu);
}

}  // namespace
}  // namespace quivex
