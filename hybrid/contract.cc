/*
 * Evaluates a coefficient-weighted Pauli sum in a matrix product state. decode_sites merges a
 * row's two position runs into per-site X, Y or Z ops. window_expectation then carries the left
 * environment of the first op's site through one transfer step per site up to the last op, and
 * closes it against the right environment. term_contribution scales that value by the term's real
 * coefficient. hybrid_expectation_sum adds the contributions on the calling thread for small sums,
 * or through the current pool, where each worker reuses its own WindowScratch.
 */
#include "hybrid/contract.h"

#include <algorithm>
#include <optional>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"

namespace quivex {
namespace {

constexpr Complex kZero(0.0, 0.0);
constexpr Complex kOne(1.0, 0.0);
// kMinusOne and kMinusI carry the signed zeros that negating kOne and kI would produce.
constexpr Complex kMinusOne(-1.0, -0.0);
constexpr Complex kI(0.0, 1.0);
constexpr Complex kMinusI(-0.0, -1.0);

// Entries use flat index row * 2 + column, one matrix per PauliOp in enum order, which
// pauli_matrix relies on when it casts the op to an index.
constexpr SiteMatrix kMatrices[3] = {
    {kZero, kOne, kOne, kZero},      // X
    {kZero, kMinusI, kI, kZero},     // Y
    {kOne, kZero, kZero, kMinusOne}, // Z
};

// Sum over the flat elements of two equally shaped (ket, bra) matrices, pairing ket with
// ket and bra with bra: plain products, no conjugation, in flat index order.
Complex close_window(std::span<const Complex> left, std::span<const Complex> right) {
  QUIVEX_ENSURE(left.size() == right.size(), "window and right environment sizes differ");
  Complex acc = kZero;
  for (size_t x = 0; x < left.size(); ++x) acc += left[x] * right[x];
  return acc;
}

Complex term_contribution(const TermStore<double>& terms, size_t i, const Mps& mps,
                          const Environments& env, WindowScratch& scratch) {
  decode_sites(terms.row_positions(i), terms.plane_span(), mps.n_sites(), scratch.ops);
  const Complex value = window_expectation(scratch.ops, mps, env, scratch);
  const double c = terms.coeff(i);
  // Each part is scaled by the real coefficient; the row-order test repeats this exact arithmetic
  // and demands bit-equal sums.
  return Complex(value.real() * c, value.imag() * c);
}

}  // namespace

const SiteMatrix& pauli_matrix(PauliOp op) { return kMatrices[static_cast<size_t>(op)]; }

void decode_sites(std::span<const uint32_t> positions, uint64_t plane_span, size_t n_sites,
                  std::vector<SiteOp>& out) {
  out.clear();
  // Positions ascend and every X-plane one is below plane_span, so lower_bound finds the first Z
  // position; e.g. span 64 and {0, 3, 66, 67} give X qubits 0, 3 and Z qubits 2, 3, emitted as 0X,
  // 2Z, 3Y.
  const auto split = std::lower_bound(positions.begin(), positions.end(), plane_span);
  const std::span<const uint32_t> xs(positions.begin(), split), zs(split, positions.end());
  auto emit = [&](uint64_t qubit, PauliOp op) {
    if (qubit < n_sites) out.push_back(SiteOp{static_cast<size_t>(qubit), op});
  };
  size_t i = 0, j = 0;
  while (i < xs.size() || j < zs.size()) {
    // An exhausted run reads as UINT64_MAX so the other run always wins the comparison; the loop
    // stops before both are exhausted.
    const uint64_t qx = i < xs.size() ? xs[i] : UINT64_MAX;
    const uint64_t qz = j < zs.size() ? zs[j] - plane_span : UINT64_MAX;
    if (qx == qz) {
      emit(qx, PauliOp::Y);
      ++i;
      ++j;
    } else if (qx < qz) {
      emit(qx, PauliOp::X);
      ++i;
    } else {
      emit(qz, PauliOp::Z);
      ++j;
    }
  }
}

Complex window_expectation(std::span<const SiteOp> term, const Mps& mps, const Environments& env,
                           WindowScratch& scratch) {
  if (term.empty()) return norm_squared(env);
  const size_t first = term.front().site, last = term.back().site;
  // The window starts from the cached left environment of its first site and ends at the right
  // environment past its last, so sites outside it are never visited.
  scratch.env.assign(env.l[first].begin(), env.l[first].end());
  size_t next_op = 0;
  for (size_t k = first; k <= last; ++k) {
    const MpsTensor& t = mps.tensor(k);
    const SiteMatrix* op = nullptr;
    // Ops ascend by site, so one cursor suffices; a window site without an op gets a null matrix.
    if (next_op < term.size() && term[next_op].site == k) op = &pauli_matrix(term[next_op++].op);
    apply_transfer(scratch.env, t.chi_l(), t, mps.conjugate(k), op, scratch.transfer, scratch.next);
    // The result sits in next, and swapping makes it the input for the following site without
    // reallocating.
    std::swap(scratch.env, scratch.next);
  }
  return close_window(scratch.env, env.r[last + 1]);
}

Complex hybrid_expectation_sum(const TermStore<double>& terms, const Mps& mps, const Environments& env) {
  const size_t n = terms.len();
  QUIVEX_ENSURE(terms.coeffs().size() == n, "term rows and coefficients disagree");
  // Below the threshold the terms are added in row order, so the result is reproducible bit for
  // bit.
  if (n < kParallelTerms) {
    WindowScratch scratch;
    Complex s = kZero;
    for (size_t i = 0; i < n; ++i) s += term_contribution(terms, i, mps, env, scratch);
    return s;
  }
  ThreadPool& pool = current_pool();
  // One scratch per worker: a map call never forks, so a worker runs one at a time.
  std::vector<WindowScratch> scratch(pool.num_threads());
  return pool.parallel_reduce(
      n, kZero,
      [&](size_t i) {
        // The worker index picks this thread's scratch; running outside the pool's workers is an
        // internal error.
        const std::optional<size_t> w = current_worker_index();
        QUIVEX_ENSURE(w && *w < scratch.size(), "term sum ran outside its pool");
        return term_contribution(terms, i, mps, env, scratch[*w]);
      },
      [](Complex a, Complex b) { return a + b; });
}

double normalised_real(Complex s, Complex n) {
  // Computes Re(S * conj(N)) / |N|^2; e.g. S = (2, 1) and N = (4, 0) give 8 / 16 = 0.5, and N = 0
  // gives 0 / 0, NaN.
  return (n.real() * s.real() + n.imag() * s.imag()) / (n.real() * n.real() + n.imag() * n.imag());
}

}  // namespace quivex
