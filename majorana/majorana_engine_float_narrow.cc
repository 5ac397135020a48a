/*
 * Expands QUIVEX_RUN_AT_WIDTH over the narrow widths for MajoranaAlgebra with float coefficients.
 */
#include "majorana/majorana_engine.h"

namespace quivex {

QUIVEX_RUN_NARROW_WIDTHS(QUIVEX_RUN_AT_WIDTH, MajoranaAlgebra, float)

}  // namespace quivex
