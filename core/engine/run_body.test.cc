#include "core/engine/run_body.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <map>
#include <tuple>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "core/engine/partitioned_term_sum_test_util.h"
#include "core/engine/run_body_test_util.h"
#include "core/policy/term_kernel.h"

namespace quivex {
namespace {

using namespace testing_util;

constexpr double kPi = std::numbers::pi;

// ---- against the dense reference -----------------------------------------------------

template <class A_, class F_>
struct Flavour {
  using A = A_;
  using F = F_;
};

template <class T>
class RunAgainstDense : public testing::Test {};
using Flavours = testing::Types<Flavour<PauliAlgebra, double>, Flavour<PauliAlgebra, float>,
                                Flavour<MajoranaAlgebra, double>, Flavour<MajoranaAlgebra, float>>;
TYPED_TEST_SUITE(RunAgainstDense, Flavours);

// Random circuits, exact (no cutoff, no noise, so every quarter turn is folded), on one
// partition per pool thread as the entry runs them: the final terms are the components of
// U† O U and the expectation value is ⟨f|U† O U|f⟩ for every reference state.
TYPED_TEST(RunAgainstDense, RandomCircuitsOnPoolsOfOneTwoAndFourThreads) {
  using A = typename TypeParam::A;
  using F = typename TypeParam::F;
  const double tol = std::is_same_v<F, float> ? 1e-5 : 1e-12;
  std::mt19937_64 rng(kIsPauli<A> ? 11 : 12);
  for (size_t n : kIsPauli<A> ? std::vector<size_t>{1, 3, 5, 8} : std::vector<size_t>{1, 2, 3, 4}) {
    RunArgs<A, F> args = random_run<A, F>(rng, n, 5, n == 8 ? 3 : 5);
    const DenseOp want = dense_reference(args);
    for (size_t threads : {1, 2, 4}) {
      args.partitions = threads;
      args.fock.reset();
      const auto out = args.run(pool_of(threads));
      expect_terms_match<A>(out, want, n, tol);
      args.want_terms = false;
      for (uint64_t f : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << n) - 1, uint64_t{0x5A} & ((uint64_t{1} << n) - 1)}) {
        args.fock = std::vector<uint64_t>{f};
        const auto e = args.run(pool_of(threads));
        EXPECT_NEAR(e.result.expectation_value, want(f, f).real(), tol) << "n " << n << " state " << f;
        EXPECT_FALSE(e.terms.has_value());
      }
      args.want_terms = true;
    }
  }
}

// Uniform damping at every layer start with quarter turns about one and about several
// units: single-unit folds keep weights and stay folded, the others run as rotations, and
// the run matches the damped dense reference.
TYPED_TEST(RunAgainstDense, DampedRandomCircuits) {
  using A = typename TypeParam::A;
  using F = typename TypeParam::F;
  const double tol = std::is_same_v<F, float> ? 1e-5 : 1e-12;
  std::mt19937_64 rng(kIsPauli<A> ? 21 : 22);
  for (size_t n : {2, 4}) {
    RunArgs<A, F> args = random_run<A, F>(rng, n, 5, 4);
    std::vector<double> table;
    for (size_t w = 0; w <= n; ++w) table.push_back(std::exp(-0.1 * static_cast<double>(w)));
    const ResolvedNoise noise{WeightTable{table}};
    args.noise = &noise;
    const DenseOp want = dense_reference(args, 0.1);
    for (size_t threads : {1, 3}) {
      args.partitions = threads;
      expect_terms_match<A>(args.run(pool_of(threads)), want, n, tol);
    }
  }
}

// For a fixed partition count the terms, their order and every coefficient bit are the
// same on any pool and on every repetition; so is the expectation value.
TYPED_TEST(RunAgainstDense, BitIdenticalAcrossPoolsForOnePartitionCount) {
  using A = typename TypeParam::A;
  using F = typename TypeParam::F;
  std::mt19937_64 rng(31);
  RunArgs<A, F> args = random_run<A, F>(rng, kIsPauli<A> ? 6 : 4, 8, 5);
  args.partitions = 4;
  args.fock = std::vector<uint64_t>{0b1011};
  args.cutoff.min_coeff = 1e-3;  // claims and held-back children take part
  auto fingerprint = [](const RunOutput<F, TermOf<A>>& out) {
    std::vector<std::pair<uint64_t, uint64_t>> fp;
    for (const auto& [t, c] : *out.terms) fp.emplace_back(A::template to_basis_string<1>(t).words[0], bits_of(c));
    fp.emplace_back(std::bit_cast<uint64_t>(out.result.expectation_value), out.result.terms_below_cutoff);
    return fp;
  };
  const auto first = fingerprint(args.run(pool_of(1)));
  for (size_t threads : {1, 2, 3, 4, 8}) EXPECT_EQ(fingerprint(args.run(pool_of(threads))), first) << threads;
}

// ---- worked examples -----------------------------------------------------------------

using PauliRun = RunArgs<PauliAlgebra, double>;

std::vector<std::pair<std::string, double>> listed(const RunOutput<double, PauliString>& out) {
  std::vector<std::pair<std::string, double>> v;
  for (const auto& [t, c] : *out.terms) {
    std::string s;
    for (size_t q = 0; q < t.n_qubits; ++q) s += "IXZY"[t.x.bit(q) + 2 * t.z.bit(q)];
    v.emplace_back(s, c);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Which path a gate takes, seen from outside: a fold or a phase touch no exchange counter.
struct PathCase {
  const char* name;
  PauliString generator;
  double angle;
  std::optional<uint32_t> max_weight;
  std::optional<size_t> min_terms;
  bool exchanges;  // the scan ran
  std::vector<std::pair<std::string, double>> terms;
};

class GatePaths : public testing::TestWithParam<PathCase> {};

TEST_P(GatePaths, FoldPhaseOrExchange) {
  const PathCase& c = GetParam();
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XI"), 1.0}, {pauli_term("IZ"), 0.5}};
  args.layers = {{gate(c.generator, c.angle)}};
  args.cutoff.max_weight = c.max_weight;
  args.cutoff.min_terms = c.min_terms;
  args.log_gates = true;
  const auto out = args.run(pool_of(1));
  EXPECT_EQ(out.phases.visited != 0, c.exchanges) << c.name;
  EXPECT_EQ(out.phases.scan_seconds > 0.0, c.exchanges);
  ASSERT_EQ(out.gates.size(), 1u);
  EXPECT_EQ(out.gates[0].declined, 0u);
  const auto got = listed(out);
  ASSERT_EQ(got.size(), c.terms.size()) << c.name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, c.terms[i].first) << c.name;
    if (std::isnan(c.terms[i].second)) {
      EXPECT_TRUE(std::isnan(got[i].second)) << c.name << " " << got[i].first;
    } else {
      EXPECT_NEAR(got[i].second, c.terms[i].second, 1e-15) << c.name << " " << got[i].first;
    }
  }
}

const double kCosSmall = 2e-9;  // just above the tolerance
INSTANTIATE_TEST_SUITE_P(
    Table, GatePaths,
    testing::Values(
        // Z0 at π/2 folds: X0 reads out as -Y0, exactly, and no term is touched.
        PathCase{"quarter turn folds", pauli_term("ZI"), kPi / 2, {}, {}, false, {{"IZ", 0.5}, {"YI", -1.0}}},
        PathCase{"|cos| 1e-10 folds", pauli_term("ZI"), kPi / 2 - 1e-10, {}, {}, false, {{"IZ", 0.5}, {"YI", -1.0}}},
        PathCase{"|cos| 2e-9 rotates", pauli_term("ZI"), kPi / 2 - kCosSmall, {}, {}, true,
                 {{"IZ", 0.5}, {"XI", std::cos(kPi / 2 - kCosSmall)}, {"YI", -std::sin(kPi / 2 - kCosSmall)}}},
        PathCase{"single qubit folds under a weight cutoff", pauli_term("ZI"), kPi / 2, 1, {}, false,
                 {{"IZ", 0.5}, {"YI", -1.0}}},
        // XX at π/2 would turn X0's partner IZ into X0 Y1, so it rotates under a weight cutoff.
        PathCase{"two qubits under a weight cutoff rotate", pauli_term("XX"), kPi / 2, 2, {}, true,
                 {{"IZ", 0.5 * std::cos(kPi / 2)}, {"XI", 1.0}, {"XY", 0.5}}},
        // The run's weight cutoff refuses the fold below the term floor too: a folded key would
        // still be weighed as stored once the sum grows past the floor.
        PathCase{"below the term floor it rotates too", pauli_term("XX"), kPi / 2, 2, 3, true,
                 {{"IZ", 0.5 * std::cos(kPi / 2)}, {"XI", 1.0}, {"XY", 0.5}}},
        PathCase{"at the term floor it rotates", pauli_term("XX"), kPi / 2, 2, 2, true,
                 {{"IZ", 0.5 * std::cos(kPi / 2)}, {"XI", 1.0}, {"XY", 0.5}}},
        PathCase{"π is a phase", pauli_term("ZZ"), kPi, {}, {}, false, {{"IZ", 0.5}, {"XI", -1.0}}},
        PathCase{"0 is a phase", pauli_term("ZZ"), 0.0, {}, {}, false, {{"IZ", 0.5}, {"XI", 1.0}}},
        PathCase{"|sin| 5e-10 is a phase", pauli_term("ZZ"), 5e-10, {}, {}, false, {{"IZ", 0.5}, {"XI", std::cos(5e-10)}}},
        PathCase{"|sin| 2e-9 rotates", pauli_term("ZZ"), 2e-9, {}, {}, true,
                 {{"IZ", 0.5}, {"XI", std::cos(2e-9)}, {"YZ", -std::sin(2e-9)}}},
        PathCase{"NaN rotates", pauli_term("ZI"), std::nan(""), {}, {}, true,
                 {{"IZ", 0.5}, {"XI", std::nan("")}, {"YI", std::nan("")}}}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

TEST(GatePathsAfterAFold, LaterGeneratorsAreReadThroughTheFrame) {
  // Z0 at π/2 folds, then X0 at 0.3 acts on the stored terms as Y0 with sign +1.
  PauliRun args;
  args.n_units = 1;
  args.observable = {{pauli_term("X"), 1.0}};
  args.layers = {{gate(pauli_term("Z"), kPi / 2), gate(pauli_term("X"), 0.3)}};
  args.fock = std::vector<uint64_t>{0};
  const auto out = args.run(pool_of(1));
  const DenseOp want = dense_reference(args);
  expect_terms_match<PauliAlgebra>(out, want, 1, 1e-15);
  EXPECT_NEAR(out.result.expectation_value, want(0, 0).real(), 1e-15);
  EXPECT_EQ(out.phases.visited, 1u);
}

// A held-back child claimed back: X0 (1) and Y0 (0.01) rotated about Z0 by 0.3 with minimum
// coefficient 0.01. Y0's child (0.003) is declined, X0's (0.3) hits Y0's row and claims it,
// so the gate stays exact.
TEST(Claims, AHitRowReleasesItsHeldBackChild) {
  PauliRun args;
  args.n_units = 1;
  args.observable = {{pauli_term("X"), 1.0}, {pauli_term("Y"), 0.01}};
  args.layers = {{gate(pauli_term("Z"), 0.3)}};
  args.cutoff.min_coeff = 0.01;
  args.log_gates = true;
  for (size_t threads : {1, 2}) {
    args.partitions = threads;
    const auto out = args.run(pool_of(threads));
    const auto got = listed(out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "X");
    EXPECT_EQ(got[0].second, 1.0 * std::cos(0.3) + 0.01 * std::sin(0.3));
    EXPECT_EQ(got[1].first, "Y");
    EXPECT_EQ(got[1].second, 0.01 * std::cos(0.3) - 1.0 * std::sin(0.3));
    EXPECT_EQ(out.gates[0].declined, 1u);
    EXPECT_EQ(out.phases.visited, 2u);
    EXPECT_EQ(out.phases.declined, 1u);
    EXPECT_EQ(out.phases.emitted, 2u);  // one routed, one claimed
    EXPECT_EQ(out.phases.exchange_hits, 2u);
    EXPECT_GT(out.phases.absorb_seconds, 0.0);
    EXPECT_GT(out.phases.claims_seconds, 0.0);
  }
}

// The truncation pass at a layer start runs only with noise: X0 rotated about Z0 by 1.2
// keeps cos 1.2 = 0.36 below the minimum 0.5 until a pass removes it.
TEST(TruncationPass, RunsAtLayerStartsOnlyWithNoise) {
  PauliRun args;
  args.n_units = 1;
  args.observable = {{pauli_term("X"), 1.0}};
  args.layers = {{gate(pauli_term("Z"), 1.2)}, {}};
  args.cutoff.min_coeff = 0.5;
  const auto quiet = args.run(pool_of(1));
  EXPECT_EQ(quiet.terms->size(), 2u);
  EXPECT_EQ(quiet.result.terms_below_cutoff, 1u);

  const std::vector<double> ones = {1.0, 1.0};
  const ResolvedNoise noise{WeightTable{ones}};
  args.noise = &noise;
  const auto noisy = args.run(pool_of(1));
  ASSERT_EQ(listed(noisy).size(), 1u);
  EXPECT_EQ(listed(noisy)[0].first, "Y");
  EXPECT_EQ(noisy.result.terms_below_cutoff, 0u);
}

TEST(LayerNoise, EmptyLayersAreDampedAndANoLayerCircuitIsNot) {
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XZ"), 1.0}, {pauli_term("II"), 0.5}};
  const std::vector<double> table = {1.0, 0.9, 0.8};
  const ResolvedNoise noise{WeightTable{table}};
  args.noise = &noise;
  args.layers = {{}, {}, {}};
  EXPECT_EQ(listed(args.run(pool_of(2))), (std::vector<std::pair<std::string, double>>{{"II", 0.5}, {"XZ", 0.8 * 0.8 * 0.8}}));
  args.layers.clear();
  EXPECT_EQ(listed(args.run(pool_of(2))), (std::vector<std::pair<std::string, double>>{{"II", 0.5}, {"XZ", 1.0}}));
}

// Layered noise is re-tabulated per layer: weights 0 .. n_units, no key words, the layer's
// index and the layer count.
class LayeredKernel final : public NoiseKernel {
 public:
  Depends depends() const override { return *Depends::from_bits(Depends::kLayer); }
  double factor(const TermView& t) const override {
    calls.push_back(t);
    return 1.0 - 0.1 * t.layer.index - 0.01 * t.weight;
  }
  void factor_batch(BasisKind, std::span<const uint64_t>, size_t, std::span<const uint32_t>, size_t, LayerContext,
                    std::span<double>) const override {
    ADD_FAILURE() << "a weight table needs no batch";
  }
  mutable std::vector<TermView> calls;
};

TEST(LayerNoise, LayeredKernelsAreAskedPerWeightEveryLayer) {
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XZ"), 1.0}};
  args.layers = {{}, {}};
  LayeredKernel kernel;
  const ResolvedNoise noise{LayeredWeightTable{unowned(kernel)}};
  args.noise = &noise;
  const auto out = args.run(pool_of(1));
  ASSERT_EQ(kernel.calls.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(kernel.calls[i].weight, i % 3);
    EXPECT_EQ(kernel.calls[i].layer, (LayerContext{static_cast<uint32_t>(i / 3), 2}));
    EXPECT_TRUE(kernel.calls[i].words.empty());
    EXPECT_EQ(kernel.calls[i].n_units, 2u);
    EXPECT_EQ(kernel.calls[i].basis_kind, BasisKind::Pauli);
  }
  EXPECT_EQ(listed(out)[0].second, (1.0 - 0.02) * (1.0 - 0.1 - 0.02));
}

// Float runs narrow at load and test the narrowed magnitude against the 64-bit minimum.
TEST(SinglePrecision, AdmissionAndScanReadTheNarrowedValues) {
  RunArgs<PauliAlgebra, float> f32;
  PauliRun f64;
  f32.n_units = f64.n_units = 1;
  f32.cutoff.min_coeff = f64.cutoff.min_coeff = 0.1;
  f32.observable = f64.observable = {{pauli_term("X"), 0.09999999999}};
  EXPECT_EQ(f32.run(pool_of(1)).terms->size(), 1u);
  EXPECT_EQ(f64.run(pool_of(1)).terms->size(), 0u);

  // θ = 0.3, minimum 0.029552021: the float child 0.029552021995186806 is routed, the double
  // one 0.029552020666133955 (from 0.1) is held back.
  f32.cutoff.min_coeff = f64.cutoff.min_coeff = 0.029552021;
  f32.observable = {{pauli_term("X"), 0.10000000149011612}};
  f64.observable = {{pauli_term("X"), 0.1}};
  f32.layers = {{gate(pauli_term("Z"), 0.3)}};
  f64.layers = f32.layers;
  f32.log_gates = f64.log_gates = true;
  const auto a = f32.run(pool_of(1));
  ASSERT_EQ(a.terms->size(), 2u);
  for (const auto& [t, c] : *a.terms) {
    if (t.z.is_zero()) {
      EXPECT_EQ(static_cast<double>(c), 0.09553365409374237);
    } else {
      EXPECT_EQ(static_cast<double>(c), -0.029552021995186806);
    }
  }
  EXPECT_EQ(a.gates[0].declined, 0u);
  const auto b = f64.run(pool_of(1));
  EXPECT_EQ(b.terms->size(), 1u);
  EXPECT_EQ(b.gates[0].declined, 1u);

  // A weight-table factor 0.9 applied to 0.5 in float.
  const std::vector<double> table = {0.9, 0.9};
  const ResolvedNoise noise{WeightTable{table}};
  RunArgs<PauliAlgebra, float> damped;
  damped.n_units = 1;
  damped.observable = {{pauli_term("Z"), 0.5}};
  damped.layers = {{}};
  damped.noise = &noise;
  EXPECT_EQ(static_cast<double>(damped.run(pool_of(1)).terms->front().second), 0.44999998807907104);
}

// The per-term noise call gets all W words of the key, the run's unit count and the weight,
// terms in partition and row order.
class RecordingTermNoise final : public TermNoiseModel {
 public:
  void run_pass(const std::function<void()>& pass) override {
    ++passes;
    pass();
  }
  double factor(BasisKind kind, std::span<const uint64_t> words, uint64_t n_units, uint32_t weight) override {
    calls.push_back({kind, words.size(), n_units, weight});
    if (fail_at && calls.size() == *fail_at) throw std::runtime_error("model failed");
    return 0.5;
  }
  struct Call {
    BasisKind kind;
    size_t n_words;
    uint64_t n_units;
    uint32_t weight;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  int passes = 0;
  std::optional<size_t> fail_at;
};

template <class A>
std::vector<RecordingTermNoise::Call> per_term_calls(size_t n_units, const TermOf<A>& term) {
  RunArgs<A, double> args;
  args.n_units = n_units;
  args.observable = {{term, 1.0}};
  args.layers = {{}};
  RecordingTermNoise model;
  const ResolvedNoise noise{PythonTerm{unowned(model)}};
  args.noise = &noise;
  const auto out = args.run(pool_of(2));
  EXPECT_EQ(model.passes, 1);
  EXPECT_EQ(out.terms->front().second, 0.5);
  return model.calls;
}

TEST(PerTermNoise, WordCountsFollowTheKeyWidth) {
  using C = RecordingTermNoise::Call;
  auto on_qubit = [](size_t n, size_t q) {
    BasisString<64> k{};
    k.set(2 * q + 1);
    return PauliAlgebra::from_basis_string(k, n);
  };
  auto on_mode = [](size_t n_modes, size_t m) {
    BasisString<64> k{};
    k.set(m);
    return MajoranaAlgebra::from_basis_string(k, n_modes);
  };
  EXPECT_EQ(per_term_calls<PauliAlgebra>(32, on_qubit(32, 31)), (std::vector<C>{{BasisKind::Pauli, 1, 32, 1}}));
  EXPECT_EQ(per_term_calls<PauliAlgebra>(33, on_qubit(33, 32)), (std::vector<C>{{BasisKind::Pauli, 2, 33, 1}}));
  EXPECT_EQ(per_term_calls<PauliAlgebra>(40, on_qubit(40, 1)), (std::vector<C>{{BasisKind::Pauli, 2, 40, 1}}));
  EXPECT_EQ(per_term_calls<PauliAlgebra>(65, on_qubit(65, 0)), (std::vector<C>{{BasisKind::Pauli, 4, 65, 1}}));
  EXPECT_EQ(per_term_calls<PauliAlgebra>(2048, on_qubit(2048, 2047)), (std::vector<C>{{BasisKind::Pauli, 64, 2048, 1}}));
  // Majorana runs count sites: 40 modes are 20 sites in one word, 130 modes 65 sites in four.
  EXPECT_EQ(per_term_calls<MajoranaAlgebra>(20, on_mode(40, 0)), (std::vector<C>{{BasisKind::Majorana, 1, 20, 1}}));
  EXPECT_EQ(per_term_calls<MajoranaAlgebra>(65, on_mode(130, 129)), (std::vector<C>{{BasisKind::Majorana, 4, 65, 65}}));
}

TEST(PerTermNoise, AFailingCallEndsTheRunWithItsError) {
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XI"), 1.0}, {pauli_term("IX"), 1.0}, {pauli_term("XX"), 1.0}};
  args.layers = {{}, {}};
  RecordingTermNoise model;
  model.fail_at = 2;
  const ResolvedNoise noise{PythonTerm{unowned(model)}};
  args.noise = &noise;
  EXPECT_THROW(args.run(pool_of(1)), std::runtime_error);
  EXPECT_EQ(model.calls.size(), 2u);
}

// Clifford deferral is off under key-reading noise: a quarter turn rotates the terms, so the
// model sees true keys.
TEST(PerTermNoise, KeyReadingNoiseKeepsTheFrameEmpty) {
  PauliRun args;
  args.n_units = 1;
  args.observable = {{pauli_term("X"), 1.0}};
  args.layers = {{gate(pauli_term("Z"), kPi / 2)}};
  RecordingTermNoise model;
  const ResolvedNoise noise{PythonTerm{unowned(model)}};
  args.noise = &noise;
  const auto out = args.run(pool_of(1));
  EXPECT_EQ(out.phases.visited, 1u);
  EXPECT_EQ(out.terms->size(), 2u);  // X0 keeps cos(π/2) ≈ 6e-17
}

// ---- no fold that would change a weight something reads ------------------------------

// Z0 damped by 0.1 per weight, the circuit's layers [[], [XX(π/2)]] (processed XX first):
// the rotated term Y0 X1 of weight 2 is
// damped once more than Z0 would be, e^-0.3 in all, as a nearby angle gives.
TEST(FoldUnderNoise, WeightChangingQuarterTurnsAreApplied) {
  std::vector<double> table;
  for (size_t w = 0; w <= 2; ++w) table.push_back(std::exp(-0.1 * static_cast<double>(w)));
  const ResolvedNoise noise{WeightTable{table}};
  auto run_at = [&](double angle) {
    PauliRun args;
    args.n_units = 2;
    args.observable = {{pauli_term("ZI"), 1.0}};
    args.layers = {{gate(pauli_term("XX"), angle)}, {}};
    args.noise = &noise;
    std::map<std::string, double> m;
    for (const auto& [s, c] : listed(args.run(pool_of(1)))) m[s] = c;
    return m;
  };
  const auto quarter = run_at(kPi / 2);
  const auto near = run_at(kPi / 2 - 1e-7);
  EXPECT_NEAR(std::fabs(quarter.at("YX")), std::exp(-0.3), 1e-15);
  EXPECT_NEAR(quarter.at("YX"), near.at("YX"), 1e-6);

  // A single-qubit quarter turn keeps every weight and stays folded.
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XI"), 1.0}};
  args.layers = {{gate(pauli_term("ZI"), kPi / 2)}, {}};
  args.noise = &noise;
  const auto out = args.run(pool_of(1));
  EXPECT_EQ(out.phases.visited, 0u);
  EXPECT_EQ(listed(out), (std::vector<std::pair<std::string, double>>{{"YI", -(1.0 * table[1] * table[1])}}));
}

// Majorana: γ0 γ3 maps mode 0 to mode 3, off its site, which changes Jordan-Wigner weights.
// Under a weight cutoff that quarter turn is applied; γ0 γ1 (one site) still folds.
TEST(FoldUnderNoise, MajoranaModesLeavingTheirSiteAreNotFolded) {
  for (const auto& [gen, folds] : {std::pair{modes({0, 3}, 4), false}, std::pair{modes({0, 1}, 4), true}}) {
    RunArgs<MajoranaAlgebra, double> args;
    args.n_units = 2;
    args.observable = {{modes({0}, 4), 1.0}, {modes({2}, 4), 0.5}};
    args.layers = {{gate(gen, kPi / 2)}};
    args.cutoff.max_weight = 2;
    const auto out = args.run(pool_of(1));
    EXPECT_EQ(out.phases.visited == 0, folds);
    expect_terms_match<MajoranaAlgebra>(out, dense_reference(args), 2, 1e-15);
  }
}

// ---- records, counts and progress ----------------------------------------------------

class RecordingTicker final : public GateTicker {
 public:
  explicit RecordingTicker(uint64_t every) : every_(every) {}
  uint64_t every() const override { return every_; }
  void tick(uint64_t gates, uint64_t n_terms) override { ticks.emplace_back(gates, n_terms); }
  std::vector<std::pair<uint64_t, uint64_t>> ticks;

 private:
  uint64_t every_;
};

TEST(Records, GateOrderCountsAndTicks) {
  // Layers in processing order: [c], [b, a] as the entry hands over [[a, b], [c]].
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XI"), 1.0}};
  args.layers = {{gate(pauli_term("ZI"), 0.3, 7)}, {gate(pauli_term("IZ"), 0.3), gate(pauli_term("ZZ"), 0.4, 0)}};
  args.log_gates = true;
  args.collect_counts = true;
  RecordingTicker ticker(2);
  args.progress = &ticker;
  args.partitions = 2;
  const auto out = args.run(pool_of(2));
  ASSERT_EQ(out.gates.size(), 3u);
  const std::vector<std::pair<uint64_t, uint64_t>> positions = {{0, 0}, {1, 1}, {2, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::pair(out.gates[i].gate_idx, out.gates[i].layer_idx), positions[i]);
    EXPECT_GE(out.gates[i].elapsed_ms, 0.0);
  }
  EXPECT_EQ(out.gates[0].qiskit_gate_idx, 7u);
  EXPECT_FALSE(out.gates[1].qiskit_gate_idx.has_value());
  EXPECT_EQ(out.gates[0].terms_before, 1u);
  EXPECT_EQ(out.gates[0].terms_after, 2u);
  EXPECT_EQ(out.gates[1].terms_before, 2u);
  EXPECT_EQ(out.gates[1].terms_after, 2u);  // IZ commutes with both
  EXPECT_EQ(out.result.n_terms, (std::vector<uint64_t>{2, 2, 4}));
  EXPECT_EQ(out.result.n_terms.back(), out.phases.terms);
  EXPECT_EQ(ticker.ticks, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}, {1, 4}}));
  EXPECT_EQ(out.result.expectation_value, 0.0);
  EXPECT_EQ(out.result.terms_below_cutoff, 0u);
  EXPECT_EQ(out.phases.partitions, 2u);
  EXPECT_EQ(out.phases.inline_positions, 4u);
}

TEST(Records, ProgressTicksCoverEveryGate) {
  for (const auto& [n_gates, every, want] :
       {std::tuple<size_t, uint64_t, std::vector<uint64_t>>{7, 3, {3, 3, 1}}, {6, 3, {3, 3}}, {10, 4, {4, 4, 2}},
        {3, 1, {1, 1, 1}}, {0, 5, {}}}) {
    PauliRun args;
    args.n_units = 1;
    args.observable = {{pauli_term("X"), 1.0}};
    args.layers = {std::vector<Gate<PauliString>>(n_gates, gate(pauli_term("Z"), 0.1)), {}};
    RecordingTicker ticker(every);
    args.progress = &ticker;
    (void)args.run(pool_of(1));
    std::vector<uint64_t> got;
    for (const auto& t : ticker.ticks) got.push_back(t.first);
    EXPECT_EQ(got, want) << n_gates << " gates every " << every;
  }
}

// An empty observable: every gate is counted and recorded, nothing is converted or rotated,
// the expectation value is the empty sum (-0.0).
TEST(Records, EmptyObservable) {
  PauliRun args;
  args.n_units = 3;
  args.layers = {{gate(pauli_term("XXX"), kPi / 2), gate(pauli_term("Z"), 0.3)}, {}};
  args.log_gates = true;
  args.collect_counts = true;
  args.fock = std::vector<uint64_t>{};
  const auto out = args.run(pool_of(2));
  EXPECT_EQ(out.gates.size(), 2u);
  EXPECT_EQ(out.result.n_terms, (std::vector<uint64_t>{0, 0}));
  EXPECT_TRUE(out.terms->empty());
  EXPECT_TRUE(std::signbit(out.result.expectation_value));
  EXPECT_EQ(out.result.expectation_value, 0.0);
}

TEST(Outputs, ExpectationWithoutInitialStateUsesTheEmptyState) {
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("ZI"), 0.25}, {pauli_term("IZ"), 0.5}, {pauli_term("XI"), 4.0}, {pauli_term("II"), 1.0}};
  args.fock = std::vector<uint64_t>{};
  EXPECT_EQ(args.run(pool_of(1)).result.expectation_value, 1.75);
  args.fock = std::vector<uint64_t>{0b01};
  EXPECT_EQ(args.run(pool_of(1)).result.expectation_value, 1.25);
}

// Load: duplicates are summed after each passed admission on its own; a weight cutoff 0
// keeps only the identity; a kernel decides alone.
TEST(Load, AdmissionIsPerPairAndDuplicatesSum) {
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XI"), 0.3}, {pauli_term("XI"), 0.3}, {pauli_term("IZ"), 0.6}, {pauli_term("IZ"), -0.6}, {pauli_term("II"), 2.0}};
  args.cutoff.min_coeff = 0.5;
  EXPECT_EQ(listed(args.run(pool_of(1))), (std::vector<std::pair<std::string, double>>{{"II", 2.0}, {"IZ", 0.0}}));
  args.cutoff = EmitCutoff{};
  args.cutoff.max_weight = 0;
  const auto out = args.run(pool_of(1));
  EXPECT_EQ(listed(out), (std::vector<std::pair<std::string, double>>{{"II", 2.0}}));
  EXPECT_EQ(out.phases.inline_positions, 1u);
}

// Without a weight cutoff a layer widens the inline positions when a fifth of the rows
// overflow; the statistics keep the starting width.
TEST(AdaptiveWidth, OverflowingRowsWidenAtALayerStart) {
  PauliRun args;
  args.n_units = 16;
  args.observable = {{pauli_term("YYYYYYYYYYYYYIII"), 1.0}, {pauli_term("XIIIIIIIIIIIIIII"), 1.0}};  // 26 set bits
  args.layers = {{}};
  auto out = args.run(pool_of(1));
  EXPECT_EQ(out.phases.inline_positions, 24u);
  EXPECT_EQ(out.phases.overflow_rows, 0u);  // widened to 32
  args.layers.clear();
  out = args.run(pool_of(1));
  EXPECT_EQ(out.phases.overflow_rows, 1u);
  args.layers = {{}};
  args.n_units = 17;
  args.cutoff.max_weight = 17;  // 32 positions, and no widening with a weight cutoff
  args.observable = {{pauli_term("YYYYYYYYYYYYYYYYY"), 1.0}};
  out = args.run(pool_of(1));
  EXPECT_EQ(out.phases.inline_positions, 32u);
  EXPECT_EQ(out.phases.overflow_rows, 1u);
}

TEST(Failures, TheRowCeilingEndsTheRunAsRuntimeError) {
  const uint32_t saved = test_hooks::row_ceiling.load();
  test_hooks::row_ceiling.store(2);
  PauliRun args;
  args.n_units = 2;
  args.observable = {{pauli_term("XI"), 1.0}, {pauli_term("IX"), 1.0}};
  args.layers = {{gate(pauli_term("ZZ"), 0.3)}};
  try {
    (void)args.run(pool_of(1));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Runtime);
    EXPECT_STREQ(e.what(), "operator index reached the TermIndex ceiling (~2^32 terms in one partition)");
  }
  args.observable.emplace_back(pauli_term("XX"), 1.0);
  args.layers.clear();
  EXPECT_THROW((void)args.run(pool_of(1)), Error);  // at load
  test_hooks::row_ceiling.store(saved);
}

TEST(Dispatch, UnitCountsPickTheNarrowestWidth) {
  const std::vector<std::pair<uint64_t, size_t>> cases = {{0, 0},    {32, 0},   {33, 1},    {64, 1},   {65, 2},
                                                          {128, 2},  {129, 3},  {1024, 5},  {1025, 6}, {2048, 6}};
  for (const auto& [n, i] : cases) {
    EXPECT_EQ((runner_for<PauliAlgebra, double>(n)), (kRunners<PauliAlgebra, double>[i])) << n;
    EXPECT_EQ((runner_for<MajoranaAlgebra, float>(n)), (kRunners<MajoranaAlgebra, float>[i])) << n;
  }
  try {
    (void)runner_for<PauliAlgebra, float>(2049);
    ADD_FAILURE();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: caller must check MAX_DISPATCH_QUBITS first");
  }
  try {
    (void)runner_for<MajoranaAlgebra, double>(2049);
    ADD_FAILURE();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: caller must check MAX_DISPATCH_SITES first");
  }
}

}  // namespace
}  // namespace quivex
