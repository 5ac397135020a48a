// The expectation of a Pauli sum in a matrix product state. Terms arrive as the sparse rows
// of a term store, ascending set-bit positions: X-plane bits p < plane_span stand for X on qubit p, Z-plane
// bits plane_span + q for Z on qubit q, both for Y. A term is evaluated over the window
// from its first to its last non-identity site, between the cached left and right
// environments, so sites outside the window cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/term_store.h"
#include "hybrid/mps.h"

namespace quivex {

/// The operator of a decoded term on one site.
enum class PauliOp : uint8_t { X = 0, Y = 1, Z = 2 };

/// The 2 x 2 matrix of `op` (row: the resulting physical index, column: the one acted on);
/// its negative entries are negated complex numbers, -i = (-0.0, -1.0), -1 = (-1.0, -0.0).
const SiteMatrix& pauli_matrix(PauliOp op);

struct SiteOp {
  size_t site;
  PauliOp op;
};

/// The ops of one row, ascending by site, into `out`: X and Z on one qubit give Y, and
/// qubits at or beyond n_sites are dropped as if they carried the identity.
void decode_sites(std::span<const uint32_t> positions, uint64_t plane_span, size_t n_sites,
                  std::vector<SiteOp>& out);

/// The buffers of one thread's window evaluations.
struct WindowScratch {
  std::vector<SiteOp> ops;
  std::vector<Complex> env, next;
  TransferScratch transfer;
};

/// <psi|P|psi> (unnormalised) of a decoded term; <psi|psi> for an empty one.
Complex window_expectation(std::span<const SiteOp> term, const Mps& mps, const Environments& env,
                           WindowScratch& scratch);

/// From this many terms on the sum runs in parallel.
inline constexpr size_t kParallelTerms = 512;

/// S = sum_i c_i <psi|P_i|psi>: in row order on the calling thread below kParallelTerms
/// terms, otherwise as a fixed halving tree on the calling worker's pool (the process-wide
/// default pool from any other thread).
Complex hybrid_expectation_sum(const TermStore<double>& terms, const Mps& mps, const Environments& env);

/// Re(S / N) for N = <psi|psi>; NaN when N is zero.
double normalised_real(Complex s, Complex n);

}  // namespace quivex
