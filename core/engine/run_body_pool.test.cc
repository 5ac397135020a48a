// One engine body on pools of 1, 2 and 4 threads, small enough to run under
// ThreadSanitizer in every CI run: every parallel phase of a run (noise by key, truncation
// passes, the exchange with claims, the phase-only scaling, the output sums) in both
// dispatch forms, with the same result for a fixed partition count.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/engine/run_body.h"
#include "core/engine/thread_pool.h"
#include "pauli/pauli_engine.h"

namespace quivex {
namespace {

// Damps by a value read from the key words, as a plug-in reading keys would.
class KeyDamping final : public NoiseKernel {
 public:
  Depends depends() const override { return *Depends::from_bits(Depends::kKeyWords); }
  double factor(const TermView& t) const override { return 0.99 - 0.001 * static_cast<double>(t.words[0] % 7); }
  void factor_batch(BasisKind, std::span<const uint64_t> words, size_t stride, std::span<const uint32_t> weights,
                    size_t, LayerContext, std::span<double> out) const override {
    for (size_t i = 0; i < weights.size(); ++i) out[i] = 0.99 - 0.001 * static_cast<double>(words[i * stride] % 7);
  }
};

std::vector<std::pair<uint64_t, uint64_t>> run_on(ThreadPool& pool, size_t partitions, const ResolvedNoise* noise) {
  constexpr size_t n = 10;
  std::mt19937_64 rng(5);
  auto key = [&] {
    BasisString<1> k{};
    k.words[0] = rng() & ((uint64_t{1} << (2 * n)) - 1) & rng();
    return k;
  };
  std::vector<std::pair<PauliString, double>> observable;
  for (int i = 0; i < 40; ++i) observable.emplace_back(PauliAlgebra::from_basis_string(key(), n), 0.5 + 0.01 * i);
  GateLayers<PauliString> layers(4);
  for (auto& layer : layers) {
    for (int g = 0; g < 6; ++g) {
      const double angle = g == 5 ? 3.141592653589793 : 0.2 + 0.1 * g;
      layer.push_back(Gate<PauliString>{std::nullopt, PauliAlgebra::from_basis_string(key(), n), angle});
    }
  }
  EmitCutoff cutoff;
  cutoff.min_coeff = 2e-3;
  const std::vector<uint64_t> fock = {0b1101};
  const auto out = pool.install([&] {
    return runner_for<PauliAlgebra, double>(n)(observable, layers, n, partitions, cutoff, noise, true, fock, true,
                                               true, nullptr);
  });
  std::vector<std::pair<uint64_t, uint64_t>> fp;
  for (const auto& [t, c] : *out.terms) fp.emplace_back(t.x.as_words().empty() ? 0 : t.x.as_words()[0], std::bit_cast<uint64_t>(c));
  fp.emplace_back(std::bit_cast<uint64_t>(out.result.expectation_value), out.result.terms_below_cutoff);
  EXPECT_GT(out.phases.visited, 0u);
  return fp;
}

TEST(EnginePools, OneBodyOnPoolsOfOneTwoAndFourThreads) {
  ThreadPool p1(1), p2(2), p4(4);
  const std::vector<double> table(11, 0.98);
  for (const ResolvedNoise& noise :
       {ResolvedNoise{TermKernel{std::make_shared<const KeyDamping>()}}, ResolvedNoise{WeightTable{table}}}) {
    const auto four = run_on(p4, 4, &noise);  // one partition per worker
    EXPECT_EQ(run_on(p1, 4, &noise), four);   // iteration on one thread
    EXPECT_EQ(run_on(p2, 4, &noise), four);   // iteration on two
    EXPECT_EQ(run_on(p2, 2, &noise), run_on(p1, 2, &noise));
    EXPECT_FALSE(run_on(p1, 1, &noise).empty());
  }
}

}  // namespace
}  // namespace quivex
