// What the benchmarks share: Pauli strings on a few qubits, the bonds of an open-boundary
// rows x cols grid (qubit r * cols + c), and the median time of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "pauli/pauli_string.h"

namespace quivex::bench {

using Edges = std::vector<std::pair<size_t, size_t>>;

/// X on every listed qubit, or Z with z set; Y where both are set.
inline PauliString pauli_on(size_t n, std::initializer_list<size_t> qubits, bool x, bool z) {
  std::vector<uint64_t> words((n + 63) / 64, 0);
  for (size_t q : qubits) words[q / 64] |= uint64_t{1} << (q % 64);
  const Bitset bits = Bitset::from_slice(words);
  return PauliString(x ? bits : Bitset(), z ? bits : Bitset(), n);
}

inline Edges grid(size_t rows, size_t cols) {
  Edges e;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      const size_t q = r * cols + c;
      if (c + 1 < cols) e.emplace_back(q, q + 1);
      if (r + 1 < rows) e.emplace_back(q, q + cols);
    }
  }
  return e;
}

/// The median wall time in seconds of `rounds` calls of f.
template <class F>
double median_seconds(int rounds, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace quivex::bench
