#include "pauli/pauli_term_sum.py.h"

#include "core/interface/term_sum_class.py.h"
#include "pauli/pauli_string.py.h"

namespace quivex::bind {
namespace {

struct PauliPy {
  using Kind = PauliTerms;
  static constexpr const char* kName = "PauliTermSum";
  static constexpr const char* kStreamerName = "PauliTermStreamer";
  static constexpr const char* kTermName = "PauliString";
  static PyTypeObject* term_type() { return pauli_string_type(); }
  static py::Ref term_to_python(PauliString t) { return pauli_string_to_python(std::move(t)); }

  static constexpr const char* kClassDoc =
      "PauliTermSum(terms=None, dtype=None)\n--\n\n"
      "A mutable, weighted sum of Pauli strings with real coefficients.\n"
      "\n"
      "Arguments:\n"
      "    terms: Optional initial mapping of PauliString to real coefficient.\n"
      "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
  static constexpr const char* kAddDoc =
      "add($self, term, coeff)\n--\n\n"
      "Add *coeff* x *term* to the sum, accumulating if the monomial is already present.";
  static constexpr const char* kTruncateDoc = "truncate($self, policy)\n--\n\n";
  static constexpr const char* kFromFileDoc =
      "from_file(path)\n--\n\n"
      "Load a PauliTermSum from a gzip-compressed binary file saved by `propagate` or\n"
      "`expectation_value`. Always loads as float64 (the file format's precision).\n"
      "\n"
      "Arguments:\n"
      "    path: Path to the file written by the `filename` parameter.";
  static constexpr const char* kMergeFromFileDoc =
      "merge_from_file($self, streamer)\n--\n\n"
      "Stream terms from a file and merge them into this sum one at a time,\n"
      "accumulating coefficients for strings already present. The file is\n"
      "always f64; values are cast down if this sum is float32.\n"
      "\n"
      "Arguments:\n"
      "    streamer: A PauliTermStreamer opened with PauliTermStreamer.from_file().";
  static constexpr const char* kStreamerFromFileDoc =
      "from_file(path)\n--\n\n"
      "Open a gzip-compressed binary file for lazy streaming.\n"
      "\n"
      "Arguments:\n"
      "    path: Path to a file written by `PauliTermSum.save()`.";
};

using Class = TermSumClass<PauliPy>;

}  // namespace

PyTypeObject* pauli_term_sum_type() { return Class::type.get(); }
PyTypeObject* pauli_term_streamer_type() { return Class::streamer_type.get(); }

Shared<PauliTermSum> borrow_pauli_term_sum(PyObject* o, const char* arg) { return Class::borrow(o, arg); }

py::Ref pauli_term_sum_to_python(PauliTermSum value) { return Class::to_python(std::move(value)); }

py::Ref pauli_term_sum_from_storage(Storage storage) {
  return Class::to_python(PauliTermSum::from_storage(std::move(storage)));
}

}  // namespace quivex::bind
