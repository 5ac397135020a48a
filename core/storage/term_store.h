// TermStore<F>: the flat, append-only term list behind the Python term sums, generic over
// the coefficient type F (float or double). Row i of `rows` (SparseRows: the term's set-bit
// positions, plane 0 then plane 1) has coefficient coeffs[i]; rows are only appended, so row
// number = insertion order. `n_units` (qubits or modes) is given to every term decoded from
// the store, and stride = stride_words(n_units) words per plane; both are fixed when the
// store is made.
//
// Storage: the store of one Python term sum tagged by its dtype, F64 ("float64") or F32
// ("float32"). RowDecoder<B>: the scratch planes that turn a stored row back into a term of
// the TermBasis B, reused for every row of one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/algebra/term_planes.h"
#include "core/base/error.h"
#include "core/storage/sparse_rows.h"

namespace quivex {

/// The widest term a store can hold: 128 x stride positions must fit 32 bits.
inline constexpr uint64_t kMaxTermUnits = uint64_t{1} << 31;

template <class F>
class TermStore {
  static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);

 public:
  using Coeff = F;

  /// An empty store for terms of `n_units` units (internal failure beyond 2^31 units).
  explicit TermStore(uint64_t n_units) : rows_(stride_words(n_units)), n_units_(n_units) {}

  size_t len() const { return rows_.len(); }
  bool empty() const { return len() == 0; }
  uint64_t n_units() const { return n_units_; }
  uint64_t stride() const { return rows_.stride(); }
  uint64_t plane_span() const { return rows_.plane_span(); }
  const SparseRows& rows() const { return rows_; }
  std::span<const uint32_t> row_positions(size_t i) const { return rows_.row(i); }

  F coeff(size_t i) const {
    QUIVEX_ENSURE(i < coeffs_.size(), "term coefficient index out of range");
    return coeffs_[i];
  }
  F& coeff_mut(size_t i) {
    QUIVEX_ENSURE(i < coeffs_.size(), "term coefficient index out of range");
    return coeffs_[i];
  }
  std::span<const F> coeffs() const { return coeffs_; }
  std::span<F> coeffs_mut() { return coeffs_; }

  /// Appends a term of two planes of at most `stride` words each (missing words are zero)
  /// with coefficient c.
  void push(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1, F c) {
    reserve_for(coeffs_, coeffs_.size() + 1);  // after this nothing below can leave the lists uneven
    rows_.push_planes(plane0, plane1);
    coeffs_.push_back(c);
  }
  /// Appends an already encoded row (of this store's plane span) with coefficient c.
  void push_positions(std::span<const uint32_t> positions, F c) {
    reserve_for(coeffs_, coeffs_.size() + 1);
    rows_.push_row(positions);
    coeffs_.push_back(c);
  }

  /// Decodes row i into buf: plane 0 = its first `stride` words, plane 1 = the next `stride`.
  void decode_row(size_t i, std::span<uint64_t> buf) const {
    if (buf.size() < 2 * stride()) internal_failure("decode buffer must hold both planes");
    rows_.decode_into(i, buf.first(stride()), buf.subspan(stride(), stride()));
  }

  /// An independent copy (rows reserved exactly to their lengths).
  TermStore copy() const { return map_coeffs<F>([](F c) { return c; }); }

  /// A copy with every coefficient passed through f.
  template <class G, class Fn>
  TermStore<G> map_coeffs(Fn f) const {
    QUIVEX_ENSURE(coeffs_.size() == len(), "term store holds fewer coefficients than rows");
    std::vector<G> mapped;
    mapped.reserve(len());
    for (size_t i = 0; i < len(); ++i) mapped.push_back(f(coeffs_[i]));
    return TermStore<G>(SparseRows(rows_), std::move(mapped), n_units_);
  }

 private:
  template <class>
  friend class TermStore;
  TermStore(SparseRows rows, std::vector<F> coeffs, uint64_t n_units)
      : rows_(std::move(rows)), coeffs_(std::move(coeffs)), n_units_(n_units) {}

  SparseRows rows_;
  std::vector<F> coeffs_;
  uint64_t n_units_;
};

enum class Dtype { F64, F32 };

/// "float64" or "float32".
constexpr std::string_view dtype_name(Dtype d) { return d == Dtype::F64 ? "float64" : "float32"; }

/// The terms of one Python term sum: a store of double (F64) or float (F32) coefficients.
class Storage {
 public:
  using Variant = std::variant<TermStore<double>, TermStore<float>>;

  Storage(TermStore<double> s) : v_(std::move(s)) {}  // NOLINT: the store becomes the storage
  Storage(TermStore<float> s) : v_(std::move(s)) {}   // NOLINT
  /// An empty store of the given dtype and unit count.
  static Storage empty(Dtype d, uint64_t n_units) {
    if (d == Dtype::F64) return Storage(TermStore<double>(n_units));
    return Storage(TermStore<float>(n_units));
  }

  /// The store when its coefficients are F, else null.
  template <class F>
  TermStore<F>* get_if() {
    return std::get_if<TermStore<F>>(&v_);
  }
  template <class F>
  const TermStore<F>* get_if() const {
    return std::get_if<TermStore<F>>(&v_);
  }

  /// Calls f with the store (TermStore<double>& or TermStore<float>&).
  template <class Fn>
  decltype(auto) visit(Fn&& f) {
    return std::visit(std::forward<Fn>(f), v_);
  }
  template <class Fn>
  decltype(auto) visit(Fn&& f) const {
    return std::visit(std::forward<Fn>(f), v_);
  }

  Dtype dtype() const { return v_.index() == 0 ? Dtype::F64 : Dtype::F32; }
  std::string_view dtype_name() const { return ::quivex::dtype_name(dtype()); }
  size_t len() const { return visit([](const auto& s) { return s.len(); }); }
  uint64_t n_units() const { return visit([](const auto& s) { return s.n_units(); }); }
  uint64_t stride() const { return visit([](const auto& s) { return s.stride(); }); }
  uint64_t reserved_key_bytes() const {
    return visit([](const auto& s) { return s.rows().reserved_key_bytes(); });
  }

  /// A new 64-bit store with the same rows, stride and unit count; float coefficients are
  /// widened exactly. Independent of this storage afterwards.
  TermStore<double> as_f64() const {
    return visit([](const auto& s) { return s.template map_coeffs<double>([](auto c) { return double(c); }); });
  }
  Storage copy() const {
    return visit([](const auto& s) { return Storage(s.copy()); });
  }

 private:
  Variant v_;
};

/// The scratch planes of one pass over a store's rows.
template <TermBasis B>
class RowDecoder {
 public:
  explicit RowDecoder(uint64_t stride) : buf_(2 * stride, 0), stride_(stride) {}

  /// Row i of `store` as a term carrying the store's unit count.
  template <class F>
  typename B::Term term(const TermStore<F>& store, size_t i) {
    decode(store, i);
    return B::term_from_planes(plane0(), plane1(), store.n_units());
  }
  /// Row i of `store` into the planes, without building a term.
  template <class F>
  void decode(const TermStore<F>& store, size_t i) {
    store.decode_row(i, buf_);
  }
  std::span<const uint64_t> plane0() const { return std::span<const uint64_t>(buf_).first(stride_); }
  std::span<const uint64_t> plane1() const { return std::span<const uint64_t>(buf_).subspan(stride_, stride_); }

 private:
  std::vector<uint64_t> buf_;
  uint64_t stride_;
};

}  // namespace quivex
