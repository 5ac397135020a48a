// The per-term policy interfaces that the term store calls and native plug-ins implement:
// `TruncationKernel` (keep or drop one term) and `NoiseKernel` (a damping factor for one
// term), with the records they are handed. A `TermView` borrows the key's W raw words (word 0
// first), the weight computed by the algebra, the unit count and the current `LayerContext`;
// batch calls lay n terms back to back at a stride of W words. The unit count, here and in
// the batch calls, is the run's: qubits (Pauli) or sites (Majorana), not modes. `Depends` is the set of term
// facts a kernel declares it reads (bit 1: key words, bit 2: layer).
//
// Kernels are shared read-only by every worker of a parallel phase and are called
// concurrently on one object without any lock, hence the const operations; they are held
// through reference-counted handles (std::shared_ptr, whose count is atomic), so a copy of
// a handle calls the same kernel object, which goes when the last handle goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/algebra/basis.h"

namespace quivex {

/// Position of the current circuit layer: zero-based index in processing order and the
/// number of layers of the run; {0, 0} before the first layer.
struct LayerContext {
  uint32_t index = 0;
  uint32_t total = 0;

  bool operator==(const LayerContext&) const = default;
};

class Depends {
 public:
  static constexpr uint32_t kKeyWords = 1;
  static constexpr uint32_t kLayer = 2;
  static constexpr uint32_t kKnownMask = kKeyWords | kLayer;

  constexpr Depends() = default;

  /// Only the known bits make a set; the plug-in loader reports any other value itself.
  static constexpr std::optional<Depends> from_bits(uint32_t bits) {
    if (bits > kKnownMask) return std::nullopt;
    return Depends(bits);
  }
  constexpr uint32_t bits() const { return bits_; }

  bool operator==(const Depends&) const = default;

 private:
  constexpr explicit Depends(uint32_t bits) : bits_(bits) {}
  uint32_t bits_ = 0;
};

/// One term as a kernel sees it, valid for the duration of the call only.
struct TermView {
  BasisKind basis_kind;
  std::span<const uint64_t> words;  // all W key words, whatever n_units says
  size_t n_units;  // qubits, or Majorana sites
  uint32_t weight;
  LayerContext layer;
};

class TruncationKernel {
 public:
  virtual ~TruncationKernel() = default;

  virtual Depends depends() const = 0;
  /// True keeps the term; coeff_magnitude is |coefficient| as a double.
  virtual bool keep(const TermView& term, double coeff_magnitude) const = 0;
  /// n = weights.size() terms; term i owns words[i*stride, (i+1)*stride). True: byte i of
  /// `out` holds the decision for every i < n (nonzero keeps). False: `out` carries nothing
  /// and the caller asks `keep` for every term of the batch.
  virtual bool keep_batch(BasisKind basis_kind, std::span<const uint64_t> words, size_t stride,
                          std::span<const uint32_t> weights, size_t n_units,
                          std::span<const double> coeff_magnitudes, LayerContext layer,
                          std::span<uint8_t> out) const = 0;
};

class NoiseKernel {
 public:
  virtual ~NoiseKernel() = default;

  virtual Depends depends() const = 0;
  /// The factor the term's coefficient is multiplied by.
  virtual double factor(const TermView& term) const = 0;
  /// Laid out as for keep_batch; on return out[i] holds the factor of term i for every
  /// i < weights.size(). An implementation that cannot serve a batch at once computes the
  /// factors one by one itself: callers never fall back.
  virtual void factor_batch(BasisKind basis_kind, std::span<const uint64_t> words, size_t stride,
                            std::span<const uint32_t> weights, size_t n_units, LayerContext layer,
                            std::span<double> out) const = 0;
};

using TruncationKernelHandle = std::shared_ptr<const TruncationKernel>;
using NoiseKernelHandle = std::shared_ptr<const NoiseKernel>;

}  // namespace quivex
