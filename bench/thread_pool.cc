// Worker pool micro-benchmarks, run by hand:
//   bench_thread_pool [rounds]
// For 1, 2 and all available threads:
//  - the round trip of an empty broadcast: from a worker, as the engine's phases call it,
//    back to back ("bcast") and after a 2 ms pause in which the other workers fall asleep
//    ("asleep"); and from a plain thread, which first hands the call to the pool ("plain");
//  - spawning and joining as many plain std::threads, the baseline a pool saves;
//  - 10^7 trivial items: a parallel-for calling the closure once per item ("item"; the
//    closure's loop cannot be vectorised), a parallel-for over chunks running the same loop
//    as the std::thread baseline ("chunk"), that loop split over freshly spawned threads
//    ("spawn"), and the loop on one thread ("serial").
// Every figure is the median of the rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/engine/cpu_affinity.h"
#include "core/engine/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Microseconds per call of f, from `rounds` timings of `batch` calls each.
template <class F>
double per_call_us(int rounds, int batch, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int k = 0; k < batch; ++k) f();
    t.push_back(micros_since(start) / batch);
  }
  return median(t);
}

constexpr std::size_t kItems = 10'000'000;

void touch(std::vector<std::uint32_t>& data, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) data[i] = data[i] * 3u + 1u;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::size_t all = quivex::available_cpus();
  std::vector<std::size_t> sizes{1, 2, all};
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<std::uint32_t> data(kItems, 1);

  std::printf("available CPUs: %zu, medians of %d rounds\n\n", all, rounds);
  std::printf("%7s  %8s %8s %8s %10s  %8s %8s %8s %8s\n", "threads", "bcast", "asleep", "plain",
              "spawn+join", "item", "chunk", "spawn", "serial");
  std::printf("%7s  %8s %8s %8s %10s  %8s %8s %8s %8s\n", "", "us", "us", "us", "us", "ms", "ms",
              "ms", "ms");

  for (std::size_t n : sizes) {
    quivex::ThreadPool pool(n);
    const double bcast = pool.install([&] {
      return per_call_us(rounds, 20000, [&] { pool.broadcast([](std::size_t) {}); });
    });
    const double asleep = pool.install([&] {
      std::vector<double> t;
      for (int r = 0; r < 5 * rounds; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = Clock::now();
        pool.broadcast([](std::size_t) {});
        t.push_back(micros_since(start));
      }
      return median(t);
    });
    const double plain = per_call_us(rounds, 5000, [&] { pool.broadcast([](std::size_t) {}); });
    const double spawn = per_call_us(rounds, 200, [&] {
      std::vector<std::thread> threads;
      threads.reserve(n);
      for (std::size_t i = 0; i < n; ++i) threads.emplace_back([] {});
      for (auto& t : threads) t.join();
    });

    const double for_item = per_call_us(rounds, 5, [&] {
      pool.parallel_for(kItems, [&](std::size_t i) { data[i] = data[i] * 3u + 1u; });
    }) / 1000.0;
    const double for_chunk = per_call_us(rounds, 5, [&] {
      pool.parallel_for_chunks(kItems, 1 << 16,
                               [&](std::size_t b, std::size_t e) { touch(data, b, e); });
    }) / 1000.0;
    const double for_spawn = per_call_us(rounds, 5, [&] {
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < n; ++t) {
        threads.emplace_back([&, t] { touch(data, kItems * t / n, kItems * (t + 1) / n); });
      }
      for (auto& th : threads) th.join();
    }) / 1000.0;
    const double for_serial = per_call_us(rounds, 5, [&] { touch(data, 0, kItems); }) / 1000.0;

    std::printf("%7zu  %8.2f %8.2f %8.2f %10.2f  %8.2f %8.2f %8.2f %8.2f\n", n, bcast, asleep,
                plain, spawn, for_item, for_chunk, for_spawn, for_serial);
  }
  std::uint64_t check = 0;
  for (std::size_t i = 0; i < kItems; i += 4099) check += data[i];
  std::printf("\n(checksum %llu)\n", static_cast<unsigned long long>(check));
  return 0;
}
