// A bounded, seeded mutation fuzzer of the model-file reader, run under AddressSanitizer in
// CI: damaged copies of valid files and of gzip bombs (a tape block whose one instruction is
// followed by a run of zeros, which the format ignores) - bytes flipped, set, cut, inserted,
// counts and lengths overwritten, and blocks damaged behind a recompressed, valid gzip
// member - must each end in a model or an error, never a crash or a hang. A model that loads
// is evaluated and counted, which must neither stop nor read outside memory: the reader
// refuses operands and roots outside the tape. Before the mutations, full-size bombs (1 GiB
// in one block, 128 MiB in each of eight) must load without the peak resident set growing
// by more than 64 MB.
//   fuzz_model_file [--inputs N] [--seconds S] [--seed K]
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"
#include "surrogate/model_file.h"
#include "tests/fuzz/gzip_run.h"

using namespace quivex;

namespace {

Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
void write_file(const std::string& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

SurrogateModel seed_model(size_t n_ops, uint32_t n_params) {
  SurrogateModel m;
  m.n_params = n_params;
  for (size_t i = 0; i < n_ops; ++i) {
    if (i < 2 || i % 5 == 0) {
      m.tape.ops.push_back(CompiledOp::scalar(0.5 * static_cast<double>(i) - 1.0));
    } else if (i % 5 == 1) {
      m.tape.ops.push_back(CompiledOp::add(i - 1, i - 2));
    } else if (i % 5 == 2) {
      m.tape.ops.push_back(CompiledOp::scale(-0.75, i - 1));
    } else {
      m.tape.ops.push_back(i % 5 == 3 ? CompiledOp::cos(static_cast<uint32_t>(i % n_params), i - 1)
                                      : CompiledOp::sin(static_cast<uint32_t>(i % n_params), i - 2));
    }
  }
  for (size_t i = 0; i < n_ops; i += 3) m.terms.push_back(SurrogateTerm{0.25 * static_cast<double>(i), i});
  m.terms.push_back(SurrogateTerm{1.0, kZeroRoot});
  return m;
}

// The block boundaries of a well-formed file: (offset, length) of every block.
std::vector<std::pair<size_t, size_t>> blocks_of(const Bytes& f) {
  std::vector<std::pair<size_t, size_t>> out;
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | f[at + i];
    return v;
  };
  size_t at = 16;
  for (int section = 0; section < 2; ++section) {
    const uint64_t n = u64(at);
    size_t data = at + 8 + 8 * n;
    for (uint64_t k = 0; k < n; ++k) {
      const size_t len = u64(at + 8 + 8 * k);
      out.emplace_back(data, len);
      data += len;
    }
    at = data;
  }
  return out;
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds && !b.empty(); ++r) {
    const size_t at = rng() % b.size();
    switch (rng() % 8) {
      case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b[at] = static_cast<uint8_t>(rng()); break;
      case 2: b.resize(at); break;
      case 3: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      case 4: b.erase(b.begin() + static_cast<long>(at)); break;
      case 5: {  // an 8-byte field set to an extreme count or length
        static const uint64_t extremes[] = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 1ull << 32, 24, 17};
        const uint64_t v = extremes[rng() % 7];
        for (int i = 0; i < 8 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        break;
      }
      case 6: b.insert(b.end(), seed.begin() + static_cast<long>(at % seed.size()), seed.end()); break;
      default: std::swap(b[at], b[rng() % b.size()]); break;
    }
  }
  return b;
}

// Damage inside one decompressed block, recompressed into a valid member of the same file.
Bytes mutate_inside(const Bytes& seed, std::mt19937_64& rng) {
  const auto blocks = blocks_of(seed);
  if (blocks.empty()) return seed;
  const auto [off, len] = blocks[rng() % blocks.size()];
  auto raw = gunzip_block(std::span<const uint8_t>(seed).subspan(off, len));
  Bytes inner = mutate(std::get<Bytes>(raw), rng);
  const Bytes member = std::get<Bytes>(gzip_block(inner));
  Bytes out(seed.begin(), seed.begin() + static_cast<long>(off));
  out.insert(out.end(), member.begin(), member.end());
  out.insert(out.end(), seed.begin() + static_cast<long>(off + len), seed.end());
  // The length table entry of this block: find it by value and position.
  size_t at = 16;
  for (int section = 0; section < 2; ++section) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | seed[at + i];
    size_t data = at + 8 + 8 * n;
    for (uint64_t k = 0; k < n; ++k) {
      const size_t entry = at + 8 + 8 * k;
      uint64_t l = 0;
      for (int i = 7; i >= 0; --i) l = (l << 8) | seed[entry + i];
      if (data == off) {
        for (int i = 0; i < 8; ++i) out[entry + i] = static_cast<uint8_t>(member.size() >> (8 * i));
      }
      data += l;
    }
    at = data;
  }
  return out;
}

void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A model file of one parameter whose tape blocks each hold one Scalar 0.75 and then `run`
// zeros, and whose one term reads the last block's Scalar with overlap 2.
Bytes bomb_model(size_t n_blocks, uint64_t run) {
  Bytes scalar;
  serialize_ops(std::vector<CompiledOp>{CompiledOp::scalar(0.75)}, scalar);
  const Bytes block = quivex::fuzz::run_member(scalar, run, 0, {});
  Bytes term;
  put64(term, std::bit_cast<uint64_t>(2.0));
  put64(term, n_blocks - 1);
  const Bytes term_block = std::get<Bytes>(gzip_block(term));
  Bytes f = {'V', 'K', 'S', 'M', 9, 0, 0, 0};
  put64(f, 1);
  put64(f, n_blocks);
  for (size_t k = 0; k < n_blocks; ++k) put64(f, block.size());
  for (size_t k = 0; k < n_blocks; ++k) f.insert(f.end(), block.begin(), block.end());
  put64(f, 1);
  put64(f, term_block.size());
  f.insert(f.end(), term_block.begin(), term_block.end());
  return f;
}

// The full-size bombs load to their one term, the peak resident set staying where it was
// (it would grow by the runs if a block were inflated whole).
bool run_bombs(const std::string& path, ThreadPool& pool) {
  const uint64_t before = quivex::fuzz::peak_resident_bytes();
  for (const auto& [n_blocks, run] :
       {std::pair{size_t{1}, uint64_t{1} << 30}, std::pair{size_t{8}, uint64_t{1} << 27}}) {
    write_file(path, bomb_model(n_blocks, run));
    auto r = pool.install([&] { return SurrogateModel::load(path); });
    const auto* m = std::get_if<SurrogateModel>(&r);
    const double value = m ? pool.install([&] { return m->evaluate({0.0}); }) : 0.0;
    if (!m || m->tape.ops.size() != n_blocks || value != 1.5) {
      std::fprintf(stderr, "fuzz_model_file: a bomb of %zu blocks did not load to its one term: %s\n", n_blocks,
                   m ? std::to_string(value).c_str() : std::get<ModelFileError>(r).text.c_str());
      return false;
    }
  }
  const uint64_t grown = quivex::fuzz::peak_resident_bytes() - before;
  std::printf("fuzz_model_file: bombs loaded, peak resident set grew by %llu MB\n",
              static_cast<unsigned long long>(grown >> 20));
  if (grown > (uint64_t{64} << 20)) {
    std::fprintf(stderr, "fuzz_model_file: the bombs raised the peak resident set by %llu MB\n",
                 static_cast<unsigned long long>(grown >> 20));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 20000;
  uint64_t seed = 1;
  double max_seconds = 50.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--inputs") iterations = std::atol(argv[i + 1]);
    if (flag == "--seconds") max_seconds = std::atof(argv[i + 1]);
    if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const std::string path = "/tmp/quivex_fuzz_model_" + std::to_string(::getpid()) + ".vksm";
  ThreadPool pool(3);

  std::vector<Bytes> seeds;
  for (const auto& [n_ops, threads] : {std::pair{0, 1}, std::pair{7, 1}, std::pair{40, 3}, std::pair{200, 3}}) {
    ThreadPool saver(static_cast<size_t>(threads));
    const SurrogateModel m = seed_model(static_cast<size_t>(n_ops), 3);
    if (const auto err = saver.install([&] { return m.save(path); })) {
      std::fprintf(stderr, "seed save failed: %s\n", err->text.c_str());
      return 2;
    }
    seeds.push_back(read_file(path));
  }
  seeds.push_back(bomb_model(1, uint64_t{1} << 20));
  seeds.push_back(bomb_model(3, uint64_t{1} << 18));
  if (!run_bombs(path, pool)) return 1;

  std::mt19937_64 rng(seed);
  long loaded = 0, file_errors = 0, stops = 0, done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (; done < iterations; ++done) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > max_seconds) break;
    const Bytes& s = seeds[rng() % seeds.size()];
    write_file(path, rng() % 3 == 0 ? mutate_inside(s, rng) : mutate(s, rng));
    ::alarm(10);  // one input taking this long is a hang
    try {
      auto r = pool.install([&] { return SurrogateModel::load(path); });
      if (auto* m = std::get_if<SurrogateModel>(&r)) {
        ++loaded;
        const size_t need = std::max<size_t>(m->n_params, m->tape.params_needed());
        try {
          (void)m->n_monomials();
          if (need <= 4096) {
            const std::vector<double> params(need, 0.3);
            (void)pool.install([&] { return m->evaluate(params); });
            (void)pool.install([&] { return m->evaluate_batch({params, params}); });
          }
        } catch (const InternalFailure& e) {
          // The reader refuses every operand and root outside the tape.
          std::fprintf(stderr, "fuzz_model_file: a model that loaded stopped when used: %s\n", e.what());
          return 1;
        }
      } else {
        ++file_errors;
      }
    } catch (const InternalFailure&) {
      ++stops;
    }
    ::alarm(0);
  }
  std::remove(path.c_str());
  std::printf("fuzz_model_file: %ld inputs: %ld loaded, %ld file errors, %ld broken-invariant stops\n", done, loaded,
              file_errors, stops);
  return 0;
}
