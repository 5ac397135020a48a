// IndexedTerms<K>: the value of a Python term sum (PauliTermSum, MajoranaTermSum), written
// once for both algebras. It is a Storage (term list of float64 or float32 coefficients) and
// a RowIndex from key to row. Row order is the order in which distinct keys were first
// inserted; adding to or assigning to a present key never moves its row, and only `retain`
// removes rows, so zero coefficients stay stored. A float32 sum narrows every incoming value
// to the nearest float before it is stored, added or used as a factor and computes in 32
// bits; read-outs widen exactly.
//
// K describes the algebra (PauliTerms, MajoranaTerms):
//   using Basis = ...;                 // a TermBasis; Term = Basis::Term
//   static constexpr const char* kClassName, kUnitName;    // "PauliTermSum", "qubit"
//   static constexpr bool kKeyUsesPlane1;                  // Pauli: the key is x and z;
//                                                          // Majorana: the modes only
//   static uint64_t n_units(const Term&);        // qubits, or Majorana modes (not sites)
//   static TermWords words(const Term&, Bitset& scratch);  // plane-0 and plane-1 words
//   static TermWords planes_for(const TermWords&, uint64_t n_units, Bitset& scratch);
//                                      // the planes of a row of a store of n_units units
// Key equality and hash follow the term class: the words of plane 0 (and of plane 1 when
// kKeyUsesPlane1), hashed like the term's own hash.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <concepts>
#include <span>
#include <string>
#include <utility>

#include "core/algebra/bitset.h"
#include "core/algebra/hasher.h"
#include "core/algebra/term_planes.h"
#include "core/base/error.h"
#include "core/storage/row_index.h"
#include "core/storage/term_store.h"

namespace quivex {

/// The planes of one term as word lists (trimmed or not; at most what the term holds).
struct TermWords {
  uint64_t n_units = 0;
  std::span<const uint64_t> plane0;
  std::span<const uint64_t> plane1;
};

template <class K>
concept TermKind = TermBasis<typename K::Basis> && requires(const typename K::Basis::Term& t, Bitset& scratch) {
  { K::kClassName } -> std::convertible_to<const char*>;
  { K::kUnitName } -> std::convertible_to<const char*>;
  { K::kKeyUsesPlane1 } -> std::convertible_to<bool>;
  { K::n_units(t) } -> std::same_as<uint64_t>;
  { K::words(t, scratch) } -> std::same_as<TermWords>;
  { K::planes_for(TermWords{}, uint64_t{}, scratch) } -> std::same_as<TermWords>;
};

namespace detail {

inline std::span<const uint64_t> trimmed(std::span<const uint64_t> w) {
  size_t n = w.size();
  while (n > 0 && w[n - 1] == 0) --n;
  return w.first(n);
}

// The highest set bit of the words plus one (0 for no bits).
inline uint64_t bit_extent(std::span<const uint64_t> w) {
  const auto t = trimmed(w);
  if (t.empty()) return 0;
  return 64 * (t.size() - 1) + static_cast<uint64_t>(std::bit_width(t.back()));
}

}  // namespace detail

template <TermKind K>
class IndexedTerms {
 public:
  using Basis = typename K::Basis;
  using Term = typename Basis::Term;

  /// An empty sum: unit count 0, stride 1.
  explicit IndexedTerms(Dtype dtype = Dtype::F64) : storage_(Storage::empty(dtype, 0)) {}

  /// A sum owning `storage`, its index rebuilt from the rows; a later row whose key equals an
  /// earlier one takes over the index entry.
  static IndexedTerms from_storage(Storage storage) {
    IndexedTerms out(std::move(storage));
    out.rebuild_index();
    return out;
  }

  const Storage& storage() const { return storage_; }
  Dtype dtype() const { return storage_.dtype(); }
  size_t len() const { return storage_.len(); }
  uint64_t n_units() const { return storage_.n_units(); }
  /// The independent 64-bit copy of the terms.
  TermStore<double> as_f64() const { return storage_.as_f64(); }
  IndexedTerms copy() const { return IndexedTerms(storage_.copy(), index_); }

  /// Adds c (narrowed first for float32) to the term's coefficient, appending a new row for
  /// a new key.
  void add(const Term& term, double c) {
    Bitset scratch;
    storage_.visit([&](auto& s) { add_raw(s, K::words(term, scratch), narrow(s, c), Mode::Add); });
  }
  /// As `add`, but a present key's coefficient is replaced.
  void set(const Term& term, double c) {
    Bitset scratch;
    storage_.visit([&](auto& s) { add_raw(s, K::words(term, scratch), narrow(s, c), Mode::Assign); });
  }
  /// The widened coefficient of the term, or nothing when absent.
  std::optional<double> get(const Term& term) const {
    Bitset scratch;
    return storage_.visit([&](const auto& s) -> std::optional<double> {
      const std::optional<uint64_t> row = find(s, K::words(term, scratch));
      if (!row) return std::nullopt;
      return static_cast<double>(s.coeff(*row));
    });
  }

  /// Every coefficient times the factor (narrowed first for float32).
  void scale(double factor) {
    storage_.visit([&](auto& s) {
      const auto f = narrow(s, factor);
      for (auto& c : s.coeffs_mut()) c *= f;
    });
  }

  /// Adds every row of `other`, in row order, by the insertion rule; the dtypes must agree
  /// (Error Value "cannot merge <class>s with different dtypes"). On a failure the rows
  /// merged before it stay.
  void merge(const IndexedTerms& other) {
    if (other.dtype() != dtype()) {
      throw Error(ErrorKind::Value, std::string("cannot merge ") + K::kClassName + "s with different dtypes");
    }
    storage_.visit([&](auto& s) {
      using F = typename std::decay_t<decltype(s)>::Coeff;
      const TermStore<F>& o = *other.storage_.template get_if<F>();
      RowDecoder<Basis> dec(o.stride());
      for (size_t i = 0; i < o.len(); ++i) {
        dec.decode(o, i);
        add_raw(s, TermWords{o.n_units(), dec.plane0(), dec.plane1()}, o.coeff(i), Mode::Add);
      }
    });
  }

  /// Sum of the squared (widened) coefficients in row order, from -0.0.
  double norm_squared() const {
    return storage_.visit([](const auto& s) {
      double acc = -0.0;
      for (const auto c : s.coeffs()) acc += static_cast<double>(c) * static_cast<double>(c);
      return acc;
    });
  }

  /// Calls f(term, widened coefficient) for every row in row order; terms carry the sum's
  /// unit count.
  template <class Fn>
  void for_each_term(Fn&& f) const {
    storage_.visit([&](const auto& s) {
      RowDecoder<Basis> dec(s.stride());
      for (size_t i = 0; i < s.len(); ++i) f(dec.term(s, i), static_cast<double>(s.coeff(i)));
    });
  }

  /// Keeps exactly the rows for which keep(weight, |coefficient| widened) is true, in their
  /// order, with their coefficients; keep is called once per row in row order. Built on the
  /// side, so an exception from keep leaves the sum unchanged.
  template <class Keep>
  void retain(Keep&& keep) {
    Storage kept = storage_.visit([&](const auto& s) {
      using F = typename std::decay_t<decltype(s)>::Coeff;
      TermStore<F> out(s.n_units());
      for (size_t i = 0; i < s.len(); ++i) {
        const auto row = s.row_positions(i);
        const uint32_t w = Basis::weight_sparse(row, s.plane_span(), s.n_units());
        const F c = s.coeff(i);
        if (keep(w, std::abs(static_cast<double>(c)))) out.push_positions(row, c);
      }
      return Storage(std::move(out));
    });
    *this = from_storage(std::move(kept));
  }

  /// Multiplies every coefficient, in row order, by factor(weight) (narrowed for float32).
  /// Rows visited before an exception keep their new coefficients.
  template <class Factor>
  void damp(Factor&& factor) {
    storage_.visit([&](auto& s) {
      for (size_t i = 0; i < s.len(); ++i) {
        const uint32_t w = Basis::weight_sparse(s.row_positions(i), s.plane_span(), s.n_units());
        const auto f = narrow(s, factor(w));
        s.coeff_mut(i) *= f;
      }
    });
  }

 private:
  enum class Mode { Add, Assign };

  IndexedTerms(Storage storage, RowIndex index = RowIndex()) : storage_(std::move(storage)), index_(std::move(index)) {}

  template <class F>
  static F narrow(const TermStore<F>&, double v) {
    return static_cast<F>(v);
  }

  static uint64_t key_hash(const TermWords& t) {
    FoldHasher h;
    const auto w0 = detail::trimmed(t.plane0);
    h.write_len(w0.size());
    h.write_digest(w0);
    if constexpr (K::kKeyUsesPlane1) {
      const auto w1 = detail::trimmed(t.plane1);
      h.write_len(w1.size());
      h.write_digest(w1);
    }
    return h.finish();
  }

  template <class F>
  std::optional<uint64_t> find(const TermStore<F>& s, const TermWords& t, uint64_t hash) const {
    return index_.find(hash, [&](uint64_t row) {
      return row_matches_words(s.row_positions(row), s.plane_span(), t.plane0, t.plane1, K::kKeyUsesPlane1);
    });
  }
  template <class F>
  std::optional<uint64_t> find(const TermStore<F>& s, const TermWords& t) const {
    return find(s, t, key_hash(t));
  }

  // The insertion rule shared by every adding path.
  template <class F>
  void add_raw(TermStore<F>& s, const TermWords& t, F c, Mode mode) {
    if (s.empty() && t.n_units != s.n_units()) {
      // An empty store takes the unit count of the first term; it is replaced only once
      // the term is in, so a refused term leaves the sum as it was. The first term is held
      // against its own unit count, like every later one against the store's.
      check_units(t.n_units, t);
      TermStore<F> sized(t.n_units);
      append(sized, t, c);
      index_.insert_new(key_hash(t), 0);
      s = std::move(sized);
      return;
    }
    const uint64_t hash = key_hash(t);
    if (const std::optional<uint64_t> row = find(s, t, hash)) {
      F& held = s.coeff_mut(*row);
      held = mode == Mode::Add ? F(held + c) : c;
      return;
    }
    check_units(s.n_units(), t);
    index_.reserve(index_.size() + 1);  // so that a row never goes in without its entry
    // A term of another unit count is laid out as a term of the store's (the Majorana
    // parity plane runs over the store's sites), so every stored row weighs alike.
    Bitset scratch;
    append(s, t.n_units == s.n_units() ? t : K::planes_for(t, s.n_units(), scratch), c);
    index_.insert_new(hash, s.len() - 1);
  }

  // A term may not set a unit at or beyond the unit count it is stored with: it would read
  // back as a malformed term, and the term file would cut it.
  static void check_units(uint64_t n_units, const TermWords& t) {
    uint64_t extent = detail::bit_extent(t.plane0);
    if constexpr (K::kKeyUsesPlane1) extent = std::max(extent, detail::bit_extent(t.plane1));
    if (extent > n_units) {
      throw Error(ErrorKind::Value, std::string("term acts on ") + K::kUnitName + " " + std::to_string(extent - 1) +
                                        ", but this " + K::kClassName + " has " + std::to_string(n_units) + " " +
                                        K::kUnitName + "s");
    }
  }

  // Appends the term's planes, refusing (internal failure) planes wider than the stride.
  template <class F>
  static void append(TermStore<F>& s, const TermWords& t, F c) {
    const auto w0 = detail::trimmed(t.plane0);
    const auto w1 = detail::trimmed(t.plane1);
    const uint64_t widest = std::max(w0.size(), w1.size());
    if (widest > s.stride()) {
      internal_failure("term of " + std::to_string(widest) + " words per plane does not fit the " +
                       std::to_string(s.stride()) + "-word planes of this term sum");
    }
    s.push(w0, w1, c);
  }

  void rebuild_index() {
    index_ = RowIndex();
    storage_.visit([&](const auto& s) {
      index_.reserve(s.len());
      RowDecoder<Basis> dec(s.stride());
      for (size_t i = 0; i < s.len(); ++i) {
        dec.decode(s, i);
        const TermWords t{s.n_units(), dec.plane0(), dec.plane1()};
        index_.insert_or_assign(key_hash(t), i, [&](uint64_t row) {
          return row_matches_words(s.row_positions(row), s.plane_span(), t.plane0, t.plane1, K::kKeyUsesPlane1);
        });
      }
    });
  }

  Storage storage_;
  RowIndex index_;
};

}  // namespace quivex
