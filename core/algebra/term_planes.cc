/*
 * Implements the shared plane helpers. stride_words rounds the unit count up to a power of two and
 * turns that into 64-bit words. split_planes bisects an ascending row at plane_span.
 * shifted_union_count merges the two halves after removing the offset, so a unit set in both
 * planes counts once. write_planes checks both list lengths before writing anything, so a refused
 * call leaves both outputs as they were.
 */
#include "core/algebra/term_planes.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/base/error.h"

namespace quivex {

uint64_t stride_words(uint64_t n_units) {
  // bit_ceil of anything above 2^63 would be 2^64, which does not fit: its stride is 2^58.
  if (n_units > (uint64_t{1} << 63)) return uint64_t{1} << 58;
  // Examples: 65 becomes 128, then 2 words; 129 becomes 256, then 4 words; 0 and 1 both give 1
  // word.
  const uint64_t m = n_units < 2 ? 1 : std::bit_ceil(n_units);
  return (m + 63) / 64;
}

std::pair<std::span<const uint32_t>, std::span<const uint32_t>> split_planes(std::span<const uint32_t> row,
                                                                            uint64_t plane_span) {
  // Bisection is correct only on an ascending row.
  const auto mid =
      std::partition_point(row.begin(), row.end(), [plane_span](uint32_t p) { return p < plane_span; });
  const size_t s = static_cast<size_t>(mid - row.begin());
  return {row.first(s), row.subspan(s)};
}

// Each step advances at least one index and counts one distinct value, and equal values advance
// both indices. Example: a={0,2}, b={66,69}, shift 64 gives b' = {2,5}. The merge counts 0, then
// the shared 2, then the tail {5}, for a total of 3.
uint64_t shifted_union_count(std::span<const uint32_t> a, std::span<const uint32_t> b, uint64_t shift) {
  size_t i = 0;
  size_t j = 0;
  uint64_t count = 0;
  while (i < a.size() && j < b.size()) {
    // Plane-1 positions are never below the shift; compare in 64 bits so nothing wraps.
    const uint64_t av = a[i];
    const uint64_t bv = static_cast<uint64_t>(b[j]) - shift;
    if (av == bv) {
      ++i;
      ++j;
    } else if (av < bv) {
      ++i;
    } else {
      ++j;
    }
    ++count;
  }
  // Whatever remains in either list lies beyond everything in the other, so every leftover is
  // distinct.
  return count + (a.size() - i) + (b.size() - j);
}

uint32_t weight_sparse(std::span<const uint32_t> row, uint64_t plane_span, uint64_t /*n_units*/) {
  const auto [a, b] = split_planes(row, plane_span);
  return static_cast<uint32_t>(shifted_union_count(a, b, plane_span));
}

void write_planes(std::span<const uint64_t> words0, std::span<const uint64_t> words1,
                  std::span<uint64_t> out0, std::span<uint64_t> out1) {
  for (const auto& [words, out] : {std::pair{words0, std::span<const uint64_t>(out0)},
                                    std::pair{words1, std::span<const uint64_t>(out1)}}) {
    if (words.size() > out.size()) {
      throw Error(ErrorKind::Value, "term of " + std::to_string(words.size()) +
                                        " words does not fit a plane of " + std::to_string(out.size()) +
                                        " words");
    }
  }
  // Zero-filling first clears words past the list: words0 {1,2} into 4 words gives {1,2,0,0}.
  std::fill(out0.begin(), out0.end(), 0);
  std::copy(words0.begin(), words0.end(), out0.begin());
  std::fill(out1.begin(), out1.end(), 0);
  std::copy(words1.begin(), words1.end(), out1.begin());
}

}  // namespace quivex
