/*
 * Builds the MajoranaPropagator type object from the shared propagator template, creating it on
 * first request.
 */
#include "majorana/majorana_propagator.py.h"

#include "core/interface/propagator.py.h"
#include "majorana/majorana_traits.py.h"

namespace quivex::bind {
namespace {

PyTypeObject* create_type() { return create_propagator_type<MajoranaTraits>(); }
py::LazyType type(&create_type);

}  // namespace

PyTypeObject* majorana_propagator_type() { return type.get(); }

}  // namespace quivex::bind
