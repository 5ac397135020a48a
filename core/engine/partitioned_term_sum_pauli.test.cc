// One rotation after another through the whole exchange, Pauli algebra: exact against the
// reference rotation and dense matrices, reproducible across pool sizes and dispatch forms.
#include <gtest/gtest.h>

#include "core/engine/partitioned_term_sum.h"
#include "core/engine/partitioned_term_sum_test_util.h"
#include "pauli/pauli_algebra.h"

namespace quivex {
namespace {

using namespace testing_util;

TEST(PauliExchange, MatchesTheReferenceOnEveryPoolAtWidth1) {
  check_scenarios<PauliAlgebra, double, 1>(101);
  check_scenarios<PauliAlgebra, float, 1>(102);
}

TEST(PauliExchange, MatchesTheReferenceOnEveryPoolAtWidth2) { check_scenarios<PauliAlgebra, double, 2>(201); }

TEST(PauliExchange, MatchesTheReferenceOnEveryPoolAtWidth8) { check_scenarios<PauliAlgebra, double, 8>(801); }

TEST(PauliExchange, AgreesWithDenseMatricesAndTheFramedExpectation) {
  for (uint64_t seed = 1; seed <= 4; ++seed) check_against_dense<PauliAlgebra>(3, seed);
}

}  // namespace
}  // namespace quivex
