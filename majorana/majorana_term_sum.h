// MajoranaTermSum: the value of the Python class of the same name, a weighted sum of
// Majorana monomials with real coefficients in a float64 or float32 sparse-row store
// (IndexedTerms over MajoranaTerms). Plane 0 of a stored row is the mode set, plane 1 the
// stored prefix parity p; keys compare and hash by the modes only.
#pragma once

#include "core/storage/indexed_terms.h"
#include "majorana/majorana_traits.h"

namespace quivex {

using MajoranaTermSum = IndexedTerms<MajoranaTerms>;
extern template class IndexedTerms<MajoranaTerms>;

}  // namespace quivex
