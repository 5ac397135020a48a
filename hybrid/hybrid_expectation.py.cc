#include "hybrid/hybrid_expectation.py.h"

#include <string>
#include <utility>
#include <vector>

#include "hybrid/contract.h"
#include "hybrid/mps.h"
#include "hybrid/numpy_arrays.py.h"
#include "pauli/pauli_term_sum.py.h"

namespace quivex::bind {
namespace {

const char* const kDoc =
    "hybrid_expectation(observable, mps_arrays)\n--\n\n"
    R"(Computes \(\sum_i c_i \langle\Psi|P_i|\Psi\rangle\) over every term in `observable`,)"
    "\n"
    R"(divided by \(\langle\Psi|\Psi\rangle\), for a state given as a list of MPS site)"
    "\n"
    "tensors of shape `(bond_left, 2, bond_right)` with dummy size-1 bonds at the open\n"
    "boundaries.\n"
    "\n"
    "Arguments:\n"
    "    observable: A Heisenberg-propagated `PauliTermSum`.\n"
    "    mps_arrays: The site tensors in left-to-right qubit order, complex128, rank 3.\n"
    "\n"
    "Returns:\n"
    "    The real part of the normalised expectation value.";

Shared<PauliTermSum> observable_argument(PyObject* o) {
  py::convert_argument("observable", [o] {
    if (!PyObject_TypeCheck(o, pauli_term_sum_type())) py::cannot_cast(o, "PauliTermSum");
  });
  // A sum that one of its own methods is changing is refused with the borrow error alone.
  return borrow_pauli_term_sum(o, "observable");
}

// The caller keeps the interpreter lock throughout: the sum only reads the copies made
// here, so a parallel sum needs no lock and no Python object.
py::Ref hybrid_expectation(PyObject*, py::Args a) {
  static const py::Signature<2> sig{"hybrid_expectation", {"observable", "mps_arrays"}};
  auto [observable_obj, arrays_obj] = sig.bind(a);
  const Shared<PauliTermSum> observable = observable_argument(observable_obj);
  std::vector<MpsTensor> tensors =
      py::convert_argument("mps_arrays", [arrays_obj] { return mps_from_numpy(arrays_obj); });

  const Mps mps(std::move(tensors));
  if (mps.n_sites() != observable->n_units()) {
    py::raise(PyExc_ValueError, "mps_arrays has " + std::to_string(mps.n_sites()) +
                                    " sites but observable is defined on " +
                                    std::to_string(observable->n_units()) + " qubits");
  }
  const Environments env = build_environments(mps);
  const TermStore<double> terms = observable->as_f64();
  const Complex s = hybrid_expectation_sum(terms, mps, env);
  return py::floating(normalised_real(s, norm_squared(env)));
}

PyMethodDef def = py::function<&hybrid_expectation>("hybrid_expectation", kDoc);

}  // namespace

PyMethodDef* hybrid_expectation_def() { return &def; }

}  // namespace quivex::bind
