// A surrogate build of a hardware-efficient ansatz and the model's evaluation, run by hand:
//   bench_surrogate_build [rows cols layers observed_qubit frequency weight build_threads max_terms
//                          numeric_min_coeff]
// Defaults: the 6x6 grid, 4 layers (each RX, RZ, RX on every qubit, then RYY on every bond:
// 672 parameters), Z on qubit 20, frequency cap 26, weight <= 7, one build thread per
// available CPU, a flush whenever a gate leaves 50000 terms or more (0: only at the ends of
// layers; inside the first layers the sum then grows past 10^6 terms and many GiB of
// coefficient graphs), and |c| >= 1e-5 in the numeric run.
// Prints the build's time, the process's peak resident memory after it, the model's terms
// and instructions, the time of one evaluation and of a batch of 1000 on 1 and on all
// available threads, and the ratio of one evaluation to one numeric run of the same circuit
// at the same angles with the same weight cutoff (the frequency cap has no numeric
// counterpart; without the coefficient cutoff, 0, the numeric run of 3 or more layers needs
// more than 10 GiB). A line on stderr after every layer shows the build's progress.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "core/engine/cpu_affinity.h"
#include "core/engine/run_body.h"
#include "core/engine/thread_pool.h"
#include "pauli/pauli_engine.h"
#include "surrogate/surrogate_dispatch.h"

namespace quivex {
namespace {

using Clock = std::chrono::steady_clock;
using bench::median_seconds;
using bench::pauli_on;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The ansatz in circuit order: per layer RX, RZ, RX on every qubit, then RYY on every bond;
// gate k has parameter k.
struct Ansatz {
  size_t n = 0;
  std::vector<std::vector<PauliString>> layers;
  size_t n_params = 0;
};

Ansatz hardware_efficient(size_t rows, size_t cols, size_t n_layers) {
  Ansatz a;
  a.n = rows * cols;
  const bench::Edges bonds = bench::grid(rows, cols);
  for (size_t l = 0; l < n_layers; ++l) {
    std::vector<PauliString> layer;
    for (const bool x : {true, false, true}) {
      for (size_t q = 0; q < a.n; ++q) layer.push_back(pauli_on(a.n, {q}, x, !x));
    }
    for (const auto& [p, q] : bonds) layer.push_back(pauli_on(a.n, {p, q}, true, true));
    a.n_params += layer.size();
    a.layers.push_back(std::move(layer));
  }
  return a;
}

// Prints the counts at the end of every layer of `per_layer` gates.
class LayerTicker final : public surrogate::BuildTicker {
 public:
  LayerTicker(uint64_t per_layer, Clock::time_point t0) : per_layer_(per_layer), t0_(t0) {}
  uint64_t every() const override { return per_layer_; }
  void tick(uint64_t, uint64_t n_terms, u128 monomials) override {
    std::fprintf(stderr, "  layer %zu: %.1fs, %llu terms, %.3g monomials, peak %.0f MiB\n", ++layers_,
                 seconds_since(t0_), static_cast<unsigned long long>(n_terms), static_cast<double>(monomials),
                 peak_mib());
  }

 private:
  uint64_t per_layer_;
  Clock::time_point t0_;
  size_t layers_ = 0;
};

int main_(int argc, char** argv) {
  auto arg = [&](int i, size_t fallback) { return argc > i ? std::strtoul(argv[i], nullptr, 10) : fallback; };
  const size_t rows = arg(1, 6), cols = arg(2, 6), n_layers = arg(3, 4), observed = arg(4, 20);
  const size_t frequency = arg(5, 26), weight = arg(6, 7), build_threads = arg(7, available_cpus());
  const size_t max_terms = arg(8, 50'000);
  const double numeric_min_coeff = argc > 9 ? std::strtod(argv[9], nullptr) : 1e-5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures so far survive a numeric run that runs out of memory
  const Ansatz a = hardware_efficient(rows, cols, n_layers);
  const std::vector<std::pair<PauliString, double>> observable = {{pauli_on(a.n, {observed}, false, true), 1.0}};
  std::printf("%zux%zu grid, %zu layers, %zu parameters, Z on qubit %zu, frequency <= %zu, weight <= %zu, "
              "flush at %zu terms\n",
              rows, cols, n_layers, a.n_params, observed, frequency, weight, max_terms);

  // Processing order for both builds: the last layer first, in each layer its last gate first.
  surrogate::SurrogateLayers<PauliString> symbolic;
  size_t k = a.n_params;
  for (size_t l = a.layers.size(); l-- > 0;) {
    std::vector<surrogate::SurrogateGate<PauliString>> layer;
    for (size_t g = a.layers[l].size(); g-- > 0;) {
      layer.push_back({a.layers[l][g], GateParam::symbolic(static_cast<uint32_t>(--k))});
    }
    symbolic.push_back(std::move(layer));
  }

  ResolvedConfig cfg;
  cfg.frequency = frequency;
  cfg.weight = static_cast<uint32_t>(weight);
  if (max_terms > 0) cfg.max_terms = max_terms;
  ThreadPool builder(build_threads);
  const auto t0 = Clock::now();
  LayerTicker ticker(a.layers.empty() ? 1 : a.layers[0].size(), t0);
  surrogate::BuildRequest<PauliString> request;
  request.n_units = a.n;
  request.observable = observable;
  request.layers = &symbolic;
  request.partitions = builder.num_threads();
  request.cfg = &cfg;
  request.n_params = a.n_params;
  request.progress = &ticker;
  const surrogate::BuildResult built = builder.install([&] { return surrogate::dispatch_build(request); });
  const double build_secs = seconds_since(t0);
  const SurrogateModel& model = built.model;
  std::printf("build: %.2fs on %zu threads, peak %.0f MiB, %zu terms, %zu instructions, %.3g monomials\n",
              build_secs, builder.num_threads(), peak_mib(), model.terms.size(), model.tape.ops.size(),
              static_cast<double>(model.n_monomials()));

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
  std::vector<std::vector<double>> sets(1000, std::vector<double>(a.n_params));
  for (auto& s : sets) {
    for (double& t : s) t = angle(rng);
  }
  volatile double sink = 0.0;
  double one_eval = 0.0;
  for (const size_t threads : {size_t{1}, available_cpus()}) {
    ThreadPool pool(threads);
    const double single = median_seconds(5, [&] {
      for (int i = 0; i < 10; ++i) sink = sink + pool.install([&] { return model.evaluate(sets[i]); });
    }) / 10;
    const double batch =
        median_seconds(3, [&] { sink = sink + pool.install([&] { return model.evaluate_batch(sets); })[0]; });
    if (threads == 1) one_eval = single;
    std::printf("evaluate on %zu threads: %.3g ms per set, %.3g s per batch of 1000\n", threads, single * 1e3, batch);
  }

  // One numeric run at the angles of the first set, as expectation_value runs it.
  GateLayers<PauliString> numeric;
  k = a.n_params;
  for (size_t l = a.layers.size(); l-- > 0;) {
    std::vector<Gate<PauliString>> layer;
    for (size_t g = a.layers[l].size(); g-- > 0;) layer.push_back({std::nullopt, a.layers[l][g], sets[0][--k]});
    numeric.push_back(std::move(layer));
  }
  EmitCutoff cutoff;
  cutoff.max_weight = static_cast<uint32_t>(weight);
  if (numeric_min_coeff > 0) cutoff.min_coeff = numeric_min_coeff;
  ThreadPool single_pool(1);
  const std::vector<uint64_t> fock;
  const auto t1 = Clock::now();
  const auto run = single_pool.install([&] {
    return runner_for<PauliAlgebra, double>(a.n)(observable, numeric, a.n, 1, cutoff, nullptr, true, fock, false,
                                                 false, nullptr);
  });
  const double numeric_secs = seconds_since(t1);
  const double surrogate_value = model.evaluate(sets[0]);
  std::printf("numeric run on 1 thread (|c| >= %g): %.3gs, %llu final terms; one evaluation takes %.3g of it\n",
              numeric_min_coeff, numeric_secs, static_cast<unsigned long long>(run.phases.terms),
              one_eval / numeric_secs);
  std::printf("first set: surrogate %.12f, numeric %.12f\n", surrogate_value, run.result.expectation_value);
  return 0;
}

}  // namespace
}  // namespace quivex

int main(int argc, char** argv) { return quivex::main_(argc, argv); }
