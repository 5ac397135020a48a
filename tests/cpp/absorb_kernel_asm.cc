// Not a test program: this file is compiled to assembly only, with the project's flags, so
// that the absorb_prefetch test can look for the slot prefetch in the absorb kernel's code.
// One instantiation is enough: the kernel is the same template for every width and type.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/engine/absorb.h"
#include "pauli/pauli_algebra.h"

namespace quivex {

template IndexResult<size_t> absorb_into<PauliAlgebra, double, uint8_t, 1>(
    size_t, TermSum<double, uint8_t, 1>&, OutboxMatrix<double, 1>&, size_t, const PauliAlgebra::GenContext<1>*,
    WorkerSlots<OutboxRow<double, 1>>*, std::atomic<uint64_t>&);

}  // namespace quivex
