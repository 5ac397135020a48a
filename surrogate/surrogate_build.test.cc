// The surrogate build engine below the bindings: the width table, the ticks of a build, the
// flush pass's fire rule and keep rule, and the compilation through the Clifford frame.
#include "surrogate/surrogate_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/engine/partitioned_term_sum_test_util.h"
#include "surrogate/surrogate_dispatch.h"

namespace quivex::surrogate {
namespace {

using testing_util::pauli_key;
using testing_util::pool_of;

PauliString pauli(std::string_view letters) {
  return PauliAlgebra::from_basis_string<1>(pauli_key<1>(letters), letters.size());
}

SurrogateGate<PauliString> symbolic(std::string_view gen, uint32_t p) { return {pauli(gen), GateParam::symbolic(p)}; }
SurrogateGate<PauliString> fixed(std::string_view gen, double angle) { return {pauli(gen), GateParam::numeric(angle)}; }

struct Circuit {
  SurrogateLayers<PauliString> layers;
  std::vector<std::pair<PauliString, double>> observable;
  ResolvedConfig cfg;
  std::vector<uint64_t> state;

  BuildResult build(size_t threads, BuildTicker* ticker = nullptr) const {
    BuildRequest<PauliString> r;
    r.n_units = observable.empty() ? 0 : observable.front().first.n_qubits;
    r.observable = observable;
    r.layers = &layers;
    r.partitions = threads;
    r.cfg = &cfg;
    r.initial_state = state;
    r.n_params = 4;
    r.progress = ticker;
    return pool_of(threads).install([&] { return dispatch_build(r); });
  }
};

TEST(SurrogateDispatch, WidthAndInlinePositionsFollowTheUnitCount) {
  const std::vector<std::tuple<uint64_t, size_t, size_t>> cases = {
      {0, 1, 2},    {1, 1, 2},    {11, 1, 22},  {12, 1, 24},   {32, 1, 24},   {33, 2, 24},
      {64, 2, 24},  {65, 4, 24},  {128, 4, 24}, {129, 8, 24},  {256, 8, 24},  {257, 16, 24},
      {512, 16, 24}, {513, 32, 24}, {1024, 32, 24}, {1025, 64, 24}, {2048, 64, 24}, {100000, 64, 24}};
  for (const auto& [units, w, inline_positions] : cases) {
    EXPECT_EQ(build_key_width(units), w) << units;
    EXPECT_EQ(build_inline_positions(units), inline_positions) << units;
  }
}

struct TickLog final : BuildTicker {
  explicit TickLog(uint64_t e) : e(e) {}
  uint64_t every() const override { return e; }
  void tick(uint64_t gates, uint64_t n_terms, u128 monomials) override {
    ticks.emplace_back(gates, n_terms, static_cast<uint64_t>(monomials));
  }
  uint64_t e;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> ticks;
};

TEST(SurrogateBuild, TicksAdvanceByEveryGateAppliedAndShowTheCarriedCount) {
  // Ten gates over three layers (one empty); the first splits Z0, the rest commute.
  Circuit run;
  run.observable = {{pauli("ZI"), 1.0}};
  run.layers = {{symbolic("XI", 0), symbolic("IZ", 1), symbolic("IZ", 1), symbolic("IZ", 1)},
                {},
                {symbolic("IZ", 2), symbolic("IZ", 2), symbolic("IZ", 2), symbolic("IZ", 2), symbolic("IZ", 2),
                 symbolic("IZ", 3)}};
  using T = std::tuple<uint64_t, uint64_t, uint64_t>;
  const std::vector<std::pair<uint64_t, std::vector<T>>> cases = {
      // The first layer's "final" flush recounts 2 monomials; before it the carried count is 1.
      {4, {T{4, 2, 1}, T{4, 2, 2}, T{2, 2, 2}}},
      {1, {T{1, 2, 1}, T{1, 2, 1}, T{1, 2, 1}, T{1, 2, 1}, T{1, 2, 2}, T{1, 2, 2}, T{1, 2, 2}, T{1, 2, 2},
           T{1, 2, 2}, T{1, 2, 2}}},
      {20, {T{10, 2, 2}}},
  };
  for (const auto& [every, want] : cases) {
    TickLog log(every);
    const BuildResult r = run.build(2, &log);
    EXPECT_EQ(log.ticks, want) << "every " << every;
    EXPECT_EQ(r.flushes.size(), 3u);
  }
}

TEST(SurrogateBuild, TwoQuarterTurnsFoldIntoTheFrameAndNegateZ) {
  // exp(-i pi/2 X) twice maps Z to -Z: no term is touched, the frame's sign reaches the overlap.
  Circuit run;
  run.observable = {{pauli("Z"), 0.5}};
  run.layers = {{fixed("X", std::numbers::pi / 2), fixed("X", std::numbers::pi / 2)}};
  for (size_t threads : {1, 4}) {
    const BuildResult r = run.build(threads);
    ASSERT_EQ(r.model.terms.size(), 1u);
    EXPECT_EQ(r.model.terms[0].overlap, -1.0);
    EXPECT_EQ(r.model.tape.ops, std::vector<CompiledOp>{CompiledOp::scalar(0.5)});
    EXPECT_EQ(r.model.n_params, 4u);
  }
}

// Y0 X1 through a fixed X0 X1 quarter turn is -Z0 (weight 1). Under a weight cutoff the turn
// runs as a rotation (two rows, the parent Y0 X1 scaled by cos π/2), so the flush weighs -Z0,
// not the stored Y0 X1; without a cutoff it folds (one row).
TEST(SurrogateBuild, WeightChangingQuarterTurnsAreFoldedOnlyWithoutAWeightCutoff) {
  struct Case {
    const char* name;
    std::optional<uint32_t> weight;
    double angle;
    uint64_t terms_before, terms_after;
  };
  const double q = std::numbers::pi / 2;
  for (const Case& c : {Case{"no cutoff: folded", {}, q, 1, 1}, Case{"weight 2: rotated", 2, q, 2, 2},
                        Case{"weight 1: rotated, the parent goes", 1, q, 2, 1},
                        Case{"weight 1 near the quarter turn", 1, q + 1e-8, 2, 1}}) {
    Circuit run;
    run.observable = {{pauli("YX"), 1.0}};
    run.layers = {{fixed("XX", c.angle)}};
    run.cfg.weight = c.weight;
    for (size_t threads : {1, 3}) {
      const BuildResult r = run.build(threads);
      ASSERT_EQ(r.flushes.size(), 1u);
      EXPECT_EQ(r.flushes[0].terms_before, c.terms_before) << c.name;
      EXPECT_EQ(r.flushes[0].terms_after, c.terms_after) << c.name;
      EXPECT_NEAR(r.model.evaluate({0.0, 0.0, 0.0, 0.0}), -1.0, 1e-15) << c.name;
    }
  }
}

// A working sum of four rows: I (2.0), Z0 (cos θ0), X0 Z1 (zero) and Z1 (1 - 1, which
// simplifies to zero). Weights 0, 1, 2, 1; four monomials.
void add_four_rows(SymbolicSum<1>& op) {
  EXPECT_TRUE(op.add(pauli_key<1>("II"), SymbolicCoeff::from_scalar(2.0)));
  EXPECT_TRUE(op.add(pauli_key<1>("ZI"), SymbolicCoeff(Node::cos(0, Node::scalar(1.0)))));
  EXPECT_TRUE(op.add(pauli_key<1>("XZ"), SymbolicCoeff()));
  EXPECT_TRUE(op.add(pauli_key<1>("IZ"), SymbolicCoeff(Node::add(Node::scalar(1.0), Node::scalar(-1.0)))));
}

TEST(SurrogateFlush, FiresAtItsMinimaAndKeepsByWeightAndNonZeroCoefficient) {
  struct Case {
    const char* what;
    ResolvedConfig cfg;
    u128 monomials_before;
    size_t rows_after;
    u128 returned;
  };
  auto cfg = [](auto set) {
    ResolvedConfig c;
    set(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"nothing set: only the zero row goes", {}, 0, 3, 4},
      {"min_terms equal to the rows (zero row included)", cfg([](auto& c) { c.min_terms = 4; }), 0, 3, 4},
      {"min_terms one above", cfg([](auto& c) { c.min_terms = 5; }), 0, 4, 4},
      {"min_monomials equal", cfg([](auto& c) { c.min_monomials = 7; }), 7, 3, 4},
      {"min_monomials one above", cfg([](auto& c) { c.min_monomials = 8; }), 7, 4, 4},
      {"weight 0: the identity alone", cfg([](auto& c) { c.weight = 0; }), 0, 1, 1},
      {"weight 1 keeps weight 1", cfg([](auto& c) { c.weight = 1; }), 0, 3, 4},
      {"frequency 0 empties cos", cfg([](auto& c) { c.frequency = 0; }), 0, 2, 3},
      {"frequency 2^40 acts as 2^32 - 1", cfg([](auto& c) { c.frequency = uint64_t{1} << 40; }), 0, 3, 4},
      {"cutoff 0 drops nothing", cfg([](auto& c) { c.coefficient = 0.0; }), 0, 3, 4},
      {"simplified without firing: rows stay, the count is fresh",
       cfg([](auto& c) {
         c.simplify = true;
         c.min_terms = 5;
       }),
       99, 4, 2},
      {"simplified and fired: 1 - 1 goes too", cfg([](auto& c) { c.simplify = true; }), 0, 2, 2},
  };
  for (size_t threads : {1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads);
      SymbolicSum<1> op(2, threads, 4);
      add_four_rows(op);
      const u128 got = pool_of(threads).install(
          [&] { return apply_truncation<PauliAlgebra>(op, c.cfg, 2, c.monomials_before); });
      EXPECT_EQ(op.len(), c.rows_after);
      EXPECT_TRUE(got == c.returned) << static_cast<uint64_t>(got);
    }
  }
}

TEST(SurrogateCompile, KeepsNonZeroOverlapsPartitionByPartitionAndEmptiesTheSum) {
  const std::vector<uint64_t> state = {0b10};  // qubit 1 occupied
  for (size_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    SymbolicSum<1> op(2, threads, 4);
    add_four_rows(op);
    ASSERT_TRUE(op.add(pauli_key<1>("XI"), SymbolicCoeff::from_scalar(5.0)));  // X: overlap 0
    auto [tape, terms] = pool_of(threads).install([&] { return compile<PauliAlgebra>(op, 2, state); });
    // Expected per key: I +1, Z0 +1, Z1 -1 (occupied), X0 Z1 dropped (X), X0 dropped.
    ASSERT_EQ(terms.size(), 3u);
    SurrogateModel model{terms, tape, 1};
    const double theta = 0.7;
    EXPECT_NEAR(model.evaluate({theta}), 2.0 + std::cos(theta) - (1.0 - 1.0), 1e-15);
    // Roots of later partitions point past the earlier partitions' instructions.
    uint64_t seen = 0;
    for (const SurrogateTerm& t : terms) {
      ASSERT_NE(t.root, kZeroRoot);
      EXPECT_LT(t.root, tape.len());
      EXPECT_EQ(std::fabs(t.overlap), 1.0);
      seen = std::max(seen, t.root);
    }
    EXPECT_EQ(seen + 1, tape.len());
    EXPECT_EQ(op.len(), 5u);
    EXPECT_TRUE(monomial_total(op) == 0);
  }
}

TEST(SurrogateCompile, AKeptZeroCoefficientHasTheZeroRootAndWideMajoranaCountsStayInTheKey) {
  SymbolicSum<1> op(40, 1, 4);  // 40 sites: more than one word of keys holds
  ASSERT_TRUE(op.add(testing_util::key_of<1>({0, 1}), SymbolicCoeff()));
  ASSERT_TRUE(op.add(testing_util::key_of<1>({2, 3}), SymbolicCoeff::from_scalar(3.0)));
  const std::vector<uint64_t> state = {0b01};
  auto [tape, terms] = pool_of(1).install([&] { return compile<MajoranaAlgebra>(op, 40, state); });
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].root, kZeroRoot);
  EXPECT_EQ(terms[0].overlap, 1.0);   // site 0 paired and occupied
  EXPECT_EQ(terms[1].overlap, -1.0);  // site 1 paired and empty
  EXPECT_EQ(SurrogateModel({terms, tape, 0}).evaluate({}), -3.0);
}

}  // namespace
}  // namespace quivex::surrogate
