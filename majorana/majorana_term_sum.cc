/*
 * Instantiates IndexedTerms over MajoranaTerms in this one file, matching the extern declaration
 * in the header.
 */
#include "majorana/majorana_term_sum.h"

namespace quivex {

template class IndexedTerms<MajoranaTerms>;

}  // namespace quivex
