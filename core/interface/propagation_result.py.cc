/*
 * Exposes a PropagationResult record to Python as a final class that Python code cannot construct.
 * Its properties have getters only, and each getter converts its field on every access. The type
 * object is built lazily by create_type the first time it is needed. into_pyobject moves a record
 * into a new instance, and every getter reads the native value back through self_value.
 */
#include "core/interface/propagation_result.py.h"

#include <vector>

namespace quivex::bind {
namespace {

// Declared before `type` because the LazyType is built from this function's address.
PyTypeObject* create_type();
py::LazyType type(&create_type);

const PropagationResult& self_value(PyObject* self) {
  return py::value_of<PropagationResult>(self);
}

py::Ref get_n_terms(PyObject* self) {
  const std::vector<uint64_t>& counts = self_value(self).n_terms;
  std::vector<py::Ref> items;
  items.reserve(counts.size());
  // Builds a fresh Python list on every call, so a caller that changes the list never alters the
  // stored record.
  for (uint64_t n : counts) items.push_back(py::unsigned_integer(n));
  return py::list(std::move(items));
}

py::Ref get_expectation_value(PyObject* self) {
  return py::floating(self_value(self).expectation_value);
}

py::Ref get_sparse_key_bytes(PyObject* self) {
  return py::unsigned_integer(self_value(self).sparse_key_bytes);
}

py::Ref get_terms_below_cutoff(PyObject* self) {
  return py::unsigned_integer(self_value(self).terms_below_cutoff);
}

py::Ref repr(PyObject* self) { return py::str(self_value(self).repr()); }

PyTypeObject* create_type() {
  // No setter is registered for any property, so the test's assignment to expectation_value fails
  // with AttributeError.
  return py::TypeBuilder::for_value<PropagationResult>("PropagationResult", nullptr,
                                                       py::Subclassing::Final)
      .not_constructible()
      .property<&get_n_terms>("n_terms", nullptr)
      .property<&get_expectation_value>("expectation_value", nullptr)
      .property<&get_sparse_key_bytes>(
          "sparse_key_bytes",
          "Bytes of resident sparse term keys held by the evolved term sum at the\nend of the run.")
      .property<&get_terms_below_cutoff>(
          "terms_below_cutoff", "Live terms whose magnitude is below the coefficient cutoff.")
      .repr<&repr>()
      .create();
}

}  // namespace

PyTypeObject* propagation_result_type() { return type.get(); }

py::Ref into_pyobject(PropagationResult record) {
  return py::alloc_instance<PropagationResult>(type.get(), std::move(record));
}

}  // namespace quivex::bind
