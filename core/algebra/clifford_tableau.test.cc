/*
 * Tests CliffordTableau for both algebras at key widths of 1 to 64 words. Builds dense 2^n
 * matrices from the key encoding and compares conjugate and conjugate_generator with U^dag P U and
 * U P U^dag for random sequences of quarter turns. Other tests check empty and identity frames,
 * hand-traced one- and two-qubit rotations, rows past the key capacity, the Majorana parity rule,
 * which angles count as Clifford, and that fold_rotation gives the same rows as
 * compose(for_rotation), refusing without change. They also check that all widths agree with width
 * 1 and that mismatched unit counts throw InternalFailure.
 */
#include "core/algebra/clifford_tableau.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"
#include "tests/cpp/dense.h"
#include "tests/cpp/keys.h"

namespace quivex {
namespace {

// At pi/2 the cosine is about 6e-17, far below kEps, so rotations by this angle count as Clifford.
constexpr double kQuarter = std::numbers::pi / 2;
constexpr double kEps = 1e-9;

// ---- Dense reference operators; qubit k acts on bit k of the state index.

using testing_support::cd;
using testing_support::key_of;
using testing_support::kron;
using testing_support::Mat;
using testing_support::single;

// P(key) of the algebra A on n units: Pauli i^(xz) X^x Z^z per qubit; Majorana
// i^h(m) gamma_j1 ... gamma_jm under Jordan-Wigner.
template <class A, size_t W>
Mat dense(const BasisString<W>& key, size_t n) {
  // Each new qubit factor is put on the left of the Kronecker product, so qubit 0 is the least
  // significant bit of the state index.
  Mat r = Mat::Identity(1, 1);
  if constexpr (A::kind == BasisKind::Pauli) {
    for (size_t k = 0; k < n; ++k) {
      const bool x = key.test(2 * k), z = key.test(2 * k + 1);
      // Both bits set gives Y, which equals i X Z, so the phase i^(xz) is folded into the choice
      // of Y.
      r = kron(single(x && z ? 'Y' : x ? 'X' : z ? 'Z' : 'I'), r);
    }
  } else {
    r = Mat::Identity(size_t{1} << n, size_t{1} << n);
    int m = 0;
    for (size_t j = 0; j < 2 * n; ++j) {
      if (!key.test(j)) continue;
      ++m;
      Mat g = Mat::Identity(1, 1);
      // Jordan-Wigner: mode j sits on site j / 2 as X when j is even and Y when odd, with Z on
      // every lower site.
      for (size_t k = 0; k < n; ++k) g = kron(single(k < j / 2 ? 'Z' : k == j / 2 ? (j % 2 ? 'Y' : 'X') : 'I'), g);
      r = r * g;
    }
    const cd prefactor[4] = {1, cd(0, 1), -1, cd(0, -1)};
    r = prefactor[(m >> 1) & 1] * r;
  }
  return r;
}

// Pairs an algebra with a key width, so every typed test runs over both algebras at each width.
template <class Alg, size_t Width>
struct Combo {
  using A = Alg;
  static constexpr size_t W = Width;
};

template <class T>
class CliffordFrame : public ::testing::Test {};
using Combos = ::testing::Types<Combo<PauliAlgebra, 1>, Combo<PauliAlgebra, 2>, Combo<PauliAlgebra, 4>,
                                Combo<PauliAlgebra, 8>, Combo<PauliAlgebra, 16>, Combo<PauliAlgebra, 32>,
                                Combo<PauliAlgebra, 64>, Combo<MajoranaAlgebra, 1>, Combo<MajoranaAlgebra, 2>,
                                Combo<MajoranaAlgebra, 4>, Combo<MajoranaAlgebra, 8>, Combo<MajoranaAlgebra, 16>,
                                Combo<MajoranaAlgebra, 32>, Combo<MajoranaAlgebra, 64>>;
// Fourteen combinations: both algebras at widths 1, 2, 4, 8, 16, 32 and 64 words.
TYPED_TEST_SUITE(CliffordFrame, Combos);

template <size_t W>
void expect_identity_rows(const CliffordTableau<W>& t, size_t n_units) {
  ASSERT_EQ(t.readout.size(), 2 * n_units);
  ASSERT_EQ(t.generator.size(), 2 * n_units);
  for (size_t j = 0; j < 2 * n_units; ++j) {
    // Rows at or past the capacity of 64 * W bits stand for the zero key.
    const BasisString<W> e = j < 64 * W ? key_of<W>({j}) : BasisString<W>{};
    EXPECT_EQ(t.readout[j].image, e) << j;
    EXPECT_EQ(t.readout[j].sign, 1.0) << j;
    EXPECT_EQ(t.generator[j].image, e) << j;
    EXPECT_EQ(t.generator[j].sign, 1.0) << j;
  }
}

TYPED_TEST(CliffordFrame, EmptyAndIdentityFrames) {
  using A = typename TypeParam::A;
  constexpr size_t W = TypeParam::W;
  using T = CliffordTableau<W>;
  const T empty = T::identity_frame(0);
  EXPECT_TRUE(empty.readout.empty());
  EXPECT_TRUE(empty.generator.empty());
  EXPECT_TRUE(empty.identity);
  const BasisString<W> some = key_of<W>({0, 3, 64 * W - 1});
  // The identity flag makes conjugate return the key unchanged even with empty tables, while
  // apply_rows on the empty table drops every bit and gives the zero key with +1.
  EXPECT_EQ(empty.template conjugate<A>(some), std::make_pair(some, 1.0));
  EXPECT_EQ(empty.template conjugate_generator<A>(some), std::make_pair(some, 1.0));
  EXPECT_EQ(T::template apply_rows<A>(empty.readout, some), std::make_pair(BasisString<W>{}, 1.0));

  // 32 * W units give 64 * W rows, exactly the key capacity, so every key bit has a row.
  const size_t n_units = 32 * W;
  const T frame = T::identity_frame(n_units);
  expect_identity_rows(frame, n_units);
  EXPECT_TRUE(frame.identity);
  EXPECT_FALSE(frame.changes_weight());
  EXPECT_EQ(T::template apply_rows<A>(frame.readout, BasisString<W>{}), std::make_pair(BasisString<W>{}, 1.0));
  std::mt19937_64 rng(7 + W);
  for (int trial = 0; trial < 20; ++trial) {
    BasisString<W> key{};
    for (auto& w : key.words) w = rng();
    EXPECT_EQ(T::template apply_rows<A>(frame.readout, key), std::make_pair(key, 1.0));
  }
  // Bits at or past the row count are dropped.
  const T small = T::identity_frame(2);
  // Two units have rows 0 to 3; bits 4 and 64 * W - 1 have no row and are dropped.
  EXPECT_EQ(T::template apply_rows<A>(small.readout, key_of<W>({1, 3, 4, 64 * W - 1})),
            std::make_pair(key_of<W>({1, 3}), 1.0));
}

// Rows past the key's capacity stand for the zero key and never change.
TEST(CliffordFrameRows, RowsPastTheKeyCapacity) {
  using T = CliffordTableau<1>;
  // Forty qubits in one-word keys need 80 rows, so rows 64 to 79 lie past the capacity.
  const T frame = T::identity_frame(40);
  expect_identity_rows(frame, 40);
  EXPECT_TRUE(frame.identity);
  // Bits 62 and 63 are Y on qubit 31; it moves rows 62 and 63, so the tableau is not the identity,
  // while rows past 64 stay the zero key with +1.
  const auto t = T::for_rotation<PauliAlgebra, double>(40, key_of<1>({62, 63}), kQuarter, kEps);
  ASSERT_TRUE(t);
  for (size_t j = 64; j < 80; ++j) {
    EXPECT_EQ(t->readout[j].image, BasisString<1>{});
    EXPECT_EQ(t->readout[j].sign, 1.0);
  }
  EXPECT_FALSE(t->identity);
}

TEST(CliffordFrameRows, OneQubitZQuarterTurn) {
  using T = CliffordTableau<1>;
  // In Pauli keys qubit 0 has X at bit 0, Z at bit 1, and Y with both bits set.
  const BasisString<1> X = key_of<1>({0}), Z = key_of<1>({1}), Y = key_of<1>({0, 1});
  const auto t = T::for_rotation<PauliAlgebra, double>(1, Z, kQuarter, kEps);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->readout.size(), 2u);
  // X anticommutes with Z, so it maps to Y with sign -1; Z commutes with itself and is fixed; the
  // generator row of X carries the opposite sign.
  EXPECT_EQ(t->readout[0].image, Y);
  EXPECT_EQ(t->readout[0].sign, -1.0);
  EXPECT_EQ(t->readout[1].image, Z);
  EXPECT_EQ(t->readout[1].sign, 1.0);
  EXPECT_EQ(t->generator[0].image, Y);
  EXPECT_EQ(t->generator[0].sign, 1.0);
  EXPECT_EQ(t->generator[1].image, Z);
  EXPECT_EQ(t->generator[1].sign, 1.0);
  EXPECT_FALSE(t->identity);
  EXPECT_FALSE(t->changes_weight());

  EXPECT_EQ(t->conjugate<PauliAlgebra>(X), std::make_pair(Y, -1.0));
  // F(Y) = F(i X Z) = i (-Y) Z = -i (i X) = X, so the sign is +1.
  EXPECT_EQ(t->conjugate<PauliAlgebra>(Y), std::make_pair(X, 1.0));
  EXPECT_EQ(t->conjugate_generator<PauliAlgebra>(X), std::make_pair(Y, 1.0));

  // The negative angle flips both signs of the moved row.
  const auto back = T::for_rotation<PauliAlgebra, double>(1, Z, -kQuarter, kEps);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->readout[0].image, Y);
  EXPECT_EQ(back->readout[0].sign, 1.0);
  EXPECT_EQ(back->generator[0].image, Y);
  EXPECT_EQ(back->generator[0].sign, -1.0);

  T frame = T::identity_frame(1);
  frame.compose<PauliAlgebra>(*t);
  EXPECT_FALSE(frame.identity);
  frame.compose<PauliAlgebra>(*back);
  // Composing the inverse restores every row, and refresh_identity sets the flag again.
  EXPECT_TRUE(frame.identity);
  expect_identity_rows(frame, 1);
}

TEST(CliffordFrameRows, TwoQubitZZQuarterTurnChangesSupports) {
  using T = CliffordTableau<1>;
  // ZZ on qubits 0 and 1 sends X on qubit 0 to the key {0, 1, 3}, which spans two qubits, so
  // changes_weight reports true.
  const auto t = T::for_rotation<PauliAlgebra, double>(2, key_of<1>({1, 3}), kQuarter, kEps);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->readout[0].image, key_of<1>({0, 1, 3}));
  EXPECT_EQ(t->readout[2].image, key_of<1>({1, 2, 3}));
  EXPECT_EQ(t->readout[1].image, key_of<1>({1}));
  EXPECT_EQ(t->readout[3].image, key_of<1>({3}));
  EXPECT_TRUE(t->changes_weight());
}

TYPED_TEST(CliffordFrame, SingleUnitPauliGeneratorsNeverChangeASupport) {
  using A = typename TypeParam::A;
  constexpr size_t W = TypeParam::W;
  if constexpr (A::kind == BasisKind::Pauli) {
    const size_t n_units = 32 * W;
    for (size_t q : {size_t{0}, n_units / 2, n_units - 1}) {
      // X, Z and Y on one qubit map keys only within that qubit, at the first, middle and last
      // qubit.
      for (const auto& bits : {std::vector<size_t>{2 * q}, {2 * q + 1}, {2 * q, 2 * q + 1}}) {
        const auto t = CliffordTableau<W>::template for_rotation<A, double>(n_units, key_of<W>(bits), kQuarter, kEps);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->identity);
        EXPECT_FALSE(t->changes_weight());
      }
    }
  }
}

TYPED_TEST(CliffordFrame, MajoranaRowsFollowTheGeneratorParity) {
  using A = typename TypeParam::A;
  constexpr size_t W = TypeParam::W;
  if constexpr (A::kind == BasisKind::Majorana) {
    std::mt19937_64 rng(11 + W);
    const size_t n_units = 32 * W;
    for (int trial = 0; trial < 10; ++trial) {
      BasisString<W> gen{};
      const size_t modes = 1 + rng() % 6;
      while (gen.count() < modes) gen.set(rng() % (64 * W));
      const auto t = CliffordTableau<W>::template for_rotation<A, double>(n_units, gen, kQuarter, kEps);
      ASSERT_TRUE(t);
      const bool even = gen.count() % 2 == 0;
      for (size_t j = 0; j < 2 * n_units; ++j) {
        const bool own = gen.test(j);
        const BasisString<W> e = key_of<W>({j});
        // With an even generator e_j anticommutes only when j is one of its modes; with an odd
        // generator only when j is not. A moved row's image is gen ^ e_j.
        const bool changes = even ? own : !own;
        EXPECT_EQ(t->readout[j].image, changes ? gen ^ e : e) << "row " << j;
        EXPECT_EQ(std::fabs(t->readout[j].sign), 1.0);
        // A moved row's generator sign is the negative of its readout sign; a fixed row keeps +1.
        EXPECT_EQ(t->generator[j].sign, changes ? -t->readout[j].sign : 1.0);
      }
    }
  }
}

TYPED_TEST(CliffordFrame, OnlyCliffordAnglesGiveATableau) {
  using A = typename TypeParam::A;
  constexpr size_t W = TypeParam::W;
  using T = CliffordTableau<W>;
  const BasisString<W> gen = key_of<W>({0, 1, 5});
  // cos(pi/2) in double is a small nonzero number; an eps equal to it fails the strict test, and
  // the next double above it passes.
  const double at_bound = std::fabs(std::cos(kQuarter));  // |cos| equal to eps fails the strict test
  EXPECT_FALSE((T::template for_rotation<A, double>(4, gen, kQuarter, at_bound)));
  EXPECT_TRUE((T::template for_rotation<A, double>(4, gen, kQuarter, std::nextafter(at_bound, 1.0))));
  // A NaN angle fails the test and gives no tableau.
  EXPECT_FALSE((T::template for_rotation<A, double>(4, gen, std::numeric_limits<double>::quiet_NaN(), kEps)));
  EXPECT_FALSE((T::template for_rotation<A, double>(4, gen, 0.3, kEps)));
  // An angle of 0 has cosine 1 and is not Clifford, on the float path too.
  EXPECT_FALSE((T::template for_rotation<A, float>(4, gen, 0.0, kEps)));
  // 3 pi / 2 also has a cosine near zero and counts as Clifford.
  EXPECT_TRUE((T::template for_rotation<A, double>(4, gen, 3 * kQuarter, kEps)));

  // The zero generator commutes with everything: an identity tableau that changes no frame.
  const auto none = T::template for_rotation<A, double>(4, BasisString<W>{}, kQuarter, kEps);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->identity);
  expect_identity_rows(*none, 4);
  T frame = T::identity_frame(4);
  frame.template compose<A>(*T::template for_rotation<A, double>(4, gen, kQuarter, kEps));
  const T before = frame;
  frame.template compose<A>(*none);
  for (size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(frame.readout[j].image, before.readout[j].image);
    EXPECT_EQ(frame.readout[j].sign, before.readout[j].sign);
    EXPECT_EQ(frame.generator[j].image, before.generator[j].image);
    EXPECT_EQ(frame.generator[j].sign, before.generator[j].sign);
  }
  // Composing an identity tableau does not even refresh the flag.
  T stale = T::identity_frame(4);
  // compose returns before refresh_identity when next is the identity, so a wrong flag set by hand
  // survives.
  stale.identity = false;
  stale.template compose<A>(*none);
  EXPECT_FALSE(stale.identity);
}

template <size_t W>
void expect_same_rows(const CliffordTableau<W>& got, const CliffordTableau<W>& want) {
  ASSERT_EQ(got.readout.size(), want.readout.size());
  ASSERT_EQ(got.generator.size(), want.generator.size());
  for (size_t j = 0; j < want.readout.size(); ++j) {
    EXPECT_EQ(got.readout[j].image, want.readout[j].image) << "readout row " << j;
    EXPECT_EQ(got.readout[j].sign, want.readout[j].sign) << "readout row " << j;
    EXPECT_EQ(got.generator[j].image, want.generator[j].image) << "generator row " << j;
    EXPECT_EQ(got.generator[j].sign, want.generator[j].sign) << "generator row " << j;
  }
  EXPECT_EQ(got.identity, want.identity);
}

// A random sequence of quarter turns folded into a frame, against the dense Heisenberg map:
// the rotation by theta about G sends P to U^dag P U with U = exp(-i theta G / 2), and the
// frame's map F is the composition of those, the first fold innermost.
TYPED_TEST(CliffordFrame, FoldedQuarterTurnsMatchTheDenseHeisenbergMap) {
  using A = typename TypeParam::A;
  constexpr size_t W = TypeParam::W;
  using T = CliffordTableau<W>;
  const size_t n = 3;
  // n = 3 gives 8 x 8 matrices and 2^6 = 64 keys, all of them in word 0.
  const size_t dim = size_t{1} << n;
  std::mt19937_64 rng(1000 + W + 100 * static_cast<unsigned>(A::kind));
  for (int sequence = 0; sequence < 8; ++sequence) {
    struct Step {
      BasisString<W> gen;
      double theta;
    };
    std::vector<Step> steps;
    for (int s = 0; s <= sequence; ++s) {
      BasisString<W> gen{};
      while (gen.count() == 0) {
        for (size_t j = 0; j < 2 * n; ++j)
          if (rng() % 2) gen.set(j);
      }
      // Each step turns by plus or minus pi/2 or 3 pi / 2, chosen at random.
      steps.push_back({gen, (rng() % 2 ? 1 : -1) * (rng() % 2 ? kQuarter : 3 * kQuarter)});
    }
    // Odd sequences are undone again, inverse steps in reverse order, so the frame returns to
    // the identity.
    if (sequence % 2 == 1) {
      // The inverses are appended in reverse order, so the whole sequence composes to the
      // identity.
      for (int s = sequence; s >= 0; --s) steps.push_back({steps[s].gen, -steps[s].theta});
    }
    T frame = T::identity_frame(n);
    T folded = T::identity_frame(n);  // the same steps by fold_rotation: the same rows
    // With v = U_1 ... U_k, the reference map v^dag P v puts the first step innermost.
    Mat v = Mat::Identity(dim, dim);  // U_1 U_2 ... U_k
    for (const Step& s : steps) {
      const auto step = T::template for_rotation<A, double>(n, s.gen, s.theta, kEps);
      ASSERT_TRUE(step);
      ASSERT_TRUE((folded.template fold_rotation<A, double>(n, s.gen, s.theta, kEps, false)));
      // The float coefficient path must give the same readout rows as the double path.
      const auto step32 = T::template for_rotation<A, float>(n, s.gen, s.theta, kEps);
      ASSERT_TRUE(step32);
      for (size_t j = 0; j < 2 * n; ++j) {
        EXPECT_EQ(step32->readout[j].image, step->readout[j].image);
        EXPECT_EQ(step32->readout[j].sign, step->readout[j].sign);
      }
      frame.template compose<A>(*step);
      expect_same_rows(folded, frame);
      const Mat g = dense<A>(s.gen, n);
      // v is multiplied on the right by this step's U = cos(theta/2) I - i sin(theta/2) G.
      v = v * (std::cos(s.theta / 2) * Mat::Identity(dim, dim) - cd(0, std::sin(s.theta / 2)) * g);
    }
    for (uint64_t bits = 0; bits < (uint64_t{1} << (2 * n)); ++bits) {
      BasisString<W> key{};
      key.words[0] = bits;
      const Mat p = dense<A>(key, n);
      const auto [img, sign] = frame.template conjugate<A>(key);
      // The readout map must give sign * P(img) = v^dag P v for every key.
      ASSERT_LT((sign * dense<A>(img, n) - v.adjoint() * p * v).norm(), 1e-9) << "sequence " << sequence << " key " << bits;
      const auto [pre, psign] = frame.template conjugate_generator<A>(key);
      // The generator map must give the inverse, v P v^dag.
      ASSERT_LT((psign * dense<A>(pre, n) - v * p * v.adjoint()).norm(), 1e-9) << "sequence " << sequence << " key " << bits;
      // Through the inverse and back is the identity.
      const auto [again, asign] = frame.template conjugate<A>(pre);
      ASSERT_EQ(again, key);
      ASSERT_EQ(asign * psign, 1.0);
    }
    // The flag must be set exactly when v fixes every single-bit operator.
    bool is_identity = true;
    for (size_t j = 0; j < 2 * n; ++j) {
      const Mat e = dense<A>(key_of<W>({j}), n);
      is_identity = is_identity && (v.adjoint() * e * v - e).norm() < 1e-9;
    }
    EXPECT_EQ(frame.identity, is_identity) << "sequence " << sequence;
    if (sequence % 2 == 1) {
      EXPECT_TRUE(frame.identity);
    }
  }
}

// fold_rotation against compose(for_rotation) over long random runs on 30 units: the same
// rows after every step, and a refused step (not Clifford, or weight-changing while weights
// are read) leaves the frame as it was.
TYPED_TEST(CliffordFrame, FoldRotationAgreesWithComposeAndRefusesWithoutChange) {
  using A = typename TypeParam::A;
  constexpr size_t W = TypeParam::W;
  using T = CliffordTableau<W>;
  // 30 units need 60 rows, inside one word, so every width covers them.
  const size_t n = 30;
  std::mt19937_64 rng(4242 + W);
  T want = T::identity_frame(n);
  T got = T::identity_frame(n);
  for (int s = 0; s < 300; ++s) {
    BasisString<W> gen{};
    const int bits = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < bits; ++b) gen.set(rng() % (2 * n));
    // Every seventh step uses 0.3, which is not Clifford, so both frames refuse it; the others
    // turn by pi/2 or -3 pi / 2.
    const double theta = s % 7 == 0 ? 0.3 : (rng() % 2 ? kQuarter : -3 * kQuarter);
    const bool keep_weights = rng() % 2;
    const auto step = T::template for_rotation<A, double>(n, gen, theta, kEps);
    // A step folds only when it is Clifford and, while weights are kept, does not change weights.
    const bool expect_fold = step && !(keep_weights && step->changes_weight());
    if (expect_fold) want.template compose<A>(*step);
    ASSERT_EQ((got.template fold_rotation<A, double>(n, gen, theta, kEps, keep_weights)), expect_fold) << "step " << s;
    expect_same_rows(got, want);
  }
  EXPECT_FALSE(want.identity);
  // The frame has 4 rows but the fold claims 3 units, so the size check throws.
  EXPECT_THROW((T::identity_frame(2).template fold_rotation<A, double>(3, key_of<W>({1}), kQuarter, kEps, false)),
               InternalFailure);
}

// The same folds at every width give the same rows as at width 1.
TYPED_TEST(CliffordFrame, WidthsAgree) {
  using A = typename TypeParam::A;
  constexpr size_t W = TypeParam::W;
  const size_t n = 32;
  std::mt19937_64 rng(77);
  CliffordTableau<W> wide = CliffordTableau<W>::identity_frame(n);
  CliffordTableau<1> narrow = CliffordTableau<1>::identity_frame(n);
  for (int s = 0; s < 12; ++s) {
    BasisString<1> g1{};
    // Generators stay in word 0, so the wide and the narrow frame see the same keys.
    for (int b = 0; b < 3; ++b) g1.set(rng() % 64);
    BasisString<W> gw{};
    gw.words[0] = g1.words[0];
    const double theta = s % 3 ? kQuarter : -kQuarter;
    wide.template compose<A>(*CliffordTableau<W>::template for_rotation<A, double>(n, gw, theta, kEps));
    narrow.template compose<A>(*CliffordTableau<1>::template for_rotation<A, double>(n, g1, theta, kEps));
  }
  ASSERT_EQ(wide.readout.size(), narrow.readout.size());
  for (size_t j = 0; j < narrow.readout.size(); ++j) {
    EXPECT_EQ(wide.readout[j].image.words[0], narrow.readout[j].image.words[0]);
    // Images never reach the high words of the wide keys.
    for (size_t w = 1; w < W; ++w) EXPECT_EQ(wide.readout[j].image.words[w], 0u);
    EXPECT_EQ(wide.readout[j].sign, narrow.readout[j].sign);
    EXPECT_EQ(wide.generator[j].image.words[0], narrow.generator[j].image.words[0]);
    EXPECT_EQ(wide.generator[j].sign, narrow.generator[j].sign);
  }
  EXPECT_EQ(wide.identity, narrow.identity);
  EXPECT_EQ(wide.changes_weight(), narrow.changes_weight());
}

TEST(CliffordFrameRows, ApplyRowsSignComesFromTheRealPart) {
  using T = CliffordTableau<1>;
  // Rows send X to -X and fix Z.
  std::vector<T::Row> rows = {{key_of<1>({0}), -1.0}, {key_of<1>({1}), 1.0}};
  // Y = iXZ: the images multiply to -X * Z, so Y maps to -Y.
  EXPECT_EQ(T::apply_rows<PauliAlgebra>(rows, key_of<1>({0, 1})), std::make_pair(key_of<1>({0, 1}), -1.0));
  // A broken row sign (NaN) reads as negative rather than as a valid +1.
  rows[0].sign = std::numeric_limits<double>::quiet_NaN();
  // A NaN row sign makes the real part NaN, and NaN >= 0 is false, so the sign comes out -1.
  EXPECT_EQ(T::apply_rows<PauliAlgebra>(rows, key_of<1>({0})).second, -1.0);
}

TEST(CliffordFrameRows, ComposeRefusesTableauxOfAnotherUnitCount) {
  using T = CliffordTableau<1>;
  T frame = T::identity_frame(2);
  // This tableau has 6 rows against the frame's 4, so compose throws.
  const auto other = T::for_rotation<PauliAlgebra, double>(3, key_of<1>({1}), kQuarter, kEps);
  EXPECT_THROW(frame.compose<PauliAlgebra>(*other), InternalFailure);
}

}  // namespace
}  // namespace quivex
