#include "surrogate/frequency_truncation_policy.py.h"

#include <string>
#include <tuple>
#include <utility>

#include "core/interface/number_format.h"

namespace quivex::bind {
namespace {

using Policy = FrequencyTruncationPolicy;
using Range = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;

PyTypeObject* create_type();
py::LazyType type(&create_type);

Policy& self_value(PyObject* self) { return py::value_of<Policy>(self); }

bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

std::optional<uint64_t> optional_u64(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u64(o, arg);
}
std::optional<uint32_t> optional_u32(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u32(o, arg);
}
py::Ref to_python(const std::optional<uint64_t>& v) { return v ? py::unsigned_integer(*v) : py::none(); }

// A tuple (or tuple subclass) of exactly two entries, each None or a count.
Range to_range(PyObject* o, const char* arg) {
  if (!PyTuple_Check(o)) py::wrong_type(arg, "tuple", o);
  if (PyTuple_GET_SIZE(o) != 2) {
    py::raise_type_error("argument '" + std::string(arg) + "' must be a tuple of length 2, not " +
                         std::to_string(PyTuple_GET_SIZE(o)));
  }
  std::optional<uint64_t> lo = optional_u64(PyTuple_GET_ITEM(o, 0), arg);
  std::optional<uint64_t> hi = optional_u64(PyTuple_GET_ITEM(o, 1), arg);
  return {lo, hi};
}

py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<3> sig{
      "FrequencyTruncationPolicy", {"max_frequency", "weight_cutoff", "truncation_range"}, 0};
  auto [freq_obj, weight_obj, range_obj] = sig.bind(args, kwargs);
  Policy p;
  p.max_frequency = optional_u64(freq_obj, "max_frequency");
  p.weight_cutoff = optional_u32(weight_obj, "weight_cutoff");
  if (!absent(range_obj)) std::tie(p.min_terms, p.max_terms) = to_range(range_obj, "truncation_range");
  return py::alloc_instance<Policy>(cls, p);
}

py::Ref get_max_frequency(PyObject* self) { return to_python(self_value(self).max_frequency); }
void set_max_frequency(PyObject* self, PyObject* v) {
  self_value(self).max_frequency = optional_u64(v, "max_frequency");
}
py::Ref get_weight_cutoff(PyObject* self) {
  const auto& w = self_value(self).weight_cutoff;
  return w ? py::unsigned_integer(*w) : py::none();
}
void set_weight_cutoff(PyObject* self, PyObject* v) {
  self_value(self).weight_cutoff = optional_u32(v, "weight_cutoff");
}
py::Ref get_truncation_range(PyObject* self) {
  const Policy& p = self_value(self);
  return py::tuple(to_python(p.min_terms), to_python(p.max_terms));
}
void set_truncation_range(PyObject* self, PyObject* v) {
  Policy& p = self_value(self);
  std::tie(p.min_terms, p.max_terms) = to_range(v, "value");
}

py::Ref repr(PyObject* self) {
  const Policy& p = self_value(self);
  return py::str("FrequencyTruncationPolicy(max_frequency=" + format_optional(p.max_frequency) +
                 ", weight_cutoff=" + format_optional(p.weight_cutoff) + ", truncation_range=(" +
                 format_optional(p.min_terms) + ", " + format_optional(p.max_terms) + "))");
}

PyTypeObject* create_type() {
  return py::TypeBuilder::for_value<Policy>(
             "FrequencyTruncationPolicy",
             "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, truncation_range=None)\n--\n\n",
             py::Subclassing::Final)
      .constructor<&construct>()
      .property<&get_max_frequency, &set_max_frequency>(
          "max_frequency", "Drop monomials with more than this many trig factors (None = no limit).")
      .property<&get_weight_cutoff, &set_weight_cutoff>(
          "weight_cutoff", "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit).")
      .property<&get_truncation_range, &set_truncation_range>(
          "truncation_range",
          "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires.")
      .repr<&repr>()
      .create();
}

}  // namespace

PyTypeObject* frequency_truncation_policy_type() { return type.get(); }

const FrequencyTruncationPolicy* frequency_truncation_policy_of(PyObject* o) {
  return type.check(o) ? &self_value(o) : nullptr;
}

}  // namespace quivex::bind
