#include "pauli/pauli_algebra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <vector>

namespace quivex {
namespace {

using cd = std::complex<double>;

// Dense reference: 2x2 Pauli matrices and their Kronecker products; qubit 0 is the least
// significant bit of a basis-state index.
struct Dense {
  size_t dim;
  std::vector<cd> m;
  cd at(size_t r, size_t c) const { return m[r * dim + c]; }
};

Dense single(int x, int z) {
  const cd i(0, 1);
  if (!x && !z) return {2, {1, 0, 0, 1}};
  if (x && !z) return {2, {0, 1, 1, 0}};
  if (!x && z) return {2, {1, 0, 0, -1}};
  return {2, {0, -i, i, 0}};  // Y = iXZ
}

Dense kron(const Dense& a, const Dense& b) {  // a acts on the higher index bits
  Dense r{a.dim * b.dim, std::vector<cd>(a.dim * b.dim * a.dim * b.dim)};
  for (size_t ar = 0; ar < a.dim; ++ar)
    for (size_t ac = 0; ac < a.dim; ++ac)
      for (size_t br = 0; br < b.dim; ++br)
        for (size_t bc = 0; bc < b.dim; ++bc)
          r.m[(ar * b.dim + br) * r.dim + ac * b.dim + bc] = a.at(ar, ac) * b.at(br, bc);
  return r;
}

Dense mul(const Dense& a, const Dense& b) {
  Dense r{a.dim, std::vector<cd>(a.dim * a.dim)};
  for (size_t i = 0; i < a.dim; ++i)
    for (size_t k = 0; k < a.dim; ++k)
      for (size_t j = 0; j < a.dim; ++j) r.m[i * a.dim + j] += a.at(i, k) * b.at(k, j);
  return r;
}

bool equal(const Dense& a, const Dense& b) {
  for (size_t i = 0; i < a.m.size(); ++i)
    if (std::abs(a.m[i] - b.m[i]) > 1e-12) return false;
  return true;
}

// The dense operator of a key restricted to the given qubits (identity elsewhere).
template <size_t W>
Dense dense_of(const BasisString<W>& key, const std::vector<size_t>& qubits) {
  Dense r{1, {1}};
  for (size_t q : qubits) r = kron(single(key.test(2 * q), key.test(2 * q + 1)), r);
  return r;
}

template <size_t W>
BasisString<W> random_key_on(std::mt19937_64& rng, const std::vector<size_t>& qubits) {
  BasisString<W> k{};
  for (size_t q : qubits) {
    if (rng() & 1) k.set(2 * q);
    if (rng() & 1) k.set(2 * q + 1);
  }
  return k;
}

// A few qubits spread over the whole key, so every word is reached for some seed.
template <size_t W>
std::vector<size_t> random_qubits(std::mt19937_64& rng, size_t n) {
  std::vector<size_t> qs;
  while (qs.size() < n) {
    const size_t q = rng() % (32 * W);
    if (std::find(qs.begin(), qs.end(), q) == qs.end()) qs.push_back(q);
  }
  std::sort(qs.begin(), qs.end());
  return qs;
}

template <size_t N>
struct Width {
  static constexpr size_t value = N;
};
using Widths = ::testing::Types<Width<1>, Width<2>, Width<4>, Width<8>, Width<16>, Width<32>, Width<64>>;

template <class T>
class PauliAlgebraTest : public ::testing::Test {};
TYPED_TEST_SUITE(PauliAlgebraTest, Widths);

static_assert(Basis<PauliAlgebra, 1> && Basis<PauliAlgebra, 64>);

// product, anticommutes and fold_generator against matrices, with both context signs.
TYPED_TEST(PauliAlgebraTest, ProductMatchesDenseMatrices) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(100 + W);
  for (int iter = 0; iter < 150; ++iter) {
    const auto qubits = random_qubits<W>(rng, 1 + rng() % 4);
    const auto g = random_key_on<W>(rng, qubits);
    const auto s = random_key_on<W>(rng, qubits);
    const double sign = (rng() & 1) ? 1.0 : -1.0;
    const auto ctx = PauliAlgebra::make_signed_gen_context(g, sign);
    const auto [child, phase] = PauliAlgebra::product(ctx, s);
    EXPECT_EQ(child, g ^ s);
    const Dense dg = dense_of(g, qubits), ds = dense_of(s, qubits), dc = dense_of(child, qubits);
    const cd ph(phase.re, phase.im);
    Dense scaled = dc;
    for (auto& v : scaled.m) v *= ph;
    Dense lhs = mul(dg, ds);
    for (auto& v : lhs.m) v *= sign;
    EXPECT_TRUE(equal(lhs, scaled));
    const bool anti = equal(mul(dg, ds), [&] {
      Dense n = mul(ds, dg);
      for (auto& v : n.m) v = -v;
      return n;
    }());
    EXPECT_EQ(PauliAlgebra::anticommutes(ctx, s), anti);
    // The inverted-index query gives the same parity as the test.
    EXPECT_EQ(s.parity_and(PauliAlgebra::fold_generator(ctx)), anti);
    EXPECT_EQ(phase.re == 0.0, anti);
    EXPECT_FALSE(PauliAlgebra::uses_row_parity(ctx));
  }
}

// trace against <b|P|b> for a random basis state b; qubits past the Fock words are empty.
TYPED_TEST(PauliAlgebraTest, TraceMatchesDiagonal) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(200 + W);
  for (int iter = 0; iter < 200; ++iter) {
    const auto qubits = random_qubits<W>(rng, 1 + rng() % 4);
    // Z-only keys most of the time, so both non-zero signs occur often.
    BasisString<W> key{};
    for (size_t q : qubits) {
      if (rng() % 3 == 0) key.set(2 * q);
      if (rng() & 1) key.set(2 * q + 1);
    }
    std::vector<uint64_t> fock(rng() % ((W + 1) / 2 + 1));
    for (auto& w : fock) w = rng();
    size_t b = 0;
    for (size_t i = 0; i < qubits.size(); ++i) {
      const size_t q = qubits[i];
      if (q / 64 < fock.size() && ((fock[q / 64] >> (q % 64)) & 1)) b |= size_t{1} << i;
    }
    const double expected = dense_of(key, qubits).at(b, b).real();
    EXPECT_EQ(PauliAlgebra::trace(key, 0, fock), expected);
    EXPECT_EQ(PauliAlgebra::weight(key, 12345), key.support());
  }
}

// Key-level algebra against the PauliString value algorithms, and the conversions.
TYPED_TEST(PauliAlgebraTest, AgreesWithValueType) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(300 + W);
  for (int iter = 0; iter < 200; ++iter) {
    const auto qubits = random_qubits<W>(rng, 1 + rng() % 12);
    const auto g = random_key_on<W>(rng, qubits);
    const auto s = random_key_on<W>(rng, qubits);
    const uint64_t n = 32 * W;
    const PauliString pg = pauli::from_basis_string(g, n);
    const PauliString ps = pauli::from_basis_string(s, n);
    EXPECT_EQ(pauli::to_basis_string<W>(pg), g);
    EXPECT_EQ(PauliAlgebra::to_basis_string<W>(ps), s);
    EXPECT_EQ(pg.weight, PauliAlgebra::weight(g, n));
    const auto [child, phase] = PauliAlgebra::product(PauliAlgebra::make_gen_context(g), s);
    const auto [vphase, vprod] = pg.product(ps);
    EXPECT_EQ(vphase, phase);
    EXPECT_EQ(pauli::from_basis_string(child, n), vprod);
    EXPECT_EQ(vprod.weight, child.support());
    EXPECT_EQ(pg.commutes_with(ps), !PauliAlgebra::anticommutes(PauliAlgebra::make_gen_context(g), s));
    std::vector<uint64_t> fock = {rng(), rng()};
    const Bitset fb = Bitset::from_slice(fock);
    EXPECT_EQ(ps.trace_with_fock_state(fb), PauliAlgebra::trace(s, n, fock));
    // Dropping qubits at or above a smaller count on the way out.
    const uint64_t cut = rng() % n;
    const PauliString pc = pauli::from_basis_string(s, cut);
    EXPECT_EQ(pc.n_qubits, cut);
    for (size_t q = 0; q < n; ++q) {
      EXPECT_EQ(pc.x.bit(q), q < cut && s.test(2 * q));
      EXPECT_EQ(pc.z.bit(q), q < cut && s.test(2 * q + 1));
    }
  }
}

TYPED_TEST(PauliAlgebraTest, ConversionRefusesQubitsPastTheKey) {
  constexpr size_t W = TypeParam::value;
  const uint64_t cap = 32 * W;
  // The last qubit that fits, then the first that does not, as X and as Z.
  const PauliString last(Bitset::all_ones_upto(cap), Bitset(), cap);
  EXPECT_EQ(pauli::to_basis_string<W>(last).support(), cap);
  for (bool on_x : {true, false}) {
    const Bitset bit = Bitset::from_words(SmallWords{1}).shl(cap);
    const PauliString past(on_x ? bit : Bitset(), on_x ? Bitset() : bit, cap + 1);
    EXPECT_THROW(pauli::to_basis_string<W>(past), InternalFailure);
    // Bits at or above n_qubits are ignored, however far out.
    const PauliString ignored(on_x ? bit : Bitset(), on_x ? Bitset() : bit, cap);
    EXPECT_EQ(pauli::to_basis_string<W>(ignored), BasisString<W>::zero());
  }
}

struct ProductCase {
  uint64_t g, s;  // one-word keys
  uint64_t child;
  Phase phase;
};

class PauliProductExamples : public ::testing::TestWithParam<ProductCase> {};

TEST_P(PauliProductExamples, WorkedExample) {
  const auto& c = GetParam();
  const auto [child, phase] = PauliAlgebra::product(PauliAlgebra::make_gen_context(BasisString<1>{{c.g}}),
                                                    BasisString<1>{{c.s}});
  EXPECT_EQ(child.words[0], c.child);
  EXPECT_EQ(phase, c.phase);
}

// Qubit 0: X = bit 0, Z = bit 1, Y = both; two qubits: XX = 0b0101, ZZ = 0b1010.
INSTANTIATE_TEST_SUITE_P(Cases, PauliProductExamples,
                         ::testing::Values(ProductCase{0b01, 0b10, 0b11, {0.0, -1.0}},   // X·Z = -iY
                                           ProductCase{0b10, 0b01, 0b11, {0.0, 1.0}},    // Z·X = iY
                                           ProductCase{0b11, 0b01, 0b10, {0.0, -1.0}},   // Y·X = -iZ
                                           ProductCase{0b01, 0b01, 0b00, {1.0, 0.0}},    // X·X = I
                                           ProductCase{0b0101, 0b1010, 0b1111, {-1.0, 0.0}}));  // XX·ZZ = -YY

TEST(PauliAlgebra, WorkedEdgeCases) {
  using K = BasisString<1>;
  const auto x0 = PauliAlgebra::make_gen_context(K{{0b01}});
  EXPECT_EQ(x0.sign, 1.0);
  EXPECT_TRUE(PauliAlgebra::anticommutes(x0, K{{0b10}}));
  EXPECT_TRUE(PauliAlgebra::anticommutes(x0, K{{0b11}}));
  EXPECT_FALSE(PauliAlgebra::anticommutes(x0, K{{0b0100}}));
  EXPECT_FALSE(PauliAlgebra::anticommutes(PauliAlgebra::make_gen_context(K{{0b0101}}), K{{0b1010}}));
  const auto neg = PauliAlgebra::make_signed_gen_context(K{{0b01}}, -1.0);
  EXPECT_EQ(PauliAlgebra::product(neg, K{{0b10}}).second, (Phase{-0.0, 1.0}));
  const std::vector<uint64_t> occupied3 = {0b1000};
  EXPECT_EQ(PauliAlgebra::trace(K{{uint64_t{1} << 7}}, 0, occupied3), -1.0);   // Z3
  EXPECT_EQ(PauliAlgebra::trace(K{{0b1010}}, 0, std::vector<uint64_t>{0b11}), 1.0);  // Z0 Z1
  EXPECT_EQ(PauliAlgebra::trace(K{{0b0110}}, 0, occupied3), 0.0);              // X1 Z0
  EXPECT_EQ(PauliAlgebra::trace(K{{0}}, 0, {}), 1.0);
  BasisString<4> z70{};
  z70.set(141);
  EXPECT_EQ(PauliAlgebra::trace(z70, 0, std::vector<uint64_t>{~uint64_t{0}}), 1.0);
  EXPECT_EQ(PauliAlgebra::weight(K{{0b11 << 10}}, 0), 1u);                       // Y5
  BasisString<2> x0z63{};
  x0z63.set(0);
  x0z63.set(127);
  EXPECT_EQ(PauliAlgebra::weight(x0z63, 0), 2u);
  EXPECT_EQ(count_y_sites(K{{0b110101}}), 1);
  EXPECT_EQ(count_z_and_x(K{{0b1010}}, K{{0b0111}}), 2);
}

TEST(PauliAlgebra, FromBasisStringEdges) {
  BasisString<1> k{};
  k.set(0);
  k.set(21);  // Z on qubit 10
  const PauliString none = pauli::from_basis_string(k, 0);
  EXPECT_TRUE(none.x.is_zero() && none.z.is_zero());
  EXPECT_EQ(none.weight, 0u);
  const PauliString cut = pauli::from_basis_string(k, 10);
  EXPECT_EQ(cut.weight, 1u);
  EXPECT_TRUE(cut.z.is_zero());
  // A qubit above 32 n_qubits words is kept whatever the count's size.
  const PauliString wide = pauli::from_basis_string(k, ~uint64_t{0});
  EXPECT_EQ(wide.weight, 2u);
  EXPECT_TRUE(wide.z.bit(10));
  // x has a bit at qubit 40 beyond n_qubits = 10: ignored; with 41 qubits and W = 1, refused.
  const Bitset q40 = Bitset::from_words(SmallWords{uint64_t{1} << 40});
  EXPECT_EQ(pauli::to_basis_string<1>(PauliString(q40, Bitset(), 10)), BasisString<1>::zero());
  EXPECT_THROW(pauli::to_basis_string<1>(PauliString(q40, Bitset(), 41)), InternalFailure);
}

}  // namespace
}  // namespace quivex
