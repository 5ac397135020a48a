/*
 * Tests resolve_noise on each kind of input it tells apart: no object, a uniform model, Python
 * models asked per weight or per term, GateNoiseModel wrappers, and native plug-in models built
 * in-process. Scope installs the bound types and two helper Python classes, and the helpers below
 * take a result apart or classify the Python error it raised. Native models send their calls to
 * recording_factor and count_destroy, which write the globals factor_calls and destroyed, so each
 * test that reads those clears or resets them first.
 */
#include <gtest/gtest.h>

#include "tests/cpp/python_scope.py.h"

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "core/engine/noise_resolution.py.h"
#include "core/policy/native_noise.py.h"
#include "core/policy/noise_models.py.h"

namespace quivex::bind {
namespace {

class Scope : public testing_support::PythonScope {
 public:
  Scope() {
    set("UniformNoiseModel", reinterpret_cast<PyObject*>(bind::uniform_noise_model_type()));
    set("GateNoiseModel", reinterpret_cast<PyObject*>(bind::gate_noise_model_type()));
    // ByWeight records each (w, m) pair it is asked with and returns result(w), which is 1/(1+w)
    // by default. PerTerm adds damping_factor_term but keeps the recording damping_factor, so a
    // test can show that damping_factor is never asked.
    exec(
        "class ByWeight:\n"
        "    def __init__(self, result=lambda w: 1.0 / (1 + w)):\n"
        "        self.calls, self.result = [], result\n"
        "    def damping_factor(self, w, m):\n"
        "        self.calls.append((w, m))\n"
        "        return self.result(w)\n"
        "class PerTerm(ByWeight):\n"
        "    def damping_factor_term(self, kind, words, n, w):\n"
        "        return 0.5\n");
  }
};

// The Python object a per-term form asks.
PyObject* per_term_object(const ResolvedNoise& r) {
  return dynamic_cast<const PythonTermNoise&>(*std::get<PythonTerm>(r.kind).model).object();
}

std::vector<double> table_of(const std::optional<ResolvedNoise>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<WeightTable>(r->kind));
  return std::get<WeightTable>(r->kind).table;
}

// Runs f. Returns the first of AttributeError, TypeError and RuntimeError that the caught error
// matches, PyExc_Exception for any other Python error, or nullptr when f returns normally.
PyObject* error_type(const std::function<void()>& f) {
  try {
    f();
  } catch (const py::ErrorAlreadySet& e) {
    for (PyObject* t : {PyExc_AttributeError, PyExc_TypeError, PyExc_RuntimeError}) {
      if (e.matches(t)) return t;
    }
    return PyExc_Exception;
  }
  return nullptr;
}

TEST(ResolveNoise, NoNoiseObjectGivesNothing) {
  EXPECT_FALSE(resolve_noise(nullptr, 4, BasisKind::Pauli).has_value());
  EXPECT_FALSE(resolve_noise(Py_None, 4, BasisKind::Pauli).has_value());
}

TEST(ResolveNoise, UniformModelIsTabulatedWithoutCallingPython) {
  Scope s;
  // Spy's damping_factor raises, so a correct table shows that the factors, exp(-0.1 w) here, are
  // computed natively from the rate without a call into Python.
  s.exec(
      "class Spy(UniformNoiseModel):\n"
      "    def damping_factor(self, w, m): raise AssertionError('called')\n");
  // A rate of 0 gives factor 1 at every weight 0 .. 3.
  py::Ref zero = s.eval("UniformNoiseModel(0.0)");
  EXPECT_EQ(table_of(resolve_noise(zero.get(), 3, BasisKind::Pauli)),
            (std::vector<double>{1, 1, 1, 1}));
  py::Ref spy = s.eval("Spy(0.1)");
  const std::vector<double> t = table_of(resolve_noise(spy.get(), 3, BasisKind::Majorana));
  ASSERT_EQ(t.size(), 4u);
  for (int w = 0; w <= 3; ++w) EXPECT_EQ(t[w], std::exp(static_cast<double>(w) * -0.1));
  // max_weight 0 still yields one entry, exp(0) = 1.
  EXPECT_EQ(table_of(resolve_noise(spy.get(), 0, BasisKind::Pauli)), std::vector<double>{1.0});
  EXPECT_FALSE(resolve_noise(spy.get(), 0, BasisKind::Pauli)->depends_on_key());
}

TEST(ResolveNoise, WeightOnlyPythonModelIsAskedOncePerWeightInOrder) {
  Scope s;
  py::Ref model = s.eval("ByWeight()");
  const std::vector<double> t = table_of(resolve_noise(model.get(), 3, BasisKind::Pauli));
  // The default ByWeight gives 1/(1+w), so weights 0, 1, 2, 3 become 1, 0.5, 1/3 and 0.25.
  EXPECT_EQ(t, (std::vector<double>{1.0, 0.5, 1.0 / 3, 0.25}));
  s.set("model", model.get());
  // resolve_noise always passes 0 as the second argument, so the calls are (w, 0) in increasing w.
  py::Ref ok = s.eval("model.calls == [(0, 0), (1, 0), (2, 0), (3, 0)]");
  EXPECT_EQ(ok.get(), Py_True);

  // A result that is not a float goes through float().
  py::Ref ints = s.eval("ByWeight(lambda w: w)");
  EXPECT_EQ(table_of(resolve_noise(ints.get(), 2, BasisKind::Pauli)), (std::vector<double>{0, 1, 2}));
}

TEST(ResolveNoise, ModelWithAPerTermMethodIsCalledPerTermOnly) {
  Scope s;
  py::Ref model = s.eval("PerTerm()");
  // Having damping_factor_term is enough for the PythonTerm form. The form holds the very object
  // passed in, and resolution asks it nothing.
  std::optional<ResolvedNoise> r = resolve_noise(model.get(), 5, BasisKind::Majorana);
  ASSERT_TRUE(r && std::holds_alternative<PythonTerm>(r->kind));
  EXPECT_EQ(per_term_object(*r), model.get());
  EXPECT_TRUE(r->depends_on_key());
  s.set("model", model.get());
  EXPECT_EQ(s.eval("model.calls == []").get(), Py_True);  // damping_factor never called
}

TEST(ResolveNoise, GateModelIsLookedThroughOneLevel) {
  Scope s;
  py::Ref uniform = s.eval("UniformNoiseModel(0.1)");
  py::Ref wrapped = s.eval("GateNoiseModel(UniformNoiseModel(0.1))");
  // Through the inner model's Python damping_factor, equal to the direct table.
  EXPECT_EQ(table_of(resolve_noise(wrapped.get(), 4, BasisKind::Pauli)),
            table_of(resolve_noise(uniform.get(), 4, BasisKind::Pauli)));

  py::Ref by_weight = s.eval("ByWeight()");
  s.set("inner", by_weight.get());
  py::Ref gate = s.eval("GateNoiseModel(inner)");
  // With max_weight 1 the calls land on the inner ByWeight, once for weight 0 and once for weight
  // 1.
  table_of(resolve_noise(gate.get(), 1, BasisKind::Pauli));
  EXPECT_EQ(s.eval("inner.calls == [(0, 0), (1, 0)]").get(), Py_True);

  // The inner GateNoiseModel has damping_factor_term, so it is called per term.
  py::Ref twice = s.eval("GateNoiseModel(GateNoiseModel(ByWeight()))");
  std::optional<ResolvedNoise> r = resolve_noise(twice.get(), 2, BasisKind::Pauli);
  ASSERT_TRUE(r && std::holds_alternative<PythonTerm>(r->kind));
  // Only one level is unwrapped, so the per-term object is the inner GateNoiseModel and not the
  // innermost ByWeight.
  EXPECT_EQ(per_term_object(*r), bind::gate_noise_model_inner(twice.get()));
}

TEST(ResolveNoise, PythonErrorsPropagate) {
  Scope s;
  // Neither lacks both methods, so the damping_factor call fails. Text returns a string that
  // float() rejects, and FailsAtTwo fails on its third call. BadLookup's property raises an error
  // that is not an AttributeError, so resolve_noise passes it on instead of clearing it.
  s.exec(
      "class Neither: pass\n"
      "class Text:\n"
      "    def damping_factor(self, w, m): return 'x'\n"
      "class FailsAtTwo:\n"
      "    def damping_factor(self, w, m):\n"
      "        if w == 2: raise RuntimeError('two')\n"
      "        return 1.0\n"
      "class BadLookup:\n"
      "    @property\n"
      "    def damping_factor_term(self): raise RuntimeError('lookup')\n"
      "    def damping_factor(self, w, m): return 1.0\n");
  for (auto [expr, type] : std::vector<std::pair<const char*, PyObject*>>{
           {"Neither()", PyExc_AttributeError},
           {"Text()", PyExc_TypeError},
           {"FailsAtTwo()", PyExc_RuntimeError},
           {"BadLookup()", PyExc_RuntimeError},
           {"GateNoiseModel(None)", PyExc_AttributeError}}) {
    py::Ref model = s.eval(expr);
    EXPECT_EQ(error_type([&] { resolve_noise(model.get(), 3, BasisKind::Pauli); }), type) << expr;
  }
  EXPECT_FALSE(PyErr_Occurred());
}

// A NativeNoiseModel object over in-process entry points that record their calls.
struct FactorCall {
  uint32_t basis_kind;
  bool words_null;
  size_t n_words;
  uint32_t n_units, weight, layer_index, n_layers;
};
std::vector<FactorCall> factor_calls;

// The factor is 1 - 0.125 w, so weights 0 .. 3 give 1, 0.875, 0.75 and 0.625.
double recording_factor(void*, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                        uint32_t n_units, uint32_t weight, uint32_t layer_index,
                        uint32_t n_layers) {
  factor_calls.push_back({basis_kind, words == nullptr, n_words, n_units, weight, layer_index, n_layers});
  return 1.0 - 0.125 * weight;
}

int destroyed = 0;
void count_destroy(void*) { ++destroyed; }

// Wraps an in-process LoadedPlugin in a Python NativeNoiseModel object. `bits` becomes its
// dependency set, recording_factor its per-term entry point and count_destroy its destroy hook.
py::Ref native_model(uint32_t bits) {
  LoadedPlugin p;
  p.depends = *Depends::from_bits(bits);
  p.per_term = reinterpret_cast<void*>(&recording_factor);
  p.destroy = &count_destroy;
  return py::alloc_instance<NativeNoiseModel>(bind::native_noise_model_type(),
                                              NativeNoiseModel(std::move(p)));
}

TEST(ResolveNoise, WeightOnlyNativeModelIsTabulatedByThePlugin) {
  py::Ref model = native_model(0);
  factor_calls.clear();
  EXPECT_EQ(table_of(resolve_noise(model.get(), 3, BasisKind::Majorana)),
            (std::vector<double>{1.0, 0.875, 0.75, 0.625}));
  ASSERT_EQ(factor_calls.size(), 4u);
  for (uint32_t w = 0; w < 4; ++w) {
    const FactorCall& c = factor_calls[w];
    EXPECT_EQ(c.weight, w);
    // Majorana reaches the plug-in as 1. No key is passed, n_units is max_weight and the layer
    // context is zeroed.
    EXPECT_EQ(c.basis_kind, 1u);
    EXPECT_TRUE(c.words_null);
    EXPECT_EQ(c.n_words, 0u);
    EXPECT_EQ(c.n_units, 3u);
    EXPECT_EQ(c.layer_index, 0u);
    EXPECT_EQ(c.n_layers, 0u);
  }
}

TEST(ResolveNoise, KeyOrLayerDependentNativeModelsBecomeKernelsWithoutACall) {
  // Bits 1 and 3 resolve to TermKernel and bit 2 to LayeredWeightTable, so the key bit wins over
  // the layer bit. Neither form calls the plug-in while resolving.
  for (auto [bits, per_key] : {std::pair{1u, true}, {3u, true}, {2u, false}}) {
    py::Ref model = native_model(bits);
    factor_calls.clear();
    std::optional<ResolvedNoise> r = resolve_noise(model.get(), 8, BasisKind::Pauli);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(factor_calls.empty()) << bits;
    EXPECT_EQ(r->depends_on_key(), per_key);
    const NoiseKernelHandle& kernel = per_key ? std::get<TermKernel>(r->kind).kernel
                                              : std::get<LayeredWeightTable>(r->kind).kernel;
    EXPECT_EQ(kernel->depends().bits(), bits);
    // The kernel reaches the model's plug-in.
    std::vector<double> layer_table;
    // Retabulating up to weight 1 at layer 2 of 5 makes two calls with factors 1 and 0.875, and
    // the second call carries the layer.
    retabulate(*kernel, BasisKind::Pauli, 1, {2, 5}, layer_table);
    EXPECT_EQ(layer_table, (std::vector<double>{1.0, 0.875}));
    ASSERT_EQ(factor_calls.size(), 2u);
    EXPECT_EQ(factor_calls[1].layer_index, 2u);
    EXPECT_EQ(factor_calls[1].n_layers, 5u);
  }
}

// The run's kernel keeps the model object alive: the plug-in is destroyed only after both
// the object and the resolved noise are gone, whichever goes last, on any thread.
TEST(ResolveNoise, NativeKernelsKeepTheirPluginLoaded) {
  destroyed = 0;
  py::Ref model = native_model(1);
  std::optional<ResolvedNoise> r = resolve_noise(model.get(), 2, BasisKind::Pauli);
  model = py::Ref();
  EXPECT_EQ(destroyed, 0);
  NoiseKernelHandle kernel = std::get<TermKernel>(r->kind).kernel;
  r.reset();
  const uint64_t key[1] = {3};
  // The standalone kernel copy still reaches the plug-in: weight 2 gives 1 - 0.25 = 0.75.
  EXPECT_EQ(kernel->factor(TermView{BasisKind::Pauli, key, 2, 2, {}}), 0.75);
  {
    // The interpreter lock is released while the worker thread takes the last kernel copy and
    // drops it.
    py::Unlocked unlocked;
    std::thread([k = std::move(kernel)]() mutable { NoiseKernelHandle gone = std::move(k); }).join();
  }
  // The worker could not take the interpreter lock safely, so the reference went to the
  // interpreter's pending calls; the main thread runs them at its next chance.
  EXPECT_EQ(destroyed, 0);
  // Running the pending calls performs the deferred release. A result of 0 means none failed, and
  // destroy then runs exactly once.
  ASSERT_EQ(Py_MakePendingCalls(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(ResolveNoise, GateModelAroundANativeModelHasNoDampingFactor) {
  py::Ref native = native_model(0);
  Scope s;
  s.set("native", native.get());
  // The inner native object is taken as it is by the Python path. It has neither
  // damping_factor_term nor damping_factor, so resolution raises AttributeError.
  py::Ref gate = s.eval("GateNoiseModel(native)");
  EXPECT_EQ(error_type([&] { resolve_noise(gate.get(), 2, BasisKind::Pauli); }),
            PyExc_AttributeError);
}

}  // namespace
}  // namespace quivex::bind
