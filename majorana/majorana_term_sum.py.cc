/*
 * Each function declared in the header forwards in one line to TermSumClass instantiated with
 * MajoranaTraits. That class holds the two type objects, the borrow check and the wrapping of a
 * value in a new instance.
 */
#include "majorana/majorana_term_sum.py.h"

#include "core/interface/term_sum_class.py.h"
#include "majorana/majorana_traits.py.h"

namespace quivex::bind {
namespace {

using Class = TermSumClass<MajoranaTraits>;

}  // namespace

PyTypeObject* majorana_term_sum_type() { return Class::type.get(); }
PyTypeObject* majorana_term_streamer_type() { return Class::streamer_type.get(); }

Shared<MajoranaTermSum> borrow_majorana_term_sum(PyObject* o, const char* arg) { return Class::borrow(o, arg); }

py::Ref majorana_term_sum_to_python(MajoranaTermSum value) { return Class::to_python(std::move(value)); }

py::Ref majorana_term_sum_from_storage(Storage storage) {
  return Class::to_python(MajoranaTermSum::from_storage(std::move(storage)));
}

}  // namespace quivex::bind
