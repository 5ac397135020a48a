// Whole propagation runs through the engine body, as PauliPropagator.expectation_value makes
// them (one partition per pool thread, the observable's expectation value in |0...0>):
//   kicked: the 127-qubit heavy-hex kicked Ising circuit, 20 steps of RX(0.3) on every qubit
//           then RZZ(-pi/2) on every edge, observable Z62, weight <= 8, |c| >= 1e-5;
//   ising:  a 6x6 open-boundary Ising Trotter circuit, 5 layers of RZZ(0.4) on every edge
//           then RX(0.3) on every site, observable the mean of Z over the 36 sites,
//           |c| >= 2^-20, no weight limit.
// Prints the wall time, the final terms, the rows visited by the scans per second and
// thread, the process's peak resident memory, the bytes per final term and the final terms
// below the coefficient cutoff (no truncation pass runs without noise), and the wall time
// and per-thread rate aimed at on one thread (bench/workloads.py has the whole table). One
// run per process, so the peak memory is the run's. With `mem` as third argument it instead
// prints, layer by layer, the bytes per stored term held by capacity at each point of a
// rotation (see run_with_memory_report). Run by hand:
//   cmake -S . -B build/bench -G Ninja -DQUIVEX_BUILD_BENCH=ON -DQUIVEX_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_engine && build/bench/bench_engine ising 4
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bench/bench_util.h"
#include "core/engine/run_body.h"
#include "core/engine/thread_pool.h"
#include "pauli/pauli_engine.h"

namespace quivex {
namespace {

using bench::Edges;
using bench::grid;

PauliString pauli_on(size_t n, std::initializer_list<size_t> qubits, bool z) {
  return bench::pauli_on(n, qubits, !z, z);
}

// The coupling map of a 127-qubit heavy-hex device: seven rows of 14, 15, ..., 15, 14 qubits,
// joined by four bridge qubits between neighbouring rows.
Edges heavy_hex_127() {
  Edges e;
  const std::vector<std::pair<size_t, size_t>> rows = {{0, 13},   {18, 32},  {37, 51},  {56, 70},
                                                       {75, 89},  {94, 108}, {113, 126}};
  for (const auto& [a, b] : rows) {
    for (size_t q = a; q < b; ++q) e.emplace_back(q, q + 1);
  }
  const std::vector<std::array<size_t, 3>> bridges = {
      {0, 14, 18},    {4, 15, 22},    {8, 16, 26},     {12, 17, 30},    {20, 33, 39},    {24, 34, 43},
      {28, 35, 47},   {32, 36, 51},   {37, 52, 56},    {41, 53, 60},    {45, 54, 64},    {49, 55, 68},
      {58, 71, 77},   {62, 72, 81},   {66, 73, 85},    {70, 74, 89},    {75, 90, 94},    {79, 91, 98},
      {83, 92, 102},  {87, 93, 106},  {96, 109, 114},  {100, 110, 118}, {104, 111, 122}, {108, 112, 126}};
  for (const auto& [up, mid, down] : bridges) {
    e.emplace_back(up, mid);
    e.emplace_back(mid, down);
  }
  return e;
}

struct Problem {
  size_t n;
  std::vector<std::pair<PauliString, double>> observable;
  GateLayers<PauliString> layers;  // processing order
  EmitCutoff cutoff;
};

// `steps` layers, each its gates in circuit order; the engine takes both reversed.
Problem trotter(size_t n, const Edges& edges, size_t steps, double rx, double rzz, bool rx_first) {
  Problem p;
  p.n = n;
  for (size_t s = 0; s < steps; ++s) {
    std::vector<Gate<PauliString>> layer;
    auto add_rx = [&] {
      for (size_t q = 0; q < n; ++q) layer.push_back({std::nullopt, pauli_on(n, {q}, false), rx});
    };
    auto add_rzz = [&] {
      for (const auto& [a, b] : edges) layer.push_back({std::nullopt, pauli_on(n, {a, b}, true), rzz});
    };
    if (rx_first) {
      add_rx();
      add_rzz();
    } else {
      add_rzz();
      add_rx();
    }
    std::reverse(layer.begin(), layer.end());
    p.layers.insert(p.layers.begin(), std::move(layer));
  }
  return p;
}

// ---- memory by phase (`mem` as third argument) -------------------------------------------
//
// The run body's layer loop, with the bytes taken at every exchange point: for each layer and
// point the snapshot holding the most bytes, as bytes per stored term by component (by
// capacity), then the layer's end. `own` is what the stored terms need (cells, coefficient,
// overflow keys); `x own` is the total over it.

/// What a container holds on to, by capacity, in bytes, summed over its partitions; `terms`
/// stored rows need `own` of it (their cells and coefficients, and the overflow keys).
struct MemoryBytes {
  size_t terms = 0;
  size_t own = 0;
  size_t cells = 0;
  size_t coeffs = 0;
  size_t slots = 0;
  size_t overflow = 0;
  size_t inverted = 0;
  /// The scan's bitmap and row list, and the held-back children with their tables.
  size_t scratch = 0;
  size_t held_back = 0;
  /// Both routing matrices: the vectors' capacities, not their headers.
  size_t outboxes = 0;
  size_t total() const { return cells + coeffs + slots + overflow + inverted + scratch + held_back + outboxes; }
};

/// The bytes a routing matrix's vectors hold by capacity.
template <class F, size_t W>
size_t outbox_bytes(const OutboxMatrix<F, W>& m) {
  size_t n = 0;
  for (const auto& row : m) {
    for (const auto& v : row) n += v.capacity() * sizeof(Routed<F, W>);
  }
  return n;
}

bool any_entry(const auto& matrix) {
  for (const auto& row : matrix) {
    for (const auto& v : row) {
      if (!v.empty()) return true;
    }
  }
  return false;
}

/// The bytes held by capacity, by component (a read-only walk over the partitions).
template <class F, class I, size_t W>
MemoryBytes bytes_by_capacity(const PartitionedTermSum<F, I, W>& sum) {
  auto cap = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  MemoryBytes m;
  for (const auto& p : sum.partitions) {
    const auto& st = p.store;
    m.terms += st.len;
    m.own += st.len * (st.stride * sizeof(I) + sizeof(F)) + st.overflow.size() * sizeof(BasisString<W>);
    m.cells += cap(st.rows);
    m.coeffs += cap(p.coeffs);
    m.slots += cap(st.slots);
    using Entry = typename std::remove_cvref_t<decltype(st.overflow)>::value_type;
    m.overflow += st.overflow.bucket_count() * (sizeof(Entry) + 1);  // + a metadata byte per slot
    m.inverted += cap(p.inverted.columns) + cap(p.inverted.row_parity);
    for (const auto& col : p.inverted.columns) {
      std::visit([&](const auto& c) {
        if constexpr (requires { c.bits; }) m.inverted += cap(c.bits);
        else m.inverted += cap(c.rows);
      }, col);
    }
    m.scratch += cap(p.scan_bitmap) + cap(p.scan_rows);
    m.held_back += cap(p.pending_slot) + cap(p.pending_rows) + cap(p.pending_vals) + cap(p.claimed_rows) +
                   cap(p.held_bits);
  }
  m.outboxes = outbox_bytes(sum.outboxes) + outbox_bytes(sum.rescue_outboxes);
  return m;
}

/// The points of one exchange at which the bytes are taken.
enum class ExchangePoint { BeforeScan, AfterScan, AfterAbsorb, AfterClaims };

/// One rotation as apply_rotation makes it, its exchange run phase by phase as apply_exchange
/// runs them (without their clocks), so that `observe(point, boxes, rescues)` sees the
/// container between the phases with the routing matrices the exchange has taken out of it.
template <class A, class F, class I, size_t W, class Observe>
void rotate_observed(PartitionedTermSum<F, I, W>& op, const BasisString<W>& gen, double angle, const EmitCutoff& cutoff,
                     const Observe& observe) {
  using Sum = PartitionedTermSum<F, I, W>;
  const auto ctx = op.template apply_without_exchange<A>(gen, angle, cutoff);
  if (!ctx) return;
  const SizedCutoff effective = cutoff.at_size(op.len());
  const size_t n = op.n_partitions();
  OutboxMatrix<F, W> boxes = std::move(op.outboxes);
  op.outboxes.clear();
  OutboxMatrix<F, W> rescues = std::move(op.rescue_outboxes);
  op.rescue_outboxes.clear();
  observe(ExchangePoint::BeforeScan, boxes, rescues);
  Sum::template scan_phase<A>(op.partitions, boxes, *ctx, angle, *effective, n, op.scan_busy_nanos);
  observe(ExchangePoint::AfterScan, boxes, rescues);
  if (!Sum::template absorb_exchange<A>(op.partitions, boxes, n, op.absorb_busy_nanos,
                                        ClaimTarget<A, F, W>{*ctx, rescues})) {
    TermIndexCeilingReached{}.raise();
  }
  observe(ExchangePoint::AfterAbsorb, boxes, rescues);
  if (any_entry(rescues) && !Sum::template absorb_exchange<A>(op.partitions, rescues, n, op.absorb_busy_nanos,
                                                              std::nullopt)) {
    TermIndexCeilingReached{}.raise();
  }
  observe(ExchangePoint::AfterClaims, boxes, rescues);
  op.rescue_outboxes = std::move(rescues);
  op.outboxes = std::move(boxes);
}

// The process's resident and peak resident bytes (VmRSS, VmHWM of /proc/self/status).
std::pair<double, double> resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return {0.0, 0.0};
  char line[256];
  double rss = 0.0, hwm = 0.0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long kb = 0;
    if (std::sscanf(line, "VmRSS: %lu kB", &kb) == 1) rss = 1024.0 * static_cast<double>(kb);
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) hwm = 1024.0 * static_cast<double>(kb);
  }
  std::fclose(f);
  return {rss, hwm};
}

constexpr const char* kPointNames[] = {"before scan", "after scan", "after absorb", "after claims", "layer end"};

void print_bytes_header() {
  std::printf("%-6s %-13s %10s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n", "layer", "point", "terms", "cells",
              "coeff", "slots", "ovfl", "inv", "scrat", "held", "outbx", "total", "own", "x own", "rss", "hwm");
}

void print_bytes(size_t layer, const char* point, const MemoryBytes& m, std::pair<double, double> res) {
  const double t = m.terms > 0 ? static_cast<double>(m.terms) : 1.0;
  auto per = [&](size_t b) { return static_cast<double>(b) / t; };
  std::printf("%-6zu %-13s %10zu %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.2f %6.1f %6.1f\n", layer, point,
              m.terms, per(m.cells), per(m.coeffs), per(m.slots), per(m.overflow), per(m.inverted), per(m.scratch),
              per(m.held_back), per(m.outboxes), per(m.total()), per(m.own),
              m.own > 0 ? static_cast<double>(m.total()) / static_cast<double>(m.own) : 0.0, res.first / t,
              res.second / t);
}

template <size_t W>
void run_with_memory_report(const Problem& p, size_t partitions) {
  using I = InlinePositionType<W>;
  using Sum = PartitionedTermSum<double, I, W>;
  using A = PauliAlgebra;
  EmitCutoff cutoff = p.cutoff;
  const size_t width = cutoff.max_weight ? OperatorIndex<I, W>::inline_width_for_support_cutoff(*cutoff.max_weight)
                                         : std::min<size_t>(2 * p.n, kDefaultInlineCap);
  Sum op(p.n, partitions, width);
  op.set_defer_cliffords(!cutoff.depends_on_key());
  for (const auto& [term, coeff] : p.observable) {
    const auto key = A::to_basis_string<W>(term);
    if (cutoff.admits_initial<A>(key, coeff, p.n)) (void)op.add(key, coeff);
  }
  print_bytes_header();
  const uint32_t n_layers = static_cast<uint32_t>(p.layers.size());
  struct Snap {
    MemoryBytes m;
    std::pair<double, double> res;
  };
  for (size_t l = 0; l < p.layers.size(); ++l) {
    cutoff.layer = LayerContext{static_cast<uint32_t>(l), n_layers};
    if (!cutoff.max_weight) (void)op.repack_if_overflowing(kWidenShare);
    std::array<Snap, 4> worst{};
    auto observe = [&](ExchangePoint point, const auto& boxes, const auto& rescues) {
      MemoryBytes m = bytes_by_capacity(op);
      m.outboxes += outbox_bytes(boxes) + outbox_bytes(rescues);
      const size_t k = static_cast<size_t>(point);
      if (m.total() > worst[k].m.total()) worst[k] = Snap{m, resident_bytes()};
    };
    for (const Gate<PauliString>& gate : p.layers[l]) {
      if (op.is_empty()) break;
      rotate_observed<A>(op, A::to_basis_string<W>(gate.generator), gate.angle, cutoff, observe);
    }
    for (size_t k = 0; k < 4; ++k) print_bytes(l, kPointNames[k], worst[k].m, worst[k].res);
    print_bytes(l, kPointNames[4], bytes_by_capacity(op), resident_bytes());
  }
  std::printf("terms=%zu key_bytes/term=%.1f <Z>=%.12g\n", op.len(),
              static_cast<double>(op.key_bytes()) / static_cast<double>(std::max<size_t>(op.len(), 1)),
              op.template expectation<A>(std::vector<uint64_t>((p.n + 63) / 64, 0)));
}

int main_(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_engine kicked|ising <threads> [mem]\n");
    return 2;
  }
  const bool kicked = std::strcmp(argv[1], "kicked") == 0;
  const size_t threads = std::strtoul(argv[2], nullptr, 10);
  Problem p;
  if (kicked) {
    p = trotter(127, heavy_hex_127(), 20, 0.3, -std::numbers::pi / 2, true);
    p.observable = {{pauli_on(127, {62}, true), 1.0}};
    p.cutoff.max_weight = 8;
    p.cutoff.min_coeff = 1e-5;
  } else {
    p = trotter(36, grid(6, 6), 5, 0.3, 0.4, false);
    for (size_t q = 0; q < 36; ++q) p.observable.emplace_back(pauli_on(36, {q}, true), 1.0 / 36);
    p.cutoff.min_coeff = std::ldexp(1.0, -20);
  }
  ThreadPool pool(threads);
  if (argc > 3 && std::strcmp(argv[3], "mem") == 0) {
    pool.install([&] {
      if (kicked) {
        run_with_memory_report<4>(p, pool.num_threads());
      } else {
        run_with_memory_report<2>(p, pool.num_threads());
      }
    });
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak=%.0fMiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
  }
  const std::vector<uint64_t> fock = {0, 0};
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = pool.install([&] {
    return runner_for<PauliAlgebra, double>(p.n)(p.observable, p.layers, p.n, pool.num_threads(), p.cutoff, nullptr,
                                                 true, fock, false, false, nullptr);
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double peak = static_cast<double>(ru.ru_maxrss) * 1024.0;
  const double terms = static_cast<double>(out.phases.terms);
  std::printf("%s threads=%zu wall=%.2fs terms=%llu <Z>=%.12g visits/s/thread=%.3gM peak=%.0fMiB bytes/term=%.0f "
              "scan=%.2fs absorb=%.2fs claims=%.2fs key_bytes/term=%.1f below_cutoff=%llu\n",
              argv[1], pool.num_threads(), secs, static_cast<unsigned long long>(out.phases.terms),
              out.result.expectation_value, static_cast<double>(out.phases.visited) / secs / pool.num_threads() / 1e6,
              peak / (1 << 20), terms > 0 ? peak / terms : 0.0, out.phases.scan_seconds, out.phases.absorb_seconds,
              out.phases.claims_seconds, terms > 0 ? static_cast<double>(out.result.sparse_key_bytes) / terms : 0.0,
              static_cast<unsigned long long>(out.result.terms_below_cutoff));
  // kicked is workload W1 of bench/workloads.py, ising is W3a5L.
  std::printf("aim on one thread: wall <= %.2fs%s\n", kicked ? 0.26 : 22.5,
              kicked ? "" : ", visits/s/thread >= 30M");
  return 0;
}

}  // namespace
}  // namespace quivex

int main(int argc, char** argv) { return quivex::main_(argc, argv); }
