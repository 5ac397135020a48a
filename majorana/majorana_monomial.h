// MajoranaMonomial: one product of distinct Majorana operators on `n_modes` modes, held as a
// mode mask (bit j = gamma_j; site k owns the even mode 2k and the odd mode 2k+1). The
// factors are read in ascending mode order and the monomial stands for the Hermitian
// operator i^h(m) * gamma_j1 * ... * gamma_jm, h(m) = (m >> 1) & 1. Besides the mask it caches
// the Pauli weight of its Jordan-Wigner image, the inclusive prefix parity `p` of the
// half-occupied sites (bit k = parity of half-occupied sites j <= k) and whether every site
// holds both or neither of its modes. Equality and hash look at `modes` only.
//
// Also here: the Jordan-Wigner site routines on bit sets (compression of the even or odd
// modes into a site mask, prefix parity, weight from site sets), the two phase routines
// shared with the key-level algebra, and MajoranaBasis, the plane encoding of the flat
// term store.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/bit_tricks.h"
#include "core/algebra/bitset.h"
#include "core/algebra/term_planes.h"

namespace quivex {

/// h(m) = m(m-1)/2 mod 2: the power of i that makes an m-mode ascending product Hermitian.
constexpr int32_t hermiticity_exp(uint64_t length) { return static_cast<int32_t>((length >> 1) & 1); }

/// Parity of the number of pairs (a, b), a a set bit of A, b a set bit of B, a > b: the
/// transpositions that sort gamma_A * gamma_B into ascending order. Words past the end of
/// either list read as zero. Branch-free: per word of B, the A modes in higher words count
/// once per B mode, and the pairs inside one word are the A bits that have an odd number of
/// B bits strictly below them.
inline bool resorting_parity(std::span<const uint64_t> a_words, std::span<const uint64_t> b_words) {
  uint64_t a_all = 0;
  for (uint64_t w : a_words) a_all ^= w;
  const unsigned total = static_cast<unsigned>(std::popcount(a_all)) & 1u;
  unsigned running = 0;
  unsigned higher = 0;
  uint64_t inside = 0;
  const size_t n = b_words.size();
  for (size_t wi = 0; wi < n; ++wi) {
    const uint64_t aw = wi < a_words.size() ? a_words[wi] : 0;
    const uint64_t bw = b_words[wi];
    running ^= static_cast<unsigned>(std::popcount(aw)) & 1u;
    higher ^= (total ^ running) & static_cast<unsigned>(std::popcount(bw)) & 1u;
    inside ^= aw & prefix_xor(bw << 1);
  }
  return ((higher ^ static_cast<unsigned>(std::popcount(inside))) & 1u) != 0;
}

/// Gathers mode bit 2k + offset of `modes` into bit k of `out`, for every k below
/// 64 * out.size(): out[i] takes sites 64i..64i+31 from mode word 2i and sites 64i+32..64i+63
/// from mode word 2i+1; mode words past the end read as zero. offset is 0 (even modes) or 1.
void compress_to_qubits_words(std::span<const uint64_t> modes, unsigned offset, std::span<uint64_t> out);

/// The same as a bit set of ceil(n_qubits / 64) words, trimmed. Sites from n_qubits to the end
/// of the last 64-site block are not masked off.
Bitset compress_to_qubits(const Bitset& modes, uint64_t n_qubits, unsigned offset);

namespace detail {
// The two implementations behind compress_to_qubits_words; the BMI2 one may be called only
// when cpu_features().bmi2 is set. Exposed so that tests can hold them against each other.
void compress_to_qubits_portable(std::span<const uint64_t> modes, unsigned offset, std::span<uint64_t> out);
void compress_to_qubits_bmi2(std::span<const uint64_t> modes, unsigned offset, std::span<uint64_t> out);
}  // namespace detail

struct MajoranaMonomial {
  Bitset modes;
  uint64_t n_modes = 0;
  bool is_number_preserving = true;
  uint32_t weight = 0;
  /// The prefix parity p in held form. Past the last half-occupied site p no longer
  /// changes, so only the words up to there are held: every site from 64 * p.num_words()
  /// up to n_modes / 2 has the bit `p_tail`. Thus a monomial costs what its modes cost,
  /// whatever n_modes is. `p_bit` reads p, `full_p` writes it out.
  Bitset p;
  bool p_tail = false;

  MajoranaMonomial() = default;
  /// The Python constructor's semantics: weight and p are derived, the caller's
  /// is_number_preserving is stored as given (no site test).
  MajoranaMonomial(Bitset modes, uint64_t n_modes, bool is_number_preserving = true);

  /// All derived fields computed from the modes, is_number_preserving by the site-pair test.
  static MajoranaMonomial from_modes(Bitset modes, uint64_t n_modes);

  /// The fields derived from the modes (p in held form).
  struct DerivedFields {
    uint32_t weight = 0;
    Bitset p;
    bool p_tail = false;
  };
  static DerivedFields weight_and_p_for(const Bitset& modes, uint64_t n_modes);
  static uint32_t compute_weight_for(const Bitset& modes, uint64_t n_modes);
  /// Bit k of p (false at and above n_modes / 2 past the held words).
  bool p_bit(uint64_t k) const;
  /// p with its continuation written out (ceil(n_qubits / 64) words when p_tail is set).
  Bitset full_p() const;

  /// (single, occupied) site sets over ceil(n_qubits / 64) words.
  static std::pair<Bitset, Bitset> compress_single_occupied(const Bitset& modes, uint64_t n_qubits);
  /// The prefix parity and the weight over whole site masks (p written out): the reference
  /// forms of what the constructors compute in one pass over the mode words.
  static Bitset scan_p(const Bitset& single, uint64_t n_qubits, const Bitset& qubit_mask);
  static uint32_t weight_from_parts(const Bitset& single, const Bitset& occupied, const Bitset& p,
                                    const Bitset& qubit_mask);

  /// self @ other: (phase, product) with H_self * H_other = phase * H_product. The product
  /// takes self's n_modes.
  std::pair<Phase, MajoranaMonomial> matmul_internal(const MajoranaMonomial& other) const;
  bool commutes_with_impl(const MajoranaMonomial& other) const;
  double trace_fock_state_impl(const Bitset& fock_state) const;
  size_t length() const { return modes.count_ones(); }
  uint32_t overlap(const MajoranaMonomial& other) const { return (modes & other.modes).count_ones(); }
  uint32_t resulting_weight(const MajoranaMonomial& other) const {
    return compute_weight_for(modes ^ other.modes, n_modes);
  }
  uint64_t hash() const;

  /// The term record: the mode mask little-endian, cut or zero-padded to ceil(n_modes / 8) bytes.
  std::vector<uint8_t> to_bytes_vec() const;
  /// The inverse: every given byte contributes modes; weight, p and the pair flag recomputed.
  static MajoranaMonomial from_bytes_vec(std::span<const uint8_t> bytes, uint64_t system_size);

  bool operator==(const MajoranaMonomial& other) const { return modes == other.modes; }
};

/// The plane encoding of Majorana terms in the flat term store: plane 0 the modes, plane 1 the
/// stored prefix parity p. `n_units` counts modes.
struct MajoranaBasis : TermBasisDefaults<MajoranaBasis> {
  using Term = MajoranaMonomial;

  /// p is taken as stored, not recomputed; the weight is derived from the planes.
  static MajoranaMonomial term_from_planes(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1,
                                           uint64_t n_units);
  /// Refuses (Error Value) a term whose modes or p do not fit their plane; nothing is written then.
  static void term_into_planes(const MajoranaMonomial& term, uint64_t n_units, std::span<uint64_t> out0,
                               std::span<uint64_t> out1);
  /// The Jordan-Wigner weight of a stored term from its ascending set-bit positions (plane-1
  /// positions offset by plane_span), over the sites below n_units / 2 only.
  static uint32_t weight_sparse(std::span<const uint32_t> row, uint64_t plane_span, uint64_t n_units);
};

}  // namespace quivex
