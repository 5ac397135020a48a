/*
 * Expands QUIVEX_RUN_AT_WIDTH over the wide widths for MajoranaAlgebra with float coefficients.
 */
#include "majorana/majorana_engine.h"

namespace quivex {

QUIVEX_RUN_WIDE_WIDTHS(QUIVEX_RUN_AT_WIDTH, MajoranaAlgebra, float)

}  // namespace quivex
