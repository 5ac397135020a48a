/*
 * Checks that decompose emits, in fixed order, only the truncators whose settings are present.
 */
#include "surrogate/frequency_truncation_policy.h"

#include <gtest/gtest.h>

namespace quivex {
namespace {

TEST(FrequencyTruncationPolicy, DecomposesInOrderOnlyWhatIsSet) {
  // A default record sets only max_terms (10000000), so the result is a single TermBudget with no
  // minimum.
  const FrequencyTruncationPolicy defaults;
  const auto d = defaults.decompose();
  ASSERT_EQ(d.size(), 1u);
  const auto& budget = std::get<TermBudget>(d[0]);
  EXPECT_FALSE(budget.min_terms.has_value());
  EXPECT_EQ(budget.max_terms, 10000000u);

  FrequencyTruncationPolicy all{4, 3, 100, 5000};
  const auto a = all.decompose();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(std::get<FrequencyTruncator>(a[0]).frequency, 4u);
  EXPECT_EQ(std::get<WeightTruncator>(a[1]).weight, 3u);
  EXPECT_EQ(std::get<TermBudget>(a[2]).min_terms, 100u);
  EXPECT_EQ(std::get<TermBudget>(a[2]).max_terms, 5000u);

  FrequencyTruncationPolicy none{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(none.decompose().empty());
  // A minimum alone still yields a TermBudget, and its maximum stays unset.
  FrequencyTruncationPolicy low_only{std::nullopt, std::nullopt, 7, std::nullopt};
  ASSERT_EQ(low_only.decompose().size(), 1u);
  EXPECT_FALSE(std::get<TermBudget>(low_only.decompose()[0]).max_terms.has_value());
}

}  // namespace
}  // namespace quivex
