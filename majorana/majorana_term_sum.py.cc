#include "majorana/majorana_term_sum.py.h"

#include "core/interface/term_sum_class.py.h"
#include "majorana/majorana_monomial.py.h"

namespace quivex::bind {
namespace {

struct MajoranaPy {
  using Kind = MajoranaTerms;
  static constexpr const char* kName = "MajoranaTermSum";
  static constexpr const char* kStreamerName = "MajoranaTermStreamer";
  static constexpr const char* kTermName = "MajoranaMonomial";
  static PyTypeObject* term_type() { return majorana_monomial_type(); }
  static py::Ref term_to_python(MajoranaMonomial t) { return majorana_monomial_to_python(std::move(t)); }

  static constexpr const char* kClassDoc =
      "MajoranaTermSum(terms=None, dtype=None)\n--\n\n"
      "A mutable, weighted sum of Majorana monomials with real coefficients.\n"
      "\n"
      "Arguments:\n"
      "    terms: Optional initial mapping of MajoranaMonomial to real coefficient.\n"
      "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
  static constexpr const char* kAddDoc =
      "add($self, term, coeff)\n--\n\n"
      "Add *coeff* * *term* to the sum, accumulating if the monomial is already present.";
  static constexpr const char* kTruncateDoc =
      "truncate($self, policy)\n--\n\nDeduplicate and remove terms according to *policy*.";
  static constexpr const char* kFromFileDoc =
      "from_file(path)\n--\n\n"
      "Load a MajoranaTermSum from a gzip-compressed binary file saved by `propagate` or\n"
      "`expectation_value`. Always loads as float64 (the file format's precision).\n"
      "\n"
      "Arguments:\n"
      "    path: Path to the file written by the `filename` parameter.";
  static constexpr const char* kMergeFromFileDoc =
      "merge_from_file($self, streamer)\n--\n\n"
      "Stream terms from a file and merge them into this sum one at a time,\n"
      "accumulating coefficients for monomials already present. The file is\n"
      "always f64; values are cast down if this sum is float32.\n"
      "\n"
      "Arguments:\n"
      "    streamer: A MajoranaTermStreamer opened with MajoranaTermStreamer.from_file().";
  static constexpr const char* kStreamerFromFileDoc =
      "from_file(path)\n--\n\n"
      "Open a gzip-compressed binary file for lazy streaming.\n"
      "\n"
      "Arguments:\n"
      "    path: Path to a file written by `MajoranaTermSum.save()`.";
};

using Class = TermSumClass<MajoranaPy>;

}  // namespace

PyTypeObject* majorana_term_sum_type() { return Class::type.get(); }
PyTypeObject* majorana_term_streamer_type() { return Class::streamer_type.get(); }

Shared<MajoranaTermSum> borrow_majorana_term_sum(PyObject* o, const char* arg) { return Class::borrow(o, arg); }

py::Ref majorana_term_sum_to_python(MajoranaTermSum value) { return Class::to_python(std::move(value)); }

py::Ref majorana_term_sum_from_storage(Storage storage) {
  return Class::to_python(MajoranaTermSum::from_storage(std::move(storage)));
}

}  // namespace quivex::bind
