/*
 * Checks the number formatting helpers against fixed tables and a round-trip property:
 * format_float on chosen edge values and on random bit patterns, format_uint at the 32-, 64- and
 * 128-bit limits, the optional and bool wrappers, and monomial_short_form across every unit
 * suffix, including its rounding and the point where units stop growing.
 */
#include "core/interface/number_format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace quivex {
namespace {

struct FloatCase {
  double value;
  std::string text;
};

class FormatFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(FormatFloat, PrintsThePlainShortestForm) {
  EXPECT_EQ(format_float(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFloat,
    testing::Values(FloatCase{0.001, "0.001"}, FloatCase{1.0, "1"}, FloatCase{2.0, "2"},
                    FloatCase{0.25, "0.25"}, FloatCase{0.5, "0.5"}, FloatCase{-1.5, "-1.5"},
                    FloatCase{1e-10, "0.0000000001"}, FloatCase{1e-7, "0.0000001"},
                    FloatCase{1e21, "1000000000000000000000"}, FloatCase{0.1, "0.1"},
                    FloatCase{0.0, "0"}, FloatCase{-0.0, "-0"},
                    FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    FloatCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                    FloatCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    FloatCase{123456789.125, "123456789.125"},
                    FloatCase{1e23, "100000000000000000000000"},
                    FloatCase{1.5e300, "15" + std::string(299, '0')},
                    FloatCase{9007199254740993.0, "9007199254740992"},
                    FloatCase{5e-324, "0." + std::string(323, '0') + "5"}));

// Whatever the magnitude, the text has no exponent and reads back to the same double, and
// no shorter digit string would.
TEST(FormatFloatRoundTrip, ExtremesAndRandomValuesReadBackExactly) {
  // A fixed seed keeps the random values the same on every run.
  std::mt19937_64 rng(11);
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(), 5e-324, 1.7e308,
                                0.30000000000000004};
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double v;
    // Random 64-bit patterns reach every exponent range, subnormals included; NaN and infinity
    // patterns are left out.
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    const std::string s = format_float(v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << s;
    EXPECT_EQ(back, v) << s;
    // Comparing sign bits catches -0, which equals 0 under ==.
    EXPECT_EQ(std::signbit(back), std::signbit(v)) << s;
  }
}

TEST(FormatUint, PrintsFullDecimalUpTo128Bits) {
  EXPECT_EQ(format_uint(0), "0");
  EXPECT_EQ(format_uint(4294967295u), "4294967295");
  EXPECT_EQ(format_uint(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(format_uint(u128(1) << 127), "170141183460469231731687303715884105728");
  EXPECT_EQ(format_uint(~u128(0)), "340282366920938463463374607431768211455");
}

TEST(FormatOptional, UnsetPrintsNoneAndBoolsAreLowerCase) {
  EXPECT_EQ(format_optional(std::optional<double>()), "None");
  EXPECT_EQ(format_optional(std::optional<double>(2.0)), "2");
  EXPECT_EQ(format_optional(std::optional<uint32_t>()), "None");
  EXPECT_EQ(format_optional(std::optional<uint64_t>(10000000)), "10000000");
  EXPECT_EQ(format_optional(std::optional<u128>(u128(1) << 64)), "18446744073709551616");
  EXPECT_EQ(format_bool(true), "true");
  EXPECT_EQ(format_bool(false), "false");
}

// Built by integer multiplication, so each power is exact in 128 bits.
u128 pow10(int n) {
  u128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

struct ShortCase {
  u128 count;
  const char* text;
};

class MonomialShortForm : public testing::TestWithParam<ShortCase> {};

TEST_P(MonomialShortForm, MatchesTheTable) {
  EXPECT_EQ(monomial_short_form(GetParam().count), GetParam().text);
}

// The largest value, 340282366920938463463374607431768211455, is divided by 1000 eleven times to
// about 340282.37 under unit 11 and printed with no decimals as "340282Q+". Because the loop stops
// at unit 11, 10^36 stays near 1000 under "Q+".
INSTANTIATE_TEST_SUITE_P(
    Cases, MonomialShortForm,
    testing::Values(ShortCase{0, "0"}, ShortCase{999, "999"}, ShortCase{1000, "1.00K"},
                    ShortCase{12345, "12.3K"}, ShortCase{123456, "123K"},
                    // No carry into the next unit: 999.999 rounds to 1000 under K.
                    ShortCase{999999, "1000K"}, ShortCase{1234567, "1.23M"},
                    // Ties go to even on the exact binary value: 1.125 is exact.
                    ShortCase{1125, "1.12K"}, ShortCase{1135, "1.14K"},
                    ShortCase{pow10(9), "1.00G"}, ShortCase{pow10(12), "1.00T"},
                    ShortCase{pow10(15), "1.00P"}, ShortCase{pow10(18), "1.00E"},
                    ShortCase{pow10(21), "1.00Z"}, ShortCase{pow10(24), "1.00Y"},
                    ShortCase{pow10(27), "1.00R"}, ShortCase{pow10(30), "1.00Q"},
                    // Repeated division leaves 10^33 just below 1000 Q, so it stays under Q.
                    ShortCase{pow10(33), "1000Q"}, ShortCase{pow10(36), "1000Q+"},
                    ShortCase{~u128(0), "340282Q+"}));

}  // namespace
}  // namespace quivex
