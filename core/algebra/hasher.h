// The fixed multiplicative 64-bit hasher behind every term-keyed hash: a state h that
// absorbs lengths and word digests as h = (h + v) * K, finished by a rotation left by 26.
// Unseeded, so a value hashes alike in every process. The digest folds pairs of words
// with a 64x64->128-bit multiply (low half XOR high half).
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace quivex {

inline constexpr uint64_t kFoldK = 0xF1357AEA2E62A9C5ull;
inline constexpr uint64_t kFoldS0 = 0x243F6A8885A308D3ull;
inline constexpr uint64_t kFoldS1 = 0x13198A2E03707344ull;
inline constexpr uint64_t kFoldZ = 0xA4093822299F31D0ull;

/// Low 64 bits XOR high 64 bits of the full product a*b.
inline uint64_t fold_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

/// Digest of the 8n bytes of n little-endian words (the words are those bytes read back).
inline uint64_t fold_digest(std::span<const uint64_t> w) {
  const size_t n = w.size();
  uint64_t s0 = kFoldS0;
  uint64_t s1 = kFoldS1;
  if (n == 1) {
    s0 ^= w[0];
    s1 ^= w[0];
  } else if (n == 2) {
    s0 ^= w[0];
    s1 ^= w[1];
  } else if (n >= 3) {
    // One mixing step per pair of words while 16 bytes remain beyond the pair.
    for (size_t i = 0; 16 * i < 8 * n - 16; ++i) {
      const uint64_t t = fold_mul(s0 ^ w[2 * i], kFoldZ ^ w[2 * i + 1]);
      s0 = s1;
      s1 = t;
    }
    s0 ^= w[n - 2];
    s1 ^= w[n - 1];
  }
  return fold_mul(s0, s1) ^ (8 * static_cast<uint64_t>(n));
}

class FoldHasher {
 public:
  void write_len(uint64_t n) { h_ = (h_ + n) * kFoldK; }
  void write_digest(std::span<const uint64_t> words) { h_ = (h_ + fold_digest(words)) * kFoldK; }
  uint64_t finish() const { return std::rotl(h_, 26); }

 private:
  uint64_t h_ = 0;
};

}  // namespace quivex
