#include "core/engine/noise_resolution.py.h"

#include <memory>

#include "core/policy/native_noise.py.h"
#include "core/policy/noise_models.py.h"

namespace quivex {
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
  if (per_term) return resolved(PythonTerm{py::Ref::borrow(target)});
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

}  // namespace quivex
