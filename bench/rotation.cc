// One non-Clifford rotation through the whole exchange (scan, absorb, claims) over 10^6
// random Pauli terms of weight 8, at key widths 1 and 2, with one partition per thread on
// 1, 2 and all threads. Reports the anticommuting rows visited per second of the rotation
// (best of a few runs, each on a freshly loaded observable; loading is not timed), the wall
// times of the scan and absorb phases, and the speed-up over one thread; beside each rate
// the rate this benchmark reached at W=1 when the engine's cache-line and prefetch defects
// were fixed (12 M/s on one thread, 22 on two), so a regression shows. "all" threads is the
// process's CPU affinity, so `taskset` limits it. Run by hand:
//   cmake -S . -B build/bench -G Ninja -DQUIVEX_BUILD_BENCH=ON -DQUIVEX_BUILD_MODULE=OFF
//   cmake --build build/bench && build/bench/bench_rotation
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/engine/cpu_affinity.h"
#include "core/engine/partitioned_term_sum.h"
#include "core/engine/thread_pool.h"
#include "pauli/pauli_algebra.h"

namespace quivex {
namespace {

constexpr size_t kTerms = 1'000'000;
constexpr unsigned kWeight = 8;
constexpr int kRepeats = 5;

// M visits/s of one rotation at W=1, by thread count (none for other counts or widths).
double reached_rate(size_t width, size_t threads) {
  if (width != 1) return 0.0;
  return threads == 1 ? 12.0 : threads == 2 ? 22.0 : 0.0;
}

template <size_t W>
BasisString<W> random_pauli(std::mt19937_64& rng, unsigned weight) {
  BasisString<W> k{};
  for (unsigned placed = 0; placed < weight;) {
    const size_t unit = rng() % (32 * W);
    if (k.test(2 * unit) || k.test(2 * unit + 1)) continue;
    const unsigned p = 1 + rng() % 3;  // X, Z or Y
    if (p & 1) k.set(2 * unit);
    if (p & 2) k.set(2 * unit + 1);
    ++placed;
  }
  return k;
}

struct Result {
  double seconds;
  double scan;
  double absorb;
  uint64_t visited;
  size_t terms_after;
};

template <size_t W>
Result rotate_once(ThreadPool& pool, const std::vector<std::pair<BasisString<W>, double>>& terms,
                   const BasisString<W>& gen, bool warm) {
  using Sum = PartitionedTermSum<double, InlinePositionType<W>, W>;
  Result best{1e300, 0, 0, 0, 0};
  for (int rep = 0; rep < kRepeats; ++rep) {
    auto sum = std::make_unique<Sum>(32 * W, pool.num_threads(), OperatorIndex<uint8_t, 1>::inline_width_for_support_cutoff(kWeight));
    for (const auto& [k, c] : terms) (void)sum->add(k, c);
    const auto ctx = PauliAlgebra::make_gen_context(gen);
    EmitCutoff cutoff;
    cutoff.min_coeff = 1e-4;
    if (warm) {
      // A generator that commutes with every term: the scans index all rows, nothing else.
      const auto idle = PauliAlgebra::make_gen_context(BasisString<W>{});
      (void)pool.install([&] { return sum->template apply_exchange<PauliAlgebra>(idle, 0.3, cutoff); });
      sum->scan_seconds = sum->absorb_seconds = sum->claims_seconds = 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto added = pool.install([&] { return sum->template apply_exchange<PauliAlgebra>(ctx, 0.3, cutoff); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!added) std::abort();
    if (s < best.seconds) {
      best = Result{s, sum->scan_seconds, sum->absorb_seconds + sum->claims_seconds, sum->scan_counts().first, sum->len()};
    }
  }
  return best;
}

inline std::string reached(size_t width, size_t threads) {
  const double r = reached_rate(width, threads);
  if (r == 0.0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

template <size_t W>
void run(const std::vector<size_t>& thread_counts) {
  std::mt19937_64 rng(12345 + W);
  std::vector<std::pair<BasisString<W>, double>> terms;
  terms.reserve(kTerms);
  std::uniform_real_distribution<double> mag(-6.0, 0.0);
  for (size_t i = 0; i < kTerms; ++i) terms.emplace_back(random_pauli<W>(rng, kWeight), std::pow(10.0, mag(rng)));
  const BasisString<W> gen = random_pauli<W>(rng, 4);
  for (const bool warm : {true, false}) {
    std::printf("W=%zu, %s:\n", W, warm ? "rows already indexed (steady state)" : "first scan also indexes every row");
    double base_rate = 0;
    for (const size_t t : thread_counts) {
      ThreadPool pool(t);
      const Result r = rotate_once<W>(pool, terms, gen, warm);
      const double rate = static_cast<double>(r.visited) / r.seconds;
      if (t == thread_counts.front()) base_rate = rate;
      std::printf("  threads=%zu  visited %lu of %zu  rotation %7.2f ms (scan %6.2f, absorb+claims %6.2f)  "
                  "%6.1f M visits/s (reached %s)  speed-up %.2f  terms after %zu\n",
                  t, static_cast<unsigned long>(r.visited), terms.size(), 1e3 * r.seconds, 1e3 * r.scan,
                  1e3 * r.absorb, rate * 1e-6, reached(W, t).c_str(), rate / base_rate, r.terms_after);
    }
  }
}

}  // namespace
}  // namespace quivex

int main() {
  const size_t all = quivex::available_cpus();
  std::vector<size_t> counts = {1, 2, 4, all};
  std::erase_if(counts, [&](size_t t) { return t > all; });
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  quivex::run<1>(counts);
  quivex::run<2>(counts);
  return 0;
}
