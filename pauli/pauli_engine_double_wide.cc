/*
 * Expands the wide-width list of `QUIVEX_RUN_AT_WIDTH` for `PauliAlgebra` with `double`
 * coefficients.
 */
#include "pauli/pauli_engine.h"

namespace quivex {

QUIVEX_RUN_WIDE_WIDTHS(QUIVEX_RUN_AT_WIDTH, PauliAlgebra, double)

}  // namespace quivex
