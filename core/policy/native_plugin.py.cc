#include "core/policy/native_plugin.py.h"

namespace quivex::bind {

void raise_plugin_error(const PluginError& e) {
  PyObject* type = e.kind() == ErrorKind::OS ? PyExc_OSError : PyExc_ValueError;
  // The message holds the path's file-system bytes: decoding them the same way gives the
  // path back as the caller wrote it (and any other bytes of the loader's text survive).
  py::Ref text = py::fs_path_to_str(e.message());
  PyErr_SetObject(type, text.get());
  py::throw_pending();
}

PluginArgs plugin_args(const char* cls, PyObject* args, PyObject* kwargs) {
  const py::Signature<2> sig{cls, {"path", "config"}, 1};
  auto [path_obj, config_obj] = sig.bind(args, kwargs);
  PluginArgs out;
  out.path = py::to_fs_path(path_obj, "path");
  if (config_obj && config_obj != Py_None) {
    if (!PyUnicode_Check(config_obj)) py::wrong_type("config", "str", config_obj);
    // The arguments outlive the construction call that loads the plug-in.
    out.config = [config_obj] { return std::optional<std::string>(py::to_utf8(config_obj, "config")); };
  }
  return out;
}

TermCallArgs term_call_args(PyObject* basis_kind, PyObject* words, PyObject* n_units,
                            PyObject* weight, PyObject* coeff_magnitude, PyObject* layer_index,
                            PyObject* n_layers) {
  TermCallArgs out;
  out.basis_kind = py::to_u32(basis_kind, "basis_kind");
  out.words = py::to_u64_vector(words, "words");
  out.n_units = py::to_u64(n_units, "n_units");
  out.weight = py::to_u32(weight, "weight");
  if (coeff_magnitude) out.coeff_magnitude = py::to_f64(coeff_magnitude, "coeff_magnitude");
  if (layer_index) out.layer_index = py::to_u32(layer_index, "layer_index");
  if (n_layers) out.n_layers = py::to_u32(n_layers, "n_layers");
  if (out.basis_kind > 1) {
    py::raise(PyExc_ValueError,
              "basis_kind must be 0 (Pauli) or 1 (Majorana), got " + std::to_string(out.basis_kind));
  }
  return out;
}

py::Ref plugin_abi_version(PyObject*) { return py::unsigned_integer(QUIVEX_PLUGIN_ABI_VERSION); }

py::Ref plugin_repr(const char* cls, Depends depends) {
  return py::str(std::string(cls) + "(<native plugin, depends=" + std::to_string(depends.bits()) +
                 ">)");
}

}  // namespace quivex::bind
