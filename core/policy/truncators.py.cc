#include "core/policy/truncators.py.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "core/interface/number_format.h"
#include "core/policy/native_truncator.py.h"

namespace quivex::bind {
namespace {

// ---------------------------------------------------------------------------------------
// Field conversions shared by constructors and setters. None (or an absent argument)
// leaves an optional field unset.

bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

std::optional<uint32_t> optional_u32(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u32(o, arg);
}

std::optional<uint64_t> optional_u64(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u64(o, arg);
}

std::optional<u128> optional_u128(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u128(o, arg);
}

std::optional<double> optional_f64(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_f64(o, arg);
}

py::Ref to_python(const std::optional<uint32_t>& v) {
  return v ? py::unsigned_integer(*v) : py::none();
}
py::Ref to_python(const std::optional<uint64_t>& v) {
  return v ? py::unsigned_integer(*v) : py::none();
}
py::Ref to_python(const std::optional<u128>& v) {
  return v ? py::unsigned_integer128(*v) : py::none();
}
py::Ref to_python(const std::optional<double>& v) { return v ? py::floating(*v) : py::none(); }

// The (min_terms, max_terms) pair: a tuple of exactly two items, each None or a count.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> term_range(PyObject* o,
                                                                       const char* arg) {
  if (!PyTuple_Check(o)) py::wrong_type(arg, "tuple", o);
  if (PyTuple_GET_SIZE(o) != 2) {
    py::argument(arg, [o] {
      py::raise_type_error("expected tuple of length 2, but got tuple of length " +
                           std::to_string(PyTuple_GET_SIZE(o)));
    });
  }
  std::optional<uint64_t> lo = optional_u64(PyTuple_GET_ITEM(o, 0), arg);
  std::optional<uint64_t> hi = optional_u64(PyTuple_GET_ITEM(o, 1), arg);
  return {lo, hi};
}

template <class T>
T& value(PyObject* self) {
  return py::value_of<T>(self);
}

// ---------------------------------------------------------------------------------------
// TruncationPolicy

const char* const kPolicyDoc =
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

py::Ref policy_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<3> sig{
      "TruncationPolicy", {"weight_cutoff", "coeff_cutoff", "truncation_range"}, 0};
  auto [weight_obj, coeff_obj, range_obj] = sig.bind(args, kwargs);
  TruncationPolicy p;
  p.weight_cutoff = optional_u32(weight_obj, "weight_cutoff");
  if (coeff_obj) p.coeff_cutoff = py::to_f64(coeff_obj, "coeff_cutoff");
  if (!absent(range_obj)) {
    std::tie(p.min_terms, p.max_terms) = term_range(range_obj, "truncation_range");
  }
  return py::alloc_instance<TruncationPolicy>(cls, p);
}

py::Ref get_weight_cutoff(PyObject* self) {
  return to_python(value<TruncationPolicy>(self).weight_cutoff);
}
void set_weight_cutoff(PyObject* self, PyObject* v) {
  value<TruncationPolicy>(self).weight_cutoff = optional_u32(v, "weight_cutoff");
}
py::Ref get_coeff_cutoff(PyObject* self) {
  return py::floating(value<TruncationPolicy>(self).coeff_cutoff);
}
void set_coeff_cutoff(PyObject* self, PyObject* v) {
  value<TruncationPolicy>(self).coeff_cutoff = py::to_f64(v, "coeff_cutoff");
}
py::Ref get_truncation_range(PyObject* self) {
  const TruncationPolicy& p = value<TruncationPolicy>(self);
  return py::tuple(to_python(p.min_terms), to_python(p.max_terms));
}
void set_truncation_range(PyObject* self, PyObject* v) {
  auto [lo, hi] = term_range(v, "value");
  TruncationPolicy& p = value<TruncationPolicy>(self);
  p.min_terms = lo;
  p.max_terms = hi;
}

py::Ref should_truncate(PyObject* self, py::Args a) {
  static const py::Signature<2> sig{"should_truncate", {"weight", "abs_coeff"}};
  auto [weight_obj, coeff_obj] = sig.bind(a);
  const uint32_t weight = py::to_u32(weight_obj, "weight");
  const double abs_coeff = py::to_f64(coeff_obj, "abs_coeff");
  return py::boolean(value<TruncationPolicy>(self).should_truncate(weight, abs_coeff));
}

PyTypeObject* create_policy_type() {
  return py::TypeBuilder::for_value<TruncationPolicy>("TruncationPolicy", kPolicyDoc,
                                                      py::Subclassing::Allowed)
      .constructor<&policy_new>()
      .property<&get_weight_cutoff, &set_weight_cutoff>("weight_cutoff", nullptr)
      .property<&get_coeff_cutoff, &set_coeff_cutoff>("coeff_cutoff", nullptr)
      .property<&get_truncation_range, &set_truncation_range>(
          "truncation_range",
          "The (min_terms, max_terms) pair controlling when and how aggressively truncation "
          "fires.")
      .method<&should_truncate>("should_truncate", kShouldTruncateDoc)
      .create();
}

py::LazyType policy_type(&create_policy_type);

// ---------------------------------------------------------------------------------------
// FrequencyTruncator

py::Ref frequency_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<1> sig{"FrequencyTruncator", {"frequency"}, 0};
  auto [frequency_obj] = sig.bind(args, kwargs);
  return py::alloc_instance<FrequencyTruncator>(
      cls, FrequencyTruncator{optional_u64(frequency_obj, "frequency")});
}
py::Ref get_frequency(PyObject* self) {
  return to_python(value<FrequencyTruncator>(self).frequency);
}
void set_frequency(PyObject* self, PyObject* v) {
  value<FrequencyTruncator>(self).frequency = optional_u64(v, "frequency");
}
py::Ref frequency_repr(PyObject* self) {
  return py::str("FrequencyTruncator(frequency=" +
                 format_optional(value<FrequencyTruncator>(self).frequency) + ")");
}

PyTypeObject* create_frequency_type() {
  return py::TypeBuilder::for_value<FrequencyTruncator>(
             "FrequencyTruncator", "FrequencyTruncator(frequency=None)\n--\n\n",
             py::Subclassing::Allowed)
      .constructor<&frequency_new>()
      .property<&get_frequency, &set_frequency>("frequency", nullptr)
      .repr<&frequency_repr>()
      .create();
}

py::LazyType frequency_type(&create_frequency_type);

// ---------------------------------------------------------------------------------------
// CoefficientTruncator

py::Ref coefficient_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<1> sig{"CoefficientTruncator", {"coefficient"}, 0};
  auto [coefficient_obj] = sig.bind(args, kwargs);
  return py::alloc_instance<CoefficientTruncator>(
      cls, CoefficientTruncator{optional_f64(coefficient_obj, "coefficient")});
}
py::Ref get_coefficient(PyObject* self) {
  return to_python(value<CoefficientTruncator>(self).coefficient);
}
void set_coefficient(PyObject* self, PyObject* v) {
  value<CoefficientTruncator>(self).coefficient = optional_f64(v, "coefficient");
}
py::Ref coefficient_repr(PyObject* self) {
  return py::str("CoefficientTruncator(coefficient=" +
                 format_optional(value<CoefficientTruncator>(self).coefficient) + ")");
}

PyTypeObject* create_coefficient_type() {
  return py::TypeBuilder::for_value<CoefficientTruncator>(
             "CoefficientTruncator", "CoefficientTruncator(coefficient=None)\n--\n\n",
             py::Subclassing::Allowed)
      .constructor<&coefficient_new>()
      .property<&get_coefficient, &set_coefficient>("coefficient", nullptr)
      .repr<&coefficient_repr>()
      .create();
}

py::LazyType coefficient_type(&create_coefficient_type);

// ---------------------------------------------------------------------------------------
// WeightTruncator

const char* const kWeightDoc =
    "WeightTruncator(weight=None)\n--\n\n"
    "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\n"
    "Applies to both propagators.\n"
    "\n"
    "A term with weight `w` is exponentially unlikely in `w` to\n"
    "contribute to the final state, which is why this is a useful\n"
    "truncation criterion for larger circuits!\n";

py::Ref weight_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<1> sig{"WeightTruncator", {"weight"}, 0};
  auto [weight_obj] = sig.bind(args, kwargs);
  return py::alloc_instance<WeightTruncator>(cls,
                                            WeightTruncator{optional_u32(weight_obj, "weight")});
}
py::Ref get_weight(PyObject* self) { return to_python(value<WeightTruncator>(self).weight); }
void set_weight(PyObject* self, PyObject* v) {
  value<WeightTruncator>(self).weight = optional_u32(v, "weight");
}
py::Ref weight_repr(PyObject* self) {
  return py::str("WeightTruncator(weight=" + format_optional(value<WeightTruncator>(self).weight) +
                 ")");
}

PyTypeObject* create_weight_type() {
  return py::TypeBuilder::for_value<WeightTruncator>("WeightTruncator", kWeightDoc,
                                                     py::Subclassing::Allowed)
      .constructor<&weight_new>()
      .property<&get_weight, &set_weight>("weight", nullptr)
      .repr<&weight_repr>()
      .create();
}

py::LazyType weight_type(&create_weight_type);

// ---------------------------------------------------------------------------------------
// TermBudget

const char* const kTermBudgetDoc =
    "TermBudget(*, min_terms=None, max_terms=None)\n--\n\n"
    "Term-count budget: `min_terms` is the count below which lossy operators are\n"
    "suppressed; `max_terms` triggers a truncation pass once the live term count\n"
    "reaches it. Applies to both propagators. Either field `None` disables that\n"
    "bound.\n"
    "\n"
    "The two are keyword-only.";

py::Ref term_budget_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<2> sig{.func = "TermBudget",
                                    .names = {"min_terms", "max_terms"},
                                    .required = 0,
                                    .keyword_only = 2};
  auto [min_obj, max_obj] = sig.bind(args, kwargs);
  TermBudget b;
  b.min_terms = optional_u64(min_obj, "min_terms");
  b.max_terms = optional_u64(max_obj, "max_terms");
  return py::alloc_instance<TermBudget>(cls, b);
}
py::Ref get_min_terms(PyObject* self) { return to_python(value<TermBudget>(self).min_terms); }
void set_min_terms(PyObject* self, PyObject* v) {
  value<TermBudget>(self).min_terms = optional_u64(v, "min_terms");
}
py::Ref get_max_terms(PyObject* self) { return to_python(value<TermBudget>(self).max_terms); }
void set_max_terms(PyObject* self, PyObject* v) {
  value<TermBudget>(self).max_terms = optional_u64(v, "max_terms");
}
py::Ref term_budget_repr(PyObject* self) {
  const TermBudget& b = value<TermBudget>(self);
  return py::str("TermBudget(min_terms=" + format_optional(b.min_terms) +
                 ", max_terms=" + format_optional(b.max_terms) + ")");
}

PyTypeObject* create_term_budget_type() {
  return py::TypeBuilder::for_value<TermBudget>("TermBudget", kTermBudgetDoc,
                                                py::Subclassing::Allowed)
      .constructor<&term_budget_new>()
      .property<&get_min_terms, &set_min_terms>("min_terms", nullptr)
      .property<&get_max_terms, &set_max_terms>("max_terms", nullptr)
      .repr<&term_budget_repr>()
      .create();
}

py::LazyType term_budget_type_(&create_term_budget_type);

// ---------------------------------------------------------------------------------------
// MonomialBudget

py::Ref monomial_budget_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<2> sig{.func = "MonomialBudget",
                                    .names = {"min_monomials", "max_monomials"},
                                    .required = 0,
                                    .keyword_only = 2};
  auto [min_obj, max_obj] = sig.bind(args, kwargs);
  MonomialBudget b;
  b.min_monomials = optional_u128(min_obj, "min_monomials");
  b.max_monomials = optional_u128(max_obj, "max_monomials");
  return py::alloc_instance<MonomialBudget>(cls, b);
}
py::Ref get_min_monomials(PyObject* self) {
  return to_python(value<MonomialBudget>(self).min_monomials);
}
void set_min_monomials(PyObject* self, PyObject* v) {
  value<MonomialBudget>(self).min_monomials = optional_u128(v, "min_monomials");
}
py::Ref get_max_monomials(PyObject* self) {
  return to_python(value<MonomialBudget>(self).max_monomials);
}
void set_max_monomials(PyObject* self, PyObject* v) {
  value<MonomialBudget>(self).max_monomials = optional_u128(v, "max_monomials");
}
py::Ref monomial_budget_repr(PyObject* self) {
  const MonomialBudget& b = value<MonomialBudget>(self);
  return py::str("MonomialBudget(min_monomials=" + format_optional(b.min_monomials) +
                 ", max_monomials=" + format_optional(b.max_monomials) + ")");
}

PyTypeObject* create_monomial_budget_type() {
  return py::TypeBuilder::for_value<MonomialBudget>(
             "MonomialBudget", "MonomialBudget(*, min_monomials=None, max_monomials=None)\n--\n\n",
             py::Subclassing::Allowed)
      .constructor<&monomial_budget_new>()
      .property<&get_min_monomials, &set_min_monomials>("min_monomials", nullptr)
      .property<&get_max_monomials, &set_max_monomials>("max_monomials", nullptr)
      .repr<&monomial_budget_repr>()
      .create();
}

py::LazyType monomial_budget_type_(&create_monomial_budget_type);

// ---------------------------------------------------------------------------------------
// Simplify

py::Ref simplify_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<1> sig{"Simplify", {"enabled"}, 0};
  auto [enabled_obj] = sig.bind(args, kwargs);
  Simplify s;
  if (enabled_obj) s.enabled = py::to_bool(enabled_obj, "enabled");
  return py::alloc_instance<Simplify>(cls, s);
}
py::Ref get_enabled(PyObject* self) { return py::boolean(value<Simplify>(self).enabled); }
void set_enabled(PyObject* self, PyObject* v) {
  value<Simplify>(self).enabled = py::to_bool(v, "enabled");
}
py::Ref simplify_repr(PyObject* self) {
  return py::str("Simplify(enabled=" + format_bool(value<Simplify>(self).enabled) + ")");
}

PyTypeObject* create_simplify_type() {
  return py::TypeBuilder::for_value<Simplify>("Simplify", "Simplify(enabled=True)\n--\n\n",
                                              py::Subclassing::Allowed)
      .constructor<&simplify_new>()
      .property<&get_enabled, &set_enabled>("enabled", nullptr)
      .repr<&simplify_repr>()
      .create();
}

py::LazyType simplify_type_(&create_simplify_type);

// ---------------------------------------------------------------------------------------
// Truncator conversion

// The truncator an object is an instance of, trying the classes in variant order.
std::optional<Truncator> to_truncator(PyObject* o) {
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
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
  std::vector<Truncator> out;
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  out.reserve(std::min<size_t>(static_cast<size_t>(n), 1024));  // a length only hints
  py::Ref it = py::Ref::steal_nullable(PyObject_GetIter(o));
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (PyObject* item = PyIter_Next(it.get())) {
    py::Ref owned = py::Ref::steal(item);
    std::optional<Truncator> t = to_truncator(owned.get());
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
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

const TruncationPolicy* truncation_policy_of(PyObject* o) {
  return policy_type.check(o) ? &value<TruncationPolicy>(o) : nullptr;
}

std::vector<Truncator> resolve_truncation(PyObject* truncation) {
  if (absent(truncation)) return {};
  if (const TruncationPolicy* p = truncation_policy_of(truncation)) return p->decompose();
  if (auto list = sequence_of_truncators(truncation)) return std::move(*list);
  if (auto single = to_truncator(truncation)) return {std::move(*single)};
  py::raise_type_error(
      "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/"
      "TermBudget/MonomialBudget/Simplify/NativeTruncator), a list of truncators, a "
      "TruncationPolicy, or None");
}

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

}  // namespace quivex::bind
