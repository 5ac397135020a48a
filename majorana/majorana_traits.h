// MajoranaTerms: the Majorana side of the term store, the term streamer and the term file,
// which are written once for both algebras (IndexedTerms, TermStreamer, term_file.h). A
// stored row has two planes, plane 0 the mode set and plane 1 the prefix parity p over the
// store's sites; a term-file key is one mask of modes. n_units counts modes (site k is
// modes 2k and 2k+1). The Python-facing traits of the algebra are MajoranaTraits
// (majorana_traits.py.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/algebra/bitset.h"
#include "core/storage/indexed_terms.h"
#include "majorana/majorana_monomial.h"

namespace quivex {

/// The Majorana side of the generic term sum, streamer and term file.
struct MajoranaTerms {
  using Basis = MajoranaBasis;
  static constexpr const char* kClassName = "MajoranaTermSum";
  static constexpr const char* kUnitName = "mode";
  static constexpr bool kKeyUsesPlane1 = false;

  static uint64_t n_units(const MajoranaMonomial& t) { return t.n_modes; }
  /// Plane 1 is p written out; a monomial whose p continues past its held words writes it
  /// into `scratch`, which must outlive the result.
  static TermWords words(const MajoranaMonomial& t, Bitset& scratch) {
    if (!t.p_tail) return {t.n_modes, t.modes.as_words(), t.p.as_words()};
    scratch = t.full_p();
    return {t.n_modes, t.modes.as_words(), scratch.as_words()};
  }
  /// The planes of a row of a store of n_units modes: p is the prefix parity over that
  /// store's sites, not over the sites of the term's own mode count.
  static TermWords planes_for(const TermWords& t, uint64_t n_units, Bitset& scratch) {
    scratch = MajoranaMonomial(Bitset::from_slice(t.plane0), n_units).full_p();
    return {n_units, t.plane0, scratch.as_words()};
  }
  /// Bytes of the term-file key of a term of n modes: ceil(n/8).
  static uint64_t record_len(uint64_t n) { return n / 8 + (n % 8 != 0); }
  /// A key read from a file: one mask of modes, the whole key.
  static constexpr size_t kKeyMasks = 1;
  static uint64_t key_mask_len(uint64_t /*n*/, uint64_t key_stride) { return key_stride; }
  /// The monomial of the mask's little-endian bytes (trailing zeros may be left out).
  static MajoranaMonomial from_key_masks(std::span<const std::vector<uint8_t>> masks, uint64_t n) {
    return MajoranaMonomial::from_modes(Bitset::from_le_bytes(masks[0]), n);
  }
};

}  // namespace quivex
