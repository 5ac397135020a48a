/*
 * Builds the Python type NativeTruncator, whose instances each hold a `NativeTruncator` handle.
 * The type is created on first use through a `LazyType`. Construction goes through the shared
 * `construct_plugin`, which loads the library and raises loading errors as OSError or ValueError.
 * `keep_term` converts its arguments with `term_call_args` and calls `keep_raw`, while `depends`
 * and the repr read the handle's dependency bits. `native_truncator_to_python` wraps an existing
 * handle in a new object that shares the same plug-in.
 */
#include "core/policy/native_truncator.py.h"

#include "core/policy/native_plugin.py.h"

namespace quivex::bind {
namespace {

const char* const kClassDoc =
    "NativeTruncator(path, config=None)\n--\n\n"
    "Truncation policy backed by a dynamically loaded native plugin.\n"
    "\n"
    "Arguments:\n"
    "    path: Filesystem path to the plugin shared library (.so/.dylib/.dll).\n"
    "    config: Optional JSON string passed once to the plugin's\n"
    "        `quivex_truncator_create`, if it exports one.";

const char* const kKeepTermDoc =
    "keep_term($self, basis_kind, words, n_units, weight, coeff_magnitude, layer_index=0, "
    "n_layers=0)\n--\n\n"
    "Delegate to the plugin's `quivex_truncator_keep`.";

// Declared ahead so that `type` can name the builder, which is defined further down and runs only
// when the type is first needed.
PyTypeObject* create_type();
py::LazyType type(&create_type);

// Valid only for instances of this type or a subclass; callers outside this file go through
// `native_truncator_of`, which checks first.
const NativeTruncator& self_value(PyObject* self) { return py::value_of<NativeTruncator>(self); }

py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return construct_plugin<NativeTruncator>("NativeTruncator", cls, args, kwargs);
}

py::Ref get_depends(PyObject* self) {
  // The bits as a plain unsigned integer: 3 means both the key and the layer index are read.
  return py::unsigned_integer(self_value(self).depends().bits());
}

py::Ref keep_term(PyObject* self, py::Args a) {
  // Five of the seven arguments are required. When `layer_index` and `n_layers` are omitted they
  // bind as null and `term_call_args` turns them into 0.
  static const py::Signature<7> sig{"keep_term",
                                    {"basis_kind", "words", "n_units", "weight",
                                     "coeff_magnitude", "layer_index", "n_layers"},
                                    5};
  auto [kind_obj, words_obj, units_obj, weight_obj, mag_obj, layer_obj, total_obj] = sig.bind(a);
  const TermCallArgs t =
      term_call_args(kind_obj, words_obj, units_obj, weight_obj, mag_obj, layer_obj, total_obj);
  // `n_units` reaches the plug-in cut to its low 32 bits, as in every `keep_raw` call.
  return py::boolean(self_value(self).keep_raw(t.basis_kind, t.words, t.n_units, t.weight,
                                               t.coeff_magnitude, t.layer_index, t.n_layers));
}

py::Ref repr(PyObject* self) { return plugin_repr("NativeTruncator", self_value(self).depends()); }

PyTypeObject* create_type() {
  // Subclassing is allowed, and `type.check` in `native_truncator_of` accepts subclass instances
  // too.
  return py::TypeBuilder::for_value<NativeTruncator>("NativeTruncator", kClassDoc,
                                                     py::Subclassing::Allowed)
      .constructor<&construct>()
      .property<&plugin_abi_version>("abi_version", kAbiVersionDoc)
      .property<&get_depends>(
          "depends",
          "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
          "2 = reads the layer index. 0 means weight and magnitude alone.")
      .method<&keep_term>("keep_term", kKeepTermDoc)
      .repr<&repr>()
      .create();
}

}  // namespace

PyTypeObject* native_truncator_type() { return type.get(); }

const NativeTruncator* native_truncator_of(PyObject* o) {
  // The returned pointer points into the object and is valid only while `o` is alive.
  return type.check(o) ? &self_value(o) : nullptr;
}

py::Ref native_truncator_to_python(NativeTruncator value) {
  // `value` is taken by value, so the new object holds another reference to the same inner
  // plug-in; destroy waits for the last holder.
  return py::alloc_instance<NativeTruncator>(type.get(), std::move(value));
}

}  // namespace quivex::bind
