// The Python class FrequencyTruncationPolicy, holding exactly its record.
#pragma once

#include "core/interface/pyapi.py.h"
#include "surrogate/frequency_truncation_policy.h"

namespace quivex::bind {

PyTypeObject* frequency_truncation_policy_type();

/// The record of a FrequencyTruncationPolicy instance (subclasses included), or null for any
/// other object. The record lives as long as the object.
const FrequencyTruncationPolicy* frequency_truncation_policy_of(PyObject* o);

}  // namespace quivex::bind
