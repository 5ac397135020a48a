/*
 * Checks that the popcnt, BMI2 and AVX2 path of with_best_isa gives the same bits as the forced
 * baseline path. For each algebra and word count, random keys are folded into one checksum per key
 * on each path, and the two checksum vectors must be equal. On a processor without all three
 * features, both runs take the baseline path and agree trivially.
 */
#include "core/algebra/isa.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"

namespace quivex {
namespace {

template <size_t W>
std::vector<BasisString<W>> random_keys(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<BasisString<W>> keys(n);
  for (auto& k : keys) {
    // Each bit is the AND of two random bits, so it is set with probability 1/4.
    for (auto& w : k.words) w = rng() & rng();  // sparse-ish keys
  }
  return keys;
}

// Everything a rotation computes per key, folded into one checksum: products and their
// phases, anticommutation, weights, traces and hashes.
template <class A, size_t W>
std::vector<uint64_t> fingerprints(const std::vector<BasisString<W>>& keys, bool force_baseline) {
  return with_best_isa(
      [&] {
        std::vector<uint64_t> out;
        // keys[0] requires a non-empty key list; the tests always pass 2000 keys.
        const auto ctx = A::make_signed_gen_context(keys[0], -1.0);
        const uint64_t fock[2] = {0x5a5a5a5a5a5a5a5aull, 0x3c3c3c3c3c3c3c3cull};
        for (const auto& k : keys) {
          auto [child, phase] = A::product(ctx, k);
          uint64_t f = child.hash_value();
          f ^= static_cast<uint64_t>(A::anticommutes(ctx, k)) << 1;
          f ^= static_cast<uint64_t>(A::weight(k, 32 * W)) << 8;
          // For components in -1..1 the sum lies in 6..26, so the cast never sees a negative
          // value.
          f ^= static_cast<uint64_t>(phase.re * 3 + phase.im * 7 + 16) << 40;
          f ^= static_cast<uint64_t>(A::trace(k, 32 * W, std::span<const uint64_t>(fock, 2)) + 4) << 50;
          out.push_back(f ^ k.count() ^ (uint64_t{k.support()} << 20));
        }
        return out;
      },
      force_baseline);
}

template <class P>
class IsaPaths : public ::testing::Test {};

// Typed tests take one type parameter, so the algebra and the word count travel together in one
// type.
template <class A, size_t W>
struct Case {
  using Algebra = A;
  static constexpr size_t kW = W;
};
using Cases = ::testing::Types<Case<PauliAlgebra, 1>, Case<PauliAlgebra, 4>, Case<PauliAlgebra, 64>,
                               Case<MajoranaAlgebra, 1>, Case<MajoranaAlgebra, 8>, Case<MajoranaAlgebra, 64>>;
TYPED_TEST_SUITE(IsaPaths, Cases);

TYPED_TEST(IsaPaths, HardwarePathGivesTheSameBitsAsThePortablePath) {
  using A = typename TypeParam::Algebra;
  constexpr size_t W = TypeParam::kW;
  const auto keys = random_keys<W>(2000, 17);
  // The extra parentheses keep the template commas out of the macro's argument list.
  EXPECT_EQ((fingerprints<A, W>(keys, false)), (fingerprints<A, W>(keys, true)));
}

}  // namespace
}  // namespace quivex
