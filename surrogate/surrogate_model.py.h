// The Python classes PauliSurrogateModel and MajoranaSurrogateModel: each object owns one
// SurrogateModel, never changed after the object is made, and offers its counts, its
// evaluation (with the interpreter lock released, on the process-wide default pool) and the
// model file. The two classes differ only in their names, docstrings and repr prefix; a
// model file carries no algebra, so either class loads any file.
#pragma once

#include "core/algebra/basis.h"
#include "core/interface/pyapi.py.h"
#include "surrogate/surrogate_model.h"

namespace quivex::bind {

PyTypeObject* pauli_surrogate_model_type();
PyTypeObject* majorana_surrogate_model_type();

/// A new object of the algebra's model class holding the model.
py::Ref surrogate_model_to_python(BasisKind kind, SurrogateModel model);

}  // namespace quivex::bind
