/*
 * Holds the out-of-line Bitset operations and the popcount dispatch. Every builder fills a
 * SmallWords word list and then calls normalize, so each result keeps the trimmed form that
 * equality and hashing rely on. The binary operators work word by word: AND over the shorter
 * operand, OR and XOR over the longer one through combine_longest. popcount_words picks the
 * hardware or the portable counter on its first call and reuses that choice afterwards.
 */
#include "core/algebra/bitset.h"

#include "core/algebra/cpu.h"

namespace quivex {

namespace detail {

uint32_t popcount_words_portable(std::span<const uint64_t> words) {
  uint32_t c = 0;
  for (uint64_t w : words) c += static_cast<uint32_t>(std::popcount(w));
  return c;
}

// The target attribute lets the builtin become the popcnt instruction in this one function only;
// popcount_words calls it only after the CPU check says the instruction exists.
__attribute__((target("popcnt"))) uint32_t popcount_words_hw(std::span<const uint64_t> words) {
  uint32_t c = 0;
  for (uint64_t w : words) c += static_cast<uint32_t>(__builtin_popcountll(w));
  return c;
}

}  // namespace detail

uint32_t popcount_words(std::span<const uint64_t> words) {
  // A function-local static is initialised once, on the first call, so the feature check runs once
  // and later calls only go through the stored pointer.
  static const auto impl = cpu_features().popcnt ? &detail::popcount_words_hw : &detail::popcount_words_portable;
  return impl(words);
}

Bitset Bitset::from_le_bytes(std::span<const uint8_t> bytes) {
  Bitset b;
  if (bytes.empty()) return b;
  // Rounds up to whole words: 9 bytes give 2 words, and byte 8 becomes the low byte of word 1.
  const size_t n_words = (bytes.size() + 7) / 8;
  b.words_.resize(n_words);
  for (size_t i = 0; i < n_words; ++i) {
    const size_t start = 8 * i;
    const size_t len = std::min<size_t>(8, bytes.size() - start);
    uint64_t w = 0;
    for (size_t j = 0; j < len; ++j) w |= static_cast<uint64_t>(bytes[start + j]) << (8 * j);
    b.words_[i] = w;
  }
  // Zero high bytes leave zero trailing words, e.g. bytes {0,0,0} give one zero word, which is
  // trimmed away to the empty set.
  b.normalize();
  return b;
}

Bitset Bitset::all_ones_upto(uint64_t n) {
  Bitset b;
  // For example n = 300 gives 4 + 1 = 5 words; a huge n asks for more than UINT32_MAX words, and
  // resize throws std::bad_alloc instead of building a short set.
  const uint64_t n_words = n / 64 + (n % 64 != 0 ? 1 : 0);  // no wrap for n near 2^64
  b.words_.resize(n_words);
  for (uint64_t i = 0; i < n_words; ++i) b.words_[i] = ~uint64_t{0};
  // A partial top word keeps only its low n % 64 bits, e.g. n = 65 gives words {~0, 1}.
  if (n % 64 != 0) b.words_.back() = (uint64_t{1} << (n % 64)) - 1;
  b.normalize();
  return b;
}

std::vector<uint8_t> Bitset::to_le_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(8 * words_.size());
  for (uint64_t w : words_.span()) {
    for (int j = 0; j < 8; ++j) out.push_back(static_cast<uint8_t>(w >> (8 * j)));
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

Bitset Bitset::shl(uint64_t k) const {
  if (words_.empty()) return Bitset();
  const uint64_t q = k / 64;
  const unsigned r = static_cast<unsigned>(k % 64);
  Bitset b;
  // Whole-word shift q plus one extra word for the top word's carry; e.g. bit 63 shifted by 1 has
  // q = 0 and r = 1, and the carry lands in word 1.
  b.words_.resize(words_.size() + q + (r != 0 ? 1 : 0));
  for (size_t i = 0; i < words_.size(); ++i) {
    const uint64_t w = words_[i];
    b.words_[i + q] |= w << r;
    // With r == 0 the carry shift would be by 64 bits, which is undefined for a 64-bit value, so
    // that case is skipped.
    if (r != 0) {
      const uint64_t carry = w >> (64 - r);
      if (carry != 0 && i + q + 1 < b.words_.size()) b.words_[i + q + 1] |= carry;
    }
  }
  // Drops the carry word when the top word's high r bits were zero.
  b.normalize();
  return b;
}

Bitset operator&(const Bitset& a, const Bitset& b) {
  // Bits past the shorter operand are zero there, so the AND has no words beyond it.
  const size_t n = std::min(a.words_.size(), b.words_.size());
  Bitset r;
  r.words_.resize(n);
  for (size_t i = 0; i < n; ++i) r.words_[i] = a.words_[i] & b.words_[i];
  // High words can AND to zero, e.g. {bit 64} & {bit 0} gives one zero word that is trimmed to the
  // empty set.
  r.normalize();
  return r;
}

namespace {
// Word-wise op over the shorter length, then the rest of the longer operand unchanged.
template <class Op>
SmallWords combine_longest(const SmallWords& a, const SmallWords& b, Op op) {
  // On equal lengths a is taken; its words past n are the only ones that differ between choices,
  // and there are none.
  const SmallWords& longer = a.size() >= b.size() ? a : b;
  const size_t n = std::min(a.size(), b.size());
  // Copies the longer operand in full, then overwrites the first n words, so its tail passes
  // through unchanged.
  SmallWords r(longer.span());
  for (size_t i = 0; i < n; ++i) r[i] = op(a[i], b[i]);
  return r;
}
}  // namespace

Bitset operator|(const Bitset& a, const Bitset& b) {
  // from_words trims the result, which matters for XOR, where equal top words cancel to zero.
  return Bitset::from_words(combine_longest(a.words_, b.words_, [](uint64_t x, uint64_t y) { return x | y; }));
}

Bitset operator^(const Bitset& a, const Bitset& b) {
  return Bitset::from_words(combine_longest(a.words_, b.words_, [](uint64_t x, uint64_t y) { return x ^ y; }));
}

}  // namespace quivex
