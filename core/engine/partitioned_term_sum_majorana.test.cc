// One rotation after another through the whole exchange, Majorana algebra: exact against the
// reference rotation and dense matrices, reproducible across pool sizes and dispatch forms.
#include <gtest/gtest.h>

#include "core/engine/partitioned_term_sum.h"
#include "core/engine/partitioned_term_sum_test_util.h"
#include "majorana/majorana_algebra.h"

namespace quivex {
namespace {

using namespace testing_util;

TEST(MajoranaExchange, MatchesTheReferenceOnEveryPoolAtWidth1) {
  check_scenarios<MajoranaAlgebra, double, 1>(111);
  check_scenarios<MajoranaAlgebra, float, 1>(112);
}

TEST(MajoranaExchange, MatchesTheReferenceOnEveryPoolAtWidth2) { check_scenarios<MajoranaAlgebra, double, 2>(211); }

TEST(MajoranaExchange, MatchesTheReferenceOnEveryPoolAtWidth8) { check_scenarios<MajoranaAlgebra, double, 8>(811); }

TEST(MajoranaExchange, AgreesWithDenseMatricesAndTheFramedExpectation) {
  for (uint64_t seed = 1; seed <= 4; ++seed) check_against_dense<MajoranaAlgebra>(3, seed);
}

}  // namespace
}  // namespace quivex
