/*
 * Holds the parts of the numeric propagator classes that do not depend on the algebra. These turn
 * constructor arguments into a RunConfig, screen the truncation pipeline, and implement the noise
 * property and its setter. propagator_new binds seven arguments, then run_config_from_args
 * converts the scalar ones in a fixed order before it resolves the truncation and creates the
 * configuration. The noise getter takes the instance's borrow flag shared, and the setter takes it
 * exclusive.
 */
#include "core/interface/propagator.py.h"

#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/policy/truncators.py.h"

namespace quivex::bind {
namespace {

// Treats an omitted argument (null after binding) and an explicit None alike.
bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

// The truncators only the surrogate build understands never reach a numeric run.
void refuse_surrogate_only(const std::vector<Truncator>& truncators) {
  // The first surrogate-only truncator found raises ValueError; an empty list passes.
  for (const Truncator& t : truncators) {
    if (std::holds_alternative<FrequencyTruncator>(t) ||
        std::holds_alternative<MonomialBudget>(t) || std::holds_alternative<Simplify>(t)) {
      py::raise(PyExc_ValueError,
                "FrequencyTruncator/MonomialBudget/Simplify only apply to surrogate "
                "propagation; use WeightTruncator / CoefficientTruncator / TermBudget with the "
                "numerical propagator");
    }
  }
}

// The class name without its module, for argument-binding messages.
const char* class_name(PyTypeObject* cls) {
  const char* dot = std::strrchr(cls->tp_name, '.');
  // For a tp_name like "quivex._native_core.PauliPropagator" this yields "PauliPropagator"; a name
  // without a dot is returned whole.
  return dot ? dot + 1 : cls->tp_name;
}

}  // namespace

std::vector<Truncator> numeric_truncators(PyObject* truncation) {
  std::vector<Truncator> list = resolve_truncation(truncation);
  refuse_surrogate_only(list);
  return list;
}

RunConfig run_config_from_args(const RunArgs& a, const RunArgRules& rules) {
  std::optional<uint64_t> n_threads;
  // An absent n_threads stays empty, which leaves the thread count to RunConfig::create.
  if (!absent(a.n_threads)) n_threads = py::to_u64(a.n_threads, "n_threads");
  // Only an omitted pin_threads takes the class default; None reaches to_bool_strict, which
  // accepts only True and False.
  const bool pin_threads =
      a.pin_threads ? py::to_bool_strict(a.pin_threads, "pin_threads") : rules.pin_threads;
  const bool progress_bar =
      a.progress_bar ? rules.progress_bar_to_bool(a.progress_bar, "progress_bar") : false;
  // When omitted, progress_every is 1, so the bar ticks after every gate.
  const uint64_t progress_every =
      a.progress_every ? py::to_u64(a.progress_every, "progress_every") : 1;
  // The truncation is resolved after the scalar arguments, so an error in a scalar argument is
  // reported before any truncation error.
  std::vector<Truncator> truncators = rules.resolve_truncation(a.truncation);
  return RunConfig::create(a.noise, std::move(truncators), n_threads, a.logger, pin_threads,
                           progress_bar, progress_every);
}

py::Ref propagator_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  // The signature's name must outlive the call only; each class binds its own.
  const py::Signature<7> sig{class_name(cls),
                             {"noise", "truncation", "n_threads", "logger", "pin_threads",
                              "progress_bar", "progress_every"},
                             0};
  auto [noise, truncation, n_threads, logger, pin_threads, progress_bar, progress_every] =
      sig.bind(args, kwargs);
  RunConfig cfg = run_config_from_args(
      {noise, truncation, n_threads, logger, pin_threads, progress_bar, progress_every},
      {.pin_threads = true,
       .progress_bar_to_bool = &py::to_bool_strict,
       .resolve_truncation = &numeric_truncators});
  // Allocates with the class passed in, so each propagator class gets instances of its own type.
  return py::alloc_instance<PropagatorState>(cls, std::move(cfg));
}

std::optional<std::string> optional_filename(PyObject* o) {
  if (absent(o)) return std::nullopt;
  return py::to_fs_path(o, "filename");
}

py::Ref propagator_noise(PyObject* self) {
  PropagatorState& st = propagator_state(self);
  Shared<RunConfig> cfg(st.flag, st.cfg);
  return cfg->noise ? cfg->noise : py::none();
}

py::Ref propagator_set_noise(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"set_noise", {"noise"}, 0};
  auto [noise] = sig.bind(a);
  PropagatorState& st = propagator_state(self);
  Exclusive<RunConfig> cfg(st.flag, st.cfg);
  // The previous object is released after the field holds the new one.
  py::Ref previous = std::move(cfg->noise);
  cfg->noise = absent(noise) ? py::Ref() : py::Ref::borrow(noise);
  return py::none();
}

}  // namespace quivex::bind
