// The Python term-sum and term-streamer classes, written once for both algebras and
// instantiated by pauli/pauli_term_sum.py.cc and majorana/majorana_term_sum.py.cc.
//
// A term-sum instance is a py::Instance<BorrowCell<IndexedTerms<K>>>: every method takes
// the sum shared (reading) or exclusively (changing) for the length of the call, so
// s.merge(s) or a callback that touches the sum under truncate fails with the borrow error.
// A streamer instance is a py::Instance<BorrowCell<TermStreamer<K>>>, built in place (its
// gzip state must not move) by the static `from_file` only.
//
// P is one algebra's traits (PauliTraits, MajoranaTraits), of which these read:
//   using Kind = ...;                                  // PauliTerms, MajoranaTerms; the
//                                                      // sum class is Kind::kClassName
//   static constexpr const char* kStreamerName, kTermName;
//   static PyTypeObject* term_type();                  // PauliString, MajoranaMonomial
//   static py::Ref term_to_python(Term);
//   static constexpr const char* kTermSumDoc, kAddDoc, kTruncateDoc, kFromFileDoc,
//                                kMergeFromFileDoc, kStreamerFromFileDoc;
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/interface/borrow.h"
#include "core/interface/pyapi.py.h"
#include "core/interface/term_file.h"
#include "core/policy/noise_models.py.h"
#include "core/policy/truncators.py.h"
#include "core/storage/indexed_terms.h"

namespace quivex::bind {

namespace term_sum_detail {

inline double float_argument(PyObject* o, const char* arg) {
  return py::argument(arg, [o] { return py::to_f64(o); });
}

// Absent and None both select float64; any text other than the two names raises ValueError quoting
// it, for example "unknown dtype: float16".
inline Dtype parse_dtype(PyObject* o) {
  if (o == nullptr || o == Py_None) return Dtype::F64;
  const std::string text = py::to_utf8(o, "dtype");
  if (text == "float64") return Dtype::F64;
  if (text == "float32") return Dtype::F32;
  py::raise(PyExc_ValueError, "unknown dtype: " + text);
}

// The answer of a should_truncate call: True/False or NumPy's bool scalar.
inline bool truncate_answer(PyObject* r) {
  // True and False are singletons, so identity settles the common answers without a conversion.
  if (r == Py_True) return true;
  if (r == Py_False) return false;
  const char* name = Py_TYPE(r)->tp_name;
  // Any other object, the int 1 included, is refused unless its type is named numpy.bool_ or
  // numpy.bool; only those reach to_bool.
  if (std::strcmp(name, "numpy.bool_") != 0 && std::strcmp(name, "numpy.bool") != 0) {
    py::raise_type_error("should_truncate must return a bool, not " + py::type_name(r));
  }
  return py::to_bool(r, "should_truncate");
}

}  // namespace term_sum_detail

/// Both classes of one algebra as static members: the type objects and their slot and
/// method functions.
template <class P>
struct TermSumClass {
  using K = typename P::Kind;
  using Value = IndexedTerms<K>;
  using Term = typename Value::Term;
  using Cell = BorrowCell<Value>;
  using Streamer = TermStreamer<K>;
  using StreamerCell = BorrowCell<Streamer>;

  // ---- what other bindings use

  /// The sum of a term-sum instance, shared while the handle lives; TypeError naming `arg`
  /// for another object, the borrow error while the sum is held exclusively.
  static Shared<Value> borrow(PyObject* o, const char* arg) {
    if (!type.check(o)) py::wrong_type(arg, P::Kind::kClassName, o);
    return py::value_of<Cell>(o).borrow();
  }
  /// The same, held exclusively: the borrow error while any other handle lives.
  static Exclusive<Value> borrow_mut(PyObject* o, const char* arg) {
    if (!type.check(o)) py::wrong_type(arg, P::Kind::kClassName, o);
    return py::value_of<Cell>(o).borrow_mut();
  }
  /// A new instance owning v.
  static py::Ref to_python(Value v) { return py::alloc_instance<Cell>(type.get(), std::move(v)); }

  // ---- helpers

  static const Term& term_ref(PyObject* o, const char* arg) {
    if (!PyObject_TypeCheck(o, P::term_type())) py::wrong_type(arg, P::kTermName, o);
    return py::value_of<Term>(o);
  }
  static Shared<Value> self_shared(PyObject* self) { return py::value_of<Cell>(self).borrow(); }
  static Exclusive<Value> self_mut(PyObject* self) { return py::value_of<Cell>(self).borrow_mut(); }

  // ---- construction

  static py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    // Both arguments may be left out, and the checks below treat an absent one as null; None for
    // terms is folded into that case on the next line.
    static const py::Signature<2> sig{P::Kind::kClassName, {"terms", "dtype"}, 0};
    auto [terms, dtype_obj] = sig.bind(args, kwargs);
    if (terms == Py_None) terms = nullptr;
    if (terms && !PyDict_Check(terms)) py::wrong_type("terms", "dict", terms);
    // Both type checks run before the sum is built, so a dtype that is not a str gets a TypeError
    // and never reaches the ValueError of parse_dtype.
    if (dtype_obj && dtype_obj != Py_None && !PyUnicode_Check(dtype_obj)) py::wrong_type("dtype", "str", dtype_obj);
    Value value(term_sum_detail::parse_dtype(dtype_obj));
    if (terms) {
      // Conversions may run user code that changes the dict; that ends the construction.
      const Py_ssize_t n = PyDict_GET_SIZE(terms);
      Py_ssize_t pos = 0;
      Py_ssize_t seen = 0;
      PyObject *key, *val;
      while (PyDict_Next(terms, &pos, &key, &val)) {
        // A dict that shrinks and then grows back to size n would pass the size checks, so
        // counting the visited entries past n also stops the loop.
        if (++seen > n) internal_failure("dictionary keys changed during iteration");
        py::Ref key_ref = py::Ref::borrow(key);  // kept alive while the value converts
        py::Ref val_ref = py::Ref::borrow(val);
        const Term& term = term_ref(key, "terms");
        const double c = py::to_f64(val);
        // Checked after the conversion and before add, so an entry is added only while the dict
        // still has its starting size.
        if (PyDict_GET_SIZE(terms) != n) internal_failure("dictionary changed size during iteration");
        value.add(term, c);
      }
      // A removal can also end PyDict_Next early, which the loop alone would take for a complete
      // pass.
      if (PyDict_GET_SIZE(terms) != n) internal_failure("dictionary changed size during iteration");
    }
    // Allocated as cls rather than the class's own type, so a Python subclass gets an instance of
    // itself.
    return py::alloc_instance<Cell>(cls, std::move(value));
  }

  // ---- mapping protocol

  static Py_ssize_t length(PyObject* self) noexcept {
    // Slots are noexcept, so py::entry returns the value CPython takes as failure, here -1, when
    // the borrow or anything else throws.
    return py::entry<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(self_shared(self)->len()); });
  }

  static PyObject* subscript(PyObject* self, PyObject* key) noexcept {
    return py::entry<PyObject*>(nullptr, [&] {
      auto sum = self_shared(self);
      const Term& term = term_ref(key, "term");
      // A term that is not in the sum reads as 0.0 instead of raising KeyError.
      return py::floating(sum->get(term).value_or(0.0)).release();
    });
  }

  static int assign_subscript(PyObject* self, PyObject* key, PyObject* v) noexcept {
    return py::entry<int>(-1, [&] {
      // A null value is CPython's request to delete the key; it is refused before the sum is
      // borrowed.
      if (!v) py::raise(PyExc_NotImplementedError, "can't delete item");
      // The sum is held exclusively before the coefficient converts, so a __float__ that reads or
      // changes this sum gets the borrow error.
      auto sum = self_mut(self);
      const Term& term = term_ref(key, "term");
      const double c = term_sum_detail::float_argument(v, "coeff");
      // set replaces any coefficient the term had; `add` below is the other insertion rule.
      sum->set(term, c);
      return 0;
    });
  }

  // ---- methods

  static py::Ref add(PyObject* self, py::Args a) {
    static const py::Signature<2> sig{"add", {"term", "coeff"}};
    auto [term_obj, coeff_obj] = sig.bind(a);
    auto sum = self_mut(self);
    const Term& term = term_ref(term_obj, "term");
    const double c = term_sum_detail::float_argument(coeff_obj, "coeff");
    sum->add(term, c);
    return py::none();
  }

  static py::Ref scale(PyObject* self, py::Args a) {
    static const py::Signature<1> sig{"scale", {"factor"}};
    auto [factor_obj] = sig.bind(a);
    auto sum = self_mut(self);
    sum->scale(term_sum_detail::float_argument(factor_obj, "factor"));
    return py::none();
  }

  static py::Ref merge(PyObject* self, py::Args a) {
    static const py::Signature<1> sig{"merge", {"other"}};
    auto [other_obj] = sig.bind(a);
    auto sum = self_mut(self);
    auto other = borrow(other_obj, "other");
    sum->merge(*other);
    return py::none();
  }

  static py::Ref norm_squared(PyObject* self) { return py::floating(self_shared(self)->norm_squared()); }

  static py::Ref items(PyObject* self) {
    auto sum = self_shared(self);
    std::vector<py::Ref> out;
    out.reserve(sum->len());
    // Each term arrives by value and is moved into its Python object; the shared borrow keeps the
    // sum unchanged until the list is built.
    sum->for_each_term([&](Term term, double c) {
      out.push_back(py::tuple(P::term_to_python(std::move(term)), py::floating(c)));
    });
    return py::list(std::move(out));
  }

  // The copy is an instance of the base class even when self is a subclass instance, because
  // to_python always allocates `type`.
  static py::Ref copy(PyObject* self) { return to_python(self_shared(self)->copy()); }

  static py::Ref get_dtype(PyObject* self) { return py::str(self_shared(self)->storage().dtype_name()); }

  static py::Ref get_sparse_key_bytes(PyObject* self) {
    return py::unsigned_integer(self_shared(self)->storage().reserved_key_bytes());
  }

  static py::Ref save(PyObject* self, py::Args a) {
    static const py::Signature<1> sig{"save", {"path"}};
    auto [path_obj] = sig.bind(a);
    // Held shared for the whole write, so the sum cannot change while its rows stream to the file;
    // the path converts after the borrow is taken.
    auto sum = self_shared(self);
    const std::string path = py::to_fs_path(path_obj, "path");
    save_term_sum(*sum, path);
    return py::none();
  }

  static py::Ref from_file(PyObject*, py::Args a) {
    static const py::Signature<1> sig{"from_file", {"path"}};
    auto [path_obj] = sig.bind(a);
    const std::string path = py::to_fs_path(path_obj, "path");
    // load_term_sum builds a float64 sum whatever the dtype of the sum that saved the file, and on
    // a record beyond the file's units it refuses the whole file.
    return to_python(load_term_sum<K>(path));
  }

  static py::Ref merge_from_file(PyObject* self, py::Args a) {
    static const py::Signature<1> sig{"merge_from_file", {"streamer"}};
    auto [streamer_obj] = sig.bind(a);
    // The sum and the streamer are both held exclusively for the merge; the streamer's type is
    // checked before its borrow, so any other object raises TypeError naming the streamer class.
    auto sum = self_mut(self);
    if (!streamer_type.check(streamer_obj)) py::wrong_type("streamer", P::kStreamerName, streamer_obj);
    auto stream = py::value_of<StreamerCell>(streamer_obj).borrow_mut();
    // Records are consumed as they are merged, so a later merge or iteration of the same streamer
    // sees only the records not yet read.
    merge_term_stream(*sum, *stream);
    return py::none();
  }

  static py::Ref truncate(PyObject* self, py::Args a) {
    static const py::Signature<1> sig{"truncate", {"policy"}};
    auto [policy] = sig.bind(a);
    auto sum = self_mut(self);
    // A built-in TruncationPolicy is applied with its two cutoffs copied out, with no call into
    // Python per term; any other object must provide should_truncate.
    if (const TruncationPolicy* p = truncation_policy_of(policy)) {
      const std::optional<uint32_t> weight_cutoff = p->weight_cutoff;
      const double coeff_cutoff = p->coeff_cutoff;
      sum->retain([&](uint32_t w, double abs_c) {
        // A weight equal to the cutoff is kept: with cutoff 4, weight 4 stays and weight 5 goes; a
        // coefficient equal to coeff_cutoff stays as well.
        if (weight_cutoff && w > *weight_cutoff) return false;
        return abs_c >= coeff_cutoff;  // NaN fails, so it is dropped
      });
    } else {
      sum->retain([&](uint32_t w, double abs_c) {
        // Called with each term's weight and absolute coefficient; True means drop, hence the
        // negation, and the answer must be a bool as truncate_answer requires.
        py::Ref answer = py::call_method(policy, "should_truncate", py::unsigned_integer(w), py::floating(abs_c));
        return !term_sum_detail::truncate_answer(answer.get());
      });
    }
    return py::none();
  }

  static py::Ref apply_damping(PyObject* self, py::Args a) {
    static const py::Signature<2> sig{"apply_damping", {"noise", "active_modes"}};
    auto [noise, modes_obj] = sig.bind(a);
    auto sum = self_mut(self);
    // Converted even for the built-in model, which does not use it; only a Python model's
    // damping_factor receives it, so an invalid active_modes fails either way.
    const uint32_t active_modes = py::to_u32(modes_obj, "active_modes");
    if (const UniformNoiseModel* m = uniform_noise_model_of(noise)) {
      const UniformNoiseModel model = *m;
      sum->damp([&](uint32_t w) { return model.damping_factor(w); });
    } else {
      sum->damp([&](uint32_t w) {
        py::Ref f = py::call_method(noise, "damping_factor", py::unsigned_integer(w),
                                    py::unsigned_integer(active_modes));
        return damping_result(f);
      });
    }
    return py::none();
  }

  static PyTypeObject* create_type() {
    // The sum class allows subclassing, which construct supports by allocating the given cls;
    // from_file is registered as static and needs no instance.
    return py::TypeBuilder::for_value<Cell>(P::Kind::kClassName, P::kTermSumDoc, py::Subclassing::Allowed)
        .template constructor<&construct>()
        .slot(Py_mp_length, reinterpret_cast<void*>(&length))
        .slot(Py_mp_subscript, reinterpret_cast<void*>(&subscript))
        .slot(Py_mp_ass_subscript, reinterpret_cast<void*>(&assign_subscript))
        .template method<&add>("add", P::kAddDoc)
        .template method<&scale>("scale", "scale($self, factor)\n--\n\nMultiply every coefficient by *factor* in-place.")
        .template method<&merge>("merge", "merge($self, other)\n--\n\n"
                                          "Add all terms from *other* into this sum. Both sums must share the same dtype.")
        .template method_noargs<&norm_squared>("norm_squared", "norm_squared($self)\n--\n\n"
                                                               "Return the sum of |coefficient|^2 over all terms.")
        .template method_noargs<&items>("items", "items($self)\n--\n\nReturn all (monomial, coefficient) pairs.")
        .template method_noargs<&copy>("copy", "copy($self)\n--\n\nReturn a shallow copy of this term sum.")
        .template method<&save>("save", kSaveDoc)
        .template static_method<&from_file>("from_file", P::kFromFileDoc)
        .template method<&merge_from_file>("merge_from_file", P::kMergeFromFileDoc)
        .template method<&truncate>("truncate", P::kTruncateDoc)
        .template method<&apply_damping>("apply_damping", "apply_damping($self, noise, active_modes)\n--\n\n"
                                                          "Apply noise damping to every coefficient.")
        .template property<&get_dtype>("dtype", "Coefficient precision: \"float64\" or \"float32\".")
        .template property<&get_sparse_key_bytes>("sparse_key_bytes",
                                                  "Bytes of resident sparse key storage held by this term sum.\n\n"
                                                  "Keys only: coefficients and merge metadata are excluded.")
        .create();
  }

  // ---- the streamer class

  static py::Ref streamer_from_file(PyObject*, py::Args a) {
    static const py::Signature<1> sig{"from_file", {"path"}};
    auto [path_obj] = sig.bind(a);
    const std::string path = py::to_fs_path(path_obj, "path");
    // The streamer is built inside the new instance from the path; its constructor opens the file
    // and reads the header, so a missing file or a short header fails here, and a file with no
    // records has its trailer checked at once.
    return py::alloc_instance<StreamerCell>(streamer_type.get(), path);
  }

  static PyObject* streamer_iter(PyObject* self) noexcept {
    return py::entry<PyObject*>(nullptr, [&] {
      (void)py::value_of<StreamerCell>(self).borrow();
      return py::Ref::borrow(self).release();
    });
  }

  static PyObject* streamer_next(PyObject* self) noexcept {
    return py::entry<PyObject*>(nullptr, [&]() -> PyObject* {
      auto stream = py::value_of<StreamerCell>(self).borrow_mut();
      // Plain next gives records as their keys spell them, without the unit checks of a load or
      // merge; the key-length check still runs.
      auto entry = stream->next();
      if (!entry) return nullptr;  // the end of the iteration, without an exception object
      return py::tuple(P::term_to_python(std::move(entry->first)), py::floating(entry->second)).release();
    });
  }

  static PyTypeObject* create_streamer_type() {
    return py::TypeBuilder::for_value<StreamerCell>(P::kStreamerName, "", py::Subclassing::Final)
        .not_constructible()
        .slot(Py_tp_iter, reinterpret_cast<void*>(&streamer_iter))
        .slot(Py_tp_iternext, reinterpret_cast<void*>(&streamer_next))
        .template static_method<&streamer_from_file>("from_file", P::kStreamerFromFileDoc)
        .create();
  }

  static constexpr const char* kSaveDoc =
      "save($self, path)\n--\n\n"
      "Save this term sum to a gzip-compressed binary file. Coefficients are\n"
      "always widened to f64 on disk regardless of in-memory precision.\n"
      "\n"
      "Arguments:\n"
      "    path: Destination file path.";

  // Declared after the functions that create them, which their initialisers name.
  static inline py::LazyType type{&create_type};
  static inline py::LazyType streamer_type{&create_streamer_type};
};

}  // namespace quivex::bind
