// Micro-benchmark of the key-level algebra, run by hand: products and anticommutation tests
// per second for every key width, Pauli and Majorana. Build with -DQUIVEX_BUILD_BENCH=ON and
// run bench_algebra [seconds per measurement, default 0.2].
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"

namespace quivex {
namespace {

constexpr size_t kKeys = 4096;  // fits in cache for the narrow widths, not for W = 64

template <size_t W>
std::vector<BasisString<W>> random_keys(std::mt19937_64& rng) {
  std::vector<BasisString<W>> keys(kKeys);
  for (auto& k : keys)
    for (auto& w : k.words) w = rng() & rng();  // about a quarter of the bits set
  return keys;
}

// Runs `body` over all keys repeatedly for about `seconds`; returns calls per second.
template <class Body>
double rate(double seconds, Body&& body) {
  using clock = std::chrono::steady_clock;
  size_t calls = 0;
  const auto start = clock::now();
  double elapsed = 0;
  do {
    body();
    calls += kKeys;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(calls) / elapsed;
}

volatile uint64_t g_sink;

template <class A, size_t W>
void bench_width(const char* name, double seconds, std::mt19937_64& rng) {
  const auto keys = random_keys<W>(rng);
  const auto ctx = A::make_gen_context(keys[0]);
  const double anti = rate(seconds, [&] {
    uint64_t n = 0;
    for (const auto& k : keys) n += A::anticommutes(ctx, k);
    g_sink = n;
  });
  const double prod = rate(seconds, [&] {
    uint64_t acc = 0;
    for (const auto& k : keys) {
      const auto [child, phase] = A::product(ctx, k);
      acc ^= child.words[W - 1] ^ static_cast<uint64_t>(phase.im > 0);
    }
    g_sink = acc;
  });
  const double weight = rate(seconds, [&] {
    uint64_t acc = 0;
    for (const auto& k : keys) acc += A::weight(k, 32 * W);
    g_sink = acc;
  });
  const double hash = rate(seconds, [&] {
    uint64_t acc = 0;
    for (const auto& k : keys) acc ^= k.hash_value();
    g_sink = acc;
  });
  std::printf("%-9s W=%-3zu anticommutes %8.1f M/s  product %8.1f M/s  weight %8.1f M/s  hash %8.1f M/s\n",
              name, W, anti / 1e6, prod / 1e6, weight / 1e6, hash / 1e6);
}

template <class A, size_t... Ws>
void bench_all(const char* name, double seconds, std::mt19937_64& rng, std::index_sequence<Ws...>) {
  (bench_width<A, kKeyWidths[Ws]>(name, seconds, rng), ...);
}

}  // namespace
}  // namespace quivex

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
  std::mt19937_64 rng(42);
  const auto widths = std::make_index_sequence<quivex::kKeyWidths.size()>();
  quivex::bench_all<quivex::PauliAlgebra>("Pauli", seconds, rng, widths);
  quivex::bench_all<quivex::MajoranaAlgebra>("Majorana", seconds, rng, widths);
  return 0;
}
