// InvertedIndex: one column per key bit position, listing the rows of a partition's key
// store whose key has that bit set, plus a parity bitmap over the rows (bit r set when row r's
// key has an odd number of set bits). XOR-ing the columns of a query gives, per row, the
// parity of the positions it shares with the query, which is the anticommutation test of
// both algebras (Pauli: query the pair-swapped generator; Majorana: query the generator and,
// for an odd generator, XOR in the row parity).
//
// Bitmaps put row r at bit r % 64 of word r / 64. A column starts `Sparse` (ascending u32 row
// numbers) and turns `Dense` (a bitmap of ceil(row_count / 64) words) once it lists at least
// one row in 64; it stays Dense until `reset`. The index follows the store lazily: `sync_to`
// indexes only the rows appended since the last call, and every rebuild of the store must
// `reset` the index before the next sync.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/storage/operator_index.h"

namespace quivex {

/// o[i] ^= b[i] for i < n, in blocks of four words: 256-bit XORs on the AVX2 path, two
/// 128-bit ones on baseline x86-64 (the plain loop is not vectorised at -O2).
inline void xor_words(uint64_t* o, const uint64_t* b, size_t n) {
  using Block = uint64_t __attribute__((vector_size(32)));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Block x, y;
    std::memcpy(&x, o + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    x ^= y;
    std::memcpy(o + i, &x, sizeof x);
  }
  for (; i < n; ++i) o[i] ^= b[i];
}

/// f(64 * i + b) for every set bit b of word i, words in order and bits ascending.
template <class Fn>
void for_each_set_bit(const std::vector<uint64_t>& bitmap, Fn&& f) {
  const size_t n = bitmap.size();
  for (size_t i = 0; i < n; ++i) {
    uint64_t w = bitmap[i];
    while (w != 0) {
      f(64 * i + static_cast<size_t>(std::countr_zero(w)));
      w &= w - 1;
    }
  }
}

/// The index of one partition, owned with it by one task at a time (no lock).
struct InvertedIndex {
  struct Dense {
    std::vector<uint64_t> bits;
  };
  struct Sparse {
    std::vector<uint32_t> rows;
  };
  using Column = std::variant<Sparse, Dense>;

  std::vector<Column> columns;
  /// Rows indexed so far: the store's length at the last sync.
  size_t row_count = 0;
  std::vector<uint64_t> row_parity;

  explicit InvertedIndex(size_t n_columns) : columns(n_columns) {}

  size_t n_columns() const { return columns.size(); }
  size_t words() const { return (row_count + 63) / 64; }

  /// Indexes the rows appended to store since the last call. A rebuilt store needs a `reset`
  /// first, or the index keeps describing the old rows.
  template <class I, size_t W>
  void sync_to(const OperatorIndex<I, W>& store) {
    const size_t total = store.len;
    if (total <= row_count) return;
    const size_t first = row_count;
    row_count = total;
    const size_t n_words = words();
    // Bitmaps grow with the store's row capacity rather than by doubling on their own.
    const size_t cap_words = std::max(n_words, (store.row_capacity() + 63) / 64);
    for (Column& col : columns) {
      if (auto* d = std::get_if<Dense>(&col)) grow_words(d->bits, n_words, cap_words);
    }
    grow_words(row_parity, n_words, cap_words);
    const size_t n_cols = columns.size();
    for (size_t r = first; r < total; ++r) {
      const size_t word = r / 64;
      const uint64_t bit = uint64_t{1} << (r % 64);
      size_t n_positions = 0;
      store.for_each_position(r, [&](size_t p) {
        QUIVEX_ENSURE(p < n_cols, "inverted index: key position beyond the columns");
        Column& col = columns[p];
        if (auto* s = std::get_if<Sparse>(&col)) {
          s->rows.push_back(static_cast<uint32_t>(r));
        } else {
          std::get<Dense>(col).bits[word] |= bit;
        }
        ++n_positions;
      });
      if (n_positions & 1) row_parity[word] |= bit;
    }
    // Every column is tested against the new row count, also those that got no rows now.
    for (Column& col : columns) {
      if (const auto* s = std::get_if<Sparse>(&col); s && !s->rows.empty() && s->rows.size() >= n_words) {
        promote(col, n_words, cap_words);
      }
    }
  }

  /// Every column back to an empty list (storage released); the parity keeps its storage.
  void reset() {
    for (Column& col : columns) col = Sparse{};
    row_parity.clear();
    row_count = 0;
  }

  /// bits resized to n_words (new words zero), reserving cap_words when it must grow.
  static void grow_words(std::vector<uint64_t>& bits, size_t n_words, size_t cap_words) {
    if (bits.capacity() < n_words) bits.reserve(std::max(n_words, cap_words));
    bits.resize(n_words, 0);
  }

  /// A Sparse column as a bitmap of n_words words (room for cap_words); a Dense one is left
  /// as it is.
  static void promote(Column& col, size_t n_words, size_t cap_words = 0) {
    const auto* s = std::get_if<Sparse>(&col);
    if (s == nullptr) return;
    std::vector<uint64_t> bits;
    grow_words(bits, n_words, cap_words);
    for (const uint32_t r : s->rows) {
      QUIVEX_ENSURE(r / 64 < n_words, "inverted index: listed row beyond the bitmap");
      bits[r / 64] |= uint64_t{1} << (r % 64);
    }
    col = Dense{std::move(bits)};
  }

  /// out = XOR of the query's columns: bit r is the parity of the query positions that row r's
  /// key has set. `positions` is any iterator with next() -> optional position (a key's
  /// Positions). out's storage is reused.
  template <class Pos>
  void combine(Pos positions, std::vector<uint64_t>& out) const {
    const size_t n_words = words();
    out.assign(n_words, 0);
    uint64_t* o = out.data();
    while (auto p = positions.next()) {
      QUIVEX_ENSURE(*p < columns.size(), "inverted index: query position beyond the columns");
      const Column& col = columns[*p];
      if (const auto* d = std::get_if<Dense>(&col)) {
        const uint64_t* b = d->bits.data();
        xor_words(o, b, std::min(n_words, d->bits.size()));
      } else {
        for (const uint32_t r : std::get<Sparse>(col).rows) o[r / 64] ^= uint64_t{1} << (r % 64);
      }
    }
  }

  /// out ^= the row parity, over the words both have: the odd-generator step of the
  /// Majorana test.
  void apply_row_parity(std::vector<uint64_t>& out) const {
    const size_t n = std::min(out.size(), row_parity.size());
    uint64_t* o = out.data();
    xor_words(o, row_parity.data(), n);
  }
};

}  // namespace quivex
