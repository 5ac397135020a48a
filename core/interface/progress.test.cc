#include "core/interface/progress.h"

#include <gtest/gtest.h>

namespace quivex {
namespace {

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
