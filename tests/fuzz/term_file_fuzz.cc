// A seeded mutation fuzzer for the term-file readers: the whole-file loaders and the
// streamers of both algebras, and streaming merges into a non-empty sum. Seeds are valid
// files written by the writer; each input is a seed mutated either in its compressed bytes
// (flips, random or boundary bytes, cuts, insertions, splices) or in its content (header
// fields set to boundary values, bytes changed, records cut or repeated) and written again
// as a valid or damaged gzip member. Every input must end in a term sum or an OSError
// (the merge may also refuse a term for the target's unit count); anything else, and any
// sanitizer report, aborts. Run under AddressSanitizer in CI:
//   fuzz_term_file [--inputs N] [--seconds S] [--seed K] [--dir D]
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/interface/term_file.h"
#include "majorana/majorana_term_sum.h"
#include "pauli/pauli_term_sum.h"

namespace quivex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes inflate_member(const Bytes& file) {
  z_stream zs{};
  inflateInit2(&zs, 16 + 15);
  Bytes out(1 << 20);
  zs.next_in = const_cast<uint8_t*>(file.data());
  zs.avail_in = static_cast<uInt>(file.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Writes `content` as a member through the writer under test; optionally damages the trailer.
void write_member(const std::string& path, const Bytes& content, bool bad_trailer, std::mt19937_64& rng) {
  {
    GzipFileWriter w(path);
    w.write(content);
    w.finish();
  }
  if (bad_trailer) {
    Bytes f = read_file(path);
    f[f.size() - 1 - rng() % 8] ^= static_cast<uint8_t>(1u << (rng() % 8));
    write_file(path, f);
  }
}

const uint64_t kBoundary[] = {0,
                              1,
                              2,
                              3,
                              7,
                              8,
                              9,
                              63,
                              64,
                              65,
                              127,
                              128,
                              129,
                              1000,
                              uint64_t{1} << 20,
                              (uint64_t{1} << 31) - 1,
                              uint64_t{1} << 31,
                              (uint64_t{1} << 31) + 1,
                              uint64_t{1} << 32,
                              uint64_t{1} << 40,
                              uint64_t{1} << 62,
                              ~uint64_t{0} - 1,
                              ~uint64_t{0}};

void mutate_bytes(Bytes& b, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    const size_t n = b.size();
    switch (rng() % 7) {
      case 0:
        if (n) b[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (n) b[rng() % n] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (n) b[rng() % n] = (rng() & 1) ? 0xFF : 0x00;
        break;
      case 3:
        b.resize(n ? rng() % n : 0);
        break;
      case 4: {
        const size_t at = n ? rng() % (n + 1) : 0;
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 16, static_cast<uint8_t>(rng()));
        break;
      }
      case 5:
        if (n > 2) {
          const size_t at = rng() % n;
          const size_t len = std::min<size_t>(1 + rng() % 32, n - at);
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      case 6:
        if (n > 2) {  // repeat a chunk somewhere else
          const size_t at = rng() % n;
          const size_t len = std::min<size_t>(1 + rng() % 64, n - at);
          const Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(at + len));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
    }
  }
}

void mutate_content(Bytes& c, std::mt19937_64& rng) {
  if (c.size() >= 24 && rng() % 2 == 0) {
    const size_t field = rng() % 3;
    uint64_t v = kBoundary[rng() % std::size(kBoundary)];
    if (rng() % 4 == 0) v += rng() % 5;
    for (int i = 0; i < 8; ++i) c[8 * field + i] = static_cast<uint8_t>(v >> (8 * i));
    if (rng() % 2) return;
  }
  mutate_bytes(c, rng);
}

struct Counts {
  uint64_t sums = 0;
  uint64_t os_errors = 0;
  uint64_t merge_refusals = 0;
};

[[noreturn]] void die(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "fuzz_term_file: unexpected outcome: %s (input kept at %s.crash)\n", what.c_str(),
               path.c_str());
  write_file(path + ".crash", read_file(path));
  std::abort();
}

template <class Fn>
void expect_sum_or_os_error(Fn&& f, Counts& counts, const std::string& path) {
  try {
    f();
    ++counts.sums;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::OS) die(std::string("error of another kind: ") + e.what(), path);
    ++counts.os_errors;
  } catch (const std::exception& e) {
    die(e.what(), path);
  }
}

template <class K>
void run_readers(const std::string& path, Counts& counts, IndexedTerms<K> target) {
  expect_sum_or_os_error([&] { (void)load_term_sum<K>(path).len(); }, counts, path);
  expect_sum_or_os_error(
      [&] {
        TermStreamer<K> stream(path);
        while (stream.next()) {
        }
      },
      counts, path);
  // A streaming merge may also refuse a term for the target's unit count or planes.
  try {
    TermStreamer<K> stream(path);
    while (auto entry = stream.next()) target.add(entry->first, entry->second);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::OS && e.kind() != ErrorKind::Value) die(e.what(), path);
    ++counts.merge_refusals;
  } catch (const InternalFailure& e) {
    if (!std::strstr(e.what(), "does not fit") && !std::strstr(e.what(), "term width")) die(e.what(), path);
    ++counts.merge_refusals;
  } catch (const std::exception& e) {
    die(e.what(), path);
  }
}

PauliString pauli(uint64_t x, uint64_t z, uint64_t n) {
  return PauliString(Bitset::from_words(std::vector<uint64_t>{x}), Bitset::from_words(std::vector<uint64_t>{z}), n);
}

std::vector<Bytes> make_seeds(const std::string& dir, std::mt19937_64& rng) {
  std::vector<Bytes> seeds;
  const std::string path = dir + "/seed.bin";
  for (const uint64_t n : {0, 1, 3, 10, 64, 65, 130}) {
    for (const size_t terms : {0, 1, 5}) {
      PauliTermSum p;
      MajoranaTermSum m(Dtype::F32);
      for (size_t i = 0; i < terms; ++i) {
        const uint64_t mask = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        p.add(pauli(rng() & mask, rng() & mask, n), static_cast<double>(rng() % 1000) / 7.0);
        m.add(MajoranaMonomial::from_modes(Bitset::from_words(std::vector<uint64_t>{rng() & mask}), n), 0.5);
      }
      save_term_sum(p, path);
      seeds.push_back(read_file(path));
      save_term_sum(m, path);
      seeds.push_back(read_file(path));
    }
  }
  return seeds;
}

int run(int argc, char** argv) {
  uint64_t inputs = 100000;
  double seconds = 60;
  uint64_t seed = 20240611;
  // Memory-backed when there is one: each input is written once and opened six times.
  std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--inputs") inputs = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--dir") dir = argv[i + 1];
  }
  dir += "/fuzz_term_file." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(seed);
  const std::vector<Bytes> seeds = make_seeds(dir, rng);
  std::vector<Bytes> contents;
  for (const Bytes& s : seeds) contents.push_back(inflate_member(s));

  PauliTermSum pauli_target;
  pauli_target.add(pauli(1, 2, 10), 1.0);
  MajoranaTermSum majorana_target;
  majorana_target.add(MajoranaMonomial::from_modes(Bitset::from_words(std::vector<uint64_t>{3}), 10), 1.0);

  const std::string path = dir + "/input.bin";
  Counts counts;
  const auto start = std::chrono::steady_clock::now();
  double slowest = 0;
  uint64_t done = 0;
  for (; done < inputs; ++done) {
    const size_t k = rng() % seeds.size();
    if (rng() % 2 == 0) {
      Bytes b = seeds[k];
      mutate_bytes(b, rng);
      write_file(path, b);
    } else {
      Bytes c = contents[k];
      mutate_content(c, rng);
      write_member(path, c, rng() % 4 == 0, rng);
    }
    const auto t0 = std::chrono::steady_clock::now();
    run_readers<PauliTerms>(path, counts, pauli_target);
    run_readers<MajoranaTerms>(path, counts, majorana_target);
    const auto t1 = std::chrono::steady_clock::now();
    slowest = std::max(slowest, std::chrono::duration<double>(t1 - t0).count());
    if (std::chrono::duration<double>(t1 - start).count() > seconds) {
      ++done;
      break;
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "fuzz_term_file: %llu inputs in %.1f s (slowest %.4f s): %llu sums, %llu OSErrors, %llu merge refusals\n",
      static_cast<unsigned long long>(done), elapsed, slowest, static_cast<unsigned long long>(counts.sums),
      static_cast<unsigned long long>(counts.os_errors), static_cast<unsigned long long>(counts.merge_refusals));
  std::filesystem::remove_all(dir);
  if (done < inputs) {
    std::printf("fuzz_term_file: stopped by the time limit before %llu inputs\n",
                static_cast<unsigned long long>(inputs));
  }
  return 0;
}

}  // namespace
}  // namespace quivex

int main(int argc, char** argv) { return quivex::run(argc, argv); }
