// EmitCutoff: the truncation rules a run applies term by term, when the observable is loaded,
// when a gate's scan emits a child and when a partition is truncated at a layer start. It
// holds an optional maximum weight, an optional minimum coefficient magnitude, an optional
// shared truncation kernel that replaces both (a null handle means none), an optional term
// floor below which a gate runs without rules, and the current layer handed to the kernel.
// Absent rules admit everything. Copies share the kernel object; the relaxed (lossless)
// cutoff holds none. A cutoff is read concurrently by every partition task of a phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "core/algebra/basis_string.h"
#include "core/algebra/coeff.h"
#include "core/policy/term_kernel.h"

namespace quivex {

class SizedCutoff;

/// The truncation rules of one run; shared read-only by every task of a phase.
struct EmitCutoff {
  std::optional<uint32_t> max_weight;
  std::optional<double> min_coeff;
  TruncationKernelHandle term;
  std::optional<size_t> min_terms;
  LayerContext layer;

  /// Every rule absent, layer {0, 0}: admits every term.
  static EmitCutoff none() { return EmitCutoff{}; }

  /// The cutoff of a run from its resolved truncation configuration: reads `weight`,
  /// `coefficient`, `min_terms` and `native` (an optional truncator implementing
  /// TruncationKernel, which a copy shares with the configuration); nothing else.
  template <class Config>
  static EmitCutoff from(const Config& cfg) {
    EmitCutoff c;
    if (cfg.weight) c.max_weight = static_cast<uint32_t>(*cfg.weight);
    if (cfg.coefficient) c.min_coeff = static_cast<double>(*cfg.coefficient);
    if (cfg.native) {
      using Native = std::remove_cvref_t<decltype(*cfg.native)>;
      static_assert(std::is_base_of_v<TruncationKernel, Native>, "the native truncator must be a TruncationKernel");
      c.term = std::make_shared<const Native>(*cfg.native);
    }
    if (cfg.min_terms) c.min_terms = static_cast<size_t>(*cfg.min_terms);
    return c;
  }

  /// The same floor and layer, no rules.
  EmitCutoff lossless() const {
    EmitCutoff c;
    c.min_terms = min_terms;
    c.layer = layer;
    return c;
  }

  /// The cutoff for a gate applied to n_live terms: lossless strictly below the floor,
  /// otherwise this cutoff itself (borrowed, not copied).
  SizedCutoff at_size(size_t n_live) const&;
  /// The result may borrow the cutoff, so it is never taken from a temporary.
  SizedCutoff at_size(size_t n_live) && = delete;

  /// True when the kernel reads key words: the keys must then be the true ones, which rules
  /// out deferring Clifford gates into a frame.
  bool depends_on_key() const { return term && (term->depends().bits() & Depends::kKeyWords) != 0; }

  /// |coeff| >= min_coeff in double precision; a NaN on either side refuses.
  template <class F>
  bool admits_coeff(const F& coeff) const {
    if (!min_coeff) return true;
    return CoeffRepr<F>::magnitude(coeff) >= *min_coeff;
  }

  /// The weight rule; a kernel replaces it, and the weight is computed only when it decides.
  template <class A, size_t W>
  bool admits_key(const BasisString<W>& key, size_t n_units) const {
    if (term) return true;
    if (!max_weight) return true;
    return A::weight(key, n_units) <= *max_weight;
  }

  /// The kernel's verdict when one is set, else the coefficient rule.
  template <class A, class F, size_t W>
  bool admits_child(const BasisString<W>& key, const F& coeff, size_t n_units) const {
    if (term) {
      const TermView view{A::kind, std::span<const uint64_t>(key.words), n_units, A::weight(key, n_units), layer};
      return term->keep(view, CoeffRepr<F>::magnitude(coeff));
    }
    return admits_coeff(coeff);
  }

  /// With a kernel exactly one keep call; without, the weight rule then the coefficient rule.
  template <class A, class F, size_t W>
  bool admits_initial(const BasisString<W>& key, const F& coeff, size_t n_units) const {
    return admits_key<A>(key, n_units) && admits_child<A>(key, coeff, n_units);
  }
};

/// The result of EmitCutoff::at_size: the original cutoff, borrowed (it must outlive this
/// value), or a lossless cutoff owned here.
class SizedCutoff {
 public:
  const EmitCutoff& get() const { return owned_ ? *owned_ : *borrowed_; }
  const EmitCutoff& operator*() const { return get(); }
  const EmitCutoff* operator->() const { return &get(); }

 private:
  friend struct EmitCutoff;
  explicit SizedCutoff(const EmitCutoff* borrowed) : borrowed_(borrowed) {}
  explicit SizedCutoff(EmitCutoff&& owned) : borrowed_(nullptr), owned_(std::move(owned)) {}

  const EmitCutoff* borrowed_;
  std::optional<EmitCutoff> owned_;
};

inline SizedCutoff EmitCutoff::at_size(size_t n_live) const& {
  if (min_terms && n_live < *min_terms) return SizedCutoff(lossless());
  return SizedCutoff(this);
}

}  // namespace quivex
