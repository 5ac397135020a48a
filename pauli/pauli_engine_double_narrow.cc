/*
 * Expands the narrow-width list of `QUIVEX_RUN_AT_WIDTH` for `PauliAlgebra` with `double`
 * coefficients.
 */
#include "pauli/pauli_engine.h"

namespace quivex {

QUIVEX_RUN_NARROW_WIDTHS(QUIVEX_RUN_AT_WIDTH, PauliAlgebra, double)

}  // namespace quivex
