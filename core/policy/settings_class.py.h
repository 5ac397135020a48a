// The field tables from which the settings classes (the truncation policies and
// truncators, FrequencyTruncationPolicy) are bound: per class its Python name, docstring
// and fields, each field with how it is read and written in the record, converted from
// Python (by the setter and by the constructor), returned to Python and printed in the
// repr. `settings_type<C>()` makes the class: a constructor taking the fields in order (an
// omitted argument keeps the record's default), one read-write property per field, and a
// repr when the fields have printers. Python-facing: include only from binding code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/interface/number_format.h"
#include "core/interface/pyapi.py.h"

namespace quivex::bind::fields {

// ---------------------------------------------------------------------------------------
// Field conversions shared by constructors and setters. None (or an absent argument)
// leaves an optional field unset.

inline bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

inline std::optional<uint32_t> optional_u32(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u32(o, arg);
}

inline std::optional<uint64_t> optional_u64(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u64(o, arg);
}

inline std::optional<u128> optional_u128(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_u128(o, arg);
}

inline std::optional<double> optional_f64(PyObject* o, const char* arg) {
  if (absent(o)) return std::nullopt;
  return py::to_f64(o, arg);
}

inline py::Ref to_python(const std::optional<uint32_t>& v) {
  return v ? py::unsigned_integer(*v) : py::none();
}
inline py::Ref to_python(const std::optional<uint64_t>& v) {
  return v ? py::unsigned_integer(*v) : py::none();
}
inline py::Ref to_python(const std::optional<u128>& v) {
  return v ? py::unsigned_integer128(*v) : py::none();
}
inline py::Ref to_python(const std::optional<double>& v) { return v ? py::floating(*v) : py::none(); }

// The (min_terms, max_terms) pair: a tuple of exactly two items, each None or a count.
using TermRange = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;

inline TermRange term_range(PyObject* o, const char* arg) {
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
                                                       std::type_identity_t<std::string (*)(const V&)> format,
                                                       const char* doc = nullptr) {
  return {name, &MemberOf<M>::get, &MemberOf<M>::set, convert, to_python, format, convert, doc};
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
inline py::Ref settings_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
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
inline py::Ref get_field(PyObject* self) {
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
inline py::Ref settings_repr(PyObject* self) {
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
py::TypeBuilder settings_type(py::Subclassing sub = py::Subclassing::Allowed) {
  auto b = py::TypeBuilder::for_value<RecordOf<C>>(C.name, C.doc, sub);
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

inline std::string format_u32(const std::optional<uint32_t>& v) { return format_optional(v); }
inline std::string format_u64(const std::optional<uint64_t>& v) { return format_optional(v); }
inline std::string format_u128(const std::optional<u128>& v) { return format_optional(v); }
inline std::string format_f64(const std::optional<double>& v) { return format_optional(v); }
inline std::string format_enabled(const bool& v) { return format_bool(v); }

inline py::Ref u32_to_python(const std::optional<uint32_t>& v) { return to_python(v); }
inline py::Ref u64_to_python(const std::optional<uint64_t>& v) { return to_python(v); }
inline py::Ref u128_to_python(const std::optional<u128>& v) { return to_python(v); }
inline py::Ref f64_to_python(const std::optional<double>& v) { return to_python(v); }
inline py::Ref double_to_python(const double& v) { return py::floating(v); }
inline py::Ref bool_to_python(const bool& v) { return py::boolean(v); }

inline double required_f64(PyObject* o, const char* arg) { return py::to_f64(o, arg); }
inline bool required_bool(PyObject* o, const char* arg) { return py::to_bool(o, arg); }

// ---------------------------------------------------------------------------------------
// The (min_terms, max_terms) field of a record with those two members.

template <class R>
TermRange get_range(const R& r) {
  return {r.min_terms, r.max_terms};
}
template <class R>
void set_range(R& r, TermRange v) {
  std::tie(r.min_terms, r.max_terms) = v;
}
// The setter takes only a pair and names its argument "value"; the constructor reads None
// as the record's default range.
inline TermRange range_from_setter(PyObject* o, const char*) { return term_range(o, "value"); }
template <class R>
TermRange range_from_constructor(PyObject* o, const char* arg) {
  if (o == Py_None) return get_range(R{});
  return term_range(o, arg);
}
inline py::Ref range_to_python(const TermRange& r) { return py::tuple(to_python(r.first), to_python(r.second)); }
inline std::string format_range(const TermRange& r) {
  return "(" + format_optional(r.first) + ", " + format_optional(r.second) + ")";
}

/// The field `truncation_range`; `format` null for a class without repr.
template <class R>
constexpr Field<R, TermRange> truncation_range_field(std::string (*format)(const TermRange&), const char* doc) {
  return {"truncation_range", &get_range<R>, &set_range<R>, &range_from_setter, &range_to_python, format,
          &range_from_constructor<R>, doc};
}

}  // namespace quivex::bind::fields
