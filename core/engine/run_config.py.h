// RunConfig: the settings of one numeric propagator, built once by its constructor and
// handed to every run: its private worker pool, the noise object (any Python object, kept
// alive here so native handle copies of a run stay valid), the resolved truncator list,
// the run-log settings copied from a Logger and the progress-bar settings. Between runs the
// propagator may replace `noise` and `truncators`; the rest stays as built. The record
// holds a Python reference, so it must be dropped with the interpreter lock held, and the
// owning Python object should report it to the garbage collector (traverse / clear, which
// makes a value type holding a RunConfig collectable by itself); a surrogate propagator
// keeps one without a noise object and reports nothing. Python-facing: include
// only from binding code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/thread_pool.h"
#include "core/interface/pyapi.py.h"
#include "core/policy/truncators.h"

namespace quivex::bind {

/// The settings record of one numeric propagator.
struct RunConfig {
  std::shared_ptr<ThreadPool> pool;
  py::Ref noise;  // null: no noise object
  std::vector<Truncator> truncators;
  std::optional<std::string> log_filename;
  uint64_t log_every = 1;
  bool progress_bar = false;
  uint64_t progress_every = 1;

  /// With the interpreter lock held. `noise` and `logger` may be null or None. Builds the
  /// pool first (RuntimeError when a worker cannot be started), then takes the Logger's
  /// settings (TypeError for another object); nothing remains after a failure.
  static RunConfig create(PyObject* noise, std::vector<Truncator> truncators,
                          std::optional<uint64_t> n_threads, PyObject* logger, bool pin_threads,
                          bool progress_bar, uint64_t progress_every);

  /// For the owner's tp_traverse / tp_clear.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(noise.get());
    return 0;
  }
  void clear() { py::Ref dropped = std::move(noise); }
};

}  // namespace quivex::bind
