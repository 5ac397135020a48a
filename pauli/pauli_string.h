// PauliString: the value type of one n-qubit Pauli operator, held as two bit sets. Bit k of
// `x` / `z` says qubit k has an X / Z component; (z, x) = 00 I, 01 X, 10 Z, 11 Y, and the
// operator is i^|x AND z| * X^x * Z^z. Masks are not tied to n_qubits: bits at or above it
// are stored and counted. Equality and hash use x and z only. Never modified after
// construction. PauliBasis is its TermBasis (planes: x, z).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/bitset.h"
#include "core/algebra/term_planes.h"

namespace quivex {

struct PauliString {
  Bitset x;
  Bitset z;
  uint64_t n_qubits = 0;
  uint32_t weight = 0;  // set bits of x OR z

  PauliString() = default;
  PauliString(Bitset x_bits, Bitset z_bits, uint64_t n);

  /// self * other = phase * product; the product takes self's n_qubits.
  std::pair<Phase, PauliString> product(const PauliString& other) const;
  bool commutes_with(const PauliString& other) const;
  /// <psi|P|psi> for the computational-basis state whose bit q is qubit q.
  double trace_with_fock_state(const Bitset& fock) const;

  /// Term record: ceil(n_qubits/8) bytes of x, then as many of z (masks cut or zero-padded).
  std::vector<uint8_t> to_bytes_vec() const;
  /// Reads a record of a system of `system_size` qubits; extra bytes are ignored, a record
  /// shorter than 2*ceil(system_size/8) bytes is refused (Error Value).
  static PauliString from_bytes_vec(std::span<const uint8_t> bytes, uint64_t system_size);

  uint64_t hash() const;
  /// "PauliString(x=0b..., z=0b..., n_qubits=N)"
  std::string repr() const;

  bool operator==(const PauliString& o) const { return x == o.x && z == o.z; }
};

struct PauliBasis : TermBasisDefaults<PauliBasis> {
  using Term = PauliString;
  static PauliString term_from_planes(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1,
                                      uint64_t n_units);
  /// Refuses (Error Value) a mask with more words than its plane.
  static void term_into_planes(const PauliString& term, uint64_t n_units, std::span<uint64_t> out0,
                               std::span<uint64_t> out1);
};

}  // namespace quivex
