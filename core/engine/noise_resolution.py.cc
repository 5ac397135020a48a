#include "core/engine/noise_resolution.py.h"

#include <memory>

#include "core/policy/native_noise.py.h"
#include "core/policy/noise_models.py.h"

namespace quivex::bind {
namespace {

// Builds the result in place (returning a temporary variant through the optional makes
// GCC warn about uninitialised members under sanitizers).
template <class Kind>
std::optional<ResolvedNoise> resolved(Kind value) {
  std::optional<ResolvedNoise> out(std::in_place);
  out->kind.emplace<Kind>(std::move(value));
  return out;
}

// The run's copy of a native noise handle. It also holds a reference to the Python object
// that owns the plug-in, so the library cannot be unloaded under a running layer loop even
// if the propagator's noise is replaced meanwhile. Whichever thread drops the last copy
// releases that reference (see py::release_from_any_thread).
NoiseKernelHandle run_kernel(const NativeNoiseHandle& handle, PyObject* owner) {
  auto copy = std::make_unique<NativeNoiseHandle>(handle);
  Py_INCREF(owner);
  return NoiseKernelHandle(copy.release(), [owner](const NativeNoiseHandle* h) {
    delete h;
    py::release_from_any_thread(owner);
  });
}

}  // namespace

PythonTermNoise::PythonTermNoise(PyObject* model) : model_(model) { Py_INCREF(model_); }

PythonTermNoise::~PythonTermNoise() { py::release_from_any_thread(model_); }

void PythonTermNoise::run_pass(const std::function<void()>& pass) {
  py::Gil gil;
  pass();
}

double PythonTermNoise::factor(BasisKind basis_kind, std::span<const uint64_t> words, uint64_t n_units,
                               uint32_t weight) {
  static PyObject* name = PyUnicode_InternFromString("damping_factor_term");
  if (!name) py::throw_pending();
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(words.size())));
  for (size_t i = 0; i < words.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::unsigned_integer(words[i]).release());
  }
  py::Ref kind = py::unsigned_integer(static_cast<uint32_t>(basis_kind));
  py::Ref units = py::unsigned_integer(n_units);
  py::Ref w = py::unsigned_integer(weight);
  PyObject* args[] = {model_, kind.get(), list.get(), units.get(), w.get()};
  py::Ref result = py::Ref::steal(PyObject_VectorcallMethod(name, args, 5, nullptr));
  return py::to_f64(result.get());
}

std::optional<ResolvedNoise> resolve_noise(PyObject* model, size_t max_weight,
                                           BasisKind basis_kind) {
  if (model == nullptr || model == Py_None) return std::nullopt;

  if (const UniformNoiseModel* uniform = bind::uniform_noise_model_of(model)) {
    return resolved(WeightTable{uniform_weight_table(*uniform, max_weight)});
  }

  if (const NativeNoiseModel* native = bind::native_noise_model_of(model)) {
    const NativeNoiseHandle& handle = native->handle;
    const uint32_t bits = handle.depends().bits();
    if (bits & Depends::kKeyWords) {
      return resolved(TermKernel{run_kernel(handle, model)});
    }
    if (bits & Depends::kLayer) {
      return resolved(LayeredWeightTable{run_kernel(handle, model)});
    }
    WeightTable table;
    retabulate(handle, basis_kind, max_weight, LayerContext{}, table.table);
    return resolved(std::move(table));
  }

  // One level of GateNoiseModel is looked through; the inner object is taken as it is.
  PyObject* target = bind::gate_noise_model_inner(model);
  if (!target) target = model;

  py::Ref per_term = py::Ref::steal_nullable(PyObject_GetAttrString(target, "damping_factor_term"));
  if (per_term) return resolved(PythonTerm{std::make_shared<PythonTermNoise>(target)});
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_pending();
  PyErr_Clear();

  WeightTable table;
  table.table.reserve(max_weight + 1);
  for (size_t w = 0; w <= max_weight; ++w) {
    py::Ref result = py::call_method(target, "damping_factor", py::unsigned_integer(w),
                                     py::unsigned_integer(0));
    table.table.push_back(bind::damping_result(result));
  }
  return resolved(std::move(table));
}

}  // namespace quivex::bind
