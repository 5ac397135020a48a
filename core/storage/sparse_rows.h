// SparseRows: the keys of the Python term sums, one row per term, stored sparse. A row is
// the ascending list of a term's set-bit positions as 32-bit values: every set bit b of
// word w of plane 0 as 64*w + b, then every set bit of plane 1 as plane_span + 64*w + b,
// plane_span = 64 * stride (the bits of one plane). Row i is positions[row_offsets[i] ..
// row_offsets[i+1]); row_offsets starts as [0], so it holds one entry more than there are
// rows. Rows are only appended.
//
// The lists grow by a fixed rule, because the reserved bytes are reported to Python
// (`reserved_key_bytes`): a full list grows to twice its capacity, or to the needed length
// if that is more, and to at least 4 entries; row_offsets starts with a capacity of exactly
// 1, positions with none, and copies reserve exactly their length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quivex {

/// Appends the set-bit positions of the two planes (plane 1 offset by plane_span) to
/// `positions`, one at a time, growing it by the rule above.
void encode_planes_into(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1,
                        uint64_t plane_span, std::vector<uint32_t>& positions);

/// Clears both planes, then sets the bit of every position of `row` (positions below
/// plane_span in plane 0, the others in plane 1). The planes must be wide enough.
void decode_row_into(std::span<const uint32_t> row, uint64_t plane_span, std::span<uint64_t> plane0,
                     std::span<uint64_t> plane1);

/// True when `row` holds exactly the set bits of `words0` in its plane-0 part and, when
/// `with_plane1`, exactly those of `words1` in its plane-1 part (trailing zero words allowed).
bool row_matches_words(std::span<const uint32_t> row, uint64_t plane_span, std::span<const uint64_t> words0,
                       std::span<const uint64_t> words1, bool with_plane1);

/// Makes room for `needed` entries by the growth rule of this file.
template <class T>
void reserve_for(std::vector<T>& v, size_t needed) {
  if (needed <= v.capacity()) return;
  size_t cap = 2 * v.capacity();
  if (cap < needed) cap = needed;
  if (cap < 4) cap = 4;
  v.reserve(cap);
}

/// A copy reserved exactly to its length.
template <class T>
std::vector<T> exact_copy(const std::vector<T>& v) {
  std::vector<T> out;
  out.reserve(v.size());
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

class SparseRows {
 public:
  /// Empty rows for planes of `stride` words. Refuses (internal failure) a stride whose 128 *
  /// stride positions overflow 64 bits or exceed 2^32.
  explicit SparseRows(uint64_t stride);
  SparseRows(const SparseRows& o);
  SparseRows& operator=(const SparseRows& o);
  SparseRows(SparseRows&&) noexcept = default;
  SparseRows& operator=(SparseRows&&) noexcept = default;

  size_t len() const { return row_offsets_.size() - 1; }
  uint64_t stride() const { return stride_; }
  uint64_t plane_span() const { return plane_span_; }
  /// Row i; i must be below len().
  std::span<const uint32_t> row(size_t i) const;

  /// Appends the row of two planes of exactly `stride` words each.
  void push_planes(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1);
  /// Appends an already encoded row (ascending, this plane_span) unchanged.
  void push_row(std::span<const uint32_t> positions);
  /// decode_row_into of row i.
  void decode_into(size_t i, std::span<uint64_t> plane0, std::span<uint64_t> plane1) const;

  /// 8 x reserved entries of row_offsets + 4 x reserved entries of positions.
  uint64_t reserved_key_bytes() const {
    return 8 * static_cast<uint64_t>(row_offsets_.capacity()) + 4 * static_cast<uint64_t>(positions_.capacity());
  }
  const std::vector<uint64_t>& row_offsets() const { return row_offsets_; }
  const std::vector<uint32_t>& positions() const { return positions_; }

 private:
  // A row was appended to positions_: record its end.
  void close_row(size_t mark);

  std::vector<uint64_t> row_offsets_;
  std::vector<uint32_t> positions_;
  uint64_t stride_ = 1;
  uint64_t plane_span_ = 64;
};

}  // namespace quivex
