/*
 * Exposes the run-log settings to Python as the Logger type, whose filename and log_every
 * properties are given only getters. The type object is built on first use, and logger_from_python
 * checks an object against it before handing out the stored settings.
 */
#include "core/interface/logger.py.h"

namespace quivex::bind {
namespace {

const char* const kClassDoc =
    "Logger(filename, log_every=1)\n--\n\n"
    "Structured event logger for propagator runs, writing JSON Lines to a file.\n"
    "\n"
    "Arguments:\n"
    "    filename: Path to write the JSON Lines event log.\n"
    "    log_every: Emit a gate-event record every N gate applications (default 1).";

PyTypeObject* create_type();
py::LazyType type(&create_type);

const Logger& self_value(PyObject* self) { return py::value_of<Logger>(self); }

py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<2> sig{"Logger", {"filename", "log_every"}, 1};
  auto [filename_obj, every_obj] = sig.bind(args, kwargs);
  std::string filename = py::to_fs_path(filename_obj, "filename");
  // An omitted log_every becomes 1, and an explicit 0 also ends up as 1 because the Logger
  // constructor stores 0 as 1.
  const uint64_t log_every = every_obj ? py::to_u64(every_obj, "log_every") : 1;
  return py::alloc_instance<Logger>(cls, std::move(filename), log_every);
}

py::Ref get_filename(PyObject* self) { return py::fs_path_to_str(self_value(self).filename); }
py::Ref get_log_every(PyObject* self) { return py::unsigned_integer(self_value(self).log_every); }

PyTypeObject* create_type() {
  return py::TypeBuilder::for_value<Logger>("Logger", kClassDoc, py::Subclassing::Final)
      .constructor<&construct>()
      .property<&get_filename>("filename", nullptr)
      .property<&get_log_every>("log_every", nullptr)
      .create();
}

}  // namespace

PyTypeObject* logger_type() { return type.get(); }

const Logger& logger_from_python(PyObject* o, const char* arg) {
  if (!type.check(o)) {
    // With an argument name the error names that argument; without one, the generic cast error is
    // raised.
    if (arg) py::wrong_type(arg, "Logger", o);
    py::cast_error(o, "Logger");
  }
  return self_value(o);
}

}  // namespace quivex::bind
