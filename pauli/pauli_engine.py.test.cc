/*
 * Drives run_pauli, mostly for double, through circuits built in Python inside a CircuitScope. The
 * tests check the order gates are read, how leniently gate fields are read, which Python errors
 * pass through, the size limit, per-term noise calls, the progress bar's lifetime, the noise
 * object's reference count and hand-off between threads. PauliCall bundles the arguments a
 * propagator passes, and each test changes only the fields it needs. The scope's tqdm_calls list
 * records every progress-bar call, so tests read it to see whether a bar was created, updated and
 * closed.
 */
#include "pauli/pauli_engine.py.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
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

// One call of the entry as a propagator makes it, with the interpreter lock held.
struct PauliCall {
  std::vector<std::pair<PauliString, double>> observable;
  // Absent unless a test wants an expectation value against a reference state; bit q is qubit q.
  std::optional<std::vector<uint64_t>> fock;
  // Two qubits fit the two-qubit strings most tests build; tests with other strings set it.
  uint64_t n_units = 2;
  ResolvedConfig cfg;
  // Null means no noise.
  PyObject* noise = nullptr;
  bool collect_counts = false;
  // Left on, since tests read the gate records in out->gates.
  bool log_gates = true;
  bool progress_bar = false;
  uint64_t progress_every = 1;

  // Turns the owned Fock vector into the optional span the entry takes, passes the pool's own
  // thread count, and always asks for terms so every test can read out->terms; the default pool
  // has two threads.
  std::optional<RunOutput<double, PauliString>> run(PyObject* circuit, ThreadPool& pool = pool_of(2)) const {
    std::optional<std::span<const uint64_t>> f;
    if (fock) f = std::span<const uint64_t>(*fock);
    return run_pauli<double>(observable, circuit, f, n_units, cfg, pool, pool.num_threads(), noise, collect_counts,
                             true, log_gates, progress_bar, progress_every);
  }
};

// The bit sits in a single 64-bit word, so q must be below 64; n is the string's qubit count and
// may exceed q + 1.
PauliString z_on(size_t q, size_t n) { return PauliString(Bitset(), Bitset::from_slice(std::vector<uint64_t>{uint64_t{1} << q}), n); }
PauliString x_on(size_t q, size_t n) { return PauliString(Bitset::from_slice(std::vector<uint64_t>{uint64_t{1} << q}), Bitset(), n); }

TEST(PauliEntry, ReadsTheLastLayerAndTheLastGateFirst) {
  CircuitScope s;
  s.exec(
      "a = Gate(Z(0, 2), 0.1, qiskit_gate_idx=7)\n"
      "b = Gate(Z(1, 2), 0.2)\n"
      "c = Gate(X(1, 2), 0.3, qiskit_gate_idx=None)\n");
  PauliCall call;
  call.observable = {{x_on(0, 2), 1.0}};
  call.collect_counts = true;
  // The list and tuple spellings of the same layers must give the same records.
  for (const char* circuit : {"Circuit([[a, b], [], [c]])", "Circuit(((a, b), (), (c,)))"}) {
    const auto out = call.run(s.eval(circuit).get());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->gates.size(), 3u);
    // gate_idx counts gates across the run and layer_idx counts processed layers, empty ones
    // included: c is gate 0 in layer 0, the empty layer is layer 1, and b and a are gates 1 and 2
    // in layer 2.
    const std::vector<std::array<uint64_t, 2>> positions = {{0, 0}, {1, 2}, {2, 2}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out->gates[i].gate_idx, positions[i][0]);
      EXPECT_EQ(out->gates[i].layer_idx, positions[i][1]);
    }
    EXPECT_FALSE(out->gates[0].qiskit_gate_idx);
    EXPECT_FALSE(out->gates[1].qiskit_gate_idx);
    EXPECT_EQ(out->gates[2].qiskit_gate_idx, 7u);
    EXPECT_EQ(out->result.n_terms, (std::vector<uint64_t>{1, 1, 2}));  // only a (Z0) touches X0
  }
}

TEST(PauliEntry, QiskitIndicesAreReadLeniently) {
  CircuitScope s;
  s.exec(
      "g = lambda **kw: Gate(Z(0, 1), 0.1, **kw)\n"
      "class Broken:\n"
      "    generator, angle = Z(0, 1), 0.1\n"
      "    @property\n"
      "    def qiskit_gate_idx(self): raise RuntimeError('no index')\n"
      "circuit = Circuit([[g(qiskit_gate_idx=7), g(), g(qiskit_gate_idx=None), g(qiskit_gate_idx=-1),\n"
      "                    g(qiskit_gate_idx=3.0), g(qiskit_gate_idx='s'), g(qiskit_gate_idx=2**64),\n"
      "                    Broken(), g(qiskit_gate_idx=2**64 - 1)]])\n");
  // Broken is no Gate but has generator and angle as class attributes, and it still yields a
  // record.
  PauliCall call;
  call.n_units = 1;
  const auto out = call.run(s.eval("circuit").get());
  ASSERT_TRUE(out);
  std::vector<std::optional<uint64_t>> got;
  for (const GateRecord& r : out->gates) got.push_back(r.qiskit_gate_idx);
  // Read last gate first, the list opens with the 2**64 - 1 gate and ends with the index-7 gate;
  // None, a missing attribute, a negative, a float, a string, 2**64 and a raising property all
  // give no index, and no Python error is left set.
  EXPECT_EQ(got, (std::vector<std::optional<uint64_t>>{UINT64_MAX, {}, {}, {}, {}, {}, {}, {}, 7}));
  EXPECT_FALSE(PyErr_Occurred());
}

// An int angle and an object with only __float__ both reach the run as doubles.
TEST(PauliEntry, AnglesGoThroughFloat) {
  CircuitScope s;
  s.exec(
      "class Half:\n"
      "    def __float__(self): return 0.5\n");
  PauliCall call;
  call.n_units = 1;
  call.observable = {{x_on(0, 1), 1.0}};
  for (const auto& [circuit, angle] : {std::pair{"Circuit([[Gate(Z(0, 1), 1)]])", 1.0},
                                       std::pair{"Circuit([[Gate(Z(0, 1), Half())]])", 0.5}}) {
    const auto out = call.run(s.eval(circuit).get());
    ASSERT_TRUE(out);
    // Rotating X0 about Z0 leaves cos(angle) on the X0 term, the only result term with no Z bit.
    for (const auto& [t, c] : *out->terms) {
      if (t.z.is_zero()) {
        EXPECT_EQ(c, std::cos(angle)) << circuit;
      }
    }
  }
}

struct BadCircuit {
  const char* circuit;
  PyObject* type;
  const char* message;  // a part of it; "" for any
};

TEST(PauliEntry, ReadingErrorsPassThrough) {
  CircuitScope s;
  // Each case fails while the circuit is read, before any progress bar is made.
  const std::vector<BadCircuit> cases = {
      {"object()", PyExc_AttributeError, "layers"},
      {"Circuit('ab')", PyExc_TypeError, "Can't extract `str` to `Vec`"},
      {"Circuit(3)", PyExc_TypeError, "'int' object cannot be cast as 'Sequence'"},
      {"Circuit([3])", PyExc_TypeError, "'int' object cannot be cast as 'Sequence'"},
      {"Circuit([[object()]])", PyExc_AttributeError, "generator"},
      {"Circuit([[Gate(MajoranaMonomial(1, 2), 0.1)]])", PyExc_TypeError,
       "argument 'generator': 'MajoranaMonomial' object cannot be cast as 'PauliString'"},
      {"Circuit([[Gate(Z(0, 2), 'x')]])", PyExc_TypeError, ""},
      {"Circuit([[Gate(Z(0, 2), None)]])", PyExc_TypeError, ""},
      // A generator beyond the observable's qubits, the first one in processing order.
      {"Circuit([[Gate(Z(0, 3), 0.1), Gate(X(5, 6), 0.2)], []])", PyExc_ValueError,
       "quivex: gate 1 of layer 0 acts on qubit 5, but the observable has 3 qubits"},
      {"Circuit([[Gate(X(9, 10), 0.1)], [Gate(Z(3, 4), 0.1)]])", PyExc_ValueError,
       "quivex: gate 0 of layer 1 acts on qubit 3, but the observable has 3 qubits"},
  };
  // The same reading errors must appear with an empty observable, except for the qubit-range
  // check.
  for (const bool empty_observable : {false, true}) {
    PauliCall call;
    call.n_units = 3;
    call.progress_bar = true;
    if (!empty_observable) call.observable = {{x_on(0, 3), 1.0}};
    for (const BadCircuit& c : cases) {
      // An empty observable converts no generator, so it refuses none (see below).
      if (empty_observable && c.type == PyExc_ValueError) continue;
      try {
        (void)call.run(s.eval(c.circuit).get());
        ADD_FAILURE() << c.circuit << " was accepted";
      } catch (const py::ErrorAlreadySet& e) {
        const auto err = raised(e);
        EXPECT_EQ(err.type, c.type) << c.circuit << ": " << err.message;
        // An empty expected message matches any message, since find of an empty string returns 0.
        EXPECT_NE(err.message.find(c.message), std::string::npos) << c.circuit << ": " << err.message;
      }
    }
    EXPECT_EQ(s.repr("tqdm_calls"), "[]");  // no bar was created for any of them
  }
}

// Nothing is rotated in an empty run, so a generator beyond its qubits is only counted and
// recorded.
TEST(PauliEntry, AnEmptyObservableRecordsGeneratorsBeyondItsQubits) {
  CircuitScope s;
  PauliCall call;
  call.n_units = 3;
  call.collect_counts = true;
  const auto out = call.run(s.eval("Circuit([[Gate(Z(0, 3), 0.1), Gate(X(5, 6), 0.2)], [Gate(X(70, 71), 0.3)]])").get());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->gates.size(), 3u);
  // None of the three gates sees a term.
  EXPECT_EQ(out->result.n_terms, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(out->result.expectation_value, 0.0);
  EXPECT_TRUE(out->terms->empty());
}

TEST(PauliEntry, GeneratorsActOnlyWhereTheyHaveNonIdentityQubits) {
  CircuitScope s;
  PauliCall call;
  call.n_units = 3;
  call.observable = {{x_on(1, 3), 1.0}};
  // Qubit count 8 but acting on qubit 1; a bit at 6 above the string's own 5 qubits is no qubit.
  const auto out = call.run(s.eval("Circuit([[Gate(Z(1, 8), 0.3), Gate(PauliString(1 << 6, 0, 5), 0.3)]])").get());
  ASSERT_TRUE(out);
  // Z1 splits X1 into two terms; the second generator acts on no qubit and adds none.
  EXPECT_EQ(out->terms->size(), 2u);
}

TEST(PauliEntry, SizeLimits) {
  CircuitScope s;
  PauliCall call;
  call.n_units = 2049;
  // The circuit is never read, since object() would raise if it were.
  EXPECT_FALSE(call.run(s.eval("object()").get()).has_value());
  call.n_units = 2048;
  call.observable = {{z_on(2047, 2048), 1.5}};
  // Thirty-two words of 64 bits cover exactly 2048 qubits; the top bit of the last word marks
  // qubit 2047 occupied.
  call.fock = std::vector<uint64_t>(32, 0);
  call.fock->back() = uint64_t{1} << 63;
  const auto out = call.run(s.eval("Circuit([[Gate(X(2047, 2048), 3.141592653589793)]])").get());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->terms->size(), 1u);
  EXPECT_EQ(out->terms->front().first.n_qubits, 2048u);
  EXPECT_EQ(out->result.expectation_value, 1.5);  // Z(π) flips the sign, the occupied qubit flips it back
}

// A Python model asked per term: (basis kind, the key's W words, qubit count, weight).
TEST(PauliEntry, PerTermNoiseCallsAndResults) {
  CircuitScope s;
  s.exec(
      "class Model:\n"
      "    def __init__(self, result): self.calls, self.result = [], result\n"
      "    def damping_factor_term(self, kind, words, n, w):\n"
      "        self.calls.append((kind, words, n, w))\n"
      "        if isinstance(self.result, Exception): raise self.result\n"
      "        return self.result\n");
  PauliCall call;
  // Forty qubits need two key words at 32 qubits per word, so the model receives two words.
  call.n_units = 40;
  call.observable = {{z_on(35, 40), 2.0}};
  call.progress_bar = true;
  const char* circuit = "Circuit([[]])";
  // A returned int 1 and a float -1.0 are both accepted as factors.
  for (const auto& [model, want] : {std::pair{"Model(1)", 2.0}, std::pair{"Model(-1.0)", -2.0}}) {
    py::Ref noise = s.eval(model);
    call.noise = noise.get();
    s.set("m", noise.get());
    const auto out = call.run(s.eval(circuit).get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->terms->front().second, want);
    // Z on qubit 35 is key bit 2*35+1 = 71, bit 7 of word 1, hence [0, 128], with 40 qubits and
    // weight 1; the empty layer makes one call, and its result scales the coefficient 2.
    EXPECT_EQ(s.repr("m.calls"), "[(0, [0, 128], 40, 1)]");
  }
  s.exec("tqdm_calls.clear()\n");
  // A factor that is not a number raises TypeError; an exception raised by the model passes
  // through unchanged.
  for (const auto& [model, type] : {std::pair{"Model('x')", PyExc_TypeError}, std::pair{"Model(ValueError('v'))", PyExc_ValueError}}) {
    py::Ref noise = s.eval(model);
    call.noise = noise.get();
    try {
      (void)call.run(s.eval(circuit).get());
      ADD_FAILURE() << model;
    } catch (const py::ErrorAlreadySet& e) {
      EXPECT_EQ(raised(e).type, type) << model;
    }
    // The bar exists before the failing callback, so a run error still closes it.
    EXPECT_EQ(s.repr("tqdm_calls[-1]"), "('close',)") << model;
  }
}

TEST(PauliEntry, NoiseResolutionErrorsLeaveNoBar) {
  CircuitScope s;
  s.exec(
      "class Bad:\n"
      "    def damping_factor(self, w, m): raise KeyError(w)\n");
  // The model's damping_factor raises while the noise object is resolved, before any bar exists.
  PauliCall call;
  call.progress_bar = true;
  py::Ref noise = s.eval("Bad()");
  call.noise = noise.get();
  try {
    (void)call.run(s.eval("Circuit([])").get());
    ADD_FAILURE();
  } catch (const py::ErrorAlreadySet& e) {
    EXPECT_EQ(raised(e).type, PyExc_KeyError);
  }
  EXPECT_EQ(s.repr("tqdm_calls"), "[]");
}

TEST(PauliEntry, TheBarIsCreatedForTheGateTotalAndClosed) {
  CircuitScope s;
  PauliCall call;
  call.progress_bar = true;
  // Updates come every two gates, yet they must add up to the full total, so the last partial
  // batch is still sent.
  call.progress_every = 2;
  call.observable = {{x_on(0, 2), 1.0}};
  ASSERT_TRUE(call.run(s.eval("Circuit([[Gate(Z(0, 2), 0.1)] * 3, []])").get()));
  // The total counts gates, not layers; the empty layer adds nothing.
  EXPECT_EQ(s.repr("tqdm_calls[0]"), "('init', [('desc', 'Propagating'), ('total', 3), ('unit', 'gate')])");
  EXPECT_EQ(s.repr("tqdm_calls[-1]"), "('close',)");
  EXPECT_EQ(s.repr("sum(c[1] for c in tqdm_calls if c[0] == 'update')"), "3");
  s.exec("tqdm_calls.clear()\n");
  // An empty circuit still creates a bar with total 0 and closes it.
  ASSERT_TRUE(call.run(s.eval("Circuit([])").get()));
  EXPECT_EQ(s.repr("tqdm_calls"), "[('init', [('desc', 'Propagating'), ('total', 0), ('unit', 'gate')]), ('close',)]");
}

// The run holds the noise object itself while the lock is released: a GateNoiseModel, whose
// inner model is what the workers call, gains exactly one reference for the run.
TEST(PauliEntry, TheRunHoldsItsNoiseObject) {
  CircuitScope s;
  s.exec(
      "class Inner:\n"
      "    def damping_factor_term(self, kind, words, n, w):\n"
      "        global seen\n"
      "        seen = sys.getrefcount(gm)\n"
      "        return 1.0\n"
      "gm = GateNoiseModel(Inner())\n");
  py::Ref noise = s.eval("gm");
  // before already includes the reference held by noise, so the difference isolates the run's own.
  s.exec("before = sys.getrefcount(gm)\n");
  PauliCall call;
  call.observable = {{x_on(0, 2), 1.0}};
  call.noise = noise.get();
  // Inner is called from a worker during the run, so seen is the count while the run is in
  // progress.
  ASSERT_TRUE(call.run(s.eval("Circuit([[]])").get()));
  EXPECT_EQ(s.repr("seen - before"), "1");
  // The run's reference is dropped before the entry returns.
  EXPECT_EQ(s.repr("sys.getrefcount(gm) - before"), "0");
}

// The circuit's layers [[], [XX(π/2)]] damped by 0.1 per weight: Z0 becomes Y0 X1 before the
// empty layer damps it as a weight-2 term, e^-0.3 in all, as a nearby angle gives.
TEST(PauliEntry, QuarterTurnsUnderUniformNoiseDampTheRotatedWeight) {
  CircuitScope s;
  PauliCall call;
  call.observable = {{z_on(0, 2), 1.0}};
  py::Ref noise = s.eval("UniformNoiseModel(0.1)");
  call.noise = noise.get();
  std::vector<double> values;
  // PauliString(3, 0, 2) is XX on two qubits.
  for (const char* c : {"Circuit([[], [Gate(PauliString(3, 0, 2), 3.141592653589793 / 2)]])",
                        "Circuit([[], [Gate(PauliString(3, 0, 2), 3.141592653589793 / 2 - 1e-7)]])"}) {
    const auto out = call.run(s.eval(c).get());
    ASSERT_TRUE(out);
    for (const auto& [t, v] : *out->terms) {
      // Weight 2 picks out the rotated term; its sign is not checked, hence fabs below.
      if (t.weight == 2) values.push_back(v);
    }
  }
  ASSERT_EQ(values.size(), 2u);
  EXPECT_NEAR(std::fabs(values[0]), std::exp(-0.3), 1e-15);
  // Within 1e-6, the exact quarter turn gives the same value as an angle just below it.
  EXPECT_NEAR(values[0], values[1], 1e-6);
}

// The three ways a run reaches its pool: from a plain thread, from a worker of that pool,
// and from a worker of another pool, all with a Python model called during the run.
TEST(PauliEntry, HandOffFromAnyThread) {
  CircuitScope s;
  s.exec(
      "class Model:\n"
      "    def damping_factor_term(self, kind, words, n, w): return 1.0 - 0.01 * w\n"
      "circuit = Circuit([[Gate(Z(0, 3), 0.4), Gate(PauliString(3, 4, 3), 0.7)], [Gate(X(1, 3), 1.1)]])\n");
  py::Ref noise = s.eval("Model()");
  py::Ref circuit = s.eval("circuit");
  PauliCall call;
  call.n_units = 3;
  call.observable = {{x_on(0, 3), 1.0}, {z_on(1, 3), 0.5}, {z_on(2, 3), 0.25}};
  call.noise = noise.get();
  // Qubits 0 and 2 are occupied.
  call.fock = std::vector<uint64_t>{0b101};
  // Each term's repr and coefficient in output order, then the expectation value, so runs can be
  // compared exactly.
  auto fingerprint = [](const std::optional<RunOutput<double, PauliString>>& out) {
    std::vector<std::pair<std::string, double>> v;
    for (const auto& [t, c] : *out->terms) v.emplace_back(t.repr(), c);
    v.emplace_back("<e>", out->result.expectation_value);
    return v;
  };
  ThreadPool& pool = pool_of(3);
  // The reference run, made from the test thread with the lock held.
  const auto plain = fingerprint(call.run(circuit.get(), pool));
  std::optional<RunOutput<double, PauliString>> own, other;
  {
    // With the lock released, each worker takes it back with py::Gil before calling the entry, as
    // a propagator called on that thread would.
    py::Unlocked unlocked;
    // The run targets pool from one of that pool's own workers.
    pool.install([&] {
      py::Gil gil;
      own = call.run(circuit.get(), pool);
    });
    // Here a worker of a separate two-thread pool hands the run to pool.
    pool_of(2).install([&] {
      py::Gil gil;
      other = call.run(circuit.get(), pool);
    });
  }
  EXPECT_EQ(fingerprint(own), plain);
  EXPECT_EQ(fingerprint(other), plain);
}

TEST(PauliEntry, SinglePrecisionRuns) {
  CircuitScope s;
  ResolvedConfig cfg;
  // The coefficient cutoff is 0.7.
  cfg.coefficient = 0.7;
  const std::vector<std::pair<PauliString, double>> observable = {{x_on(0, 1), 0.7}, {z_on(0, 1), 1.0}};
  py::Ref circuit = s.eval("Circuit([])");
  // No Fock state, one thread, no noise, terms wanted, no gate log and no bar.
  const auto f32 = run_pauli<float>(observable, circuit.get(), std::nullopt, 1, cfg, pool_of(1), 1, nullptr, false,
                                    true, false, false, 1);
  ASSERT_TRUE(f32);
  ASSERT_EQ(f32->terms->size(), 1u);  // float(0.7) lies below 0.7
  EXPECT_EQ(f32->terms->front().second, 1.0f);
}

}  // namespace
}  // namespace quivex::bind
