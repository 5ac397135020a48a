// Bitset: an arbitrary-width set of bits, the type of every Python-visible mask (Pauli x/z,
// Majorana modes and parity plane, Fock reference states). Encoding: little-endian 64-bit
// words, bit i in word i/64 at bit i%64, always trimmed (the last word is never zero, the
// empty set has no words), so equal sets have equal word lists. Up to 4 words (256 bits)
// live inline in the value; only wider sets touch the heap.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <vector>

#include "core/algebra/hasher.h"

namespace quivex {

/// A growable word array with room for 4 words inline; a plain value (deep copies).
class SmallWords {
 public:
  static constexpr uint32_t kInline = 4;

  SmallWords() noexcept = default;
  explicit SmallWords(size_t n) { resize(n); }  // n zero words
  SmallWords(std::span<const uint64_t> words) { assign(words); }
  SmallWords(std::initializer_list<uint64_t> words) {
    assign(std::span<const uint64_t>(words.begin(), words.size()));
  }
  SmallWords(const SmallWords& o) { assign(o.span()); }
  SmallWords(SmallWords&& o) noexcept { steal(o); }
  SmallWords& operator=(const SmallWords& o) {
    if (this != &o) assign(o.span());
    return *this;
  }
  SmallWords& operator=(SmallWords&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~SmallWords() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_inline() const { return cap_ <= kInline; }
  uint64_t* data() { return is_inline() ? inline_ : heap_; }
  const uint64_t* data() const { return is_inline() ? inline_ : heap_; }
  uint64_t& operator[](size_t i) { return data()[i]; }
  uint64_t operator[](size_t i) const { return data()[i]; }
  uint64_t& back() { return data()[size_ - 1]; }
  uint64_t back() const { return data()[size_ - 1]; }
  std::span<uint64_t> span() { return {data(), size_}; }
  std::span<const uint64_t> span() const { return {data(), size_}; }

  void reserve(size_t n) {
    if (n <= cap_) return;
    // Lengths are held in 32 bits; anything longer could not be allocated in practice.
    if (n > UINT32_MAX) throw std::bad_alloc();
    uint64_t* fresh = new uint64_t[n];
    if (size_) std::memcpy(fresh, data(), size_ * sizeof(uint64_t));
    release();
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  }
  /// Grows with zero words or shrinks.
  void resize(size_t n) {
    reserve(n);
    if (n > size_) std::memset(data() + size_, 0, (n - size_) * sizeof(uint64_t));
    size_ = static_cast<uint32_t>(n);
  }
  void push_back(uint64_t w) {
    if (size_ == cap_) reserve(std::max<size_t>(2 * static_cast<size_t>(cap_), kInline + 1));
    data()[size_++] = w;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }

  bool operator==(const SmallWords& o) const {
    return size_ == o.size_ && std::equal(data(), data() + size_, o.data());
  }

 private:
  void assign(std::span<const uint64_t> words) {
    size_ = 0;
    reserve(words.size());
    if (!words.empty()) std::memcpy(data(), words.data(), words.size() * sizeof(uint64_t));
    size_ = static_cast<uint32_t>(words.size());
  }
  void steal(SmallWords& o) noexcept {
    size_ = o.size_;
    cap_ = o.cap_;
    if (o.is_inline()) {
      std::memcpy(inline_, o.inline_, size_ * sizeof(uint64_t));
    } else {
      heap_ = o.heap_;
      o.cap_ = kInline;
    }
    o.size_ = 0;
  }
  void release() noexcept {
    if (!is_inline()) delete[] heap_;
    cap_ = kInline;
  }

  union {
    uint64_t inline_[kInline] = {};
    uint64_t* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
};

/// Population count of a word list: the processor's popcount instruction when it has one,
/// else the portable count; both give the same number.
uint32_t popcount_words(std::span<const uint64_t> words);
namespace detail {
uint32_t popcount_words_portable(std::span<const uint64_t> words);
uint32_t popcount_words_hw(std::span<const uint64_t> words);  // needs cpu_features().popcnt
}  // namespace detail

class Bitset {
 public:
  Bitset() = default;  // the empty set

  static Bitset zero() { return Bitset(); }
  /// Takes the words over; trailing zero words are dropped.
  static Bitset from_words(SmallWords words) {
    Bitset b;
    b.words_ = std::move(words);
    b.normalize();
    return b;
  }
  template <class Alloc>  // a template, so a braced list picks the SmallWords overload
  static Bitset from_words(const std::vector<uint64_t, Alloc>& words) {
    return from_slice(std::span<const uint64_t>(words));
  }
  static Bitset from_slice(std::span<const uint64_t> words) {
    // Trim before copying so no heap is used for a wide slice of few live words.
    size_t n = words.size();
    while (n > 0 && words[n - 1] == 0) --n;
    Bitset b;
    b.words_ = SmallWords(words.first(n));
    return b;
  }
  /// Bytes read little-endian, 8 per word; a short last group has zero high bytes.
  static Bitset from_le_bytes(std::span<const uint8_t> bytes);
  /// Bits 0 .. n-1.
  static Bitset all_ones_upto(uint64_t n);

  std::span<const uint64_t> as_words() const { return words_.span(); }
  size_t num_words() const { return words_.size(); }
  bool is_zero() const { return words_.empty(); }
  uint32_t count_ones() const { return popcount_words(words_.span()); }
  bool bit(uint64_t i) const {
    const uint64_t w = i >> 6;
    return w < words_.size() && ((words_[w] >> (i & 63)) & 1u);
  }
  /// The words' bytes, least significant first, without trailing zero bytes.
  std::vector<uint8_t> to_le_bytes() const;
  Bitset shl(uint64_t k) const;

  friend Bitset operator&(const Bitset& a, const Bitset& b);
  friend Bitset operator|(const Bitset& a, const Bitset& b);
  friend Bitset operator^(const Bitset& a, const Bitset& b);

  bool operator==(const Bitset& o) const { return words_ == o.words_; }

  /// Feeds the word count, then the digest of the word bytes.
  void hash_into(FoldHasher& h) const {
    h.write_len(words_.size());
    h.write_digest(words_.span());
  }

 private:
  void normalize() {
    while (!words_.empty() && words_.back() == 0) words_.pop_back();
  }

  SmallWords words_;
};

}  // namespace quivex
