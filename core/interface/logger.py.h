// The Python class Logger over the run-log settings of logger.h.
#pragma once

#include "core/interface/logger.h"
#include "core/interface/pyapi.py.h"

namespace quivex::bind {

PyTypeObject* logger_type();

/// The settings of a Logger instance (subclasses included); anything else raises TypeError
/// "'<type>' object cannot be cast as 'Logger'", prefixed with "argument '<arg>': " when
/// `arg` is given.
const Logger& logger_from_python(PyObject* o, const char* arg = nullptr);

}  // namespace quivex::bind
