/*
 * Binds the truncation settings to Python and converts between Python objects and Truncator lists.
 * Each class, TruncationPolicy and the six truncator classes, is built from one Settings table by
 * settings_type and held in a py::LazyType that the checks and accessors below go through.
 * resolve_truncation reads a propagator's truncation argument into records, and to_object and
 * to_list build fresh Python instances from stored records; NativeTruncator entries go through
 * their own binding via native_truncator_of and native_truncator_to_python.
 */
#include "core/policy/truncators.py.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/interface/number_format.h"
#include "core/policy/native_truncator.py.h"
#include "core/policy/settings_class.py.h"

namespace quivex::bind {
namespace {

using namespace fields;

// ---------------------------------------------------------------------------------------
// TruncationPolicy

constexpr const char* kPolicyDoc =
    "TruncationPolicy(weight_cutoff=None, coeff_cutoff=0.0, truncation_range=None)\n--\n\n"
    "Controls when and how terms are discarded during propagation.\n"
    "\n"
    "Arguments:\n"
    "    weight_cutoff: Discard terms with Pauli weight strictly greater than this value.\n"
    "        None disables weight-based truncation.\n"
    "    coeff_cutoff: Discard terms with |coefficient| strictly less than this value.\n"
    "    truncation_range: (min_terms, max_terms) pair. Truncation fires when the term\n"
    "        count reaches max_terms and will not reduce it below min_terms.\n"
    "        Defaults to (None, \\(10^7\\)).";

const char* const kShouldTruncateDoc =
    "should_truncate($self, weight, abs_coeff)\n--\n\n"
    "Return True if a term with *weight* and |coefficient| *abs_coeff* should be discarded.";

// No field has a printer, so the class gets no repr, and no field is keyword-only. The range field
// differs by path: TruncationPolicy(truncation_range=None) keeps the default (None, 10000000),
// while assigning None to the property raises, since the setter accepts only a two-item tuple.
constexpr Settings<TruncationPolicy, std::optional<uint32_t>, double, TermRange> kPolicy{
    "TruncationPolicy",
    kPolicyDoc,
    0,
    {member<&TruncationPolicy::weight_cutoff>("weight_cutoff", &optional_u32, &u32_to_python, nullptr),
     member<&TruncationPolicy::coeff_cutoff>("coeff_cutoff", &required_f64, &double_to_python, nullptr),
     truncation_range_field<TruncationPolicy>(
         nullptr, "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires.")}};

// Both arguments are converted before the record is read, so a bad value raises under its argument
// name; with weight_cutoff=3, should_truncate(4, 1.0) is True whatever coeff_cutoff is.
py::Ref should_truncate(PyObject* self, py::Args a) {
  static const py::Signature<2> sig{"should_truncate", {"weight", "abs_coeff"}};
  auto [weight_obj, coeff_obj] = sig.bind(a);
  const uint32_t weight = py::to_u32(weight_obj, "weight");
  const double abs_coeff = py::to_f64(coeff_obj, "abs_coeff");
  return py::boolean(value<TruncationPolicy>(self).should_truncate(weight, abs_coeff));
}

// The policy type is the settings type plus the should_truncate method, so it is built here rather
// than through create_settings_type.
PyTypeObject* create_policy_type() {
  return settings_type<kPolicy>().method<&should_truncate>("should_truncate", kShouldTruncateDoc).create();
}

py::LazyType policy_type(&create_policy_type);

// ---------------------------------------------------------------------------------------
// The six truncator classes

constexpr const char* kWeightDoc =
    "WeightTruncator(weight=None)\n--\n\n"
    "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\n"
    "Applies to both propagators.\n"
    "\n"
    "A term with weight `w` is exponentially unlikely in `w` to\n"
    "contribute to the final state, which is why this is a useful\n"
    "truncation criterion for larger circuits!\n";

constexpr const char* kTermBudgetDoc =
    "TermBudget(*, min_terms=None, max_terms=None)\n--\n\n"
    "Term-count budget: `min_terms` is the count below which lossy operators are\n"
    "suppressed; `max_terms` triggers a truncation pass once the live term count\n"
    "reaches it. Applies to both propagators. Either field `None` disables that\n"
    "bound.\n"
    "\n"
    "The two are keyword-only.";

constexpr Settings<FrequencyTruncator, std::optional<uint64_t>> kFrequency{
    "FrequencyTruncator",
    "FrequencyTruncator(frequency=None)\n--\n\n",
    0,
    {member<&FrequencyTruncator::frequency>("frequency", &optional_u64, &u64_to_python, &format_u64)}};

constexpr Settings<CoefficientTruncator, std::optional<double>> kCoefficient{
    "CoefficientTruncator",
    "CoefficientTruncator(coefficient=None)\n--\n\n",
    0,
    {member<&CoefficientTruncator::coefficient>("coefficient", &optional_f64, &f64_to_python, &format_f64)}};

constexpr Settings<WeightTruncator, std::optional<uint32_t>> kWeight{
    "WeightTruncator",
    kWeightDoc,
    0,
    {member<&WeightTruncator::weight>("weight", &optional_u32, &u32_to_python, &format_u32)}};

// keyword_only counts from the back, so 2 makes both bounds keyword-only, matching the bare * in
// the docstring; MonomialBudget below does the same.
constexpr Settings<TermBudget, std::optional<uint64_t>, std::optional<uint64_t>> kTermBudget{
    "TermBudget",
    kTermBudgetDoc,
    2,
    {member<&TermBudget::min_terms>("min_terms", &optional_u64, &u64_to_python, &format_u64),
     member<&TermBudget::max_terms>("max_terms", &optional_u64, &u64_to_python, &format_u64)}};

constexpr Settings<MonomialBudget, std::optional<u128>, std::optional<u128>> kMonomialBudget{
    "MonomialBudget",
    "MonomialBudget(*, min_monomials=None, max_monomials=None)\n--\n\n",
    2,
    {member<&MonomialBudget::min_monomials>("min_monomials", &optional_u128, &u128_to_python, &format_u128),
     member<&MonomialBudget::max_monomials>("max_monomials", &optional_u128, &u128_to_python, &format_u128)}};

// Unlike the optional fields, this one has no None path through absent(): the value goes straight
// to py::to_bool, and only an omitted argument keeps enabled=True.
constexpr Settings<Simplify, bool> kSimplify{
    "Simplify",
    "Simplify(enabled=True)\n--\n\n",
    0,
    {member<&Simplify::enabled>("enabled", &required_bool, &bool_to_python, &format_enabled)}};

py::LazyType frequency_type(&create_settings_type<kFrequency>);
py::LazyType coefficient_type(&create_settings_type<kCoefficient>);
py::LazyType weight_type(&create_settings_type<kWeight>);
// The trailing underscore keeps these apart from the accessor functions term_budget_type(),
// monomial_budget_type() and simplify_type() defined below.
py::LazyType term_budget_type_(&create_settings_type<kTermBudget>);
py::LazyType monomial_budget_type_(&create_settings_type<kMonomialBudget>);
py::LazyType simplify_type_(&create_settings_type<kSimplify>);

// ---------------------------------------------------------------------------------------
// Truncator conversion

// The truncator an object is an instance of, trying the classes in variant order.
std::optional<Truncator> to_truncator(PyObject* o) {
  // Each branch stores the instance's current record by value in the variant, so later assignments
  // to the Python object's properties do not change the returned Truncator.
  if (frequency_type.check(o)) return Truncator(value<FrequencyTruncator>(o));
  if (coefficient_type.check(o)) return Truncator(value<CoefficientTruncator>(o));
  if (weight_type.check(o)) return Truncator(value<WeightTruncator>(o));
  if (term_budget_type_.check(o)) return Truncator(value<TermBudget>(o));
  if (monomial_budget_type_.check(o)) return Truncator(value<MonomialBudget>(o));
  if (simplify_type_.check(o)) return Truncator(value<Simplify>(o));
  if (const NativeTruncator* n = native_truncator_of(o)) return Truncator(*n);
  return std::nullopt;
}

// The items of a sequence of truncators, or nothing when `o` is not one (a str, a
// non-sequence, a failing iteration or an item of another class); the reason is dropped.
std::optional<std::vector<Truncator>> sequence_of_truncators(PyObject* o) {
  // A str is rejected before iteration, so a string argument falls through to the single-object
  // test and then to the TypeError.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
  std::vector<Truncator> out;
  // The length only sizes the reservation: a failing len() is cleared and iteration still decides
  // the result.
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  // Capped so a huge reported length cannot force a large allocation up front.
  out.reserve(std::min<size_t>(static_cast<size_t>(n), 1024));  // a length only hints
  py::Ref it = py::Ref::steal_nullable(PyObject_GetIter(o));
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  // PyIter_Next returns null both at the end and on error; the check after the loop tells the two
  // apart.
  while (PyObject* item = PyIter_Next(it.get())) {
    py::Ref owned = py::Ref::steal(item);
    std::optional<Truncator> t = to_truncator(owned.get());
    // One foreign item rejects the whole sequence: [WeightTruncator(3), 5] yields nothing here,
    // and resolve_truncation then raises its TypeError. A TruncationPolicy inside a list is
    // foreign too, since to_truncator does not accept it.
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  // The iteration error is cleared, so the caller's TypeError takes its place.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

PyTypeObject* truncation_policy_type() { return policy_type.get(); }
PyTypeObject* frequency_truncator_type() { return frequency_type.get(); }
PyTypeObject* coefficient_truncator_type() { return coefficient_type.get(); }
PyTypeObject* weight_truncator_type() { return weight_type.get(); }
PyTypeObject* term_budget_type() { return term_budget_type_.get(); }
PyTypeObject* monomial_budget_type() { return monomial_budget_type_.get(); }
PyTypeObject* simplify_type() { return simplify_type_.get(); }

// Points into the instance's record and stays valid only as long as the object does.
const TruncationPolicy* truncation_policy_of(PyObject* o) {
  return policy_type.check(o) ? &value<TruncationPolicy>(o) : nullptr;
}

// Tried in this order: None or absent, TruncationPolicy, sequence, single truncator. A default
// TruncationPolicy() decomposes to one TermBudget(None, 10000000), since no weight cutoff and
// coeff_cutoff 0.0 add nothing.
std::vector<Truncator> resolve_truncation(PyObject* truncation) {
  if (absent(truncation)) return {};
  if (const TruncationPolicy* p = truncation_policy_of(truncation)) return p->decompose();
  if (auto list = sequence_of_truncators(truncation)) return std::move(*list);
  if (auto single = to_truncator(truncation)) return {std::move(*single)};
  // Reached by any other object; the function ends here by raising.
  py::raise_type_error(
      "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/"
      "TermBudget/MonomialBudget/Simplify/NativeTruncator), a list of truncators, a "
      "TruncationPolicy, or None");
}

// Each alternative becomes a new instance of its bound class built from the record; a native entry
// goes through its own binding instead.
py::Ref to_object(const Truncator& entry) {
  return std::visit(
      [](const auto& t) -> py::Ref {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, FrequencyTruncator>) {
          return py::alloc_instance<T>(frequency_type.get(), t);
        } else if constexpr (std::is_same_v<T, CoefficientTruncator>) {
          return py::alloc_instance<T>(coefficient_type.get(), t);
        } else if constexpr (std::is_same_v<T, WeightTruncator>) {
          return py::alloc_instance<T>(weight_type.get(), t);
        } else if constexpr (std::is_same_v<T, TermBudget>) {
          return py::alloc_instance<T>(term_budget_type_.get(), t);
        } else if constexpr (std::is_same_v<T, MonomialBudget>) {
          return py::alloc_instance<T>(monomial_budget_type_.get(), t);
        } else if constexpr (std::is_same_v<T, Simplify>) {
          return py::alloc_instance<T>(simplify_type_.get(), t);
        } else {
          return native_truncator_to_python(t);
        }
      },
      entry);
}

// One new object per entry, in entry order.
py::Ref to_list(std::span<const Truncator> entries) {
  std::vector<py::Ref> items;
  items.reserve(entries.size());
  for (const Truncator& t : entries) items.push_back(to_object(t));
  return py::list(std::move(items));
}

}  // namespace quivex::bind
