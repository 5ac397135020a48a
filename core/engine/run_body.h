// The body of one numeric propagation run, `run_at_width<A, F, W>`: one generic routine over
// the algebra A (PauliAlgebra or MajoranaAlgebra), the coefficient type F (float or double)
// and the key width W, with cells of InlinePositionType<W> (8-bit up to W = 2, 16-bit
// above). `runner_for<A, F>` picks the member for a unit count from the one table of the
// seven widths (width_dispatch.h, shared with the surrogate build), so the 28 members share
// a single signature and dispatch.
//
// The body runs on one worker of the run's pool, without the interpreter lock, and fans out
// over that pool: it builds the partitioned observable (one partition per pool thread),
// loads the terms through the cutoff, and walks the layers in processing order. A layer
// first sets the cutoff's layer context; only when the run has noise it damps every term
// and then runs a truncation pass; without a weight cutoff it widens the inline positions
// when a fifth of the rows overflow; then it applies each gate as one rotation, with the
// gate's record, count and progress tick (the rotation and the tick count are the steps it
// shares with the surrogate build, gate_loop.h). After the last layer it gathers the
// outputs, the final terms and the expectation value read out through the Clifford frame.
//
// Noise, from the propagator's object to the damping of a layer, lives in two places:
//  - noise_resolution.py.cc: `resolve_noise`, once per run with the interpreter lock held,
//    turns the object into a ResolvedNoise (the type and `retabulate` are declared in
//    noise_resolution.h), a Python model asked per term into a PythonTermNoise;
//  - here, `run_detail::apply_noise`, at the start of every layer: a table form scales by
//    weight (a LayeredWeightTable re-tabulated for the layer first), a TermKernel scales by
//    key, a PythonTerm asks its model per term in one pass; the per-row scaling is the
//    partitions' own (scale_by_weight, scale_by_key, try_scale_by_key).
//
// The two things the body needs from Python stay behind small interfaces: the per-term noise
// model (`TermNoiseModel`, called with its lock held for a layer's whole pass) and the
// progress bar (`GateTicker`). Errors are exceptions: the ceiling error as quivex::Error
// (RuntimeError), a noise model's own error unchanged; no partial output survives.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/basis_string.h"
#include "core/algebra/coeff.h"
#include "core/base/error.h"
#include "core/base/stopwatch.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/gate_loop.h"
#include "core/engine/noise_resolution.h"
#include "core/engine/partitioned_term_sum.h"
#include "core/engine/run_records.h"
#include "core/engine/width_dispatch.h"
#include "core/policy/term_kernel.h"
#include "core/storage/operator_index.h"

namespace quivex {

/// The progress bar of a run: ticks of `every()` gates, and a last tick of the remainder.
class GateTicker {
 public:
  virtual ~GateTicker() = default;
  virtual uint64_t every() const = 0;  // at least 1
  virtual void tick(uint64_t gates, uint64_t n_terms) = 0;
};

/// The term class of an algebra: PauliString or MajoranaMonomial.
template <class A>
using TermOf = std::remove_cvref_t<decltype(A::template from_basis_string<1>(BasisString<1>{}, 0))>;

template <class A, class F>
using RunAtWidth = RunOutput<F, TermOf<A>> (*)(std::span<const std::pair<TermOf<A>, double>> observable,
                                                const GateLayers<TermOf<A>>& layers, size_t n_units,
                                                size_t partitions, const EmitCutoff& cutoff,
                                                const ResolvedNoise* noise, bool collect_counts,
                                                std::optional<std::span<const uint64_t>> fock, bool want_terms,
                                                bool log_gates, GateTicker* progress);

/// The share of overflowing rows at which a layer widens the inline positions.
inline constexpr double kWidenShare = 0.2;

namespace run_detail {

// factor(w) = table[min(w, len - 1)]; the tables always hold n_units + 1 entries.
inline auto weight_lookup(std::span<const double> table) {
  QUIVEX_ENSURE(!table.empty(), "noise: empty damping table");
  return [table](uint32_t w) { return table[std::min<size_t>(w, table.size() - 1)]; };
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Damps every stored term by the run's noise for this layer.
template <class A, class Sum>
void apply_noise(Sum& op, const ResolvedNoise& noise, LayerContext layer, size_t n_units,
                 std::vector<double>& layer_table) {
  using Key = typename Sum::Key;
  std::visit(Overloaded{
                 [&](const WeightTable& n) { op.template scale_by_weight<A>(weight_lookup(n.table)); },
                 [&](const LayeredWeightTable& n) {
                   retabulate(*n.kernel, A::kind, n_units, layer, layer_table);
                   op.template scale_by_weight<A>(weight_lookup(layer_table));
                 },
                 [&](const TermKernel& n) { op.template scale_by_key<A>(*n.kernel, layer); },
                 [&](const PythonTerm& n) {
                   TermNoiseModel& model = *n.model;
                   model.run_pass([&] {
                     const auto failed = op.template try_scale_by_key<A>(
                         [&](const Key& key, uint32_t w) -> std::variant<double, std::exception_ptr> {
                           try {
                             return model.factor(A::kind, std::span<const uint64_t>(key.words), n_units, w);
                           } catch (...) {
                             return std::current_exception();
                           }
                         });
                     if (failed) std::rethrow_exception(*failed);
                   });
                 },
             },
             noise.kind);
}

}  // namespace run_detail

template <class A, class F, size_t W>
RunOutput<F, TermOf<A>> run_at_width(std::span<const std::pair<TermOf<A>, double>> observable,
                                     const GateLayers<TermOf<A>>& layers, size_t n_units, size_t partitions,
                                     const EmitCutoff& entry_cutoff, const ResolvedNoise* noise, bool collect_counts,
                                     std::optional<std::span<const uint64_t>> fock, bool want_terms, bool log_gates,
                                     GateTicker* progress) {
  using I = InlinePositionType<W>;
  using Key = BasisString<W>;
  using Term = TermOf<A>;

  // Set-up: the run's own cutoff (sharing the kernel), the inline width and the observable.
  EmitCutoff cutoff = entry_cutoff;
  const uint32_t n_layers = static_cast<uint32_t>(layers.size());
  const size_t inline_positions = cutoff.max_weight
                                      ? OperatorIndex<I, W>::inline_width_for_support_cutoff(*cutoff.max_weight)
                                      : std::min<size_t>(2 * n_units, kDefaultInlineCap);
  const bool adaptive_width = !cutoff.max_weight;
  PartitionedTermSum<F, I, W> op(n_units, partitions, inline_positions);
  op.set_defer_cliffords(!(cutoff.depends_on_key() || (noise && noise->depends_on_key())));
  op.set_stored_weights_read(noise != nullptr);

  for (const auto& [term, coeff] : observable) {
    const Key key = A::template to_basis_string<W>(term);
    F c = CoeffRepr<F>::from_real(coeff);
    if (!cutoff.template admits_initial<A>(key, c, n_units)) continue;
    if (!op.add(key, std::move(c))) TermIndexCeilingReached{}.raise();
  }

  // The layers.
  std::vector<uint64_t> n_terms;
  std::vector<GateRecord> gate_records;
  std::vector<double> layer_table;
  GateTicks ticks(progress ? progress->every() : 1);
  for (size_t layer_idx = 0; layer_idx < layers.size(); ++layer_idx) {
    cutoff.layer = LayerContext{static_cast<uint32_t>(layer_idx), n_layers};
    if (noise) {
      run_detail::apply_noise<A>(op, *noise, cutoff.layer, n_units, layer_table);
      if (!op.template reclaim<A>(cutoff)) TermIndexCeilingReached{}.raise();
    }
    if (adaptive_width) (void)op.repack_if_overflowing(kWidenShare);

    for (const Gate<Term>& gate : layers[layer_idx]) {
      uint64_t before = 0, declined_before = 0;
      std::optional<Stopwatch> rotation;
      if (log_gates) {
        before = op.len();
        declined_before = op.scan_counts().second;
        rotation.emplace();
      }
      rotate_gate<A>(op, gate.generator, gate.angle, cutoff);
      if (log_gates) {
        GateRecord rec;
        rec.gate_idx = ticks.applied();
        rec.layer_idx = layer_idx;
        rec.qiskit_gate_idx = gate.qiskit_gate_idx;
        rec.terms_before = before;
        rec.terms_after = op.len();
        rec.declined = op.scan_counts().second - declined_before;
        rec.elapsed_ms = rotation->millis();
        gate_records.push_back(rec);
      }
      if (collect_counts) n_terms.push_back(op.len());
      if (const uint64_t due = ticks.after_gate(); due && progress) progress->tick(due, op.len());
    }
  }
  if (const uint64_t rest = ticks.finish(); rest && progress) progress->tick(rest, op.len());

  // The outputs.
  RunOutput<F, Term> out;
  out.phases = op.phase_stats(inline_positions);
  if (want_terms) {
    // A Majorana key of n sites is a monomial of 2n modes.
    const uint64_t term_units = A::kind == BasisKind::Majorana ? 2 * uint64_t{n_units} : n_units;
    std::vector<std::pair<Term, F>> terms;
    terms.reserve(op.len());
    auto rows = op.template iter<A>();
    while (const auto row = rows.next()) {
      F c = row->coeff;
      CoeffRepr<F>::scale_real(c, row->sign);
      terms.emplace_back(A::from_basis_string(row->key, term_units), std::move(c));
    }
    out.terms = std::move(terms);
  }
  out.result.expectation_value = fock ? op.template expectation<A>(*fock) : 0.0;
  out.result.terms_below_cutoff = cutoff.min_coeff ? op.terms_below(*cutoff.min_coeff) : 0;
  out.result.sparse_key_bytes = op.key_bytes();
  out.result.n_terms = std::move(n_terms);
  out.gates = std::move(gate_records);
  return out;
}

/// The members of one algebra and coefficient type, by key width (kKeyWidths order).
template <class A, class F>
inline constexpr std::array<RunAtWidth<A, F>, kKeyWidths.size()> kRunners =
    by_key_width([]<size_t W>() { return &run_at_width<A, F, W>; });

/// The member for n units (qubits or sites): the narrowest width holding them. More than
/// 2048 units is refused by every entry before it gets here.
template <class A, class F>
RunAtWidth<A, F> runner_for(uint64_t n_units) {
  if (const size_t w = key_width_for_units(n_units)) return member_at_width(kRunners<A, F>, w);
  internal_failure(A::kind == BasisKind::Pauli
                       ? "internal error: entered unreachable code: caller must check MAX_DISPATCH_QUBITS first"
                       : "internal error: entered unreachable code: caller must check MAX_DISPATCH_SITES first");
}

// The 28 members, each compiled once in the algebra's engine files (pauli/pauli_engine_*.cc,
// majorana/majorana_engine_*.cc): the narrow widths and the wide ones of each coefficient
// type in a file of their own, so that no one file holds up a parallel build.
#define QUIVEX_RUN_NARROW_WIDTHS(X, A, F) X(A, F, 1) X(A, F, 2) X(A, F, 4)
#define QUIVEX_RUN_WIDE_WIDTHS(X, A, F) X(A, F, 8) X(A, F, 16) X(A, F, 32) X(A, F, 64)
#define QUIVEX_RUN_AT_WIDTH(A, F, W)                                                                         \
  template RunOutput<F, TermOf<A>> run_at_width<A, F, W>(                                                    \
      std::span<const std::pair<TermOf<A>, double>>, const GateLayers<TermOf<A>>&, size_t, size_t,           \
      const EmitCutoff&, const ResolvedNoise*, bool, std::optional<std::span<const uint64_t>>, bool, bool,   \
      GateTicker*);
#define QUIVEX_EXTERN_RUN_AT_WIDTH(A, F, W) extern QUIVEX_RUN_AT_WIDTH(A, F, W)

}  // namespace quivex
