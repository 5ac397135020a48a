/*
 * Tests the native repr of PropagationResult. It shows the entry count of n_terms rather than its
 * contents, and prints the expectation value in plain form, including negative zero, NaN and
 * negative infinity.
 */
#include "core/interface/propagation_result.h"

#include <gtest/gtest.h>

#include <limits>

namespace quivex {
namespace {

TEST(PropagationResult, ReprShowsValueCountAndSizes) {
  PropagationResult r{{10, 20, 30}, 0.25, 4096, 7};
  EXPECT_EQ(r.repr(),
            "PropagationResult(expectation_value=0.25, n_terms=[3 entries], "
            "sparse_key_bytes=4096, terms_below_cutoff=7)");
}

TEST(PropagationResult, ReprFormatsTheValueInPlainForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{2.0, "2"},
               {1e-7, "0.0000001"},
               {-0.0, "-0"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"},
               {-std::numeric_limits<double>::infinity(), "-inf"}};
  // Every case has an empty n_terms and zero sizes, so only the formatted value differs between
  // cases.
  for (const auto& c : cases) {
    PropagationResult r{{}, c.value, 0, 0};
    EXPECT_EQ(r.repr(), std::string("PropagationResult(expectation_value=") + c.text +
                            ", n_terms=[0 entries], sparse_key_bytes=0, terms_below_cutoff=0)");
  }
}

}  // namespace
}  // namespace quivex
