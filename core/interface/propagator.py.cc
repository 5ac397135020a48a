#include "core/interface/propagator.py.h"

#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/policy/truncators.py.h"

namespace quivex::bind {
namespace {

bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

// The truncators only the surrogate build understands never reach a numeric run.
void refuse_surrogate_only(const std::vector<Truncator>& truncators) {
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

std::vector<Truncator> numeric_truncators(PyObject* truncation) {
  std::vector<Truncator> list = resolve_truncation(truncation);
  refuse_surrogate_only(list);
  return list;
}

// The class name without its module, for argument-binding messages.
const char* class_name(PyTypeObject* cls) {
  const char* dot = std::strrchr(cls->tp_name, '.');
  return dot ? dot + 1 : cls->tp_name;
}

}  // namespace

py::Ref propagator_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  // The signature's name must outlive the call only; each class binds its own.
  const py::Signature<7> sig{class_name(cls),
                             {"noise", "truncation", "n_threads", "logger", "pin_threads",
                              "progress_bar", "progress_every"},
                             0};
  auto [noise, truncation, n_threads_obj, logger, pin_obj, bar_obj, every_obj] =
      sig.bind(args, kwargs);
  std::optional<uint64_t> n_threads;
  if (!absent(n_threads_obj)) n_threads = py::to_u64(n_threads_obj, "n_threads");
  const bool pin_threads = pin_obj ? py::to_bool_strict(pin_obj, "pin_threads") : true;
  const bool progress_bar = bar_obj ? py::to_bool_strict(bar_obj, "progress_bar") : false;
  const uint64_t progress_every = every_obj ? py::to_u64(every_obj, "progress_every") : 1;
  std::vector<Truncator> truncators = numeric_truncators(truncation);
  RunConfig cfg = RunConfig::create(noise, std::move(truncators), n_threads, logger, pin_threads,
                                    progress_bar, progress_every);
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

py::Ref propagator_truncators(PyObject* self) {
  PropagatorState& st = propagator_state(self);
  Shared<RunConfig> cfg(st.flag, st.cfg);
  return to_list(cfg->truncators);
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

py::Ref propagator_set_truncation(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"set_truncation", {"truncation"}, 0};
  auto [truncation] = sig.bind(a);
  PropagatorState& st = propagator_state(self);
  Exclusive<RunConfig> cfg(st.flag, st.cfg);
  std::vector<Truncator> list = numeric_truncators(truncation);
  std::swap(cfg->truncators, list);
  return py::none();
}

}  // namespace quivex::bind
