// CliffordTableau<W>: the deferred Clifford frame of a run. A rotation whose angle makes it
// Clifford maps every basis string to one signed basis string, so instead of rewriting the
// stored terms the frame records the accumulated map F (the true observable is F applied to
// the stored terms) and its inverse, each as a table of the images of the single-bit keys:
// `readout` row j = F(e_j), `generator` row j = F^-1(e_j), e_j the key with only bit j set
// (Pauli: row 2k is X and row 2k+1 is Z on qubit k; Majorana: row j is mode j). Both tables
// hold 2 * n_units rows; a row index at or past the key capacity 64*W stands for the zero key.
// A row is (image key, sign +-1). `identity` is true exactly when every readout row is
// (e_j, +1), which lets conjugation skip all row work. The frame is a plain value without a
// lock: changed only between parallel phases, read concurrently by the phases.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/basis_string.h"
#include "core/algebra/coeff.h"
#include "core/base/error.h"

namespace quivex {

template <size_t W>
struct CliffordTableau {
  struct Row {
    BasisString<W> image;
    double sign;
  };

  std::vector<Row> readout;
  std::vector<Row> generator;
  bool identity = true;

  /// The identity frame of n_units qubits or sites: 2 * n_units rows (e_j, +1) in both tables.
  static CliffordTableau identity_frame(size_t n_units) {
    CliffordTableau t;
    const size_t rows = 2 * n_units;
    t.readout.reserve(rows);
    for (size_t j = 0; j < rows; ++j) t.readout.push_back(Row{unit_key(j), 1.0});
    t.generator = t.readout;
    t.identity = true;
    return t;
  }

  void refresh_identity() {
    identity = true;
    for (size_t j = 0; j < readout.size(); ++j) {
      if (!(readout[j].image == unit_key(j)) || !(readout[j].sign == 1.0)) {
        identity = false;
        return;
      }
    }
  }

  /// Maps a key through a row table: F(P(mono)) = sign * P(key). The row images of the key's
  /// bits are multiplied in ascending bit order with the algebra's phases and the row signs,
  /// and the phase of building the key itself from its single bits is divided out. Bits at or
  /// past the row count are dropped.
  template <class A>
  static std::pair<BasisString<W>, double> apply_rows(std::span<const Row> rows, const BasisString<W>& mono) {
    BasisString<W> source{};
    BasisString<W> image{};
    Phase source_phase{1.0, 0.0};
    Phase image_phase{1.0, 0.0};
    auto it = mono.positions();
    while (const std::optional<size_t> p = it.next()) {
      if (*p >= rows.size()) continue;
      const auto [next_source, sp] = A::product(A::make_gen_context(unit_key(*p)), source);
      source_phase = multiply(source_phase, sp);
      source = next_source;
      const Row& row = rows[*p];
      const auto [next_image, ip] = A::product(A::make_gen_context(row.image), image);
      image_phase = multiply(image_phase, Phase{ip.re * row.sign, ip.im * row.sign});
      image = next_image;
    }
    // Only the real part of image_phase / source_phase is needed; -0.0 counts as positive
    // and a NaN as negative.
    const double re = (image_phase.re * source_phase.re + image_phase.im * source_phase.im) /
                      (source_phase.re * source_phase.re + source_phase.im * source_phase.im);
    return {image, re >= 0.0 ? 1.0 : -1.0};
  }

  /// The true meaning of a stored key.
  template <class A>
  std::pair<BasisString<W>, double> conjugate(const BasisString<W>& mono) const {
    if (identity) return {mono, 1.0};
    return apply_rows<A>(readout, mono);
  }

  /// A true key expressed in the stored basis.
  template <class A>
  std::pair<BasisString<W>, double> conjugate_generator(const BasisString<W>& mono) const {
    if (identity) return {mono, 1.0};
    return apply_rows<A>(generator, mono);
  }

  /// Folds the map N of `next` after the frame's own: F becomes N o F, F^-1 becomes F^-1 o N^-1.
  template <class A>
  void compose(const CliffordTableau& next) {
    if (next.identity) return;
    QUIVEX_ENSURE(next.readout.size() == readout.size() && next.generator.size() == generator.size(),
                  "Clifford frame: composed tableaux differ in unit count");
    std::vector<Row> new_readout;
    new_readout.reserve(readout.size());
    for (const Row& row : readout) {
      const auto [img, s] = apply_rows<A>(next.readout, row.image);
      new_readout.push_back(Row{img, s * row.sign});
    }
    std::vector<Row> new_generator;
    new_generator.reserve(next.generator.size());
    for (const Row& row : next.generator) {
      const auto [img, s] = apply_rows<A>(generator, row.image);
      new_generator.push_back(Row{img, s * row.sign});
    }
    readout = std::move(new_readout);
    generator = std::move(new_generator);
    refresh_identity();
  }

  /// The tableau of the rotation about `gen` by `param`, or none when it is not Clifford
  /// (|cos theta| < eps, strictly). Each single-bit key that anticommutes with gen maps to
  /// gen * e_j with the sign an ordinary rotation gives its sine branch; the inverse rotation
  /// has the opposite sign.
  template <class A, class C>
  static std::optional<CliffordTableau> for_rotation(size_t n_units, const BasisString<W>& gen,
                                                     const typename CoeffRepr<C>::Param& param, double eps) {
    if (!CoeffRepr<C>::is_clifford_param(param, eps)) return std::nullopt;
    const auto ctx = A::make_gen_context(gen);
    CliffordTableau t = identity_frame(n_units);
    const size_t rows = std::min(2 * n_units, BasisString<W>::kBits);
    for (size_t p = 0; p < rows; ++p) {
      const BasisString<W> e = unit_key(p);
      if (!A::anticommutes(ctx, e)) continue;
      const auto [img, phase] = A::product(ctx, e);
      const std::optional<double> sign = CoeffRepr<C>::clifford_branch_sign(param, phase);
      if (!sign) return std::nullopt;
      t.readout[p] = Row{img, *sign};
      t.generator[p] = Row{img, -*sign};
    }
    t.refresh_identity();
    return t;
  }

  /// Folds the rotation about `gen` by `param` into the frame, as compose(for_rotation(...))
  /// would, and returns true; returns false and leaves the frame as it was when the rotation
  /// is not Clifford, or when keep_weights is set and the rotation's map changes weights (see
  /// changes_weight). The rotation fixes every key that commutes with gen, so only the
  /// readout rows whose images anticommute with gen and the generator rows of the single-bit
  /// keys that anticommute with gen change: O(rows * W) instead of a product per bit of
  /// every row. Runs once per Clifford gate of a run, between phases.
  template <class A, class C>
  bool fold_rotation(size_t n_units, const BasisString<W>& gen, const typename CoeffRepr<C>::Param& param,
                     double eps, bool keep_weights) {
    if (!CoeffRepr<C>::is_clifford_param(param, eps)) return false;
    QUIVEX_ENSURE(readout.size() == 2 * n_units && generator.size() == 2 * n_units,
                  "Clifford frame: folded rotation differs in unit count");
    const auto ctx = A::make_gen_context(gen);
    const size_t rows = std::min(2 * n_units, BasisString<W>::kBits);
    // The step's rows, checked in full before the frame changes: N^-1(e_p) = (gen e_p, -sign).
    moved_.clear();
    for (size_t p = 0; p < rows; ++p) {
      const BasisString<W> e = unit_key(p);
      if (!A::anticommutes(ctx, e)) continue;
      const auto [img, phase] = A::product(ctx, e);
      const std::optional<double> sign = CoeffRepr<C>::clifford_branch_sign(param, phase);
      if (!sign) return false;
      if (keep_weights && reaches_outside_unit(p, img)) return false;
      moved_.push_back(Moved{p, Row{img, -*sign}});
    }
    if (moved_.empty()) return true;  // the identity map
    // F^-1 o N^-1 on the moved bits, from the old generator rows before any is replaced.
    for (Moved& m : moved_) {
      const auto [img, s] = apply_rows<A>(generator, m.row.image);
      m.row = Row{img, s * m.row.sign};
    }
    for (const Moved& m : moved_) generator[m.p] = m.row;
    // N o F: N(P) for an anticommuting P is its sine branch at the Clifford angle.
    for (Row& row : readout) {
      if (!A::anticommutes(ctx, row.image)) continue;
      const auto [img, phase] = A::product(ctx, row.image);
      const std::optional<double> sign = CoeffRepr<C>::clifford_branch_sign(param, phase);
      QUIVEX_ENSURE(sign, "Clifford frame: a Clifford rotation without a branch sign");
      row = Row{img, *sign * row.sign};
    }
    refresh_identity();
    return true;
  }

  /// Whether folding the map can change the weight of a stored term: some readout image
  /// reaches outside the unit (qubit, or site of two modes) of its single-bit preimage. For
  /// Pauli keys that is an image on more than one qubit. For Majorana keys it is a mode moved
  /// off its own site, which changes Jordan-Wigner strings even when the number of sites a
  /// term touches stays the same. The same test for both algebras.
  bool changes_weight() const {
    for (size_t j = 0; j < readout.size(); ++j) {
      if (reaches_outside_unit(j, readout[j].image)) return true;
    }
    return false;
  }

 private:
  struct Moved {
    size_t p;
    Row row;
  };
  // Scratch of fold_rotation, kept so that a run's folds allocate only once.
  std::vector<Moved> moved_;

  // Whether the image of e_j has a bit outside the unit (two bits) of bit j.
  static bool reaches_outside_unit(size_t j, const BasisString<W>& image) {
    const size_t own_word = j / 64;
    const uint64_t own_unit = uint64_t{3} << (j & 62);
    for (size_t w = 0; w < W; ++w) {
      const uint64_t outside = image.words[w] & ~(w == own_word ? own_unit : 0);
      if (outside != 0) return true;
    }
    return false;
  }

  // e_j, or the zero key for a row past the key capacity.
  static BasisString<W> unit_key(size_t j) {
    BasisString<W> key{};
    if (j < BasisString<W>::kBits) key.set(j);
    return key;
  }

  static Phase multiply(const Phase& a, const Phase& b) {
    return Phase{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
  }
};

}  // namespace quivex
