/*
 * Implements the Pauli string value. Products, commutation and Fock-state expectation each reduce
 * to popcounts of word-wise ANDs and ORs of the `x` and `z` masks, computed without building
 * combined sets. A record packs each mask into ceil(n/8) little-endian bytes, `x` first and then
 * `z`. Parsing checks the length before slicing, so a short record is refused rather than
 * overread. `PauliBasis` converts between terms and their two word planes: `x` in plane 0 and `z`
 * in plane 1.
 */
#include "pauli/pauli_string.h"

#include <algorithm>
#include <bit>

#include "core/base/error.h"

namespace quivex {

namespace {

// Popcounts over two word lists without building the combined set; missing words are 0.
uint32_t count_and(const Bitset& a, const Bitset& b) {
  const auto aw = a.as_words();
  const auto bw = b.as_words();
  // Words past the shorter list would AND with zero, so the loop stops at the shorter length.
  const size_t n = std::min(aw.size(), bw.size());
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) c += static_cast<uint32_t>(std::popcount(aw[i] & bw[i]));
  return c;
}

// Popcount of `a | b`. Every word of the longer list counts, and a list with no word at that index
// reads as 0.
uint32_t count_or(const Bitset& a, const Bitset& b) {
  const auto aw = a.as_words();
  const auto bw = b.as_words();
  const size_t n = std::max(aw.size(), bw.size());
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < aw.size() ? aw[i] : 0;
    const uint64_t y = i < bw.size() ? bw[i] : 0;
    c += static_cast<uint32_t>(std::popcount(x | y));
  }
  return c;
}

// Writes the mask most-significant bit first with no leading zeros. An empty word list prints
// "0b0".
void append_binary(std::string& out, const Bitset& b) {
  out += "0b";
  const auto words = b.as_words();
  if (words.empty()) {
    out += '0';
    return;
  }
  const uint64_t top = words.back();
  // The top word starts at its highest set bit. For example, top = 5 has 61 leading zeros, so the
  // bit index starts at 2 and the loop prints "101".
  for (int bit = 63 - std::countl_zero(top); bit >= 0; --bit) out += ((top >> bit) & 1) ? '1' : '0';
  // Lower words sit below the top word, so they print all 64 bits, zeros included. The test `i-- >
  // 0` visits `size-2` down to 0 without the unsigned index wrapping.
  for (size_t i = words.size() - 1; i-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) out += ((words[i] >> bit) & 1) ? '1' : '0';
  }
}

// The mask's bytes, cut or zero-padded to exactly len bytes.
void append_record_bytes(std::vector<uint8_t>& out, const Bitset& b, size_t len) {
  const std::vector<uint8_t> bytes = b.to_le_bytes();
  // Bytes beyond `len` are dropped, which cuts mask bits at or above 8*len. When the mask supplies
  // fewer bytes, the resize pads the record with zeros up to `len`.
  const size_t take = std::min(len, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  out.resize(out.size() + (len - take), 0);
}

// Computes ceil(n/8) as quotient plus a remainder flag, so n near 2^64 cannot overflow the way n+7
// would. For example, 12 gives 1+1 = 2 and 16 gives 2.
uint64_t record_len(uint64_t n_units) { return n_units / 8 + (n_units % 8 != 0 ? 1 : 0); }

}  // namespace

// `weight` is fixed here as popcount(x | z), since the value is never changed afterwards.
PauliString::PauliString(Bitset x_bits, Bitset z_bits, uint64_t n)
    : x(std::move(x_bits)), z(std::move(z_bits)), n_qubits(n), weight(count_or(x, z)) {}

std::pair<Phase, PauliString> PauliString::product(const PauliString& other) const {
  PauliString prod(x ^ other.x, z ^ other.z, n_qubits);
  const uint32_t y_self = count_and(x, z);
  const uint32_t y_other = count_and(other.x, other.z);
  const uint32_t y_prod = count_and(prod.x, prod.z);
  const uint32_t zx = count_and(z, other.x);
  // The phase follows from P = i^|x&z| X^x Z^z. Moving the Z^z of self past the X^x of other gives
  // (-1)^|z&other.x|, which is the `2*zx` term, and rewriting the product in its own form removes
  // i^y_prod. An unsigned wrap in the subtraction is harmless because 2^32 is divisible by 4.
  // Worked example, X*Z: y_self = 0, y_other = 0, y_prod = 1, zx = 0, so k = (0+0-1)&3 = 3 and the
  // phase is i^3 = -i.
  const uint32_t k = (y_self + y_other - y_prod + 2 * zx) & 3u;
  return {i_pow(static_cast<int32_t>(k)), std::move(prod)};
}

bool PauliString::commutes_with(const PauliString& other) const {
  // Each qubit where one operand has X and the other has Z adds one sign flip, and even parity
  // means the operands commute. For example, XX against ZZ gives 0+2, which is even, so they
  // commute.
  return ((count_and(x, other.z) + count_and(z, other.x)) & 1u) == 0;
}

double PauliString::trace_with_fock_state(const Bitset& fock) const {
  // Any X or Y component makes the operator off-diagonal in the computational basis, so the
  // diagonal entry is 0.
  if (!x.is_zero()) return 0.0;
  // Each Z on an occupied qubit flips the sign. For example, z = 0b101 with fock = 0b1 overlaps
  // once, giving -1.
  return (count_and(z, fock) & 1u) ? -1.0 : 1.0;
}

std::vector<uint8_t> PauliString::to_bytes_vec() const {
  const uint64_t len = record_len(n_qubits);
  std::vector<uint8_t> out;
  // For the largest `n_qubits`, `len` is 2^61, so this reserve asks for 2^62 bytes and throws
  // `std::bad_alloc` instead of yielding a short record.
  out.reserve(2 * len);
  append_record_bytes(out, x, len);
  append_record_bytes(out, z, len);
  return out;
}

PauliString PauliString::from_bytes_vec(std::span<const uint8_t> bytes, uint64_t system_size) {
  const uint64_t len = record_len(system_size);
  // The test is written as `len > size/2` rather than `2*len > size`, so a huge `system_size`
  // cannot overflow the doubled length. For example, 3 bytes with `system_size` 17 gives len 3 >
  // 1, so the record is refused.
  if (len > bytes.size() / 2) {
    throw Error(ErrorKind::Value, "Pauli term record of " + std::to_string(bytes.size()) +
                                      " bytes is shorter than the " + std::to_string(2 * len) +
                                      " bytes of a " + std::to_string(system_size) + "-qubit term");
  }
  // `x` comes from the first `len` bytes and `z` from the next `len`; any bytes after 2*len are
  // ignored.
  return PauliString(Bitset::from_le_bytes(bytes.first(len)), Bitset::from_le_bytes(bytes.subspan(len, len)),
                     system_size);
}

uint64_t PauliString::hash() const {
  // Only `x` and `z` are folded in, matching `operator==`, so equal terms with different
  // `n_qubits` hash alike.
  FoldHasher h;
  x.hash_into(h);
  z.hash_into(h);
  return h.finish();
}

std::string PauliString::repr() const {
  std::string out = "PauliString(x=";
  append_binary(out, x);
  out += ", z=";
  append_binary(out, z);
  out += ", n_qubits=";
  out += std::to_string(n_qubits);
  out += ')';
  return out;
}

PauliString PauliBasis::term_from_planes(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1,
                                         uint64_t n_units) {
  // Plane 0 becomes `x` and plane 1 becomes `z`, the same assignment `term_into_planes` writes.
  return PauliString(Bitset::from_slice(plane0), Bitset::from_slice(plane1), n_units);
}

void PauliBasis::term_into_planes(const PauliString& term, uint64_t /*n_units*/, std::span<uint64_t> out0,
                                  std::span<uint64_t> out1) {
  // `n_units` is unused here; the plane widths come from the output spans.
  write_planes(term.x.as_words(), term.z.as_words(), out0, out1);
}

}  // namespace quivex
