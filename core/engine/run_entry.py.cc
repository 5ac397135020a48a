#include "core/engine/run_entry.py.h"

#include <variant>

namespace quivex {

std::vector<std::vector<py::Ref>> circuit_gate_objects(PyObject* circuit) {
  py::Ref layers = py::getattr(circuit, "layers");
  return py::sequence_items<std::vector<py::Ref>>(layers.get(), [](PyObject* layer) {
    return py::sequence_items<py::Ref>(layer, [](PyObject* gate) { return py::Ref::borrow(gate); });
  });
}

std::optional<uint64_t> qiskit_gate_index(PyObject* gate) {
  py::Ref value = py::Ref::steal_nullable(PyObject_GetAttrString(gate, "qiskit_gate_idx"));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (value.get() == Py_None || !PyIndex_Check(value.get())) return std::nullopt;
  py::Ref index = py::Ref::steal_nullable(PyNumber_Index(value.get()));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

void refuse_unit_beyond_run(size_t layer, size_t gate, const char* unit_name, uint64_t unit, uint64_t n_units) {
  const std::string unit_text(unit_name);
  py::raise(PyExc_ValueError, "quivex: gate " + std::to_string(gate) + " of layer " + std::to_string(layer) +
                                  " acts on " + unit_text + " " + std::to_string(unit) + ", but the observable has " +
                                  std::to_string(n_units) + " " + unit_text + (n_units == 1 ? "" : "s"));
}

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
  py::Ref result = py::Ref::steal(
      PyObject_VectorcallMethod(name, args, 5, nullptr));
  return py::to_f64(result.get());
}

std::optional<LayerNoise> layer_noise_of(const std::optional<ResolvedNoise>& noise,
                                         std::optional<PythonTermNoise>& python) {
  if (!noise) return std::nullopt;
  return std::visit(
      [&](const auto& kind) -> LayerNoise {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, WeightTable>) {
          return FixedWeightNoise{std::span<const double>(kind.table)};
        } else if constexpr (std::is_same_v<K, LayeredWeightTable>) {
          return LayeredWeightNoise{kind.kernel.get()};
        } else if constexpr (std::is_same_v<K, TermKernel>) {
          return KeyNoise{kind.kernel.get()};
        } else {
          python.emplace(kind.object.get());
          return PerTermNoise{&*python};
        }
      },
      noise->kind);
}

}  // namespace quivex
