// PauliTermSum: the value of the Python class of the same name, a weighted sum of Pauli
// strings with real coefficients in a float64 or float32 sparse-row store (IndexedTerms
// over PauliTerms). Plane 0 of a stored row is x, plane 1 is z; keys compare and hash by x
// and z only, so strings that differ only in n_qubits are one key.
#pragma once

#include "core/storage/indexed_terms.h"
#include "pauli/pauli_traits.h"

namespace quivex {

using PauliTermSum = IndexedTerms<PauliTerms>;
extern template class IndexedTerms<PauliTerms>;

}  // namespace quivex
