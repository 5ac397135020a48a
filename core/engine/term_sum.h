// TermSum<F, I, W>: one hash partition of the working observable. Row r is the r-th key
// appended to `store` (an OperatorIndex with cells of type I and keys of W words) and its
// coefficient is coeffs[r]. Rows are only appended (by `add` and the absorb phase); removing
// rows (`reclaim`, `reclaim_by_kernel`) or changing the inline width (`repack`) rebuilds the
// partition in one pass that keeps the order of the surviving rows and clears everything that
// holds row numbers (the inverted index, held-back and claimed rows). Noise passes change the
// coefficient column only.
//
// The record also carries the gate scan's scratch and the held-back children of the current
// gate, so their storage is reused from gate to gate, and four run-long counters. It has no
// lock: one task owns a partition at a time; records are aligned and padded to kCachePad, so
// the workers owning neighbouring partitions never write to one pair of cache lines. F is
// float, double or a symbolic coefficient handle (copyable, not necessarily trivially).
//
// Routed<F, W> is a child in flight between partitions, carrying the key hash computed once
// by its sender; partition_from_hash is the one placement rule of loading, scan and claims.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/algebra/basis_string.h"
#include "core/algebra/coeff.h"
#include "core/base/error.h"
#include "core/base/u128.h"
#include "core/engine/cache_padding.h"
#include "core/policy/term_kernel.h"
#include "core/storage/inverted_index.h"
#include "core/storage/operator_index.h"

namespace quivex {

/// Kernels see rows in batches of at most this many terms.
inline constexpr size_t kKernelBatch = 1024;

/// A child on its way to the partition that owns its key.
template <class F, size_t W>
struct Routed {
  BasisString<W> key;
  uint64_t hash;  // key.hash_value(), so receivers never hash the key again
  F coeff;
};

/// The partition owning a key with this 64-bit hash: its high 32 bits modulo n (0 below 2).
inline size_t partition_from_hash(uint64_t hash, size_t n_partitions) {
  if (n_partitions < 2) return 0;
  return static_cast<size_t>(hash >> 32) % n_partitions;
}

/// partition_from_hash for a fixed partition count, without a division: the remainder by
/// the precomputed reciprocal (Lemire's fastmod), exact for every 32-bit dividend and divisor.
class PartitionRule {
 public:
  explicit PartitionRule(size_t n_partitions)
      : n_(n_partitions < 2 ? 1 : static_cast<uint64_t>(n_partitions)), m_(~uint64_t{0} / n_ + 1) {
    QUIVEX_ENSURE(n_ <= 0xFFFF'FFFFu, "partition count beyond 32 bits");
  }
  size_t of(uint64_t hash) const {
    const uint64_t low = m_ * (hash >> 32);
    return static_cast<size_t>((static_cast<unsigned __int128>(low) * n_) >> 64);
  }

 private:
  uint64_t n_;
  uint64_t m_;
};

/// The partition owning a key, by the same rule.
template <size_t W>
size_t partition_of(const BasisString<W>& key, size_t n_partitions) {
  return partition_from_hash(key.hash_value(), n_partitions);
}

namespace detail {
template <class R>
struct FactorResult;
template <class E>
struct FactorResult<std::variant<double, E>> {
  using Error = E;
};
}  // namespace detail

/// One partition: keys, coefficients, the scan's index and scratch, and run-long counters.
template <class F, class I, size_t W>
struct alignas(kCachePad) TermSum {
  using Key = BasisString<W>;
  using Store = OperatorIndex<I, W>;

  Store store;
  std::vector<F> coeffs;
  InvertedIndex inverted;
  /// Scratch of the gate scan: the anticommutation bitmap and the rows it lists.
  std::vector<uint64_t> scan_bitmap;
  std::vector<uint32_t> scan_rows;
  /// Held-back children of the current gate: pending_slot[row] indexes pending_rows and
  /// pending_vals (kNoRow: none); claimed_rows lists the rows an exchange hit claimed.
  std::vector<uint32_t> pending_slot;
  std::vector<uint32_t> pending_rows;
  std::vector<F> pending_vals;
  std::vector<uint32_t> claimed_rows;
  /// Bit r set while row r holds back a child: the claim test of every exchange hit reads this
  /// bitmap (one bit per row, mostly in cache) instead of the row's pending slot.
  std::vector<uint64_t> held_bits;
  /// The held-back values still lack the product's ±1 (declined before the key was decoded).
  bool pending_needs_phase = false;
  /// Run-long counts: children routed, absorbed children that met an existing row,
  /// anticommuting rows scanned, children held back.
  uint64_t emitted = 0;
  uint64_t hits = 0;
  uint64_t visited = 0;
  uint64_t declined = 0;
  /// The run's unit count: qubits (Pauli) or sites (Majorana, two modes each), as the
  /// weights, traces and kernels take it.
  size_t n_units;

  TermSum(size_t n_units_, size_t width) : store(width), inverted(64 * W), n_units(n_units_) {}

  /// An empty partition keeping up to `width` set-bit positions inline (1 for 0, at most 32).
  static TermSum with_inline_positions(size_t n_units_, size_t width) { return TermSum(n_units_, width); }

  size_t inline_width() const { return store.inline_width; }
  bool is_empty() const { return store.is_empty(); }

  /// Sums coeff into the key's row, appending the row when the key is new. A zero sum keeps
  /// its row. At the row ceiling nothing changes and coeff is dropped.
  IndexResult<void> add(const Key& key, F coeff) { return add_with_hash(key, Store::hash_of(key), std::move(coeff)); }

  /// add() for a key whose hash_value() the caller already has.
  IndexResult<void> add_with_hash(const Key& key, uint64_t h, F coeff) {
    if (const auto r = store.find_with_hash(key, h)) {
      CoeffRepr<F>::add_assign(coeffs[*r], std::move(coeff));
      return {};
    }
    const auto r = store.push(key);
    if (!r) return TermIndexCeilingReached{};
    // A row just handed out by push is always below the ceiling.
    QUIVEX_ENSURE(store.insert_absent_with_hash(*r, h).has_value(), "term sum: appended row refused by its slot table");
    push_coeff(std::move(coeff));
    return {};
  }

  /// Appends the coefficient of a row just pushed. The column grows with the store's row
  /// capacity, not by doubling on its own.
  void push_coeff(F coeff) {
    if (coeffs.size() == coeffs.capacity()) coeffs.reserve(std::max(store.row_capacity(), coeffs.size() + 1));
    coeffs.push_back(std::move(coeff));
  }

  /// Re-stores every row at another inline width; row numbers and coefficients stay. At the
  /// ceiling the partition is left as it was.
  IndexResult<void> repack(size_t width) {
    const size_t n = store.len;
    Store fresh(width);
    fresh.reserve(n);
    fresh.overflow.reserve(store.overflow.size());
    std::vector<uint32_t> hashes;
    hashes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const Key key = store.row(i);
      if (!fresh.push(key)) return TermIndexCeilingReached{};
      hashes.push_back(Store::fold_from_full(Store::hash_of(key)));
    }
    if (!fresh.insert_absent_in_home_order(0, hashes)) return TermIndexCeilingReached{};
    store = std::move(fresh);
    forget_row_numbers();
    return {};
  }

  /// Bytes held by the key store: row cells, overflow keys and the slot table, by capacity.
  size_t key_bytes() const { return store.memory_bytes() + store.index_memory_bytes(); }

  // ---- held-back children of the current gate ------------------------------------------

  /// Forgets the previous gate's held-back children and makes room for every current row.
  /// Clears only the slots that were set.
  void reset_pending() {
    for (const uint32_t r : pending_rows) {
      QUIVEX_ENSURE(r < pending_slot.size(), "held-back row outside the pending table");
      pending_slot[r] = kNoRow;
      held_bits[r / 64] = 0;
    }
    pending_rows.clear();
    pending_vals.clear();
    claimed_rows.clear();
    // Both tables grow with the store's row capacity, not by doubling on their own.
    if (pending_slot.size() < store.len) {
      if (pending_slot.capacity() < store.len) pending_slot.reserve(std::max(store.len, store.row_capacity()));
      pending_slot.resize(store.len, kNoRow);
    }
    const size_t held_words = (pending_slot.size() + 63) / 64;
    if (held_bits.size() < held_words) {
      if (held_bits.capacity() < held_words) {
        held_bits.reserve(std::max(held_words, (std::max(store.len, store.row_capacity()) + 63) / 64));
      }
      held_bits.resize(held_words, 0);
    }
  }

  /// Records row's held-back child; a row beyond the table (appended during this gate) cannot
  /// hold back and the value is dropped.
  void hold_back(size_t row, F coeff) {
    if (row >= pending_slot.size()) return;
    QUIVEX_ENSURE(row / 64 < held_bits.size(), "held-back row outside the held bitmap");
    pending_slot[row] = static_cast<uint32_t>(pending_rows.size());
    held_bits[row / 64] |= uint64_t{1} << (row % 64);
    pending_rows.push_back(static_cast<uint32_t>(row));
    pending_vals.push_back(std::move(coeff));
  }

  /// Where row's held-back child sits in pending_vals, if it holds one.
  std::optional<size_t> pending_slot_of(size_t row) const {
    if (row >= pending_slot.size() || pending_slot[row] == kNoRow) return std::nullopt;
    return static_cast<size_t>(pending_slot[row]);
  }

  /// Notes an exchange hit on row; only a row holding back a child is claimed.
  void claim(size_t row) {
    if (row / 64 < held_bits.size() && ((held_bits[row / 64] >> (row % 64)) & 1u) != 0) {
      claimed_rows.push_back(static_cast<uint32_t>(row));
    }
  }

  // ---- truncation --------------------------------------------------------------------

  /// Rebuilds the partition with the rows for which keep(key, coeff) holds, in their old
  /// order. keep is called exactly once per row, in ascending row order, and may count its
  /// calls. Always rebuilds, also when nothing goes. Returns the number of rows removed; at
  /// the ceiling the partition is left exactly as it was.
  template <class Keep>
  IndexResult<size_t> reclaim(Keep&& keep) {
    const size_t before = store.len;
    QUIVEX_ENSURE(coeffs.size() >= before, "term sum: fewer coefficients than rows");
    Store fresh(store.inline_width);
    std::vector<F> fresh_coeffs;
    fresh_coeffs.reserve(coeffs.size());
    // Sized for every old row, so no insertion of the pass grows the table.
    fresh.reserve(before);
    fresh.overflow.reserve(store.overflow.size());
    // The kept rows' slot hashes, entered after the pass in home-slot order.
    std::vector<uint32_t> hashes;
    hashes.reserve(before);
    for (size_t i = 0; i < before; ++i) {
      const Key key = store.row(i);
      const F& c = coeffs[i];
      if (!keep(std::as_const(key), c)) continue;
      if (!fresh.push(key)) return TermIndexCeilingReached{};
      hashes.push_back(Store::fold_from_full(Store::hash_of(key)));
      fresh_coeffs.push_back(c);
    }
    if (!fresh.insert_absent_in_home_order(0, hashes)) return TermIndexCeilingReached{};
    store = std::move(fresh);
    coeffs = std::move(fresh_coeffs);
    forget_row_numbers();
    return before - store.len;
  }

  /// Truncation decided by a kernel alone, asked in batches of up to 1024 rows (row by row
  /// when it declines a batch), then the same rebuild as reclaim. An empty partition is not
  /// touched and the kernel not called.
  template <class A>
  IndexResult<size_t> reclaim_by_kernel(const TruncationKernel& kernel, LayerContext layer) {
    const size_t n = store.len;
    if (n == 0) return size_t{0};
    QUIVEX_ENSURE(coeffs.size() >= n, "term sum: fewer coefficients than rows");
    const size_t chunk = std::min(n, kKernelBatch);
    std::vector<uint64_t> words(chunk * W, 0);
    std::vector<uint32_t> weights(chunk, 0);
    std::vector<double> magnitudes(chunk, 0.0);
    // Not cleared between batches: a byte a kernel leaves unwritten keeps the previous one.
    std::vector<uint8_t> decided(chunk, 0);
    std::vector<uint8_t> flags;
    flags.reserve(n);
    const size_t units = n_units;
    for (size_t start = 0; start < n;) {
      const size_t len = std::min(chunk, n - start);
      gather_batch<A>(start, len, words, weights);
      for (size_t j = 0; j < len; ++j) magnitudes[j] = CoeffRepr<F>::magnitude(coeffs[start + j]);
      const std::span<const uint64_t> batch_words(words.data(), len * W);
      const bool batched = kernel.keep_batch(A::kind, batch_words, W, std::span<const uint32_t>(weights.data(), len),
                                             units, std::span<const double>(magnitudes.data(), len), layer,
                                             std::span<uint8_t>(decided.data(), len));
      if (batched) {
        for (size_t j = 0; j < len; ++j) flags.push_back(decided[j] != 0 ? 1 : 0);
      } else {
        for (size_t j = 0; j < len; ++j) {
          const TermView view{A::kind, batch_words.subspan(j * W, W), units, weights[j], layer};
          flags.push_back(kernel.keep(view, magnitudes[j]) ? 1 : 0);
        }
      }
      start += len;
    }
    size_t i = 0;
    return reclaim([&](const Key&, const F&) { return flags[i++] != 0; });
  }

  /// The keys of rows start .. start+len-1 back to back at a stride of W words, and their
  /// weights: the batch layout the per-term kernels read.
  template <class A>
  void gather_batch(size_t start, size_t len, std::vector<uint64_t>& words, std::vector<uint32_t>& weights) const {
    for (size_t j = 0; j < len; ++j) {
      const Key key = store.row(start + j);
      std::copy(key.words.begin(), key.words.end(), words.begin() + j * W);
      weights[j] = A::weight(key, n_units);
    }
  }

  // ---- noise -------------------------------------------------------------------------

  /// coeffs[i] *= factor(weight of row i), rows in order; factor is shared by every worker.
  template <class A, class Factor>
  void scale_by_weight(const Factor& factor) {
    const size_t n = store.len;
    QUIVEX_ENSURE(coeffs.size() >= n, "term sum: fewer coefficients than rows");
    for (size_t i = 0; i < n; ++i) {
      const uint32_t w = A::weight(store.row(i), n_units);
      CoeffRepr<F>::scale_real(coeffs[i], factor(w));
    }
  }

  /// coeffs[i] *= the kernel's factor for row i, one factor_batch call per 1024 rows. The
  /// kernel gets every key's words whatever it declares; it never sees a coefficient.
  template <class A>
  void scale_by_key(const NoiseKernel& kernel, LayerContext layer) {
    const size_t n = store.len;
    if (n == 0) return;
    QUIVEX_ENSURE(coeffs.size() >= n, "term sum: fewer coefficients than rows");
    const size_t chunk = std::min(n, kKernelBatch);
    std::vector<uint64_t> words(chunk * W, 0);
    std::vector<uint32_t> weights(chunk, 0);
    // Not cleared between batches, like the kernel's other buffers.
    std::vector<double> factors(chunk, 0.0);
    const size_t units = n_units;
    for (size_t start = 0; start < n;) {
      const size_t len = std::min(chunk, n - start);
      gather_batch<A>(start, len, words, weights);
      kernel.factor_batch(A::kind, std::span<const uint64_t>(words.data(), len * W), W,
                          std::span<const uint32_t>(weights.data(), len), units, layer,
                          std::span<double>(factors.data(), len));
      F* c = coeffs.data() + start;
      const double* f = factors.data();
      for (size_t j = 0; j < len; ++j) CoeffRepr<F>::scale_real(c[j], f[j]);
      start += len;
    }
  }

  /// coeffs[i] *= f(key, weight) row by row; f returns std::variant<double, E>. The first
  /// error stops the pass and is returned: earlier rows are scaled, that row and the later
  /// ones are not.
  template <class A, class Fn>
  auto try_scale_by_key(Fn&& f) {
    using R = std::remove_cvref_t<std::invoke_result_t<Fn&, const Key&, uint32_t>>;
    using E = typename detail::FactorResult<R>::Error;
    const size_t n = store.len;
    QUIVEX_ENSURE(coeffs.size() >= n, "term sum: fewer coefficients than rows");
    for (size_t i = 0; i < n; ++i) {
      const Key key = store.row(i);
      const uint32_t w = A::weight(key, n_units);
      R result = f(key, w);
      if (auto* err = std::get_if<1>(&result)) return std::optional<E>(std::move(*err));
      CoeffRepr<F>::scale_real(coeffs[i], std::get<0>(result));
    }
    return std::optional<E>();
  }

  // ---- whole-partition access --------------------------------------------------------

  /// f(span of the live coefficients, one per row in row order), once.
  template <class Fn>
  void with_coeffs_mut(Fn&& f) {
    QUIVEX_ENSURE(coeffs.size() >= store.len, "term sum: fewer coefficients than rows");
    f(std::span<F>(coeffs.data(), store.len));
  }

  /// Sum over the rows, in row order, of f(coeff) as an unsigned 128-bit integer, saturating
  /// at 2^128 - 1.
  template <class Fn>
  u128 sum_coeffs(Fn&& f) const {
    const size_t n = store.len;
    QUIVEX_ENSURE(coeffs.size() >= n, "term sum: fewer coefficients than rows");
    u128 total = 0;
    for (size_t i = 0; i < n; ++i) total = saturating_add(total, static_cast<u128>(f(coeffs[i])));
    return total;
  }

  /// f(key, coefficient slot) for every row in row order; f may change the coefficient.
  template <class Fn>
  void for_each_term_mut(Fn&& f) {
    const size_t n = store.len;
    QUIVEX_ENSURE(coeffs.size() >= n, "term sum: fewer coefficients than rows");
    for (size_t i = 0; i < n; ++i) {
      const Key key = store.row(i);
      f(key, coeffs[i]);
    }
  }

  /// Brings the home slot of a key hash into cache ahead of its lookup. Always inlined, like
  /// the store's prefetch, or the compiler drops the calls to it as calls without effect.
  [[gnu::always_inline]] void prefetch(uint64_t hash) const { store.prefetch_for_hash(hash); }

  /// Brings a claimed row's held-back slot and cells into cache ahead of its release.
  [[gnu::always_inline]] void prefetch_claim(uint32_t r) const {
    if (r < pending_slot.size()) __builtin_prefetch(pending_slot.data() + r, 0, 3);
    if (r < store.len) store.prefetch_row(r);
  }

  /// The second stage, once the home slot is in cache: the row the key's lookup will compare
  /// and its coefficient (written on a hit). A key without a candidate row will be appended
  /// at the end, which is in cache already.
  [[gnu::always_inline]] void prefetch_row_data(uint64_t hash) const {
    const uint32_t r = store.candidate_row(hash);
    if (r == kNoRow || r >= store.len) return;
    store.prefetch_row(r);
    __builtin_prefetch(coeffs.data() + r, 1, 3);
  }

  /// The third stage, for coefficients whose value lies behind a pointer, once the row's
  /// coefficient is in cache: the value it points to.
  [[gnu::always_inline]] void prefetch_row_value(uint64_t hash) const
    requires PrefetchedValue<F>
  {
    const uint32_t r = store.candidate_row(hash);
    if (r == kNoRow || r >= store.len || r >= coeffs.size()) return;
    CoeffRepr<F>::prefetch_value(coeffs[r]);
  }

 private:
  // After a rebuild every held row number is stale: the next scan re-indexes from row 0 and
  // regrows the pending table.
  void forget_row_numbers() {
    inverted.reset();
    pending_slot.clear();
    held_bits.clear();
    pending_rows.clear();
    pending_vals.clear();
    claimed_rows.clear();
  }
};

}  // namespace quivex
