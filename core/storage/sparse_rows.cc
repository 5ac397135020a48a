/*
 * Turns a term's two bit planes into the ascending 32-bit position list that SparseRows stores,
 * turns a list back into planes, and tests a list against planes without decoding it. Every append
 * first writes or copies positions and then closes the row by recording its end in row_offsets_.
 * If any allocation throws, positions_ is cut back to where the row began, so the two lists stay
 * consistent.
 */
#include "core/storage/sparse_rows.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/algebra/term_planes.h"
#include "core/base/error.h"

namespace quivex {

namespace {

// Clearing the lowest set bit each turn takes bits lowest first, so positions come out ascending;
// for example word 0 = 0b1010 at offset 64 appends 65 and 67. Calling reserve_for before each
// push_back makes growth follow the reported rule.
void encode_plane(std::span<const uint64_t> plane, uint64_t offset, std::vector<uint32_t>& positions) {
  for (size_t w = 0; w < plane.size(); ++w) {
    for (uint64_t word = plane[w]; word != 0; word &= word - 1) {
      reserve_for(positions, positions.size() + 1);
      positions.push_back(static_cast<uint32_t>(offset + 64 * w + static_cast<uint64_t>(std::countr_zero(word))));
    }
  }
}

// Compares the set bits of `words`, as positions offset by `offset`, with `part`.
bool part_matches(std::span<const uint32_t> part, std::span<const uint64_t> words, uint64_t offset) {
  size_t k = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    for (uint64_t word = words[w]; word != 0; word &= word - 1) {
      const uint64_t pos = offset + 64 * w + static_cast<uint64_t>(std::countr_zero(word));
      // Fails on the first differing position, or on a set bit past the end of part; zero words
      // add no bits, so trailing zero words still match.
      if (k == part.size() || part[k] != pos) return false;
      ++k;
    }
  }
  // A part with positions left over does not match.
  return k == part.size();
}

}  // namespace

void encode_planes_into(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1,
                        uint64_t plane_span, std::vector<uint32_t>& positions) {
  encode_plane(plane0, 0, positions);
  encode_plane(plane1, plane_span, positions);
}

void decode_row_into(std::span<const uint32_t> row, uint64_t plane_span, std::span<uint64_t> plane0,
                     std::span<uint64_t> plane1) {
  std::fill(plane0.begin(), plane0.end(), 0);
  std::fill(plane1.begin(), plane1.end(), 0);
  for (const uint32_t p : row) {
    if (p < plane_span) {
      plane0[p / 64] |= uint64_t{1} << (p % 64);
    } else {
      // With stride 1 and plane_span 64, position 70 sets bit 6 of plane1[0].
      const uint64_t q = p - plane_span;
      plane1[q / 64] |= uint64_t{1} << (q % 64);
    }
  }
}

bool row_matches_words(std::span<const uint32_t> row, uint64_t plane_span, std::span<const uint64_t> words0,
                       std::span<const uint64_t> words1, bool with_plane1) {
  const auto [part0, part1] = split_planes(row, plane_span);
  // When with_plane1 is false, the plane-1 part is not compared at all.
  return part_matches(part0, words0, 0) && (!with_plane1 || part_matches(part1, words1, plane_span));
}

SparseRows::SparseRows(uint64_t stride) : stride_(stride) {
  // This check comes first so that 128 * stride cannot wrap.
  if (stride > UINT64_MAX / 128) internal_failure("term stride overflows a usize");
  const uint64_t positions = 128 * stride;
  // Exactly 2^32 positions is allowed, because the highest one, 2^32 - 1, still fits a uint32_t.
  if (positions > (uint64_t{1} << 32)) {
    internal_failure("term width (" + std::to_string(positions) +
                     " positions) exceeds the sparse position representation");
  }
  plane_span_ = 64 * stride;
  // Reserving before the push gives row_offsets_ a capacity of exactly 1, which reserved_key_bytes
  // reports.
  row_offsets_.reserve(1);
  row_offsets_.push_back(0);
}

SparseRows::SparseRows(const SparseRows& o)
    : row_offsets_(exact_copy(o.row_offsets_)),
      positions_(exact_copy(o.positions_)),
      stride_(o.stride_),
      plane_span_(o.plane_span_) {}

SparseRows& SparseRows::operator=(const SparseRows& o) {
  // The copy is built first and then move-assigned, so a throwing copy leaves *this unchanged.
  if (this != &o) *this = SparseRows(o);
  return *this;
}

std::span<const uint32_t> SparseRows::row(size_t i) const {
  QUIVEX_ENSURE(i < len(), "sparse row index out of range");
  const uint64_t begin = row_offsets_[i];
  const uint64_t end = row_offsets_[i + 1];
  return std::span<const uint32_t>(positions_).subspan(begin, end - begin);
}

void SparseRows::close_row(size_t mark) {
  try {
    // Reserving first keeps the push_back below from reallocating; if reserving throws, the row's
    // positions are dropped so none sit past the last offset.
    reserve_for(row_offsets_, row_offsets_.size() + 1);
  } catch (...) {
    positions_.resize(mark);
    throw;
  }
  row_offsets_.push_back(positions_.size());
}

void SparseRows::push_planes(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1) {
  const size_t mark = positions_.size();
  try {
    // Encoding may throw after appending some positions, and resize(mark) removes them.
    encode_planes_into(plane0, plane1, plane_span_, positions_);
  } catch (...) {
    positions_.resize(mark);
    throw;
  }
  close_row(mark);
}

void SparseRows::push_row(std::span<const uint32_t> positions) {
  const size_t mark = positions_.size();
  // Reserving before any change means a throw here leaves both lists untouched, and the insert
  // then fits in the reserved capacity.
  reserve_for(positions_, mark + positions.size());
  positions_.insert(positions_.end(), positions.begin(), positions.end());
  close_row(mark);
}

void SparseRows::decode_into(size_t i, std::span<uint64_t> plane0, std::span<uint64_t> plane1) const {
  decode_row_into(row(i), plane_span_, plane0, plane1);
}

}  // namespace quivex
