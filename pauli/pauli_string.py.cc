/*
 * Exposes the native `PauliString` as a final Python class. The constructor turns Python ints into
 * `Bitset` masks, the properties turn them back, and the methods delegate to the stored value.
 * Wherever a second object is read as a `PauliString` (`commutes_with`, `@`,
 * `pauli_string_from_python`), it is first checked against the lazily created type object. The `@`
 * operator returns a tuple of (complex phase, new `PauliString`). Equality, hash and repr all come
 * from the native value, and `str` reuses repr.
 */
#include "pauli/pauli_string.py.h"

#include "core/interface/pyint.py.h"

namespace quivex::bind {
namespace {

// Each docstring opens with a signature line followed by "--" and a blank line, which is the form
// CPython reads as `__text_signature__`.
const char* const kClassDoc =
    "PauliString(x, z, n_qubits)\n--\n\n"
    "An n-qubit Pauli operator encoded as two integer bitmasks.\n"
    "\n"
    "`x` and `z` together encode the single-qubit Pauli on each qubit:\n"
    "\n"
    "00 -> I, 01 -> X, 10 -> Z, 11 -> Y\n"
    "\n"
    "Arguments:\n"
    "    x: Integer bitmask where bit k is set if qubit k has an X or Y component.\n"
    "    z: Integer bitmask where bit k is set if qubit k has a Z or Y component.\n"
    "    n_qubits: Total number of qubits in the system.";

const char* const kCommutesDoc =
    "commutes_with($self, other)\n--\n\n"
    "Return True if this Pauli string commutes with *other*.\n"
    "\n"
    "Two Pauli strings commute iff the number of positions where they\n"
    "anticommute is even.\n"
    "\n"
    "Arguments:\n"
    "    other: Another PauliString to check commutation with.\n"
    "\n"
    "Returns:\n"
    "   True if self and other commute, False otherwise.";

const char* const kTraceDoc =
    "trace_with_fock_state($self, fock_state)\n--\n\n"
    R"(Compute \(\langle \psi | P | \psi \rangle\) for this Pauli string P.)"
    "\n\n"
    "Returns 0.0 if P has any X or Y components (off-diagonal).\n"
    R"(For Z-only P, returns \((-1)^{\text{popcount}(z \text{ AND } \psi)}\).)"
    "\n\n"
    "Arguments:\n"
    "    fock_state: Computational basis state as a bitstring integer.\n"
    "Returns:\n"
    "    Expectation value of the Pauli string in the given Fock state.";

const char* const kToBytesDoc =
    "to_bytes($self)\n--\n\n"
    "Serialize the monomial as little-endian X bytes concatenated with Z bytes.";

// Declared ahead so `type` can be defined here, before the methods below call `type.check`.
PyTypeObject* create_type();
py::LazyType type(&create_type);

// Returns a reference into the Python object's storage, which is valid only while that object is
// alive.
const PauliString& self_value(PyObject* self) { return py::value_of<PauliString>(self); }

py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<3> sig{"PauliString", {"x", "z", "n_qubits"}};
  auto [x_obj, z_obj, n_obj] = sig.bind(args, kwargs);
  uint64_t n_qubits = py::to_u64(n_obj, "n_qubits");
  Bitset x = py::pyint_to_bitset(x_obj);
  Bitset z = py::pyint_to_bitset(z_obj);
  return py::alloc_instance<PauliString>(cls, std::move(x), std::move(z), n_qubits);
}

py::Ref get_x(PyObject* self) { return py::bitset_to_pyint(self_value(self).x); }
py::Ref get_z(PyObject* self) { return py::bitset_to_pyint(self_value(self).z); }
py::Ref get_n_qubits(PyObject* self) { return py::unsigned_integer(self_value(self).n_qubits); }
py::Ref get_weight(PyObject* self) { return py::unsigned_integer(self_value(self).weight); }

py::Ref commutes_with(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"commutes_with", {"other"}};
  auto [other_obj] = sig.bind(a);
  if (!type.check(other_obj)) py::wrong_type("other", "PauliString", other_obj);
  return py::boolean(self_value(self).commutes_with(self_value(other_obj)));
}

py::Ref trace_with_fock_state(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"trace_with_fock_state", {"fock_state"}};
  auto [state_obj] = sig.bind(a);
  // The Fock state is a Python int of any width, so qubits beyond 64 are accepted.
  Bitset state = py::pyint_to_bitset(state_obj);
  return py::floating(self_value(self).trace_with_fock_state(state));
}

py::Ref to_bytes(PyObject* self) {
  std::vector<uint8_t> data = self_value(self).to_bytes_vec();
  return py::bytes(data.data(), data.size());
}

py::Ref matmul(PyObject* a, PyObject* b) {
  // Returning `NotImplemented` lets Python try the other operand's reflected `@` and raise
  // `TypeError` if that also declines.
  if (!type.check(a) || !type.check(b)) return py::not_implemented();
  auto [phase, product] = self_value(a).product(self_value(b));
  // The phase is one of 1, -1, i or -i, returned as a Python complex beside a new `PauliString`
  // instance.
  return py::tuple(py::complex(phase.re, phase.im), pauli_string_to_python(std::move(product)));
}

py::Ref compare(PyObject* self, PyObject* other, int op) {
  return py::compare_values<PauliString>(type, self, other, op);
}

// CPython reserves -1 as a hash error value, so the 64-bit value goes through `python_hash` before
// being returned.
Py_hash_t hash(PyObject* self) { return py::python_hash(self_value(self).hash()); }

py::Ref repr(PyObject* self) { return py::str(self_value(self).repr()); }

PyTypeObject* create_type() {
  // `Final` forbids Python subclasses.
  return py::TypeBuilder::for_value<PauliString>("PauliString", kClassDoc, py::Subclassing::Final)
      .constructor<&construct>()
      .property<&get_x>("x", "X-component bitmask as a Python int.")
      .property<&get_z>("z", "Z-component bitmask as a Python int.")
      .property<&get_n_qubits>("n_qubits", "")
      .property<&get_weight>("weight",
                             "Number of non-identity single-qubit Pauli operators (popcount of x | z).")
      .method<&commutes_with>("commutes_with", kCommutesDoc)
      .method<&trace_with_fock_state>("trace_with_fock_state", kTraceDoc)
      .method_noargs<&to_bytes>("to_bytes", kToBytesDoc)
      .matmul<&matmul>()
      .richcompare<&compare>()
      .hash<&hash>()
      .repr<&repr>()
      .str<&repr>()
      .create();
}

}  // namespace

PyTypeObject* pauli_string_type() { return type.get(); }

PauliString pauli_string_from_python(PyObject* o, const char* arg) {
  if (!type.check(o)) {
    // With `arg` set, the error names the argument; with `arg` null, control reaches `cast_error`.
    if (arg) py::wrong_type(arg, "PauliString", o);
    py::cast_error(o, "PauliString");
  }
  return self_value(o);
}

py::Ref pauli_string_to_python(PauliString value) {
  // The value is moved into a fresh instance of this type.
  return py::alloc_instance<PauliString>(type.get(), std::move(value));
}

}  // namespace quivex::bind
