/*
 * Instantiates the Pauli builds at key widths 1, 2 and 4.
 */
#include "surrogate/surrogate_dispatch.h"

namespace quivex::surrogate {

QUIVEX_NARROW_WIDTHS(QUIVEX_SURROGATE_BUILD, PauliAlgebra, PauliString)

}  // namespace quivex::surrogate
