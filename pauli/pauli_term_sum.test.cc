/*
 * Covers the Pauli term file and the rebuilt index. Pairs written to a file stream back in order
 * with their coefficients and qubit count, and load as a sum. An empty file loads as an empty sum.
 * A sum rebuilt from a bare store finds every key, and the later of two equal rows wins.
 */
#include "pauli/pauli_term_sum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/interface/term_file.h"

namespace quivex {
namespace {

// Builds a string from little-endian 64-bit words of the x and z masks on n qubits.
PauliString pauli(std::vector<uint64_t> x, std::vector<uint64_t> z, uint64_t n) {
  return PauliString(Bitset::from_words(x), Bitset::from_words(z), n);
}

// The process id in the name keeps concurrent runs of the test from sharing one file.
std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()))).string();
}

TEST(PauliTermFile, PairsWrittenAndStreamedBack) {
  const std::string path = temp_path("pauli_pairs");
  const std::vector<std::pair<PauliString, double>> pairs = {
      {pauli({1}, {0}, 70), 0.5}, {pauli({0, 1ull << 5}, {3}, 70), -1.25}, {pauli({}, {}, 70), 2.0}};
  save_terms_to_file<PauliTerms>(pairs, path);

  TermStreamer<PauliTerms> stream(path);
  EXPECT_EQ(stream.system_size(), 70u);
  for (const auto& [term, coeff] : pairs) {
    auto entry = stream.next();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->first, term);
    EXPECT_EQ(entry->first.n_qubits, 70u);
    EXPECT_EQ(entry->second, coeff);
  }
  // Past the end, next keeps returning no value on repeated calls instead of failing.
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_FALSE(stream.next().has_value());

  const PauliTermSum sum = load_term_sum<PauliTerms>(path);
  EXPECT_EQ(sum.len(), 3u);
  EXPECT_EQ(sum.n_units(), 70u);
  EXPECT_EQ(sum.get(pairs[1].first), -1.25);

  save_terms_to_file<PauliTerms>(std::vector<std::pair<PauliString, double>>{}, path);
  EXPECT_EQ(load_term_sum<PauliTerms>(path).len(), 0u);
  std::filesystem::remove(path);
}

TEST(PauliTermSum, StoresRebuiltFromStorageFindTheirKeys) {
  PauliTermSum sum(Dtype::F32);
  // x = q and z = 3q stay distinct keys for q up to 99, and each coefficient is a whole number
  // that float32 holds exactly.
  for (uint64_t q = 0; q < 100; ++q) sum.add(pauli({q}, {q * 3}, 10), static_cast<double>(q));
  const PauliTermSum rebuilt = PauliTermSum::from_storage(Storage(sum.as_f64()));
  EXPECT_EQ(rebuilt.dtype(), Dtype::F64);
  // Looking up on 3 qubits instead of 10 still finds each key, since the index matches masks
  // alone.
  for (uint64_t q = 0; q < 100; ++q) EXPECT_EQ(rebuilt.get(pauli({q}, {q * 3}, 3)), static_cast<double>(q));
  // Only q = 1 has x = 1, and its z is 3, so x = 1 with z = 1 is absent.
  EXPECT_FALSE(rebuilt.get(pauli({1}, {1}, 10)).has_value());
  // Of equal keys in a handed-in store, the later row wins the index.
  TermStore<double> dup(4);
  const uint64_t one[] = {1};
  dup.push(one, {}, 1.0);
  dup.push(one, {}, 2.0);
  EXPECT_EQ(PauliTermSum::from_storage(Storage(std::move(dup))).get(pauli({1}, {}, 4)), 2.0);
}

}  // namespace
}  // namespace quivex
