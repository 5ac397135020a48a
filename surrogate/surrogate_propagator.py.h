// The surrogate propagator classes, PauliSurrogatePropagator and MajoranaSurrogatePropagator:
// one design for both algebras. An instance owns its settings record (a private worker pool,
// never pinned; the truncation pipeline; the log file name and log_every of its Logger; the
// progress-bar settings) behind a borrow flag: `build` and `set_truncation` hold it
// exclusively for the whole call (a build also while the interpreter lock is released), the
// `truncators` property shares it, so a second Python thread reaching the propagator during
// a build fails at once with "Already borrowed" (or "Already mutably borrowed").
//
// `build(observable, circuit, initial_state=None)` converts every Python object it needs
// while holding the lock: the observable's terms (held shared for the call), the circuit's
// n_params and its gates in processing order (last layer first, last gate first), the
// reference state, the folded truncation settings and the progress bar. With a non-empty
// observable a generator acting on a unit at or beyond the observable's unit count is
// refused (ValueError naming the gate's place, the unit and the count) before any work, as
// is a term or generator beyond the widest key when the observable is wider still. A
// Majorana observable of n modes builds over ceil(n / 2) sites, so the last mode of an odd
// count keeps its place. The build then runs on the propagator's pool without the lock, handed
// over as a numeric run is (run_released in core/engine/run_entry.py.h, which also closes the
// bar); then an error is raised, or the flush log written (its OSError loses the model) and
// the model returned as a new PauliSurrogateModel or MajoranaSurrogateModel.
#pragma once

#include "core/interface/pyapi.py.h"

namespace quivex::bind {

PyTypeObject* pauli_surrogate_propagator_type();
PyTypeObject* majorana_surrogate_propagator_type();

}  // namespace quivex::bind
