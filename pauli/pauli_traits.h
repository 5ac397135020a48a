// PauliTerms: the Pauli side of the term store, the term streamer and the term file, which
// are written once for both algebras (IndexedTerms, TermStreamer, term_file.h). A stored row
// has two planes, plane 0 the x mask and plane 1 the z mask; a term-file key is the x mask,
// then the z mask. n_units counts qubits. The Python-facing traits of the algebra are
// PauliTraits (pauli_traits.py.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/algebra/bitset.h"
#include "core/storage/indexed_terms.h"
#include "pauli/pauli_string.h"

namespace quivex {

/// The Pauli side of the generic term sum, streamer and term file.
struct PauliTerms {
  using Basis = PauliBasis;
  static constexpr const char* kClassName = "PauliTermSum";
  static constexpr const char* kUnitName = "qubit";
  static constexpr bool kKeyUsesPlane1 = true;

  static uint64_t n_units(const PauliString& t) { return t.n_qubits; }
  static TermWords words(const PauliString& t, Bitset&) { return {t.n_qubits, t.x.as_words(), t.z.as_words()}; }
  /// x and z do not depend on the qubit count.
  static TermWords planes_for(const TermWords& t, uint64_t n_units, Bitset&) { return {n_units, t.plane0, t.plane1}; }
  /// Bytes of the term-file key of a term of n qubits: x then z, ceil(n/8) bytes each.
  static uint64_t record_len(uint64_t n) { return 2 * (n / 8 + (n % 8 != 0)); }
  /// A key read from a file: the x mask, then the z mask.
  static constexpr size_t kKeyMasks = 2;
  static uint64_t key_mask_len(uint64_t n, uint64_t /*key_stride*/) { return n / 8 + (n % 8 != 0); }
  /// The term of the two masks' little-endian bytes (trailing zeros may be left out).
  static PauliString from_key_masks(std::span<const std::vector<uint8_t>> masks, uint64_t n) {
    return PauliString(Bitset::from_le_bytes(masks[0]), Bitset::from_le_bytes(masks[1]), n);
  }
};

}  // namespace quivex
