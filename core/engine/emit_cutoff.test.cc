/*
 * Tests Depends and EmitCutoff: absent rules admit everything; coefficient minimums compare
 * magnitudes in double with NaN refusing; the weight rule applies only without a kernel; a kernel
 * alone decides and receives the key, weight, layer and magnitude; the term floor relaxes strictly
 * below it; copies share the kernel. RecordingKernel logs each keep call with a fixed verdict.
 * Construction is checked from a fake configuration and from ResolvedConfig carrying a linked-in
 * plug-in whose context counts keep calls and destruction.
 */
#include "core/engine/emit_cutoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/policy/native_truncator.h"
#include "core/policy/resolved_config.h"
#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"
#include "tests/cpp/keys.h"

namespace quivex {
namespace {

using testing_support::key_of;

// NaN and infinity probe the edges of the magnitude comparison: NaN must refuse once a minimum is
// set, yet pass when none is.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Records every keep call and answers with a fixed verdict.
class RecordingKernel final : public TruncationKernel {
 public:
  // The bits go through Depends::from_bits and are dereferenced, so only a valid set (0..3 per
  // DependsTest) may be passed.
  explicit RecordingKernel(uint32_t depends_bits = 0, bool verdict = true)
      : depends_(*Depends::from_bits(depends_bits)), verdict_(verdict) {}

  Depends depends() const override { return depends_; }
  bool keep(const TermView& term, double magnitude) const override {
    // The words are copied because the span points into a key the caller owns.
    calls.push_back({term.basis_kind, {term.words.begin(), term.words.end()}, term.n_units, term.weight, term.layer,
                     magnitude});
    return verdict_;
  }
  // The admit methods under test call only keep, so this batch entry point is not reached here.
  bool keep_batch(BasisKind, std::span<const uint64_t>, size_t, std::span<const uint32_t>, size_t,
                  std::span<const double>, LayerContext, std::span<uint8_t>) const override {
    return false;
  }

  struct Call {
    BasisKind kind;
    std::vector<uint64_t> words;
    size_t n_units;
    uint32_t weight;
    LayerContext layer;
    double magnitude;
  };
  // Mutable because keep is const yet must append to the log.
  mutable std::vector<Call> calls;

 private:
  Depends depends_;
  bool verdict_;
};

// from_bits accepts exactly the values 0..3; 4 and all-ones give no set, and a default Depends has
// no bits.
TEST(DependsTest, OnlyKnownBitsMakeASet) {
  for (uint32_t b = 0; b <= 3; ++b) {
    ASSERT_TRUE(Depends::from_bits(b).has_value());
    EXPECT_EQ(Depends::from_bits(b)->bits(), b);
  }
  EXPECT_FALSE(Depends::from_bits(4).has_value());
  EXPECT_FALSE(Depends::from_bits(0xFFFF'FFFFu).has_value());
  EXPECT_EQ(Depends().bits(), 0u);
}

TEST(EmitCutoffTest, NoneAdmitsEverythingAndNeverRelaxes) {
  const EmitCutoff none = EmitCutoff::none();
  const auto key = BasisString<1>{{~uint64_t{0}}};
  for (double c : {0.0, -0.0, 1e-300, -5.0, kNaN, kInf, -kInf}) {
    EXPECT_TRUE(none.admits_coeff(c));
    EXPECT_TRUE(none.admits_coeff(static_cast<float>(c)));
    EXPECT_TRUE((none.admits_initial<PauliAlgebra>(key, c, 32)));
    EXPECT_TRUE((none.admits_child<MajoranaAlgebra>(key, c, 32)));
  }
  EXPECT_TRUE((none.admits_key<PauliAlgebra>(key, 32)));
  // With no floor, at_size borrows the same object for every size, including 2^40.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 40}) EXPECT_EQ(&none.at_size(n).get(), &none);
  EXPECT_FALSE(none.depends_on_key());
  EXPECT_EQ(none.layer, (LayerContext{0, 0}));
}

struct CoeffCase {
  double min_coeff;
  double coeff;
  bool admitted;
};

class AdmitsCoeffTest : public ::testing::TestWithParam<CoeffCase> {};

// The three checks agree because, without a kernel or a weight maximum, admits_child and
// admits_initial reduce to the coefficient rule.
TEST_P(AdmitsCoeffTest, ComparesMagnitudesInDouble) {
  EmitCutoff cut;
  cut.min_coeff = GetParam().min_coeff;
  EXPECT_EQ(cut.admits_coeff(GetParam().coeff), GetParam().admitted);
  const auto key = key_of<2>({0, 3});
  EXPECT_EQ((cut.admits_child<PauliAlgebra>(key, GetParam().coeff, 64)), GetParam().admitted);
  EXPECT_EQ((cut.admits_initial<PauliAlgebra>(key, GetParam().coeff, 64)), GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdmitsCoeffTest,
                         ::testing::Values(CoeffCase{0.001, -0.001, true}, CoeffCase{0.001, 0.001, true},
                                           CoeffCase{0.001, 0.000999, false}, CoeffCase{0.001, kNaN, false},
                                           CoeffCase{0.1, 0.1, true}, CoeffCase{0.1, -0.1, true},
                                           CoeffCase{0.1, 0.099, false}, CoeffCase{0.1, -kInf, true},
                                           CoeffCase{0.0, 0.0, true}, CoeffCase{0.0, -0.0, true},
                                           CoeffCase{kNaN, 1.0, false}, CoeffCase{kNaN, 0.0, false}));

TEST(EmitCutoffTest, SinglePrecisionMagnitudeIsWidenedExactly) {
  EmitCutoff cut;
  const float c = -0.1f;
  cut.min_coeff = static_cast<double>(0.1f);  // just above 0.1 in double
  EXPECT_TRUE(cut.admits_coeff(c));
  cut.min_coeff = 0.1;  // f32(0.1) widened is above the double 0.1
  EXPECT_TRUE(cut.admits_coeff(c));
  // Widening a float is exact, so a minimum of exactly the widened -0.1f magnitude admits it and
  // the next double above refuses.
  cut.min_coeff = std::nextafter(static_cast<double>(0.1f), 1.0);
  EXPECT_FALSE(cut.admits_coeff(c));
  EXPECT_FALSE(cut.admits_coeff(std::numeric_limits<float>::quiet_NaN()));
}

TEST(EmitCutoffTest, MaximumWeightWithoutAKernel) {
  EmitCutoff cut;
  cut.max_weight = 0;
  // The empty key weighs 0, while any set bit weighs at least 1 against a maximum of 0.
  EXPECT_TRUE((cut.admits_key<PauliAlgebra>(BasisString<1>{}, 32)));
  EXPECT_FALSE((cut.admits_key<PauliAlgebra>(key_of<1>({0}), 32)));
  EXPECT_FALSE((cut.admits_initial<PauliAlgebra>(key_of<1>({1}), 1.0, 32)));

  // Pauli weight 3 passes a maximum of 3, weight 4 fails; Y counts once.
  cut.max_weight = 3;
  EXPECT_TRUE((cut.admits_key<PauliAlgebra>(key_of<2>({0, 1, 2, 120}), 64)));
  EXPECT_FALSE((cut.admits_key<PauliAlgebra>(key_of<2>({0, 2, 4, 127}), 64)));
  // The weight rule does not look at coefficients, nor the coefficient rule at weights.
  EXPECT_TRUE((cut.admits_child<PauliAlgebra>(key_of<2>({0, 2, 4, 127}), 0.0, 64)));

  // Majorana: {0, 2} on 2 sites maps to X0 Z0 X1 = two qubits; with 0 sites every key weighs 0.
  cut.max_weight = 1;
  EXPECT_FALSE((cut.admits_key<MajoranaAlgebra>(key_of<1>({0, 2}), 2)));
  EXPECT_TRUE((cut.admits_key<MajoranaAlgebra>(key_of<1>({0}), 2)));
  cut.max_weight = 0;
  EXPECT_TRUE((cut.admits_initial<MajoranaAlgebra>(BasisString<1>{{~uint64_t{0}}}, 1.0, 0)));
}

// Both verdicts are tried: max_weight 0 and min_coeff 10 alone would refuse this key at -0.5, so
// the outcome can only come from the kernel.
TEST(EmitCutoffTest, AKernelAloneDecides) {
  for (bool verdict : {true, false}) {
    auto kernel = std::make_shared<RecordingKernel>(0, verdict);
    EmitCutoff cut;
    cut.max_weight = 0;
    cut.min_coeff = 10.0;
    cut.term = kernel;
    cut.layer = {3, 7};
    const auto key = key_of<16>({0, 1, 5});  // one word used, weight 2, far above the maximum
    EXPECT_TRUE((cut.admits_key<PauliAlgebra>(key, 100)));
    // admits_key returns true at once when a kernel is set and calls nothing, so the log stays
    // empty until admits_initial.
    EXPECT_TRUE(kernel->calls.empty());
    EXPECT_EQ((cut.admits_initial<PauliAlgebra>(key, -0.5, 100)), verdict);
    ASSERT_EQ(kernel->calls.size(), 1u);
    const auto& call = kernel->calls[0];
    EXPECT_EQ(call.kind, BasisKind::Pauli);
    ASSERT_EQ(call.words.size(), 16u);
    // Bits 0, 1 and 5 of the first word give 0b100011; the other 15 words of key_of<16> stay zero.
    EXPECT_EQ(call.words[0], 0b100011u);
    for (size_t i = 1; i < 16; ++i) EXPECT_EQ(call.words[i], 0u);
    EXPECT_EQ(call.n_units, 100u);
    EXPECT_EQ(call.weight, 2u);
    EXPECT_EQ(call.layer, (LayerContext{3, 7}));
    // The kernel receives the magnitude |-0.5| = 0.5, never the signed coefficient.
    EXPECT_EQ(call.magnitude, 0.5);

    // With 0 units the Majorana weight is 0, and a NaN coefficient arrives as a NaN magnitude with
    // a clear sign bit.
    EXPECT_EQ((cut.admits_child<MajoranaAlgebra>(key, kNaN, 0)), verdict);
    ASSERT_EQ(kernel->calls.size(), 2u);
    EXPECT_EQ(kernel->calls[1].kind, BasisKind::Majorana);
    EXPECT_EQ(kernel->calls[1].weight, 0u);  // no sites
    EXPECT_TRUE(std::isnan(kernel->calls[1].magnitude));
    EXPECT_FALSE(std::signbit(kernel->calls[1].magnitude));
  }
}

// With a floor of 100, size 99 gets an owned lossless copy, while 100 and 101 borrow the original.
TEST(EmitCutoffTest, TermFloorRelaxesStrictlyBelow) {
  auto kernel = std::make_shared<RecordingKernel>(1);
  EmitCutoff cut;
  cut.max_weight = 2;
  cut.min_coeff = 0.5;
  cut.term = kernel;
  cut.min_terms = 100;
  cut.layer = {4, 9};
  const SizedCutoff relaxed = cut.at_size(99);
  EXPECT_NE(&relaxed.get(), &cut);
  EXPECT_FALSE(relaxed->max_weight.has_value());
  EXPECT_FALSE(relaxed->min_coeff.has_value());
  EXPECT_EQ(relaxed->term, nullptr);
  EXPECT_EQ(relaxed->min_terms, std::optional<size_t>(100));
  EXPECT_EQ(relaxed->layer, (LayerContext{4, 9}));
  // The two shares are the local kernel and cut.term; the relaxed copy takes none.
  EXPECT_EQ(kernel.use_count(), 2);  // the relaxed cutoff holds no share
  EXPECT_EQ(&cut.at_size(100).get(), &cut);
  EXPECT_EQ(&cut.at_size(101).get(), &cut);

  // With a floor of 0 no size is strictly below it, so even size 0 borrows.
  cut.min_terms = 0;
  EXPECT_EQ(&cut.at_size(0).get(), &cut);
  const EmitCutoff lossless = cut.lossless();
  EXPECT_EQ(lossless.min_terms, std::optional<size_t>(0));
  EXPECT_EQ(lossless.layer, (LayerContext{4, 9}));
  EXPECT_EQ(lossless.term, nullptr);
}

TEST(EmitCutoffTest, DependsOnKeyOnlyForAKernelReadingWords) {
  EmitCutoff cut;
  EXPECT_FALSE(cut.depends_on_key());
  for (uint32_t bits : {0u, 1u, 2u, 3u}) {
    cut.term = std::make_shared<RecordingKernel>(bits);
    // Only bit value 1 (kKeyWords) makes the cutoff depend on the key.
    EXPECT_EQ(cut.depends_on_key(), (bits & 1) != 0) << bits;
  }
}

TEST(EmitCutoffTest, CopiesShareTheKernel) {
  auto kernel = std::make_shared<RecordingKernel>(0, false);
  // The weak pointer watches the kernel's life: the copy keeps it alive after the first cutoff
  // goes, and reassigning the copy drops the last share.
  std::weak_ptr<const TruncationKernel> alive = kernel;
  auto first = std::make_unique<EmitCutoff>();
  first->term = std::move(kernel);
  EmitCutoff copy = *first;
  EXPECT_EQ(copy.term, first->term);
  first.reset();
  ASSERT_FALSE(alive.expired());
  EXPECT_FALSE((copy.admits_child<PauliAlgebra>(BasisString<1>{}, 1.0, 1)));
  copy = EmitCutoff::none();
  EXPECT_TRUE(alive.expired());
}

// The configuration is read through its field names only.
struct FakeConfig {
  // frequency and max_terms hold values so the test shows from ignores them.
  std::optional<uint64_t> frequency = 9;
  std::optional<double> coefficient;
  std::optional<uint32_t> weight;
  std::optional<uint64_t> min_terms;
  std::optional<uint64_t> max_terms = 5;
  std::optional<RecordingKernel> native;
};

TEST(EmitCutoffTest, FromConfigReadsTheFourCutoffFields) {
  FakeConfig cfg;
  const EmitCutoff empty = EmitCutoff::from(cfg);
  EXPECT_FALSE(empty.max_weight || empty.min_coeff || empty.term || empty.min_terms);
  EXPECT_EQ(empty.layer, (LayerContext{0, 0}));

  cfg.coefficient = 1e-4;
  cfg.weight = 6;
  cfg.min_terms = 1000;
  // Depends bits 3 include key words, and a false verdict refuses even an empty key with
  // coefficient 1.
  cfg.native.emplace(3, false);
  const EmitCutoff cut = EmitCutoff::from(cfg);
  EXPECT_EQ(cut.max_weight, std::optional<uint32_t>(6));
  EXPECT_EQ(cut.min_coeff, std::optional<double>(1e-4));
  EXPECT_EQ(cut.min_terms, std::optional<size_t>(1000));
  ASSERT_NE(cut.term, nullptr);
  EXPECT_TRUE(cut.depends_on_key());
  EXPECT_FALSE((cut.admits_initial<PauliAlgebra>(BasisString<1>{}, 1.0, 1)));
}

// A plug-in linked into the test: its context counts calls and destruction.
struct PluginState {
  int keeps = 0;
  int destroyed = 0;
  // Starting at 99 shows that an observed 0 was written by the call.
  size_t n_words = 99;
  uint32_t weight = 0;
  uint32_t layer_index = 0;
};

int32_t plugin_keep(void* ctx, uint32_t basis_kind, const uint64_t*, size_t n_words, uint32_t, uint32_t weight,
                    double magnitude, uint32_t layer_index, uint32_t) {
  auto* st = static_cast<PluginState*>(ctx);
  ++st->keeps;
  st->n_words = n_words;
  st->weight = weight;
  st->layer_index = layer_index;
  // Admits basis kind 0 only, which the checks below show is the Pauli kind, and only at magnitude
  // 0.5 or more.
  return basis_kind == 0 && magnitude >= 0.5;
}

void plugin_destroy(void* ctx) { ++static_cast<PluginState*>(ctx)->destroyed; }

TEST(EmitCutoffTest, FromTheResolvedConfigurationSharesThePlugin) {
  PluginState state;
  {
    LoadedPlugin plugin;
    plugin.ctx = &state;
    plugin.depends = *Depends::from_bits(2);
    plugin.per_term = reinterpret_cast<void*>(&plugin_keep);
    plugin.destroy = &plugin_destroy;
    auto cfg = std::make_unique<ResolvedConfig>();
    cfg->weight = 4;
    cfg->coefficient = 0.25;
    cfg->min_terms = 12;
    cfg->frequency = 3;
    // The plug-in moves into the shared inner truncator, whose last owner triggers destroy.
    cfg->native.emplace(std::make_shared<NativeTruncatorInner>(std::move(plugin)));

    EmitCutoff cut = EmitCutoff::from(*cfg);
    EXPECT_EQ(cut.max_weight, std::optional<uint32_t>(4));
    EXPECT_EQ(cut.min_coeff, std::optional<double>(0.25));
    EXPECT_EQ(cut.min_terms, std::optional<size_t>(12));
    EXPECT_FALSE(cut.depends_on_key());  // layer only
    cut.layer = {6, 10};
    const auto key = key_of<2>({0, 1, 2, 3, 4, 5, 6, 7});  // weight 4 qubits
    // Each of these three admits_initial calls makes one keep call: Pauli at magnitude 0.5 keeps,
    // 0.4 refuses, and Majorana refuses despite 0.9.
    EXPECT_TRUE((cut.admits_initial<PauliAlgebra>(key, -0.5, 64)));
    EXPECT_FALSE((cut.admits_initial<PauliAlgebra>(key, 0.4, 64)));
    EXPECT_FALSE((cut.admits_initial<MajoranaAlgebra>(key, 0.9, 64)));
    EXPECT_EQ(state.keeps, 3);
    EXPECT_EQ(state.n_words, 0u);  // words withheld from a plug-in that does not read them
    // The layer index comes from cut.layer {6, 10}, set after construction.
    EXPECT_EQ(state.layer_index, 6u);

    // The configuration, then the first cutoff go; a copy keeps the plug-in.
    EmitCutoff copy = cut;
    cfg.reset();
    cut = EmitCutoff::none();
    // No destroy yet although the configuration and the original cutoff are gone, because the copy
    // still holds a share.
    EXPECT_EQ(state.destroyed, 0);
    EXPECT_TRUE((copy.admits_child<PauliAlgebra>(key, 1.0, 64)));
    EXPECT_EQ(state.keeps, 4);
  }
  // Leaving the scope drops the copy, the last share, so destroy runs exactly once.
  EXPECT_EQ(state.destroyed, 1);
}

}  // namespace
}  // namespace quivex
