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

PyTypeObject* create_type();
py::LazyType type(&create_type);

const NativeTruncator& self_value(PyObject* self) { return py::value_of<NativeTruncator>(self); }

py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return construct_plugin<NativeTruncator>("NativeTruncator", cls, args, kwargs);
}

py::Ref get_abi_version(PyObject*) { return py::unsigned_integer(QUIVEX_PLUGIN_ABI_VERSION); }

py::Ref get_depends(PyObject* self) {
  return py::unsigned_integer(self_value(self).depends().bits());
}

py::Ref keep_term(PyObject* self, py::Args a) {
  static const py::Signature<7> sig{"keep_term",
                                    {"basis_kind", "words", "n_units", "weight",
                                     "coeff_magnitude", "layer_index", "n_layers"},
                                    5};
  auto [kind_obj, words_obj, units_obj, weight_obj, mag_obj, layer_obj, total_obj] = sig.bind(a);
  const uint32_t basis_kind = py::to_u32(kind_obj, "basis_kind");
  const std::vector<uint64_t> words = py::to_u64_vector(words_obj, "words");
  const uint64_t n_units = py::to_u64(units_obj, "n_units");
  const uint32_t weight = py::to_u32(weight_obj, "weight");
  const double magnitude = py::to_f64(mag_obj, "coeff_magnitude");
  const uint32_t layer_index = layer_obj ? py::to_u32(layer_obj, "layer_index") : 0;
  const uint32_t n_layers = total_obj ? py::to_u32(total_obj, "n_layers") : 0;
  check_basis_kind(basis_kind);
  return py::boolean(self_value(self).keep_raw(basis_kind, words, n_units, weight, magnitude,
                                               layer_index, n_layers));
}

py::Ref repr(PyObject* self) {
  return py::str("NativeTruncator(<native plugin, depends=" +
                 std::to_string(self_value(self).depends().bits()) + ">)");
}

PyTypeObject* create_type() {
  return py::TypeBuilder::for_value<NativeTruncator>("NativeTruncator", kClassDoc,
                                                     py::Subclassing::Allowed)
      .constructor<&construct>()
      .property<&get_abi_version>("abi_version", "The ABI version the loaded plugin declared.")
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
  return type.check(o) ? &self_value(o) : nullptr;
}

py::Ref native_truncator_to_python(NativeTruncator value) {
  return py::alloc_instance<NativeTruncator>(type.get(), std::move(value));
}

}  // namespace quivex::bind
