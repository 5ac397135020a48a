// Throughput of one partition's key store against boost::unordered_flat_map doing the same
// work in the same run: 10^6 inserts (TermSum::add, so a lookup then an append) and 10^6
// lookups of present and of absent keys (and of present keys with the home slot prefetched a
// few keys ahead, as the absorb phase does), at key widths 1, 2 and 4; then an anticommutation
// query over 10^6 rows through the inverted index, beside a pass over the map that tests
// every key. Keys are random Pauli strings of weight 8, stored at the inline width a weight
// cutoff of 8 gives. Run by hand:
//   cmake -S . -B build/bench -G Ninja -DQUIVEX_BUILD_BENCH=ON -DQUIVEX_BUILD_MODULE=OFF
//   cmake --build build/bench && build/bench/bench_term_store
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/engine/term_sum.h"
#include "core/storage/inverted_index.h"

namespace quivex {
namespace {

constexpr size_t kTerms = 1'000'000;
constexpr unsigned kWeight = 8;
constexpr int kRepeats = 3;

template <size_t W>
struct KeyHash {
  size_t operator()(const BasisString<W>& k) const { return k.hash_value(); }
};

template <size_t W>
BasisString<W> random_pauli(std::mt19937_64& rng) {
  BasisString<W> k{};
  for (unsigned placed = 0; placed < kWeight;) {
    const size_t unit = rng() % (32 * W);
    if (k.test(2 * unit) || k.test(2 * unit + 1)) continue;
    const unsigned p = 1 + rng() % 3;  // X, Z or Y
    if (p & 1) k.set(2 * unit);
    if (p & 2) k.set(2 * unit + 1);
    ++placed;
  }
  return k;
}

template <class Fn>
double best_seconds(Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < kRepeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void report(const char* what, size_t w, double store_s, double map_s, size_t n) {
  std::printf("W=%zu %-16s term store %7.2f M/s   flat_map %7.2f M/s   ratio %.2f\n", w, what, n / store_s * 1e-6,
              n / map_s * 1e-6, map_s / store_s);
}

template <size_t W>
void run_width() {
  using Sum = TermSum<double, InlinePositionType<W>, W>;
  using Map = boost::unordered_flat_map<BasisString<W>, double, KeyHash<W>>;
  std::mt19937_64 rng(42 + W);
  std::vector<BasisString<W>> keys(kTerms), absent(kTerms);
  for (auto& k : keys) k = random_pauli<W>(rng);
  for (auto& k : absent) k = random_pauli<W>(rng);
  const size_t width = OperatorIndex<InlinePositionType<W>, W>::inline_width_for_support_cutoff(kWeight);

  Sum sum = Sum::with_inline_positions(32 * W, width);
  Map map;
  const double insert_store = best_seconds([&] {
    sum = Sum::with_inline_positions(32 * W, width);
    for (const auto& k : keys) {
      if (!sum.add(k, 1.0)) TermIndexCeilingReached{}.raise();
    }
  });
  const double insert_map = best_seconds([&] {
    map = Map();
    for (const auto& k : keys) map[k] += 1.0;
  });
  report("insert", W, insert_store, insert_map, kTerms);

  for (const auto* probe : {&keys, &absent}) {
    size_t found_store = 0, found_map = 0;
    const double find_store = best_seconds([&] {
      found_store = 0;
      for (const auto& k : *probe) found_store += sum.store.find(k).has_value();
    });
    const double find_map = best_seconds([&] {
      found_map = 0;
      for (const auto& k : *probe) found_map += map.contains(k);
    });
    if (found_store != found_map) std::printf("  mismatch: %zu vs %zu found\n", found_store, found_map);
    report(probe == &keys ? "lookup present" : "lookup absent", W, find_store, find_map, kTerms);
  }

  // The absorb phase's pattern: hash once, prefetch the home slot a few keys ahead.
  {
    constexpr size_t kAhead = 8;
    std::vector<uint64_t> hashes(kTerms);
    size_t found = 0;
    const double find_prefetched = best_seconds([&] {
      found = 0;
      for (size_t i = 0; i < kTerms; ++i) hashes[i] = keys[i].hash_value();
      for (size_t i = 0; i < kTerms; ++i) {
        if (i + kAhead < kTerms) sum.prefetch(hashes[i + kAhead]);
        found += sum.store.find_with_hash(keys[i], hashes[i]).has_value();
      }
    });
    const double find_map = best_seconds([&] {
      found = 0;
      for (const auto& k : keys) found += map.contains(k);
    });
    report("lookup prefetch", W, find_prefetched, find_map, kTerms);
  }

  // One anticommutation query: inverted-index columns of the pair-swapped generator.
  InvertedIndex index(64 * W);
  const double sync = best_seconds([&] {
    index.reset();
    index.sync_to(sum.store);
  });
  std::vector<uint64_t> bitmap;
  size_t hits_index = 0, hits_map = 0;
  const auto gen = random_pauli<W>(rng);
  const auto query = gen.pair_swap();
  const double combine = best_seconds([&] {
    index.combine(query.positions(), bitmap);
    hits_index = 0;
    for (uint64_t w : bitmap) hits_index += std::popcount(w);
  });
  const double scan_map = best_seconds([&] {
    hits_map = 0;
    for (const auto& [k, c] : map) hits_map += k.parity_and(query);
  });
  if (hits_index != hits_map) std::printf("  mismatch: %zu vs %zu anticommuting\n", hits_index, hits_map);
  std::printf("W=%zu query 10^6 rows  index sync %.1f ms, combine %.3f ms   flat_map scan %.3f ms   ratio %.1f"
              "   (%zu rows anticommute)\n",
              W, sync * 1e3, combine * 1e3, scan_map * 1e3, scan_map / combine, hits_index);
  std::printf("W=%zu key bytes       term store %zu   (inline width %zu, %zu overflow rows)\n\n", W, sum.key_bytes(),
              width, sum.store.overflow.size());
}

}  // namespace
}  // namespace quivex

int main() {
  quivex::run_width<1>();
  quivex::run_width<2>();
  quivex::run_width<4>();
  return 0;
}
