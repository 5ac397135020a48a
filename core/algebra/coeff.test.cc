/*
 * Typed tests run the angle tests, cutoffs and rotation rules once for float and once for double,
 * and two plain tests then pin the rounding each type applies. Expected values are built from the
 * same sin and cos calls and casts the code uses, so the checks compare exactly, with no
 * tolerance.
 */
#include "core/algebra/coeff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace quivex {
namespace {

template <class C>
class CoeffReprTest : public ::testing::Test {};
using CoeffTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CoeffReprTest, CoeffTypes);

// Far above sin(pi) in double, about 1.2e-16, so pi still counts as phase-only.
constexpr double kEps = 1e-9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Phase kPlusI{0.0, 1.0};
constexpr Phase kMinusI{0.0, -1.0};

// The angle tests are 64-bit for both coefficient types.
TYPED_TEST(CoeffReprTest, AngleTests) {
  using R = CoeffRepr<TypeParam>;
  const double half_pi = std::numbers::pi / 2;
  EXPECT_TRUE(R::is_clifford_param(half_pi, kEps));
  EXPECT_TRUE(R::is_clifford_param(-half_pi, kEps));
  EXPECT_FALSE(R::is_clifford_param(0.3, kEps));
  // cos(NaN) is NaN, and NaN < eps is false, so a NaN angle is rejected.
  EXPECT_FALSE(R::is_clifford_param(kNaN, kEps));
  // sin(pi/2) is exactly 1.0 in double, so the sign is 1.0 * -1 = -1.0 with no rounding.
  EXPECT_EQ(R::clifford_branch_sign(half_pi, kPlusI), -1.0);
  EXPECT_EQ(R::clifford_branch_sign(half_pi, kMinusI), 1.0);
  EXPECT_EQ(R::clifford_branch_sign(-half_pi, kPlusI), 1.0);
  EXPECT_EQ(R::phase_only_scale(0.0, kEps), std::optional<double>(1.0));
  // sin(pi) is about 1.2e-16, below kEps, so the scale is cos(pi) = -1.0.
  EXPECT_EQ(R::phase_only_scale(std::numbers::pi, kEps), std::optional<double>(-1.0));
  EXPECT_EQ(R::phase_only_scale(0.5, kEps), std::nullopt);
  EXPECT_EQ(R::phase_only_scale(kNaN, kEps), std::nullopt);
  // The bounds are strict: meeting eps exactly fails both tests.
  const double c = std::fabs(std::cos(1.5));
  const double s = std::fabs(std::sin(1e-3));
  // With eps equal to |cos 1.5|, the strict < fails; the next larger double, one step up, passes.
  EXPECT_FALSE(R::is_clifford_param(1.5, c));
  EXPECT_TRUE(R::is_clifford_param(1.5, std::nextafter(c, 1.0)));
  EXPECT_EQ(R::phase_only_scale(1e-3, s), std::nullopt);
  EXPECT_EQ(R::phase_only_scale(1e-3, std::nextafter(s, 1.0)), std::optional<double>(std::cos(1e-3)));
  const auto f = R::rotation_factors(0.7);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->sin, std::sin(0.7));
  EXPECT_EQ(f->cos, std::cos(0.7));
}

TYPED_TEST(CoeffReprTest, CutoffsAndMagnitude) {
  using R = CoeffRepr<TypeParam>;
  const TypeParam nan = std::numeric_limits<TypeParam>::quiet_NaN();
  // A zero cutoff passes every finite value, including both zeros, because the test is >=; 1e-300
  // becomes 0 in float and still passes.
  for (double v : {0.0, -0.0, 1e-300, -3.5, 1e30}) {
    EXPECT_TRUE(R::passes_coeff_cutoff(R::from_real(v), 0.0)) << v;
  }
  // Both NaN cases fail because any comparison with NaN is false.
  EXPECT_FALSE(R::passes_coeff_cutoff(nan, 0.0));
  EXPECT_FALSE(R::passes_coeff_cutoff(R::from_real(1.0), kNaN));
  // The bound is inclusive: |-0.5| = 0.5 >= 0.5 passes, while 0.25 fails.
  EXPECT_TRUE(R::passes_coeff_cutoff(R::from_real(-0.5), 0.5));
  EXPECT_FALSE(R::passes_coeff_cutoff(R::from_real(0.25), 0.5));
  EXPECT_EQ(R::magnitude(R::from_real(-2.5)), 2.5);
  // fabs clears the sign of -0.0, so the magnitude is +0.
  EXPECT_FALSE(std::signbit(R::magnitude(R::from_real(-0.0))));
  EXPECT_TRUE(std::isnan(R::magnitude(nan)));
  TypeParam a = R::from_real(1.25);
  R::add_assign(a, R::from_real(2.0));
  EXPECT_EQ(R::to_f64(a), 3.25);
}

// The child of an anticommuting term: generator Z, term X gives Z·X = iY (Im +1), so the
// child is -c·sinθ; generator X, term Z gives -iY, child +c·sinθ; the parent is c·cosθ.
TYPED_TEST(CoeffReprTest, RotationBranches) {
  using R = CoeffRepr<TypeParam>;
  const double theta = 0.37;
  const auto f = R::rotation_factors(theta);
  for (const auto& [phase, sign] : {std::pair{kPlusI, -1.0}, std::pair{kMinusI, 1.0}}) {
    TypeParam c = R::from_real(0.8);
    const TypeParam child = R::apply_rotation_with(c, theta, f, phase);
    // The phase factor is exactly ±1, so applying the sign before or after the product gives the
    // same bits.
    EXPECT_EQ(child, static_cast<TypeParam>(sign) * (R::from_real(0.8) * static_cast<TypeParam>(std::sin(theta))));
    EXPECT_EQ(c, R::from_real(0.8) * static_cast<TypeParam>(std::cos(theta)));
    // sin_branch_magnitude uses the same rounded sine and product as the rotation, so it equals
    // |child| exactly.
    EXPECT_EQ(R::sin_branch_magnitude(R::from_real(0.8), f->sin), std::fabs(R::to_f64(child)));
  }
}

TEST(CoeffRepr, FloatRoundsOncePerFactor) {
  using R = CoeffRepr<float>;
  const auto f = R::rotation_factors(0.1);
  float c = R::from_real(1.0);
  const float child = R::apply_rotation_with(c, 0.1, f, kMinusI);
  // With c = 1 and Im phase -1, the child is 1 * s32 * +1, which is sin(0.1) rounded once to
  // float.
  EXPECT_EQ(child, static_cast<float>(std::sin(0.1)));
  EXPECT_EQ(c, static_cast<float>(std::cos(0.1)));
  // A 64-bit factor is rounded to 32 bits before it multiplies.
  float s = 3.0f;
  R::scale_real(s, 1.0 / 3.0);
  // 1/3 is rounded to float before the float multiply, not multiplied in double and rounded
  // afterwards.
  EXPECT_EQ(s, 3.0f * static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(R::from_real(0.1), 0.1f);
  EXPECT_EQ(R::sin_branch_magnitude(3.0f, 0.1), static_cast<double>(3.0f * 0.1f));
  // The magnitude is widened from 32 bits, so the double cutoff compares the float value.
  EXPECT_TRUE(R::passes_coeff_cutoff(0.1f, 0.10000000149));
  EXPECT_FALSE(R::passes_coeff_cutoff(0.1f, 0.1000000015));
}

TEST(CoeffRepr, DoubleRoundsChildOnce) {
  using R = CoeffRepr<double>;
  const double c0 = 0.3;
  double c = c0;
  const double child = R::apply_rotation_with(c, 1.1, R::rotation_factors(1.1), kPlusI);
  // Negation is exact, so (c0 * sin) * -1 matches -(c0 * sin) bit for bit.
  EXPECT_EQ(child, -(c0 * std::sin(1.1)));
  EXPECT_EQ(c, c0 * std::cos(1.1));
  double s = 2.0;
  R::scale_real(s, 1.0 / 3.0);
  // Doubling is exact, so 2 * (1/3 rounded) equals 2/3 rounded, with no second rounding.
  EXPECT_EQ(s, 2.0 / 3.0);
}

}  // namespace
}  // namespace quivex
