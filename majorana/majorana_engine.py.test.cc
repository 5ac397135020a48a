/*
 * Drives run_majorana in double precision through an embedded Python scope that evaluates circuits
 * and noise models. It checks the order of the mode-count checks and the 4096-mode limit. It
 * checks the errors for a generator of the wrong class or with a mode beyond the observable's
 * modes. It also checks that a per-term noise model receives the basis kind, the word count, the
 * site count and the Jordan-Wigner weight.
 */
#include "majorana/majorana_engine.py.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "core/engine/thread_pool.h"
#include "core/policy/resolved_config.h"
#include "tests/cpp/circuit_scope.py.h"
#include "tests/cpp/pools.h"

namespace quivex::bind {
namespace {

using testing_support::CircuitScope;
using testing_support::pool_of;
using testing_support::raised;

// A monomial with the single mode m, its words sized to reach m.
MajoranaMonomial mode_on(size_t m, size_t n_modes) {
  std::vector<uint64_t> words(m / 64 + 1, 0);
  words[m / 64] = uint64_t{1} << (m % 64);
  return MajoranaMonomial::from_modes(Bitset::from_slice(words), n_modes);
}

std::optional<RunOutput<double, MajoranaMonomial>> run(const std::vector<std::pair<MajoranaMonomial, double>>& observable,
                                                       PyObject* circuit, uint64_t n_modes, PyObject* noise = nullptr) {
  // Fixed settings: no Fock state, the default config, a two-thread pool, no counts, terms kept,
  // gates logged and no progress bar.
  return run_majorana<double>(observable, circuit, std::nullopt, n_modes, ResolvedConfig{}, pool_of(2), 2, noise, false,
                              true, true, false, 1);
}

// Runs f, expects a Python error of the given type and returns its message; if nothing is raised
// the test fails and the text is empty.
std::string error_text(const std::function<void()>& f, PyObject* type) {
  try {
    f();
  } catch (const py::ErrorAlreadySet& e) {
    const auto err = raised(e);
    EXPECT_EQ(err.type, type) << err.message;
    return err.message;
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(MajoranaEntry, ModeCountLimits) {
  CircuitScope s;
  py::Ref nothing = s.eval("object()");
  EXPECT_EQ(error_text([&] { (void)run({}, nothing.get(), 7); }, PyExc_ValueError),
            "quivex: 7 modes is odd; a Majorana observable needs an even mode count");
  // 4097 is above the limit yet reports odd, because parity is checked first.
  EXPECT_EQ(error_text([&] { (void)run({}, nothing.get(), 4097); }, PyExc_ValueError),
            "quivex: 4097 modes is odd; a Majorana observable needs an even mode count");
  // 4098 is even and above the limit, so no run happens.
  EXPECT_FALSE(run({}, nothing.get(), 4098).has_value());
  // Exactly 4096 modes is accepted, with the observable's top mode at 4095.
  const auto wide = run({{mode_on(4095, 4096), 1.0}}, s.eval("Circuit([[]])").get(), 4096);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->terms->front().first.n_modes, 4096u);
  EXPECT_EQ(wide->phases.inline_positions, 24u);
}

TEST(MajoranaEntry, GeneratorsMustBeMonomialsWithinTheModes) {
  CircuitScope s;
  // A Pauli generator fails the class check with a TypeError.
  EXPECT_EQ(error_text([&] { (void)run({}, s.eval("Circuit([[Gate(Z(0, 2), 0.1)]])").get(), 4); }, PyExc_TypeError),
            "argument 'generator': 'PauliString' object cannot be cast as 'MajoranaMonomial'");
  // The message names the generator's highest mode, 5, which lies beyond the observable's 4 modes.
  EXPECT_EQ(error_text([&] { (void)run({{mode_on(0, 4), 1.0}},
                                       s.eval("Circuit([[Gate(MajoranaMonomial(0b100001, 6), 0.1)]])").get(), 4); },
                       PyExc_ValueError),
            "quivex: gate 0 of layer 0 acts on mode 5, but the observable has 4 modes");
  // Modes 0 and 3 fit within 4 modes although the generator declares 8, and every output term
  // carries the observable's 4 modes.
  const auto ok = run({{mode_on(0, 4), 1.0}}, s.eval("Circuit([[Gate(MajoranaMonomial(0b1001, 8), 0.3)]])").get(), 4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->terms->size(), 2u);
  for (const auto& [t, c] : *ok->terms) EXPECT_EQ(t.n_modes, 4u);
}

// The per-term model sees basis kind 1, W words, the site count and the Jordan-Wigner weight.
TEST(MajoranaEntry, PerTermNoiseCountsSites) {
  CircuitScope s;
  s.exec(
      "class Model:\n"
      "    def __init__(self): self.calls = []\n"
      "    def damping_factor_term(self, kind, words, n, w):\n"
      "        self.calls.append((kind, len(words), n, w))\n"
      "        return 0.5\n");
  // Mode 1 of 40 modes is Y on site 0 of 20 sites, weight 1. Mode 129 of 130 is Y on site 64 with
  // Z on the 64 sites below, weight 65, and the model sees four key words.
  for (const auto& [n_modes, mode, want] : {std::tuple<uint64_t, size_t, const char*>{40, 1, "[(1, 1, 20, 1)]"},
                                            {130, 129, "[(1, 4, 65, 65)]"}}) {
    py::Ref model = s.eval("Model()");
    s.set("m", model.get());
    const auto out = run({{mode_on(mode, n_modes), 1.0}}, s.eval("Circuit([[]])").get(), n_modes, model.get());
    ASSERT_TRUE(out);
    // The damping factor of 0.5 is applied once to the single term.
    EXPECT_EQ(out->terms->front().second, 0.5);
    EXPECT_EQ(s.repr("m.calls"), want);
  }
}

}  // namespace
}  // namespace quivex::bind
