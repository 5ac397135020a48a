/*
 * Emits the single explicit instantiation of IndexedTerms over PauliTerms that the header declares
 * extern.
 */
#include "pauli/pauli_term_sum.h"

namespace quivex {

template class IndexedTerms<PauliTerms>;

}  // namespace quivex
