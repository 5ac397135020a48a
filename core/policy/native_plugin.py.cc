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

void check_basis_kind(uint32_t basis_kind) {
  if (basis_kind > 1) {
    py::raise(PyExc_ValueError,
              "basis_kind must be 0 (Pauli) or 1 (Majorana), got " + std::to_string(basis_kind));
  }
}

}  // namespace quivex::bind
