/*
 * Exposes FrequencyTruncationPolicy to Python as a final settings class with fields max_frequency,
 * weight_cutoff and truncation_range, the last standing for min_terms and max_terms. Each field is
 * given a parser, a converter to Python and a formatter. The type object is built lazily, and
 * frequency_truncation_policy_of hands out the record inside an instance or null.
 */
#include "surrogate/frequency_truncation_policy.py.h"

#include "core/policy/settings_class.py.h"

namespace quivex::bind {
namespace {

using namespace fields;
using Policy = FrequencyTruncationPolicy;

constexpr Settings<Policy, std::optional<uint64_t>, std::optional<uint32_t>, TermRange> kPolicy{
    "FrequencyTruncationPolicy",
    "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, truncation_range=None)\n--\n\n",
    0,
    {member<&Policy::max_frequency>("max_frequency", &optional_u64, &u64_to_python, &format_u64,
                                    "Drop monomials with more than this many trig factors (None = no limit)."),
     member<&Policy::weight_cutoff>("weight_cutoff", &optional_u32, &u32_to_python, &format_u32,
                                    "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit)."),
     truncation_range_field<Policy>(
         &format_range, "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires.")}};

PyTypeObject* create_type() { return settings_type<kPolicy>(py::Subclassing::Final).create(); }

// The type is created by create_type on first use, not when the module loads.
py::LazyType type(&create_type);

}  // namespace

PyTypeObject* frequency_truncation_policy_type() { return type.get(); }

const FrequencyTruncationPolicy* frequency_truncation_policy_of(PyObject* o) {
  // The pointer refers to the record stored in the Python object, so it is valid only while the
  // object lives.
  return type.check(o) ? &value<Policy>(o) : nullptr;
}

}  // namespace quivex::bind
