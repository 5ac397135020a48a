// Keys for the C++ tests, by the positions of their set bits: key_of lists them, random_key
// draws them.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "core/algebra/basis_string.h"

namespace quivex::testing_support {

/// The key with exactly the bits at `positions` set.
template <size_t W>
BasisString<W> key_of(const std::vector<size_t>& positions) {
  BasisString<W> k{};
  for (size_t p : positions) k.set(p);
  return k;
}

/// The key with `count` positions below `below` set, drawn one after another (duplicates
/// collapse, so it may hold fewer).
template <size_t W>
BasisString<W> random_key(std::mt19937_64& rng, size_t count, size_t below = 64 * W) {
  BasisString<W> k{};
  for (size_t i = 0; i < count; ++i) k.set(rng() % below);
  return k;
}

}  // namespace quivex::testing_support
