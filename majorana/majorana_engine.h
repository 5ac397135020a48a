// The Majorana members of the run body (core/engine/run_body.h): runner_for<MajoranaAlgebra,
// F> and its seven widths are compiled once, in majorana_engine.cc, for float and double.
#pragma once

#include "core/engine/run_body.h"
#include "majorana/majorana_algebra.h"

namespace quivex {

extern template RunAtWidth<MajoranaAlgebra, float> runner_for<MajoranaAlgebra, float>(uint64_t);
extern template RunAtWidth<MajoranaAlgebra, double> runner_for<MajoranaAlgebra, double>(uint64_t);

}  // namespace quivex
