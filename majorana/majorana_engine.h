// The Majorana members of the run body (core/engine/run_body.h): runner_for<MajoranaAlgebra,
// F> is compiled once, in majorana_engine.cc, for float and double, and its fourteen widths
// in majorana_engine_{double,float}_{narrow,wide}.cc, which compile in parallel.
#pragma once

#include "core/engine/run_body.h"
#include "majorana/majorana_algebra.h"

namespace quivex {

extern template RunAtWidth<MajoranaAlgebra, float> runner_for<MajoranaAlgebra, float>(uint64_t);
extern template RunAtWidth<MajoranaAlgebra, double> runner_for<MajoranaAlgebra, double>(uint64_t);

QUIVEX_RUN_NARROW_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, MajoranaAlgebra, float)
QUIVEX_RUN_WIDE_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, MajoranaAlgebra, float)
QUIVEX_RUN_NARROW_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, MajoranaAlgebra, double)
QUIVEX_RUN_WIDE_WIDTHS(QUIVEX_EXTERN_RUN_AT_WIDTH, MajoranaAlgebra, double)

}  // namespace quivex
