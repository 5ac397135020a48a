/*
 * Defines two Python noise-model types, each built on first use by a `LazyType`. UniformNoiseModel
 * holds a `UniformNoiseModel` value whose damping can be read and set; `damping_factor` computes
 * the factor from a weight, and `apply_noise` hands a copy of the model to the term sum's
 * `apply_damping`. GateNoiseModel wraps any Python object and forwards its three methods to it,
 * converting the arguments before the call and the numeric result after it. Because the wrapped
 * object can refer back to the wrapper, that type supports garbage collection through `traverse`
 * and `clear`. The functions at the end let other code recognise both types and reach the uniform
 * value or the wrapped object.
 */
#include "core/policy/noise_models.py.h"

#include <vector>

namespace quivex::bind {
namespace {

// ---------------------------------------------------------------------------------------
// UniformNoiseModel

const char* const kUniformDoc =
    "UniformNoiseModel(damping)\n--\n\n"
    "Exponential damping noise: each term of weight w is scaled by \\(\\exp(-\\gamma w)\\), "
    "where \\(w\\) is the term's Pauli weight.\n"
    "\n"
    "Arguments:\n"
    "    damping: Damping rate \\(\\gamma\\).";

const char* const kUniformFactorDoc =
    "damping_factor($self, term_weight, active_modes)\n--\n\n"
    "Return \\(\\exp(-\\gamma w)\\): the multiplicative factor applied to a term's coefficient.\n"
    "\n"
    "Arguments:\n"
    "    term_weight: Pauli weight of the term.\n"
    "    active_modes: Unused for uniform noise; present for API compatibility.";

const char* const kApplyNoiseDoc =
    "apply_noise($self, term_sum)\n--\n\n"
    "Apply uniform damping to all terms in *term_sum* in-place.\n"
    "\n"
    "Arguments:\n"
    "    term_sum: A MajoranaTermSum or PauliTermSum to damp in-place.";

PyTypeObject* create_uniform_type();
py::LazyType uniform_type(&create_uniform_type);

UniformNoiseModel& uniform_value(PyObject* self) { return py::value_of<UniformNoiseModel>(self); }

py::Ref uniform_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  // `damping` is required and converted to a double with no range check: negative, NaN and
  // infinite rates are stored as given.
  static const py::Signature<1> sig{"UniformNoiseModel", {"damping"}};
  auto [damping_obj] = sig.bind(args, kwargs);
  return py::alloc_instance<UniformNoiseModel>(
      cls, UniformNoiseModel{py::to_f64(damping_obj, "damping")});
}

py::Ref get_damping(PyObject* self) { return py::floating(uniform_value(self).damping); }
// Same conversion as the constructor. Objects already handed to `apply_damping` hold their own
// copies and keep the old rate.
void set_damping(PyObject* self, PyObject* v) {
  uniform_value(self).damping = py::to_f64(v, "damping");
}

// Shared by both `damping_factor` methods so that the uniform and gate versions bind the same
// argument names.
const py::Signature<2> kFactorSig{"damping_factor", {"term_weight", "active_modes"}};

py::Ref uniform_damping_factor(PyObject* self, py::Args a) {
  auto [weight_obj, modes_obj] = kFactorSig.bind(a);
  // The weight must fit in 32 bits. With damping 0.5, weight 2 gives exp(-1), about 0.368.
  const uint32_t weight = py::to_u32(weight_obj, "term_weight");
  (void)py::to_u32(modes_obj, "active_modes");  // checked, then unused
  return py::floating(uniform_value(self).damping_factor(weight));
}

py::Ref uniform_apply_noise(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"apply_noise", {"term_sum"}};
  auto [term_sum] = sig.bind(a);
  // A new instance of exactly UniformNoiseModel holding a copy of the current value, so subclass
  // overrides are not seen through it and later changes to `self` do not reach it.
  py::Ref fresh = py::alloc_instance<UniformNoiseModel>(uniform_type.get(), uniform_value(self));
  // The result of `apply_damping` is dropped and the method returns None.
  py::call_method(term_sum, "apply_damping", std::move(fresh), py::integer(0));
  return py::none();
}

PyTypeObject* create_uniform_type() {
  return py::TypeBuilder::for_value<UniformNoiseModel>("UniformNoiseModel", kUniformDoc,
                                                       py::Subclassing::Allowed)
      .constructor<&uniform_new>()
      .property<&get_damping, &set_damping>("damping", nullptr)
      .method<&uniform_damping_factor>("damping_factor", kUniformFactorDoc)
      .method<&uniform_apply_noise>("apply_noise", kApplyNoiseDoc)
      .create();
}

// ---------------------------------------------------------------------------------------
// GateNoiseModel

const char* const kGateDoc =
    "GateNoiseModel(inner)\n--\n\n"
    "Noise model that delegates to an inner Python object's damping_factor and apply_noise.\n"
    "\n"
    "Arguments:\n"
    "    inner: Python object exposing damping_factor(weight, active_modes) -> float\n"
    "           and apply_noise(term_sum) methods.";

const char* const kGateFactorDoc =
    "damping_factor($self, term_weight, active_modes)\n--\n\n"
    "Delegate to the wrapped model's `damping_factor` method.";

const char* const kGateFactorTermDoc =
    "damping_factor_term($self, basis_kind, words, n_units, weight)\n--\n\n"
    "Delegate to the wrapped model's `damping_factor_term` method.\n"
    "\n"
    "Only meaningful for a wrapped object that defines one; propagation\n"
    "unwraps this model and calls the inner object directly, so this exists\n"
    "for symmetry with `damping_factor` rather than as the hot path.\n"
    "\n"
    "Arguments:\n"
    "    basis_kind: 0 for Pauli, 1 for Majorana.\n"
    "    words: The term's raw basis-string words, two bits per unit.\n"
    "    n_units: Qubits (Pauli) or modes (Majorana) of the register.\n"
    "    weight: The term's weight.";

const char* const kGateApplyNoiseDoc =
    "apply_noise($self, term_sum)\n--\n\n"
    "Delegate to the wrapped model's `apply_noise` method.";

// The wrapped object; it can refer back to the wrapper, so the type takes part in GC.
struct GateNoise {
  py::Ref inner;

  int traverse(visitproc visit, void* arg) const {
    // `Py_VISIT` skips null, so an instance that has been cleared reports no references.
    Py_VISIT(inner.get());
    return 0;
  }
  // Any code that runs during the release and reaches this wrapper already finds None through
  // `inner_or_none`.
  void clear() { py::Ref dropped = std::move(inner); }  // released after the field is empty
};

PyTypeObject* create_gate_type();
py::LazyType gate_type(&create_gate_type);

GateNoise& gate_value(PyObject* self) { return py::value_of<GateNoise>(self); }

// The wrapped object, None once the collector has cleared it.
PyObject* inner_or_none(PyObject* self) {
  PyObject* inner = gate_value(self).inner.get();
  return inner ? inner : Py_None;
}

py::Ref gate_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<1> sig{"GateNoiseModel", {"inner"}};
  auto [inner] = sig.bind(args, kwargs);
  // Any object is accepted; whether it has the methods is found out only when one is called.
  return py::alloc_instance<GateNoise>(cls, GateNoise{py::Ref::borrow(inner)});
}

// Gives None once the collector has cleared the wrapped object.
py::Ref get_inner(PyObject* self) { return py::Ref::borrow(inner_or_none(self)); }

py::Ref gate_damping_factor(PyObject* self, py::Args a) {
  auto [weight_obj, modes_obj] = kFactorSig.bind(a);
  const uint32_t weight = py::to_u32(weight_obj, "term_weight");
  // `active_modes` is checked as a 32-bit value here and passed on to the wrapped object.
  const uint32_t modes = py::to_u32(modes_obj, "active_modes");
  // The call holds a reference of its own to the wrapped object, so a collection that clears the
  // field during the call does not free it.
  py::Ref inner = py::Ref::borrow(inner_or_none(self));
  py::Ref result = py::call_method(inner.get(), "damping_factor", py::unsigned_integer(weight),
                                   py::unsigned_integer(modes));
  // The wrapped method's return value goes through `damping_result`, the same conversion used for
  // wrapped objects elsewhere.
  return py::floating(damping_result(result));
}

py::Ref gate_damping_factor_term(PyObject* self, py::Args a) {
  static const py::Signature<4> sig{"damping_factor_term",
                                    {"basis_kind", "words", "n_units", "weight"}};
  auto [kind_obj, words_obj, units_obj, weight_obj] = sig.bind(a);
  const uint32_t basis_kind = py::to_u32(kind_obj, "basis_kind");
  const std::vector<uint64_t> words = py::to_u64_vector(words_obj, "words");
  // Here `n_units` is kept at the full 64 bits, unlike the plug-in calls.
  const uint64_t n_units = py::to_u64(units_obj, "n_units");
  const uint32_t weight = py::to_u32(weight_obj, "weight");
  std::vector<py::Ref> items;
  items.reserve(words.size());
  // Each word becomes a Python int, and they are passed as a new list whatever sequence was given.
  for (uint64_t w : words) items.push_back(py::unsigned_integer(w));
  py::Ref inner = py::Ref::borrow(inner_or_none(self));
  py::Ref result = py::call_method(inner.get(), "damping_factor_term",
                                   py::unsigned_integer(basis_kind), py::list(std::move(items)),
                                   py::unsigned_integer(n_units), py::unsigned_integer(weight));
  return py::floating(damping_result(result));
}

py::Ref gate_apply_noise(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"apply_noise", {"term_sum"}};
  auto [term_sum] = sig.bind(a);
  py::Ref inner = py::Ref::borrow(inner_or_none(self));
  // The term sum is passed on with a reference of its own, and the wrapped method's result is
  // ignored.
  py::call_method(inner.get(), "apply_noise", py::Ref::borrow(term_sum));
  return py::none();
}

PyTypeObject* create_gate_type() {
  // Subclassing is allowed; `gate_type.check` below also accepts subclass instances.
  return py::TypeBuilder::for_value<GateNoise>("GateNoiseModel", kGateDoc,
                                               py::Subclassing::Allowed)
      .constructor<&gate_new>()
      .property<&get_inner>("inner", "The wrapped Python noise model object.")
      .method<&gate_damping_factor>("damping_factor", kGateFactorDoc)
      .method<&gate_damping_factor_term>("damping_factor_term", kGateFactorTermDoc)
      .method<&gate_apply_noise>("apply_noise", kGateApplyNoiseDoc)
      .create();
}

}  // namespace

PyTypeObject* uniform_noise_model_type() { return uniform_type.get(); }
PyTypeObject* gate_noise_model_type() { return gate_type.get(); }

const UniformNoiseModel* uniform_noise_model_of(PyObject* o) {
  // Points into the object's value and is valid only while `o` is alive.
  return uniform_type.check(o) ? &uniform_value(o) : nullptr;
}

PyObject* gate_noise_model_inner(PyObject* o) {
  // Null for any other object and None for a cleared wrapper; otherwise a borrowed pointer, with
  // no reference added.
  return gate_type.check(o) ? inner_or_none(o) : nullptr;
}

// Converts with `to_f64` and no argument name.
double damping_result(const py::Ref& result) { return py::to_f64(result.get()); }

}  // namespace quivex::bind
