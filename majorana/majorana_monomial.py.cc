/*
 * Exposes MajoranaMonomial to Python as a final type whose instances each hold one
 * MajoranaMonomial value. The type object is built lazily by create_type through `type`. Every
 * slot reads its value through self_value, and arguments named other are type-checked first
 * through other_value. Construction hands the parsed arguments to the three-argument constructor,
 * so weight and p are derived while is_number_preserving is stored as given. The exported
 * functions at the end give other modules the type and convert values in both directions.
 */
#include "majorana/majorana_monomial.py.h"

#include "core/interface/pyint.py.h"

namespace quivex::bind {
namespace {

// Every docstring of this class ends with one space after its last full stop.
const char* const kClassDoc =
    "MajoranaMonomial(modes, n_modes, is_number_preserving=True)\n--\n\n"
    "A Majorana monomial, a product of Majorana operators encoded as a mode bitmask.\n"
    "\n"
    R"(Bit 2k is set if \(\gamma_{2k}\) (even mode) is active on site k.)"
    "\n"
    R"(Bit 2k+1 is set if \(\gamma_{2k+1}\) (odd mode) is active on site k.)"
    "\n\n"
    "Arguments:\n"
    "    modes: Integer bitmask encoding occupied Majorana modes.\n"
    "    n_modes: Total number of Majorana modes (must be even, equal to 2 * n_qubits).\n"
    "    is_number_preserving: Whether the monomial preserves particle number (default True). ";

// The first line and the "--" line form the text signature that CPython reads for introspection.
// Only the text after them is shown as the docstring.
const char* const kOverlapDoc =
    "overlap($self, other)\n--\n\n"
    "Number of Majorana modes shared with *other* (popcount of modes & other.modes).\n"
    "Arguments:\n"
    "    other: Another MajoranaMonomial to compare with.\n"
    "Returns:\n"
    "    The number of Majorana modes that are active in both self and other. ";

const char* const kCommutesDoc =
    "commutes_with($self, other)\n--\n\n"
    "Return True if this monomial commutes with *other*.\n"
    "Arguments:\n"
    "    other: Another MajoranaMonomial to check commutation with.\n"
    "Returns:\n"
    "    True if self and other commute, False otherwise. ";

// The weight is computed from self.modes ^ other.modes with self's n_modes, so other's n_modes
// plays no part.
const char* const kResultingWeightDoc =
    "resulting_weight($self, other)\n--\n\n"
    "Pauli weight of the product monomial self @ other, without computing the full product.\n"
    "Arguments:\n"
    "    other: Another MajoranaMonomial to multiply with.\n"
    "Returns:\n"
    "    The Pauli weight of the resulting monomial from multiplying self and other. ";

// Bit k of fock_state is the occupation of site k. The underlying routine returns 0.0 as soon as
// any site below n_modes / 2 holds exactly one of its two modes.
const char* const kTraceDoc =
    "trace_with_fock_state($self, fock_state)\n--\n\n"
    R"(Compute \(\langle \psi |M| \psi \rangle\) for this Majorana monomial M.)"
    "\n\n"
    "Returns 0.0 if M has any unpaired modes.\n"
    R"(For paired modes, returns the product of \((2n_k - 1)\) values for each occupied pair.)"
    "\n\n"
    "Arguments:\n"
    "    fock_state: Computational basis state as a bitstring integer.\n"
    "Returns:\n"
    "    Expectation value of the Majorana monomial in the given Fock state. ";

// The byte count is ceil(n_modes / 8): modes at or above that byte boundary are cut, and shorter
// masks are zero-padded.
const char* const kToBytesDoc =
    "to_bytes($self)\n--\n\n"
    "Serialize the mode bitmask as a little-endian byte string. ";

// create_type is declared ahead of `type` so that the lazy holder can take its address; the type
// object is created on first use.
PyTypeObject* create_type();
py::LazyType type(&create_type);

// No type check is made here, so callers must pass the bound self or an object already checked
// against `type`.
const MajoranaMonomial& self_value(PyObject* self) { return py::value_of<MajoranaMonomial>(self); }

// The check comes before the read, so a foreign object is reported under the argument name "other"
// instead of being read as a MajoranaMonomial.
const MajoranaMonomial& other_value(PyObject* other) {
  if (!type.check(other)) py::wrong_type("other", "MajoranaMonomial", other);
  return self_value(other);
}

// Only modes and n_modes are required. When is_number_preserving is omitted it stays True with no
// site test, so modes 0b01 on n_modes 2 stays True even though from_modes would mark it False.
py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<3> sig{
      "MajoranaMonomial", {"modes", "n_modes", "is_number_preserving"}, 2};
  auto [modes_obj, n_obj, np_obj] = sig.bind(args, kwargs);
  uint64_t n_modes = py::to_u64(n_obj, "n_modes");
  bool is_np = np_obj ? py::to_bool_strict(np_obj, "is_number_preserving") : true;
  Bitset modes = py::pyint_to_bitset(modes_obj);
  return py::alloc_instance<MajoranaMonomial>(
      cls, std::move(modes), n_modes, is_np);
}

// The mode mask is returned as a Python int of any size, not cut to n_modes bits.
py::Ref get_modes(PyObject* self) { return py::bitset_to_pyint(self_value(self).modes); }
py::Ref get_n_modes(PyObject* self) { return py::unsigned_integer(self_value(self).n_modes); }
py::Ref get_is_np(PyObject* self) { return py::boolean(self_value(self).is_number_preserving); }
py::Ref get_length(PyObject* self) { return py::unsigned_integer(self_value(self).length()); }
// Returns the weight cached when the value was built, not one recomputed from modes.
py::Ref get_weight(PyObject* self) { return py::unsigned_integer(self_value(self).weight); }

// Counts the shared set bits of the two masks whatever either n_modes is.
py::Ref overlap(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"overlap", {"other"}};
  auto [other] = sig.bind(a);
  return py::unsigned_integer(self_value(self).overlap(other_value(other)));
}

py::Ref commutes_with(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"commutes_with", {"other"}};
  auto [other] = sig.bind(a);
  return py::boolean(self_value(self).commutes_with_impl(other_value(other)));
}

py::Ref resulting_weight(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"resulting_weight", {"other"}};
  auto [other] = sig.bind(a);
  return py::unsigned_integer(self_value(self).resulting_weight(other_value(other)));
}

py::Ref trace_with_fock_state(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"trace_with_fock_state", {"fock_state"}};
  auto [state_obj] = sig.bind(a);
  // The state is read as an arbitrary-size int.
  Bitset state = py::pyint_to_bitset(state_obj);
  return py::floating(self_value(self).trace_fock_state_impl(state));
}

py::Ref to_bytes(PyObject* self) {
  std::vector<uint8_t> data = self_value(self).to_bytes_vec();
  return py::bytes(data.data(), data.size());
}

// Mixed operand types return NotImplemented so that Python can try the reflected operation.
// Otherwise the result is a (complex phase, product) tuple in which the product takes a's n_modes.
py::Ref matmul(PyObject* a, PyObject* b) {
  if (!type.check(a) || !type.check(b)) return py::not_implemented();
  auto [phase, product] = self_value(a).matmul_internal(self_value(b));
  return py::tuple(py::complex(phase.re, phase.im),
                   majorana_monomial_to_python(std::move(product)));
}

// MajoranaMonomial::operator== compares modes only, and the hash below also reads modes only, so
// values that are equal hash alike.
py::Ref compare(PyObject* self, PyObject* other, int op) {
  return py::compare_values<MajoranaMonomial>(type, self, other, op);
}

// The 64-bit value hash is mapped to a Py_hash_t by py::python_hash.
Py_hash_t hash(PyObject* self) { return py::python_hash(self_value(self).hash()); }

// Subclassing::Final forbids Python subclasses, so the type checks in this file see only this
// exact type.
PyTypeObject* create_type() {
  return py::TypeBuilder::for_value<MajoranaMonomial>("MajoranaMonomial", kClassDoc,
                                                      py::Subclassing::Final)
      .constructor<&construct>()
      .property<&get_modes>("modes", "The active mode indices as a Python integer bitmask.")
      .property<&get_n_modes>("n_modes", "The number of Majorana modes in the system")
      .property<&get_is_np>(
          "is_number_preserving",
          "Whether or not the monomial preserves particle number (i.e. fully paired).")
      .property<&get_length>(
          "length", "Number of active Majorana modes in the monomial (popcount of the mode bitmask).")
      .property<&get_weight>("weight",
                             "Pauli weight of this monomial under the Jordan-Wigner mapping.")
      .method<&overlap>("overlap", kOverlapDoc)
      .method<&commutes_with>("commutes_with", kCommutesDoc)
      .method<&resulting_weight>("resulting_weight", kResultingWeightDoc)
      .method<&trace_with_fock_state>("trace_with_fock_state", kTraceDoc)
      .method_noargs<&to_bytes>("to_bytes", kToBytesDoc)
      .matmul<&matmul>()
      .richcompare<&compare>()
      .hash<&hash>()
      .create();
}

}  // namespace

PyTypeObject* majorana_monomial_type() { return type.get(); }

// A null arg raises the generic cast error; a non-null arg names the parameter in the type error.
// The returned value is a copy of the held one.
MajoranaMonomial majorana_monomial_from_python(PyObject* o, const char* arg) {
  if (!type.check(o)) {
    if (arg) py::wrong_type(arg, "MajoranaMonomial", o);
    py::cast_error(o, "MajoranaMonomial");
  }
  return self_value(o);
}

// The value is moved into a new instance of the lazily built type.
py::Ref majorana_monomial_to_python(MajoranaMonomial value) {
  return py::alloc_instance<MajoranaMonomial>(type.get(), std::move(value));
}

}  // namespace quivex::bind
