#include "surrogate/surrogate_model.py.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"
#include "core/interface/borrow.h"
#include "majorana/majorana_traits.py.h"
#include "pauli/pauli_traits.py.h"

namespace quivex::bind {
namespace {

// The object's value: the model and, computed once, the parameter vector length its tape
// needs (one more than its highest parameter index).
struct ModelObject {
  explicit ModelObject(SurrogateModel m) : inner(std::move(m)), tape_needs(inner.tape.params_needed()) {}
  SurrogateModel inner;
  size_t tape_needs;
};

using Cell = BorrowCell<ModelObject>;

// Every member only reads the model, so each call shares the object for its length.
Shared<ModelObject> self_value(PyObject* self) { return py::value_of<Cell>(self).borrow(); }

// The items of a sequence argument other than a str, as a list or tuple; anything else
// (also an object that claims the sequence protocol but cannot be iterated, such as a 0-d
// NumPy array) is refused with the TypeError naming the argument.
py::Ref fast_sequence(PyObject* o, const char* arg, const char* expected) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) py::wrong_type(arg, expected, o);
  try {
    return py::Ref::steal(PySequence_Fast(o, "not a sequence"));
  } catch (const py::ErrorAlreadySet& e) {
    if (e.matches(PyExc_TypeError)) py::wrong_type(arg, expected, o);
    throw;
  }
}

// A parameter vector: any sequence but a str, each item through the float conversion.
std::vector<double> to_params(PyObject* o, const char* arg) {
  py::Ref fast = fast_sequence(o, arg, "a sequence of float");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<double> out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = py::to_f64(items[i], arg);
  return out;
}

// Refuses a vector shorter than n_params, then one shorter than the tape's parameter
// indices need (the gates may name indices at or beyond the circuit's parameter count);
// `what` names the vector in the message.
void check_length(const ModelObject& m, size_t len, const std::string& what) {
  if (len < m.inner.n_params) {
    py::raise(PyExc_ValueError, what + " has " + std::to_string(len) + " elements but model requires " +
                                    std::to_string(m.inner.n_params));
  }
  if (len < m.tape_needs) {
    py::raise(PyExc_ValueError, what + " has " + std::to_string(len) +
                                    " elements but the circuit's gates use parameter index " +
                                    std::to_string(m.tape_needs - 1) + " (pass at least " +
                                    std::to_string(m.tape_needs) + " values)");
  }
}

py::Ref evaluate(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"evaluate", {"params"}};
  auto [params_obj] = sig.bind(a);
  const std::vector<double> params = to_params(params_obj, "params");
  const Shared<ModelObject> m = self_value(self);
  check_length(*m, params.size(), "params");
  double value;
  {
    py::Unlocked unlocked;
    value = ThreadPool::global().install([&] { return m->inner.evaluate(params); });
  }
  return py::floating(value);
}

py::Ref evaluate_batch(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"evaluate_batch", {"param_sets"}};
  auto [sets_obj] = sig.bind(a);
  py::Ref fast = fast_sequence(sets_obj, "param_sets", "a sequence of sequences of float");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<std::vector<double>> sets;
  sets.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) sets.push_back(to_params(items[i], "param_sets"));
  const Shared<ModelObject> m = self_value(self);
  for (size_t i = 0; i < sets.size(); ++i) check_length(*m, sets[i].size(), "param_sets[" + std::to_string(i) + "]");
  std::vector<double> values;
  {
    py::Unlocked unlocked;
    values = ThreadPool::global().install([&] { return m->inner.evaluate_batch(sets); });
  }
  py::Ref out = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), py::floating(values[i]).release());
  }
  return out;
}

std::string path_argument(py::Args a, const char* func) {
  const py::Signature<1> sig{func, {"path"}};
  auto [path_obj] = sig.bind(a);
  return py::to_fs_path(path_obj, "path");
}

py::Ref save(PyObject* self, py::Args a) {
  const std::string path = path_argument(a, "save");
  // The interpreter lock stays held; the default pool compresses the blocks meanwhile.
  const Shared<ModelObject> m = self_value(self);
  const auto err = ThreadPool::global().install([&] { return m->inner.save(path); });
  if (err) throw Error(ErrorKind::OS, err->text);
  return py::none();
}

py::Ref get_n_params(PyObject* self) { return py::unsigned_integer(self_value(self)->inner.n_params); }
py::Ref get_n_terms(PyObject* self) { return py::unsigned_integer(self_value(self)->inner.terms.size()); }
py::Ref get_n_monomials(PyObject* self) { return py::unsigned_integer128(self_value(self)->inner.n_monomials()); }

// What tells the two classes apart: the algebra traits, PauliTraits and MajoranaTraits.
template <class Traits>
struct ModelClass {
  static PyTypeObject* create();
  static inline py::LazyType type{&create};

  static py::Ref wrap(SurrogateModel model) { return py::alloc_instance<Cell>(type.get(), std::move(model)); }

  static py::Ref load(PyObject*, py::Args a) {
    const std::string path = path_argument(a, "load");
    auto result = ThreadPool::global().install([&] { return SurrogateModel::load(path); });
    if (auto* e = std::get_if<ModelFileError>(&result)) throw Error(ErrorKind::OS, e->text);
    return wrap(std::move(std::get<SurrogateModel>(result)));
  }

  static py::Ref repr(PyObject* self) {
    const Shared<ModelObject> m = self_value(self);
    return py::str(std::string(Traits::kModelName) + "(n_terms=" + std::to_string(m->inner.terms.size()) +
                   ", n_params=" + std::to_string(m->inner.n_params) + ")");
  }
};

template <class Traits>
PyTypeObject* ModelClass<Traits>::create() {
  return py::TypeBuilder::for_value<Cell>(Traits::kModelName, Traits::kModelDoc, py::Subclassing::Final)
      .not_constructible()
      .template method<&evaluate>("evaluate", Traits::kEvaluateDoc)
      .template method<&evaluate_batch>("evaluate_batch", "evaluate_batch($self, param_sets)\n--\n\n")
      .template method<&save>("save", Traits::kSaveDoc)
      .template static_method<&ModelClass::load>("load", Traits::kLoadDoc)
      .template property<&get_n_params>("n_params", Traits::kNParamsDoc)
      .template property<&get_n_terms>("n_terms", Traits::kNTermsDoc)
      .template property<&get_n_monomials>("n_monomials", nullptr)
      .template repr<&ModelClass::repr>()
      .create();
}

}  // namespace

PyTypeObject* pauli_surrogate_model_type() { return ModelClass<PauliTraits>::type.get(); }
PyTypeObject* majorana_surrogate_model_type() { return ModelClass<MajoranaTraits>::type.get(); }

py::Ref surrogate_model_to_python(BasisKind kind, SurrogateModel model) {
  if (kind == BasisKind::Pauli) return ModelClass<PauliTraits>::wrap(std::move(model));
  return ModelClass<MajoranaTraits>::wrap(std::move(model));
}

}  // namespace quivex::bind
