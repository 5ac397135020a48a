/*
 * Instantiates runner_for on PauliAlgebra once each for float and double coefficients.
 */
#include "pauli/pauli_engine.h"

namespace quivex {

template RunAtWidth<PauliAlgebra, float> runner_for<PauliAlgebra, float>(uint64_t);
template RunAtWidth<PauliAlgebra, double> runner_for<PauliAlgebra, double>(uint64_t);

}  // namespace quivex
