// The algebra interface every term store, kernel and engine is written against once.
// An algebra is a field-less type A used only by type (never through a pointer), with
//   static constexpr BasisKind kind;
//   template <size_t W> using GenContext = ...;          // one prepared rotation generator
//   make_gen_context(gen)                                 // = make_signed_gen_context(gen, 1.0)
//   make_signed_gen_context(gen, sign)                    // context of sign * P(gen)
//   anticommutes(ctx, key) -> bool
//   fold_generator(ctx) -> const BasisString<W>&         // inverted-index query key
//   product(ctx, key) -> std::pair<BasisString<W>, Phase>  // generator on the left
//   weight(key, n_units) -> uint32_t                     // n_units: qubits, or sites
//   trace(key, n_units, fock words) -> double            // Fock-state expectation value
//   uses_row_parity(ctx) -> bool                          // does the row parity enter the scan
// all static templates over the key width W (deduced from the arguments).
// A phase is sign * i^k, returned apart from the key so equal keys hash alike.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/algebra/basis_string.h"

namespace quivex {

enum class BasisKind : uint32_t { Pauli = 0, Majorana = 1 };

struct Phase {
  double re;
  double im;
  bool operator==(const Phase&) const = default;
};

inline constexpr std::array<double, 4> kIPowRe = {1.0, 0.0, -1.0, 0.0};
inline constexpr std::array<double, 4> kIPowIm = {0.0, 1.0, 0.0, -1.0};

/// i^p; p & 3 is the Euclidean remainder mod 4 for two's complement p.
inline Phase i_pow(int32_t p) {
  const size_t r = static_cast<uint32_t>(p) & 3u;
  return Phase{kIPowRe[r], kIPowIm[r]};
}

/// sign * i^k, both parts multiplied (so a negative sign gives -0.0 parts where i^k has 0).
inline Phase signed_i_pow(int32_t k, double sign) {
  const Phase p = i_pow(k);
  return Phase{sign * p.re, sign * p.im};
}

template <class A, size_t W>
concept Basis = requires(const BasisString<W>& key, const typename A::template GenContext<W>& ctx,
                         uint64_t n_units, std::span<const uint64_t> fock, double sign) {
  { A::kind } -> std::convertible_to<BasisKind>;
  { A::make_gen_context(key) } -> std::same_as<typename A::template GenContext<W>>;
  { A::make_signed_gen_context(key, sign) } -> std::same_as<typename A::template GenContext<W>>;
  { A::anticommutes(ctx, key) } -> std::same_as<bool>;
  { A::fold_generator(ctx) } -> std::same_as<const BasisString<W>&>;
  { A::product(ctx, key) } -> std::same_as<std::pair<BasisString<W>, Phase>>;
  { A::weight(key, n_units) } -> std::same_as<uint32_t>;
  { A::trace(key, n_units, fock) } -> std::same_as<double>;
  { A::uses_row_parity(ctx) } -> std::same_as<bool>;
};

/// What the interface provides: an algebra derives from BasisDefaults<itself> to get
/// make_gen_context as make_signed_gen_context(gen, 1.0).
template <class A>
struct BasisDefaults {
  template <size_t W>
  static auto make_gen_context(const BasisString<W>& gen) {
    return A::make_signed_gen_context(gen, 1.0);
  }
};

}  // namespace quivex
