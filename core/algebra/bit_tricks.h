// Word-level bit tricks shared by the two algebras and their value types. Keys interleave
// the two bits of a unit (Pauli: X at bit 2k and Z at bit 2k+1 of the key; Majorana: the
// even and odd mode of site k), so moving between a key word and the per-unit masks means
// packing the even (or, shifted by one, the odd) bits of a word, or spreading a mask onto
// them. All are branch-free and exact; the engines may run them on any instruction set.
#pragma once

#include <cstdint>

namespace quivex {

/// Packs the 32 even-position bits of x into the low half in order (bit 2i -> bit i); the
/// high half of the result is zero. The same as a parallel bit extract with mask 0x5555...
constexpr uint64_t gather_even(uint64_t x) {
  x &= 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  return (x | (x >> 16)) & 0x00000000FFFFFFFFull;
}

/// The inverse of gather_even: bit i of the low half of v to bit 2i (the high half of v is
/// ignored, odd bits of the result are zero).
constexpr uint64_t spread_even(uint64_t v) {
  v &= 0xFFFFFFFFull;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | (v << 2)) & 0x3333333333333333ull;
  return (v | (v << 1)) & 0x5555555555555555ull;
}

/// Inclusive prefix parity within a word: bit k of the result is the XOR of bits 0..k of x.
constexpr uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

/// Of the 64-bit word whose bit 0 is bit `base` of a longer mask, the bits that lie below
/// bit n: all ones when n >= base + 64, none when n <= base.
constexpr uint64_t low_mask_from(uint64_t n, uint64_t base) {
  if (n <= base) return 0;
  return n - base >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - base)) - 1;
}

}  // namespace quivex
