// The numeric propagator classes, PauliPropagator and MajoranaPropagator: one design for
// both algebras. An instance owns one RunConfig (its private worker pool, noise object,
// truncator list, run-log and progress settings) behind a borrow flag: the setters and the
// run methods hold it exclusively for the whole call, the run included (which releases the
// interpreter lock), the properties share it, so a second Python thread reaching the same
// propagator during a run fails at once with "Already borrowed" (or "Already mutably
// borrowed" for a property) instead of waiting or racing.
//
// The configuration members do not depend on the algebra (propagator.py.cc); the run
// methods are templates over the algebra's traits (`Algebra` below).
#pragma once

#include <utility>

#include "core/engine/run_config.py.h"
#include "core/interface/borrow.h"
#include "core/interface/pyapi.h"

namespace quivex::bind {

/// The native part of a propagator object.
struct PropagatorState {
  explicit PropagatorState(RunConfig c) : cfg(std::move(c)) {}
  BorrowFlag flag;
  RunConfig cfg;
};

inline PropagatorState& propagator_state(PyObject* self) {
  return py::value_of<PropagatorState>(self);
}

/// The doc strings of one propagator class and its members; the class's and the methods'
/// start with their signature block.
struct PropagatorDocs {
  const char* cls;
  const char* propagate;
  const char* expectation_value;
  const char* set_noise;
  const char* set_truncation;
  const char* noise;
  const char* truncators;
};

// The shared members. The constructor converts, in order: noise, n_threads, logger,
// pin_threads, progress_bar, progress_every, then the truncation argument; it refuses
// surrogate-only truncators and finally builds the configuration with its pool.
py::Ref propagator_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs);
py::Ref propagator_noise(PyObject* self);
py::Ref propagator_truncators(PyObject* self);
py::Ref propagator_set_noise(PyObject* self, py::Args a);
py::Ref propagator_set_truncation(PyObject* self, py::Args a);
int propagator_traverse(PyObject* self, visitproc visit, void* arg);
int propagator_clear(PyObject* self);

/// Creates the propagator class of `Algebra`, which names it (`kPropagatorName`), gives
/// its doc strings (`kPropagatorDocs`) and its run methods (`propagate`,
/// `expectation_value`, of the MethodFn shape).
template <class Algebra>
PyTypeObject* create_propagator_type() {
  const PropagatorDocs& docs = Algebra::kPropagatorDocs;
  return py::TypeBuilder::for_value<PropagatorState>(Algebra::kPropagatorName, docs.cls,
                                                     py::Subclassing::Final)
      .gc(&propagator_traverse, &propagator_clear)
      .template constructor<&propagator_new>()
      .template property<&propagator_noise>("noise", docs.noise)
      .template property<&propagator_truncators>("truncators", docs.truncators)
      .template method<&propagator_set_noise>("set_noise", docs.set_noise)
      .template method<&propagator_set_truncation>("set_truncation", docs.set_truncation)
      .template method<&Algebra::propagate>("propagate", docs.propagate)
      .template method<&Algebra::expectation_value>("expectation_value",
                                                    docs.expectation_value)
      .create();
}

}  // namespace quivex::bind
