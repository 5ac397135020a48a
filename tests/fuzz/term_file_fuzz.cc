// A seeded mutation fuzzer for the term-file readers: the whole-file loaders and the
// streamers of both algebras, and streaming merges (the code of merge_from_file) into an
// empty sum or into a sum of 10 units. Seeds are valid files written by the writer, files
// of one algebra or size that the other reads as foreign data, and gzip bombs (a key that
// claims 2^40 bytes followed by a run of zeros, a key that is a run of set bits); each input
// is a seed mutated either in its compressed bytes (flips, random or boundary bytes, cuts,
// insertions, splices) or in its content (header fields set to boundary values, bytes
// changed, records cut or repeated) and written again as a valid or damaged gzip member.
// Every input must end in a term sum or an OSError (a merge may also refuse a term beyond
// the target's units with a ValueError), and a loaded sum must hold no term beyond its own
// units; anything else, and any sanitizer report, aborts.
// Before the mutations, full-size bombs (more than 1 GiB of content) go through the readers
// once, which must fail them without the peak resident set growing by more than 64 MB.
// Run under AddressSanitizer in CI:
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
#include "tests/fuzz/gzip_run.h"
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

// A loaded sum holds no term that acts on a unit beyond its own unit count.
template <class K>
void check_in_size(const IndexedTerms<K>& sum, const std::string& path) {
  sum.for_each_term([&](const auto& term, double) {
    Bitset scratch;
    const TermWords words = K::words(term, scratch);
    uint64_t extent = detail::bit_extent(words.plane0);
    if constexpr (K::kKeyUsesPlane1) extent = std::max(extent, detail::bit_extent(words.plane1));
    if (extent > sum.n_units()) die("a loaded term acts on a unit beyond the sum's own", path);
  });
}

template <class K>
void run_readers(const std::string& path, Counts& counts, const IndexedTerms<K>& target) {
  expect_sum_or_os_error([&] { check_in_size(load_term_sum<K>(path), path); }, counts, path);
  expect_sum_or_os_error(
      [&] {
        TermStreamer<K> stream(path);
        while (stream.next()) {
        }
      },
      counts, path);
  // A merge may also refuse a term beyond the target's units; never anything else.
  IndexedTerms<K> merged = target.copy();
  try {
    TermStreamer<K> stream(path);
    merge_term_stream(merged, stream);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::OS && e.kind() != ErrorKind::Value) die(e.what(), path);
    ++counts.merge_refusals;
  } catch (const std::exception& e) {
    die(e.what(), path);
  }
}

PauliString pauli(uint64_t x, uint64_t z, uint64_t n) {
  return PauliString(Bitset::from_words(std::vector<uint64_t>{x}), Bitset::from_words(std::vector<uint64_t>{z}), n);
}

Bytes header(uint64_t n_terms, uint64_t key_stride, uint64_t system_size) {
  Bytes b;
  for (const uint64_t v : {n_terms, key_stride, system_size}) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return b;
}

const Bytes kCoeff = {0, 0, 0, 0, 0, 0, 0xf8, 0x3f};  // 1.5

// One record whose key claims 2^40 bytes, then `run` zeros: the content ends in the key.
Bytes zeros_bomb(uint64_t run) { return fuzz::run_member(header(1, uint64_t{1} << 40, 8), run, 0, {}); }
// One 8-unit record whose key is `run` bytes of set bits.
Bytes ones_bomb(uint64_t run) { return fuzz::run_member(header(1, run, 8), run, 0xff, kCoeff); }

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
  // Foreign data for the other algebra: a 64-qubit Y0, whose Z byte lies beyond the planes
  // of 64 modes; X0 then Z63; and a 200-mode file whose gamma_0 fits a sum of 10 modes only
  // with the prefix parity of 10 modes.
  PauliTermSum y;
  y.add(pauli(1, 1, 64), 1.0);
  save_term_sum(y, path);
  seeds.push_back(read_file(path));
  PauliTermSum xz;
  xz.add(pauli(1, 0, 64), 1.0);
  xz.add(pauli(0, uint64_t{1} << 63, 64), 2.0);
  save_term_sum(xz, path);
  seeds.push_back(read_file(path));
  MajoranaTermSum wide;
  wide.add(MajoranaMonomial::from_modes(Bitset::from_words(std::vector<uint64_t>{1}), 200), 1.0);
  wide.add(MajoranaMonomial::from_modes(Bitset::from_words(std::vector<uint64_t>{0, 0, 1 << 20}), 200), 2.0);
  save_term_sum(wide, path);
  seeds.push_back(read_file(path));
  // Small bombs, which the mutations below take apart.
  seeds.push_back(zeros_bomb(uint64_t{1} << 20));
  seeds.push_back(ones_bomb(uint64_t{1} << 16));
  return seeds;
}

// The full-size bombs through the whole-file loaders and the merges into empty sums (the
// readers that keep terms): each fails, and the peak resident set stays where it was (it
// would pass a gigabyte if a reader held the key).
void run_bombs(const std::string& dir, Counts& counts) {
  const std::string path = dir + "/bomb.bin";
  auto readers = [&]<class K>(K) {
    expect_sum_or_os_error([&] { (void)load_term_sum<K>(path).len(); }, counts, path);
    expect_sum_or_os_error(
        [&] {
          IndexedTerms<K> target;
          TermStreamer<K> stream(path);
          merge_term_stream(target, stream);
        },
        counts, path);
  };
  const uint64_t before = fuzz::peak_resident_bytes();
  const uint64_t sums = counts.sums;
  // More than 1 GiB of zeros in a key, and 256 MiB of set bits as an 8-unit key.
  write_file(path, zeros_bomb(uint64_t{5} << 28));
  readers(PauliTerms{});
  readers(MajoranaTerms{});
  if (counts.sums != sums) die("a key of zeros longer than the file loaded", path);
  write_file(path, ones_bomb(uint64_t{1} << 28));
  readers(PauliTerms{});  // a Pauli key's masks are its first two bytes: this one loads
  readers(MajoranaTerms{});
  if (counts.sums != sums + 2) die("the bits beyond the planes of 8 modes were not refused", path);
  const uint64_t grown = fuzz::peak_resident_bytes() - before;
  if (grown > (uint64_t{64} << 20)) {
    die("the bombs raised the peak resident set by " + std::to_string(grown >> 20) + " MB", path);
  }
  std::printf("fuzz_term_file: bombs handled as they should be (refused, or read as the one term they hold),"
              " peak resident set grew by %llu MB (64 MB allowed)\n",
              static_cast<unsigned long long>(grown >> 20));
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

  std::vector<PauliTermSum> pauli_targets(2);
  pauli_targets[1].add(pauli(1, 2, 10), 1.0);
  std::vector<MajoranaTermSum> majorana_targets(2);
  majorana_targets[1].add(MajoranaMonomial::from_modes(Bitset::from_words(std::vector<uint64_t>{3}), 10), 1.0);

  const std::string path = dir + "/input.bin";
  Counts counts;
  run_bombs(dir, counts);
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
    // The merges go into an empty sum or a sum of 10 units, by turns.
    run_readers<PauliTerms>(path, counts, pauli_targets[done % 2]);
    run_readers<MajoranaTerms>(path, counts, majorana_targets[done % 2]);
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
