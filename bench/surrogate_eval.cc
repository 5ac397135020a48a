// Surrogate model evaluation, run by hand:
//   bench_surrogate_eval [rounds]
// Models of 10^5 terms over a tape of 10^6 instructions, of two shapes (product chains
// summed pairwise, as builds give; and random instructions), evaluated for one
// parameter set (`evaluate`: one tape pass, the term sum in parallel) and for a batch of
// 1000 sets (`evaluate_batch`: the sets in parallel) on 1, 2 and all available threads.
// Prints evaluations per second (median of the rounds) and the bytes per instruction in
// memory and in the model file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/engine/cpu_affinity.h"
#include "core/engine/thread_pool.h"
#include "surrogate/model_file.h"
#include "surrogate/surrogate_model.h"

namespace {

using namespace quivex;
using bench::median_seconds;

constexpr size_t kOps = 1'000'000;
constexpr size_t kTerms = 100'000;
constexpr uint32_t kParams = 32;

// Random instructions: the worst case for the evaluation loop's branch prediction.
SurrogateModel random_tape() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  SurrogateModel m;
  m.n_params = kParams;
  m.tape.ops.reserve(kOps);
  auto operand = [&](size_t i) -> uint64_t {
    if (rng() % 8 == 0) return rng() % i;  // far back
    return i - 1 - rng() % std::min<size_t>(i, 64);
  };
  for (size_t i = 0; i < kOps; ++i) {
    const uint64_t r = i < 2 ? 0 : rng() % 100;
    if (i < 2 || r < 20) {
      m.tape.ops.push_back(CompiledOp::scalar(u(rng)));
    } else if (r < 45) {
      m.tape.ops.push_back(CompiledOp::add(operand(i), operand(i)));
    } else if (r < 60) {
      m.tape.ops.push_back(CompiledOp::scale(0.5 * u(rng), operand(i)));
    } else {
      const uint32_t p = static_cast<uint32_t>(rng() % kParams);
      m.tape.ops.push_back(r < 80 ? CompiledOp::cos(p, operand(i)) : CompiledOp::sin(p, operand(i)));
    }
  }
  for (size_t t = 0; t < kTerms; ++t) m.terms.push_back(SurrogateTerm{u(rng), kOps - 1 - rng() % (kOps / 2)});
  return m;
}

// The shape compiled builds give: product chains (a Scalar under 1 to 8 Cos/Sin, sometimes a
// Scale) summed pairwise, as simplification rebuilds them and rotations stack them.
SurrogateModel chain_tape() {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  SurrogateModel m;
  m.n_params = kParams;
  auto& ops = m.tape.ops;
  ops.reserve(kOps);
  std::vector<uint64_t> roots;
  while (ops.size() + 12 < kOps) {
    ops.push_back(CompiledOp::scalar(u(rng)));
    const size_t len = 1 + rng() % 8;
    for (size_t k = 0; k < len; ++k) {
      const uint32_t p = static_cast<uint32_t>(rng() % kParams);
      ops.push_back(rng() % 2 ? CompiledOp::cos(p, ops.size() - 1) : CompiledOp::sin(p, ops.size() - 1));
    }
    if (rng() % 4 == 0) ops.push_back(CompiledOp::scale(-1.0, ops.size() - 1));
    roots.push_back(ops.size() - 1);
    while (roots.size() >= 2 && rng() % 2) {
      const uint64_t b = roots.back();
      roots.pop_back();
      ops.push_back(CompiledOp::add(roots.back(), b));
      roots.back() = ops.size() - 1;
    }
  }
  for (size_t t = 0; t < kTerms; ++t) m.terms.push_back(SurrogateTerm{u(rng), roots[rng() % roots.size()]});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> angle(-3.14, 3.14);
  std::vector<std::vector<double>> sets(1000, std::vector<double>(kParams));
  for (auto& s : sets) {
    for (double& a : s) a = angle(rng);
  }
  const size_t all = available_cpus();
  volatile double sink = 0.0;
  SurrogateModel model;
  for (const char* shape : {"chains", "random"}) {
  model = shape[0] == 'c' ? chain_tape() : random_tape();
  std::printf("%s tape: %zu terms, %zu instructions, %u parameters\n", shape, model.terms.size(), model.tape.ops.size(),
              kParams);
  std::printf("%8s %18s %18s\n", "threads", "single evals/s", "batch-1000 evals/s");
  for (const size_t threads : {size_t{1}, size_t{2}, all}) {
    ThreadPool pool(threads);
    const double single = median_seconds(rounds, [&] {
      for (int k = 0; k < 20; ++k) sink = sink + pool.install([&] { return model.evaluate(sets[k]); });
    }) / 20;
    const double batch = median_seconds(rounds, [&] {
      sink = sink + pool.install([&] { return model.evaluate_batch(sets); })[0];
    });
    std::printf("%8zu %18.1f %18.1f\n", threads, 1.0 / single, 1000.0 / batch);
  }
  }
  const std::string path = "/tmp/quivex_bench_model_" + std::to_string(::getpid()) + ".vksm";
  ThreadPool saver(all);
  if (const auto err = saver.install([&] { return model.save(path); })) {
    std::fprintf(stderr, "save failed: %s\n", err->text.c_str());
    return 1;
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  ::unlink(path.c_str());
  std::printf("bytes per instruction: %zu in memory (plus 8 per value of the scratch list), %.2f in the file "
              "(terms included)\n",
              sizeof(CompiledOp), static_cast<double>(st.st_size) / static_cast<double>(kOps));
  return 0;
}
