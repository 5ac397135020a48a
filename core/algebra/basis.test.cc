/*
 * Checks the phase helpers of the algebra interface: i_pow against repeated multiplication by i in
 * std::complex, and the handling of the sign in signed_i_pow.
 */
#include "core/algebra/basis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>

namespace quivex {
namespace {

// i^p against complex powers, for negative exponents and past the 32-bit range ends.
TEST(Basis, IPowIsEuclideanPowerOfI) {
  for (int32_t p : {-9, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 7, INT32_MAX, INT32_MIN, INT32_MIN + 1}) {
    // Mathematical remainder in 0..3. For example p = -5 gives (-5 % 4 + 4) % 4 = (-1 + 4) % 4 =
    // 3, so i^-5 is expected to be -i.
    const int64_t r = ((static_cast<int64_t>(p) % 4) + 4) % 4;
    std::complex<double> expected(1, 0);
    for (int64_t i = 0; i < r; ++i) expected *= std::complex<double>(0, 1);
    const Phase ph = i_pow(p);
    EXPECT_EQ(ph.re, expected.real()) << p;
    EXPECT_EQ(ph.im, expected.imag()) << p;
  }
}

TEST(Basis, SignedPhaseNegatesBothParts) {
  const Phase p = signed_i_pow(1, -1.0);
  EXPECT_EQ(p.re, 0.0);
  // -1.0 times 0.0 is -0.0, which compares equal to 0.0, so only signbit shows that the sign
  // reached the real part.
  EXPECT_TRUE(std::signbit(p.re));
  EXPECT_EQ(p.im, -1.0);
  EXPECT_EQ(signed_i_pow(2, 1.0), (Phase{-1.0, 0.0}));
}

}  // namespace
}  // namespace quivex
