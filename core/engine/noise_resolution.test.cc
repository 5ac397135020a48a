/*
 * Tests the two table builders, one against a recording kernel and one against the uniform model.
 * RecordingKernel notes every TermView it receives and returns weight + 0.5 × layer index, so each
 * table entry shows which weight and layer produced it.
 */
#include "core/engine/noise_resolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quivex {
namespace {

// Records every view it is asked about; the factor encodes weight and layer.
class RecordingKernel final : public NoiseKernel {
 public:
  // Reports bit 2, the layer bit, but retabulate never consults it.
  Depends depends() const override { return *Depends::from_bits(2); }
  double factor(const TermView& t) const override {
    views.push_back({t.basis_kind, t.words.size(), t.n_units, t.weight, t.layer});
    // At layer {4, 10}, weights 0, 1 and 2 give 2, 3 and 4.
    return t.weight + 0.5 * t.layer.index;
  }
  void factor_batch(BasisKind, std::span<const uint64_t>, size_t, std::span<const uint32_t>,
                    size_t, LayerContext, std::span<double>) const override {
    ADD_FAILURE() << "retabulate asks term by term";
  }

  struct Seen {
    BasisKind kind;
    size_t n_words;
    size_t n_units;
    uint32_t weight;
    LayerContext layer;
  };
  mutable std::vector<Seen> views;
};

TEST(Retabulate, AsksEveryWeightOnceWithNoWordsAndReplacesTheTable) {
  RecordingKernel kernel;
  // Filled beforehand with five 9s, so the test shows that retabulate replaces the old contents
  // instead of appending to them.
  std::vector<double> out = {9, 9, 9, 9, 9};
  retabulate(kernel, BasisKind::Majorana, 2, {4, 10}, out);
  EXPECT_EQ(out, (std::vector<double>{2.0, 3.0, 4.0}));
  ASSERT_EQ(kernel.views.size(), 3u);
  for (uint32_t w = 0; w < 3; ++w) {
    EXPECT_EQ(kernel.views[w].kind, BasisKind::Majorana);
    EXPECT_EQ(kernel.views[w].n_words, 0u);
    EXPECT_EQ(kernel.views[w].n_units, 2u);
    EXPECT_EQ(kernel.views[w].weight, w);
    EXPECT_EQ(kernel.views[w].layer, (LayerContext{4, 10}));
  }

  // max_weight 0 with a default layer yields the single entry 0 + 0.5 × 0.
  retabulate(kernel, BasisKind::Pauli, 0, {}, out);
  EXPECT_EQ(out, std::vector<double>{0.0});
}

TEST(UniformWeightTable, EntryWIsExpOfWTimesMinusDamping) {
  EXPECT_EQ(uniform_weight_table(UniformNoiseModel{0.0}, 3), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(uniform_weight_table(UniformNoiseModel{0.1}, 0), std::vector<double>{1.0});
  const std::vector<double> t = uniform_weight_table(UniformNoiseModel{0.1}, 3);
  ASSERT_EQ(t.size(), 4u);
  // Each entry w must equal exp(-0.1 w) exactly, not just approximately.
  for (int w = 0; w <= 3; ++w) EXPECT_EQ(t[w], std::exp(static_cast<double>(w) * -0.1)) << w;
  // Negative rates amplify; NaN passes through.
  EXPECT_GT(uniform_weight_table(UniformNoiseModel{-0.5}, 1)[1], 1.0);
  EXPECT_TRUE(std::isnan(uniform_weight_table(UniformNoiseModel{NAN}, 1)[1]));
}

}  // namespace
}  // namespace quivex
