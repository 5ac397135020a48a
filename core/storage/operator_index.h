// OperatorIndex<I, W>: the key store of one partition. Rows are numbered 0, 1, 2, ... in the
// order keys were appended and are never removed or rewritten; a store that must lose rows
// or change its inline width is rebuilt into a fresh one.
//
// Row encoding: `stride` = `inline_width` + 1 cells of type I per row. Cell 0 holds the key's
// number of set bits, cells 1..count its set-bit positions ascending (position p is bit p%64
// of word p/64), the remaining cells 0. A key with more set bits than `inline_width` is an
// overflow row: cell 0 holds the marker (the largest value of I), the other cells 0, and the
// whole key lives in `overflow` under the row number. I is u8 for W <= 2 and u16 above, so a
// position always fits below the marker.
//
// Lookup: an open-addressing table of `Slot`s {row, 32-bit slot hash}, a power of two of at
// least 16 slots, linear probing, kept below 70 % load. The slot hash is the 64-bit key hash
// folded (low half XOR high half); its home slot is spread(slot hash) & mask. Slot hashes are
// compared before any row is read, and growth re-inserts by the stored slot hashes alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/algebra/basis_string.h"
#include "core/base/error.h"

namespace quivex {

/// The most rows one partition may hold; 0xFFFF_FFFF stays free as the "no row" marker.
inline constexpr uint32_t kMaxRows = 0xFFFF'FFFEu;
inline constexpr uint32_t kNoRow = 0xFFFF'FFFFu;

/// The cell type of the key store for key width W.
template <size_t W>
using InlinePositionType = std::conditional_t<(W <= 2), uint8_t, uint16_t>;

/// A partition cannot take another row. Carries nothing; the engines raise its message as a
/// RuntimeError.
struct TermIndexCeilingReached {
  static constexpr const char* kMessage =
      "operator index reached the TermIndex ceiling (~2^32 terms in one partition)";
  const char* what() const noexcept { return kMessage; }
  /// Throws the core error that reaches Python as RuntimeError with kMessage.
  [[noreturn]] void raise() const;
};

/// Result of an operation that can hit the row ceiling: a T, or TermIndexCeilingReached.
template <class T>
class [[nodiscard]] IndexResult {
 public:
  IndexResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  IndexResult(TermIndexCeilingReached) {}             // NOLINT
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const T& value() const {
    QUIVEX_ENSURE(value_.has_value(), "IndexResult: value read from a ceiling error");
    return *value_;
  }
  const T& operator*() const { return value(); }
  TermIndexCeilingReached error() const { return {}; }

 private:
  std::optional<T> value_;
};

template <>
class [[nodiscard]] IndexResult<void> {
 public:
  IndexResult() = default;
  IndexResult(TermIndexCeilingReached) : ok_(false) {}  // NOLINT
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  TermIndexCeilingReached error() const { return {}; }

 private:
  bool ok_ = true;
};

namespace test_hooks {
/// The row ceiling the stores enforce: kMaxRows except inside a test that lowers it to reach
/// the ceiling without billions of rows.
inline std::atomic<uint32_t> row_ceiling{kMaxRows};

/// Sets the ceiling for its scope and restores the previous one; every store of the process
/// sees it meanwhile.
class ScopedRowCeiling {
 public:
  explicit ScopedRowCeiling(uint32_t ceiling) : saved_(row_ceiling.exchange(ceiling)) {}
  ~ScopedRowCeiling() { row_ceiling.store(saved_); }
  ScopedRowCeiling(const ScopedRowCeiling&) = delete;
  ScopedRowCeiling& operator=(const ScopedRowCeiling&) = delete;

 private:
  uint32_t saved_;
};
}  // namespace test_hooks

/// An entry of the slot table: a row number (kNoRow: empty) and its folded key hash.
struct Slot {
  uint32_t idx;
  uint32_t hash;
};

/// One partition's key store, owned with it by one task at a time (no lock).
template <class I, size_t W>
struct OperatorIndex {
  static_assert(std::is_unsigned_v<I>, "row cells are unsigned");
  static_assert(64 * W - 1 < std::numeric_limits<I>::max(),
                "every key position must fit a cell below the overflow marker");

  using Key = BasisString<W>;
  static constexpr I kOverflowMarker = std::numeric_limits<I>::max();
  static constexpr size_t kMinSlots = 16;
  static constexpr Slot kEmptySlot{kNoRow, 0};
  /// log2 of the slots per bucket of insert_absent_in_home_order.
  static constexpr unsigned kBucketShift = 12;

  /// `stride` cells per row, row r from cell r * stride; `len` rows.
  std::vector<I> rows;
  size_t len = 0;
  size_t inline_width;
  size_t stride;
  boost::unordered_flat_map<size_t, Key> overflow;
  std::vector<Slot> slots;
  size_t mask;
  /// Occupied slots.
  size_t count = 0;

  /// Inline width 1 for 0, at most 32; 16 empty slots.
  explicit OperatorIndex(size_t width)
      : inline_width(width == 0 ? 1 : std::min<size_t>(width, 32)),
        stride(inline_width + 1),
        slots(kMinSlots, kEmptySlot),
        mask(kMinSlots - 1) {}

  /// The inline width for a maximum weight w: room for two bits per unit, 1 to 32.
  static size_t inline_width_for_support_cutoff(uint32_t w) {
    return w == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(2 * uint64_t{w}, 32));
  }

  bool is_empty() const { return len == 0; }
  /// The rows the cells' capacity holds: what per-row arrays beside the store reserve, so
  /// they grow when, and as far as, the store does.
  size_t row_capacity() const { return rows.capacity() / stride; }

  static uint64_t hash_of(const Key& key) { return key.hash_value(); }

  /// The 32-bit slot hash of a 64-bit key hash.
  static uint32_t fold_from_full(uint64_t full) {
    return static_cast<uint32_t>(full) ^ static_cast<uint32_t>(full >> 32);
  }

  /// Mixes a slot hash before masking (the SplitMix64 finaliser), so that slot hashes
  /// differing only in high bits still get different home slots.
  static uint64_t spread(uint32_t h) {
    uint64_t z = uint64_t{h} * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  /// n as a row number, or the ceiling error when n passes the row ceiling.
  static IndexResult<uint32_t> check_index_fits(uint64_t n) {
    if (n > test_hooks::row_ceiling.load(std::memory_order_relaxed)) return TermIndexCeilingReached{};
    return static_cast<uint32_t>(n);
  }

  /// Appends the key as the last row; the caller enters it into the slot table right after.
  IndexResult<size_t> push(const Key& key) {
    const uint64_t new_len = uint64_t{len} + 1;
    if (!check_index_fits(new_len)) return TermIndexCeilingReached{};
    const size_t needed = stride * static_cast<size_t>(new_len);
    if (rows.capacity() < needed) {
      const size_t cap = rows.capacity();
      rows.reserve(std::max(cap + cap / 2 + 1, needed));
    }
    rows.resize(needed, I{0});
    const size_t r = len;
    len = static_cast<size_t>(new_len);
    set(r, key);
    return r;
  }

  /// An inline row never lists more positions than the inline width (its cells would run
  /// into the next row).
  void check_inline_count(I c) const {
    QUIVEX_ENSURE(c <= inline_width, "operator index: row count cell beyond the inline width");
  }

  bool is_overflow(size_t r) const { return cell(r * stride) == kOverflowMarker; }

  /// Row r's key, decoded from its cells or copied from `overflow`.
  Key row(size_t r) const {
    const size_t base = r * stride;
    QUIVEX_ENSURE(base + stride <= rows.size(), "operator index: row outside the stored cells");
    const I* p = rows.data() + base;
    const I c = p[0];
    if (c == kOverflowMarker) [[unlikely]] return overflow_key(r);
    check_inline_count(c);
    return decode_cells(p + 1, c);
  }

  /// The key of `c` inline cells. The row was checked as a whole, so the cells are not: every
  /// cell was written from a key position, and the word index is masked to the key's words
  /// (W is a power of two), so even a damaged cell cannot write outside the key.
  static Key decode_cells(const I* p, size_t c) {
    static_assert(std::has_single_bit(W), "key widths are powers of two");
    Key key{};
    for (size_t k = 0; k < c; ++k) {
      const size_t q = p[k];
      key.words[(q >> 6) & (W - 1)] |= uint64_t{1} << (q & 63);
    }
    return key;
  }

  /// f(position) for every set bit of row r's key, ascending, without building the key.
  template <class Fn>
  void for_each_position(size_t r, Fn&& f) const {
    const size_t base = r * stride;
    const I c = cell(base);
    if (c == kOverflowMarker) {
      auto pos = overflow_key(r).positions();
      while (auto p = pos.next()) f(*p);
      return;
    }
    check_inline_count(c);
    const I* p = rows.data() + base + 1;
    for (size_t k = 0; k < c; ++k) f(static_cast<size_t>(p[k]));
  }

  /// Whether row r holds key: the row is decoded and compared word by word, without a
  /// branch on the cells' contents.
  bool row_eq(size_t r, const Key& key) const {
    const size_t base = r * stride;
    QUIVEX_ENSURE(base + stride <= rows.size(), "operator index: row outside the stored cells");
    const I* p = rows.data() + base;
    const I c = p[0];
    if (c == kOverflowMarker) [[unlikely]] return overflow_key(r) == key;
    check_inline_count(c);
    const Key stored = decode_cells(p + 1, c);
    uint64_t diff = 0;
    for (size_t i = 0; i < W; ++i) diff |= stored.words[i] ^ key.words[i];
    return diff == 0;
  }

  /// The row holding key; find_with_hash takes the key's hash_value() from the caller.
  std::optional<size_t> find(const Key& key) const { return find_with_hash(key, hash_of(key)); }

  std::optional<size_t> find_with_hash(const Key& key, uint64_t full) const {
    if (count == 0) return std::nullopt;
    const uint32_t h = fold_from_full(full);
    size_t i = static_cast<size_t>(spread(h)) & mask;
    for (;;) {
      const Slot s = slots[i];
      if (s.idx == kNoRow) return std::nullopt;
      if (s.hash == h && row_eq(s.idx, key)) return static_cast<size_t>(s.idx);
      i = (i + 1) & mask;
    }
  }

  /// Enters row r into the slot table; the caller guarantees no other row holds its key.
  IndexResult<void> insert_absent(size_t r, const Key& key) { return insert_absent_with_hash(r, hash_of(key)); }

  IndexResult<void> insert_absent_with_hash(size_t r, uint64_t full) {
    const auto idx = check_index_fits(r);
    if (!idx) return TermIndexCeilingReached{};
    insert_slot(*idx, fold_from_full(full));
    return {};
  }

  /// Enters rows first, first + 1, ... (hashes[j] the 32-bit slot hash of row first + j) into
  /// a table that has room for all of them without growing, as the rebuilds reserve it. The
  /// slots are written bucket by bucket in home-slot order (4096 slots, 32 KiB, per bucket),
  /// so the writes sweep the table instead of missing the cache once per row. Linear probing
  /// fills the same set of slots in any insertion order, and every row is found as after
  /// inserting them one by one. At the ceiling nothing is entered.
  IndexResult<void> insert_absent_in_home_order(size_t first, std::span<const uint32_t> hashes) {
    const size_t n = hashes.size();
    if (n == 0) return {};
    if (!check_index_fits(uint64_t{first} + n - 1)) return TermIndexCeilingReached{};
    QUIVEX_ENSURE(10 * (count + n) < 7 * slots.size(), "operator index: ordered insertion into a table without room");
    const size_t n_buckets = slots.size() >> kBucketShift;
    if (n_buckets < 2) {
      for (size_t j = 0; j < n; ++j) place_slot(Slot{static_cast<uint32_t>(first + j), hashes[j]});
      return {};
    }
    const auto bucket = [&](uint32_t h) { return static_cast<size_t>((spread(h) & mask) >> kBucketShift); };
    std::vector<size_t> next(n_buckets + 1, 0);
    for (const uint32_t h : hashes) ++next[bucket(h) + 1];
    for (size_t b = 1; b <= n_buckets; ++b) next[b] += next[b - 1];
    std::vector<Slot> order(n);
    for (size_t j = 0; j < n; ++j) order[next[bucket(hashes[j])]++] = Slot{static_cast<uint32_t>(first + j), hashes[j]};
    for (const Slot& s : order) place_slot(s);
    return {};
  }

  /// Places a slot, doubling the table first when it would reach 70 % load.
  void insert_slot(uint32_t idx, uint32_t hash) {
    rehash_if_needed();
    place_slot(Slot{idx, hash});
  }

  /// Writes a slot into the first free place from its home slot on; the caller made room.
  void place_slot(Slot s) {
    size_t i = static_cast<size_t>(spread(s.hash)) & mask;
    while (slots[i].idx != kNoRow) i = (i + 1) & mask;
    slots[i] = s;
    ++count;
  }

  void rehash_if_needed() {
    if (10 * (count + 1) >= 7 * slots.size()) rehash_to(2 * slots.size());
  }

  /// A table in use is never shrunk nor rebuilt at its own size; an empty one always is.
  void rehash_to(size_t n) {
    const size_t size = std::bit_ceil(std::max(n, kMinSlots));
    if (size <= slots.size() && count > 0) return;
    std::vector<Slot> fresh(size, kEmptySlot);
    const size_t fresh_mask = size - 1;
    for (const Slot& s : slots) {
      if (s.idx == kNoRow) continue;
      size_t i = static_cast<size_t>(spread(s.hash)) & fresh_mask;
      while (fresh[i].idx != kNoRow) i = (i + 1) & fresh_mask;
      fresh[i] = s;
    }
    slots = std::move(fresh);
    mask = fresh_mask;
  }

  /// Prepares an empty store for n insertions: row cells for n more rows, and a table that
  /// n insertions will not grow (the smallest power of two above 10 (n + 1) / 7, at least 16).
  void reserve(size_t n) {
    rows.reserve(rows.size() + n * stride);
    rehash_to((10 * (n + 1)) / 7 + 1);
  }

  /// Brings the home slot of a key hash into cache ahead of its lookup.
  /// Always inlined: GCC takes a small function whose only effect is a prefetch for a pure
  /// one and deletes the calls to it, prefetch and all.
  [[gnu::always_inline]] void prefetch_for_hash(uint64_t full) const {
    const size_t i = static_cast<size_t>(spread(fold_from_full(full))) & mask;
    __builtin_prefetch(slots.data() + i, 0, 3);
  }

  /// The row of the first slot, from the key's home slot on, whose slot hash matches: the row
  /// a lookup of the key will compare first (kNoRow when the probe meets an empty slot). Reads
  /// only the slot table, for prefetching the row's data once its slot is in cache.
  [[gnu::always_inline]] uint32_t candidate_row(uint64_t full) const {
    const uint32_t h = fold_from_full(full);
    const Slot* table = slots.data();
    const size_t m = mask;
    for (size_t i = static_cast<size_t>(spread(h)) & m;; i = (i + 1) & m) {
      const Slot s = table[i];
      if (s.idx == kNoRow || s.hash == h) return s.idx;
    }
  }

  /// Brings the cells of row r into cache (a row spans at most two lines).
  [[gnu::always_inline]] void prefetch_row(uint32_t r) const {
    const I* p = rows.data() + size_t{r} * stride;
    __builtin_prefetch(p, 0, 3);
    __builtin_prefetch(p + stride - 1, 0, 3);
  }

  /// Capacities, not lengths: what the store holds on to.
  size_t memory_bytes() const { return rows.capacity() * sizeof(I) + overflow.size() * (8 * W + 32); }
  size_t index_memory_bytes() const { return slots.capacity() * sizeof(Slot); }

 private:
  I cell(size_t i) const {
    QUIVEX_ENSURE(i < rows.size(), "operator index: row outside the stored cells");
    return rows[i];
  }

  const Key& overflow_key(size_t r) const {
    const auto it = overflow.find(r);
    QUIVEX_ENSURE(it != overflow.end(), "operator index: overflow row without its key");
    return it->second;
  }

  // Encodes the key into row r, a row just appended (all cells zero, no overflow entry).
  void set(size_t r, const Key& key) {
    const size_t base = r * stride;
    const uint32_t c = key.count();
    if (c > inline_width) {
      rows[base] = kOverflowMarker;
      overflow.insert_or_assign(r, key);
      return;
    }
    rows[base] = static_cast<I>(c);
    I* p = rows.data() + base + 1;
    auto pos = key.positions();
    while (auto q = pos.next()) *p++ = static_cast<I>(*q);
  }
};

}  // namespace quivex
