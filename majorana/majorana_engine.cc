/*
 * Explicitly instantiates runner_for for MajoranaAlgebra with float and double coefficients.
 */
#include "majorana/majorana_engine.h"

namespace quivex {

template RunAtWidth<MajoranaAlgebra, float> runner_for<MajoranaAlgebra, float>(uint64_t);
template RunAtWidth<MajoranaAlgebra, double> runner_for<MajoranaAlgebra, double>(uint64_t);

}  // namespace quivex
