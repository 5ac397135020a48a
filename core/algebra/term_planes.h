// The plane encodings of a stored term, shared by both algebras. A term is two planes of
// `stride` little-endian 64-bit words (Pauli: x and z; Majorana: modes and the parity
// plane p). A sparse row lists the set positions of both planes, strictly ascending: bit i
// of plane 0 is position i, bit i of plane 1 is position plane_span + i with
// plane_span = 64 * stride, so all plane-0 positions precede all plane-1 positions.
//
// A TermBasis B (PauliBasis, MajoranaBasis) is a field-less type with
//   using Term = ...;
//   static Term term_from_planes(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1,
//                                uint64_t n_units);
//   static void term_into_planes(const Term&, uint64_t n_units, std::span<uint64_t> out0,
//                                std::span<uint64_t> out1);
//   static uint64_t stride_words(uint64_t n_units);                       // provided
//   static uint32_t weight_sparse(std::span<const uint32_t> row, uint64_t plane_span,
//                                 uint64_t n_units);                       // provided: Pauli
// and its Term is an AbstractTerm: `t.to_bytes_vec()` and `Term::from_bytes_vec(bytes, n)`
// give and read the term record of the term files. n_units counts qubits or modes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quivex {

/// Words per plane for a store of n_units units: ceil(bit_ceil(max(n_units, 1)) / 64).
uint64_t stride_words(uint64_t n_units);

/// Splits a row at its first position not below plane_span (by bisection): the plane-0
/// positions and the plane-1 positions, the latter still offset by plane_span.
std::pair<std::span<const uint32_t>, std::span<const uint32_t>> split_planes(std::span<const uint32_t> row,
                                                                            uint64_t plane_span);

/// Number of distinct values in a together with b - shift (both ascending), by one merge.
uint64_t shifted_union_count(std::span<const uint32_t> a, std::span<const uint32_t> b, uint64_t shift);

/// The provided weight of a stored row: the units set in either plane (the Pauli weight).
/// n_units is not used: every stored bit counts.
uint32_t weight_sparse(std::span<const uint32_t> row, uint64_t plane_span, uint64_t n_units);

/// Zero-fills both output planes and copies each word list to the start of its plane. A word
/// list longer than its plane is refused (Error Value) before anything is written.
void write_planes(std::span<const uint64_t> words0, std::span<const uint64_t> words1,
                  std::span<uint64_t> out0, std::span<uint64_t> out1);

/// What the interface provides; a TermBasis derives from TermBasisDefaults<itself>.
template <class Self>
struct TermBasisDefaults {
  static uint64_t stride_words(uint64_t n_units) { return ::quivex::stride_words(n_units); }
  static uint32_t weight_sparse(std::span<const uint32_t> row, uint64_t plane_span, uint64_t n_units) {
    return ::quivex::weight_sparse(row, plane_span, n_units);
  }
};

template <class T>
concept AbstractTerm = requires(const T& t, std::span<const uint8_t> bytes, uint64_t system_size) {
  { t.to_bytes_vec() } -> std::same_as<std::vector<uint8_t>>;
  { T::from_bytes_vec(bytes, system_size) } -> std::same_as<T>;
};

template <class B>
concept TermBasis = AbstractTerm<typename B::Term> &&
    requires(const typename B::Term& t, std::span<const uint64_t> in, std::span<uint64_t> out,
             std::span<const uint32_t> row, uint64_t n) {
      { B::term_from_planes(in, in, n) } -> std::same_as<typename B::Term>;
      { B::term_into_planes(t, n, out, out) } -> std::same_as<void>;
      { B::stride_words(n) } -> std::same_as<uint64_t>;
      { B::weight_sparse(row, n, n) } -> std::same_as<uint32_t>;
    };

}  // namespace quivex
