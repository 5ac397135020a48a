// The Pauli members of the run body (core/engine/run_body.h): runner_for<PauliAlgebra, F>
// and its seven widths are compiled once, in pauli_engine.cc, for float and double.
#pragma once

#include "core/engine/run_body.h"
#include "pauli/pauli_algebra.h"

namespace quivex {

extern template RunAtWidth<PauliAlgebra, float> runner_for<PauliAlgebra, float>(uint64_t);
extern template RunAtWidth<PauliAlgebra, double> runner_for<PauliAlgebra, double>(uint64_t);

}  // namespace quivex
