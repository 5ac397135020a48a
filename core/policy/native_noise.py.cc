/*
 * Exposes NativeNoiseModel to Python as a subclassable type that holds the model by value.
 * Construction loads the plug-in through construct_plugin. The depends property, factor_term and
 * repr all read the stored handle. Other native code reaches the owned model through
 * native_noise_model_of.
 */
#include "core/policy/native_noise.py.h"

#include "core/policy/native_plugin.py.h"

namespace quivex::bind {
namespace {

const char* const kClassDoc =
    "NativeNoiseModel(path, config=None)\n--\n\n"
    "Noise model backed by a dynamically loaded native plugin.\n"
    "\n"
    "Arguments:\n"
    "    path: Filesystem path to the plugin shared library (.so/.dylib/.dll).\n"
    "    config: Optional JSON string passed once to the plugin's\n"
    "        `quivex_noise_create`, if it exports one.";

const char* const kFactorTermDoc =
    "factor_term($self, basis_kind, words, n_units, weight, layer_index=0, n_layers=0)\n--\n\n"
    "Delegate to the plugin's `quivex_noise_factor`.";

PyTypeObject* create_type();
py::LazyType type(&create_type);

const NativeNoiseModel& self_value(PyObject* self) { return py::value_of<NativeNoiseModel>(self); }

py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return construct_plugin<NativeNoiseModel>("NativeNoiseModel", cls, args, kwargs);
}

// Reports the declared bits, which are the mask that decides whether key words reach the plug-in
// on each factor call.
py::Ref get_depends(PyObject* self) {
  return py::unsigned_integer(self_value(self).handle.depends().bits());
}

py::Ref factor_term(PyObject* self, py::Args a) {
  // The trailing 4 marks the first four arguments as required, which leaves the two layer
  // arguments optional, as in the docstring's defaults of 0.
  static const py::Signature<6> sig{
      "factor_term", {"basis_kind", "words", "n_units", "weight", "layer_index", "n_layers"}, 4};
  auto [kind_obj, words_obj, units_obj, weight_obj, layer_obj, total_obj] = sig.bind(a);
  // The converted arguments go straight to factor_raw. Undeclared key words are therefore dropped
  // and n_units is cut to 32 bits, exactly as in kernel calls.
  const TermCallArgs t =
      term_call_args(kind_obj, words_obj, units_obj, weight_obj, nullptr, layer_obj, total_obj);
  const NativeNoiseHandle& handle = self_value(self).handle;
  return py::floating(
      handle.factor_raw(t.basis_kind, t.words, t.n_units, t.weight, t.layer_index, t.n_layers));
}

py::Ref repr(PyObject* self) {
  return plugin_repr("NativeNoiseModel", self_value(self).handle.depends());
}

PyTypeObject* create_type() {
  return py::TypeBuilder::for_value<NativeNoiseModel>("NativeNoiseModel", kClassDoc,
                                                      py::Subclassing::Allowed)
      .constructor<&construct>()
      .property<&plugin_abi_version>("abi_version", kAbiVersionDoc)
      .property<&get_depends>(
          "depends",
          "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
          "2 = reads the layer index. 0 means a function of weight alone.")
      .method<&factor_term>("factor_term", kFactorTermDoc)
      .repr<&repr>()
      .create();
}

}  // namespace

PyTypeObject* native_noise_model_type() { return type.get(); }

// An object that fails the type check yields null rather than raising, so callers can test for a
// native noise model before relying on one.
const NativeNoiseModel* native_noise_model_of(PyObject* o) {
  return type.check(o) ? &self_value(o) : nullptr;
}

}  // namespace quivex::bind
