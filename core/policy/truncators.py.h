// The Python truncation policy classes (TruncationPolicy, FrequencyTruncator,
// CoefficientTruncator, WeightTruncator, TermBudget, MonomialBudget, Simplify), each
// holding exactly its record of truncators.h, and the conversions between a propagator's
// loosely typed `truncation` argument and the stored `Truncator` list.
#pragma once

#include <span>
#include <vector>

#include "core/interface/pyapi.py.h"
#include "core/policy/truncators.h"

namespace quivex::bind {

PyTypeObject* truncation_policy_type();
PyTypeObject* frequency_truncator_type();
PyTypeObject* coefficient_truncator_type();
PyTypeObject* weight_truncator_type();
PyTypeObject* term_budget_type();
PyTypeObject* monomial_budget_type();
PyTypeObject* simplify_type();

/// The record of a TruncationPolicy instance (subclasses included), or null for any other
/// object. The record lives as long as the object.
const TruncationPolicy* truncation_policy_of(PyObject* o);

/// The truncator list a `truncation` argument stands for: None (or null) gives an empty
/// list; a TruncationPolicy its decomposition; a sequence (not a str) of truncator objects
/// one entry per item; a single truncator object one entry. Payloads are copied, so later
/// changes to the objects do not reach the list. Anything else raises TypeError.
std::vector<Truncator> resolve_truncation(PyObject* truncation);

/// A new Python object of the entry's class holding a copy of its payload (a
/// NativeTruncator shares the entry's plug-in).
py::Ref to_object(const Truncator& entry);

/// A new list of to_object(entry) for each entry, in order.
py::Ref to_list(std::span<const Truncator> entries);

}  // namespace quivex::bind
