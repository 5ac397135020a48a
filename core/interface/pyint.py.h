// Conversions between Python ints and Bitset: bit k of the int is bit k of the set. Every
// Python-visible mask (Pauli x/z, Majorana modes, reference states) goes through these.
// Both need the interpreter lock; Python errors pass through unchanged.
#pragma once

#include "core/algebra/bitset.h"
#include "core/interface/pyapi.py.h"

namespace quivex::bind::py {

/// Reads `obj` through its `bit_length()` and `to_bytes(n, "little")`, so anything that
/// behaves like a non-negative int works (True gives {0}); a negative int raises the
/// interpreter's OverflowError, an object without those methods AttributeError.
Bitset pyint_to_bitset(PyObject* obj);

/// A new non-negative Python int with the bits of `bits`.
Ref bitset_to_pyint(const Bitset& bits);

}  // namespace quivex::bind::py
