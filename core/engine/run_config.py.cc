/*
 * Fills a RunConfig from Python arguments: the pool is built first, then a Logger's filename and
 * interval are copied, and the record keeps its own reference to the noise object when it is
 * neither null nor None.
 */
#include "core/engine/run_config.py.h"

#include "core/engine/worker_pool.h"
#include "core/interface/logger.py.h"

namespace quivex::bind {

RunConfig RunConfig::create(PyObject* noise, std::vector<Truncator> truncators,
                            std::optional<uint64_t> n_threads, PyObject* logger,
                            bool pin_threads, bool progress_bar, uint64_t progress_every) {
  RunConfig cfg;
  cfg.pool = build_worker_pool(n_threads, pin_threads);
  if (logger && logger != Py_None) {
    const Logger& settings = bind::logger_from_python(logger);
    cfg.log_filename = settings.filename;
    cfg.log_every = settings.log_every;
  }
  // A progress interval of 0 is stored as 1, so the stored interval is never zero.
  cfg.progress_every = progress_every == 0 ? 1 : progress_every;
  if (noise && noise != Py_None) cfg.noise = py::Ref::borrow(noise);
  cfg.truncators = std::move(truncators);
  cfg.progress_bar = progress_bar;
  return cfg;
}

}  // namespace quivex::bind
