#include "core/policy/truncators.py.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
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
// The settings classes, each bound from one table of its fields: the Python name (the
// constructor's keyword, the property and the label in the repr), how the field is read and
// written in the record, how a Python value is converted (for the constructor and the
// setter, and for the constructor), how it goes back to Python and how it prints in the repr.

template <class R, class V>
struct Field {
  using Record = R;
  using Value = V;
  const char* name;
  V (*get)(const R&);
  void (*set)(R&, V);
  V (*convert)(PyObject* o, const char* arg);
  py::Ref (*to_python)(const V&);
  std::string (*format)(const V&);                  // null: the class has no repr
  V (*convert_new)(PyObject* o, const char* arg);  // the constructor's conversion
  const char* doc = nullptr;
};

template <auto M>
struct MemberOf;
template <class R, class V, V R::*M>
struct MemberOf<M> {
  using Record = R;
  using Value = V;
  static V get(const R& r) { return r.*M; }
  static void set(R& r, V v) { r.*M = std::move(v); }
};

// A field stored in one member of the record.
template <auto M, class V = typename MemberOf<M>::Value>
constexpr Field<typename MemberOf<M>::Record, V> member(const char* name, V (*convert)(PyObject*, const char*),
                                                       py::Ref (*to_python)(const V&),
                                                       std::type_identity_t<std::string (*)(const V&)> format) {
  return {name, &MemberOf<M>::get, &MemberOf<M>::set, convert, to_python, format, convert};
}

// A class: its Python name, docstring (with the text signature), fields in signature order,
// and how many of them (from the back) are keyword-only. It has a repr when its fields
// have printers.
template <class R, class... V>
struct Settings {
  using Record = R;
  static constexpr size_t kFields = sizeof...(V);
  const char* name;
  const char* doc;
  size_t keyword_only;
  std::tuple<Field<R, V>...> fields;

  py::Signature<kFields> signature() const {
    return std::apply([this](const auto&... f) {
      return py::Signature<kFields>{name, {f.name...}, 0, 0, keyword_only};
    }, fields);
  }
  bool has_repr() const { return std::get<0>(fields).format != nullptr; }
};

template <const auto& C>
using RecordOf = typename std::decay_t<decltype(C)>::Record;

template <const auto& C>
py::Ref settings_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const auto sig = C.signature();
  const auto given = sig.bind(args, kwargs);
  RecordOf<C> record;
  // Every conversion, in signature order; an omitted argument keeps the record's default.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& f = std::get<I>(C.fields);
          if (PyObject* o = given[I]) f.set(record, f.convert_new(o, f.name));
        }(),
        ...);
  }(std::make_index_sequence<std::decay_t<decltype(C)>::kFields>{});
  return py::alloc_instance<RecordOf<C>>(cls, std::move(record));
}

template <const auto& C, size_t I>
py::Ref get_field(PyObject* self) {
  const auto& f = std::get<I>(C.fields);
  return f.to_python(f.get(value<RecordOf<C>>(self)));
}

template <const auto& C, size_t I>
void set_field(PyObject* self, PyObject* v) {
  const auto& f = std::get<I>(C.fields);
  auto converted = f.convert(v, f.name);  // before the record is touched
  f.set(value<RecordOf<C>>(self), std::move(converted));
}

template <const auto& C>
py::Ref settings_repr(PyObject* self) {
  const RecordOf<C>& record = value<RecordOf<C>>(self);
  std::string text = std::string(C.name) + "(";
  std::apply([&](const auto&... f) {
    const char* sep = "";
    ((text += sep, text += f.name, text += "=", text += f.format(f.get(record)), sep = ", "), ...);
  }, C.fields);
  return py::str(text + ")");
}

// The type of a settings class: constructor, one read-write property per field, the repr.
template <const auto& C>
py::TypeBuilder settings_type() {
  auto b = py::TypeBuilder::for_value<RecordOf<C>>(C.name, C.doc, py::Subclassing::Allowed);
  b.template constructor<&settings_new<C>>();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (b.template property<&get_field<C, I>, &set_field<C, I>>(std::get<I>(C.fields).name,
                                                             std::get<I>(C.fields).doc),
     ...);
  }(std::make_index_sequence<std::decay_t<decltype(C)>::kFields>{});
  if (C.has_repr()) b.template repr<&settings_repr<C>>();
  return b;
}

template <const auto& C>
PyTypeObject* create_settings_type() {
  return settings_type<C>().create();
}

// Converters and printers of the field types.

std::string format_u32(const std::optional<uint32_t>& v) { return format_optional(v); }
std::string format_u64(const std::optional<uint64_t>& v) { return format_optional(v); }
std::string format_u128(const std::optional<u128>& v) { return format_optional(v); }
std::string format_f64(const std::optional<double>& v) { return format_optional(v); }
std::string format_enabled(const bool& v) { return format_bool(v); }

py::Ref u32_to_python(const std::optional<uint32_t>& v) { return to_python(v); }
py::Ref u64_to_python(const std::optional<uint64_t>& v) { return to_python(v); }
py::Ref u128_to_python(const std::optional<u128>& v) { return to_python(v); }
py::Ref f64_to_python(const std::optional<double>& v) { return to_python(v); }
py::Ref double_to_python(const double& v) { return py::floating(v); }
py::Ref bool_to_python(const bool& v) { return py::boolean(v); }

double required_f64(PyObject* o, const char* arg) { return py::to_f64(o, arg); }
bool required_bool(PyObject* o, const char* arg) { return py::to_bool(o, arg); }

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

using TermRange = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;

TermRange get_range(const TruncationPolicy& p) { return {p.min_terms, p.max_terms}; }
void set_range(TruncationPolicy& p, TermRange r) { std::tie(p.min_terms, p.max_terms) = r; }
// The setter takes only a pair and names its argument "value"; the constructor reads None
// as the default range.
TermRange range_from_setter(PyObject* o, const char*) { return term_range(o, "value"); }
TermRange range_from_constructor(PyObject* o, const char* arg) {
  if (o == Py_None) return get_range(TruncationPolicy{});
  return term_range(o, arg);
}
py::Ref range_to_python(const TermRange& r) { return py::tuple(to_python(r.first), to_python(r.second)); }

constexpr Settings<TruncationPolicy, std::optional<uint32_t>, double, TermRange> kPolicy{
    "TruncationPolicy",
    kPolicyDoc,
    0,
    {member<&TruncationPolicy::weight_cutoff>("weight_cutoff", &optional_u32, &u32_to_python, nullptr),
     member<&TruncationPolicy::coeff_cutoff>("coeff_cutoff", &required_f64, &double_to_python, nullptr),
     Field<TruncationPolicy, TermRange>{
         "truncation_range", &get_range, &set_range, &range_from_setter, &range_to_python, nullptr,
         &range_from_constructor,
         "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires."}}};

py::Ref should_truncate(PyObject* self, py::Args a) {
  static const py::Signature<2> sig{"should_truncate", {"weight", "abs_coeff"}};
  auto [weight_obj, coeff_obj] = sig.bind(a);
  const uint32_t weight = py::to_u32(weight_obj, "weight");
  const double abs_coeff = py::to_f64(coeff_obj, "abs_coeff");
  return py::boolean(value<TruncationPolicy>(self).should_truncate(weight, abs_coeff));
}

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

constexpr Settings<Simplify, bool> kSimplify{
    "Simplify",
    "Simplify(enabled=True)\n--\n\n",
    0,
    {member<&Simplify::enabled>("enabled", &required_bool, &bool_to_python, &format_enabled)}};

py::LazyType frequency_type(&create_settings_type<kFrequency>);
py::LazyType coefficient_type(&create_settings_type<kCoefficient>);
py::LazyType weight_type(&create_settings_type<kWeight>);
py::LazyType term_budget_type_(&create_settings_type<kTermBudget>);
py::LazyType monomial_budget_type_(&create_settings_type<kMonomialBudget>);
py::LazyType simplify_type_(&create_settings_type<kSimplify>);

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
