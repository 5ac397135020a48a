// The Pauli members of the run body (core/engine/run_body.h): runner_for<PauliAlgebra, F> is
// compiled once, in pauli_engine.cc, for float and double, and its fourteen widths in
// pauli_engine_{double,float}_{narrow,wide}.cc, which compile in parallel.
#pragma once

#include "core/engine/run_body.h"
#include "pauli/pauli_algebra.h"

namespace quivex {

extern template RunAtWidth<PauliAlgebra, float> runner_for<PauliAlgebra, float>(uint64_t);
extern template RunAtWidth<PauliAlgebra, double> runner_for<PauliAlgebra, double>(uint64_t);

QUIVEX_RUN_NARROW_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, PauliAlgebra, float)
QUIVEX_RUN_WIDE_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, PauliAlgebra, float)
QUIVEX_RUN_NARROW_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, PauliAlgebra, double)
QUIVEX_RUN_WIDE_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, PauliAlgebra, double)

}  // namespace quivex
