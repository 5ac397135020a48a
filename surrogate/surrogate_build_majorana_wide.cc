/*
 * Instantiates the Majorana builds at key widths 8, 16, 32 and 64.
 */
#include "surrogate/surrogate_dispatch.h"

namespace quivex::surrogate {

QUIVEX_WIDE_WIDTHS(QUIVEX_SURROGATE_BUILD, MajoranaAlgebra, MajoranaMonomial)

}  // namespace quivex::surrogate
