// CoeffRepr<C>: the coefficient interface of the term stores, the scan, the Clifford frame
// and the engines, specialised here for the numeric types float and double (Param = the
// 64-bit rotation angle in radians). Angles stay 64-bit in every run: sine, cosine and the
// Clifford / phase-only tests are evaluated in double, and a float run rounds sin and cos
// to float once per gate and multiplies in float. Other coefficient types derive from
// CoeffReprDefaults for the interface's provided behaviour.
#pragma once

#include <cmath>
#include <optional>

#include "core/algebra/basis.h"

namespace quivex {

/// (sin θ, cos θ) of one gate, computed once and reused for every row.
struct SinCos {
  double sin;
  double cos;
};

template <class C>
struct CoeffRepr;

/// Coefficient types whose value lies behind a pointer (shared symbolic graphs): the scan and
/// the absorb fetch the value a few entries ahead, as they fetch the rows.
template <class C>
concept PrefetchedValue = requires(const C& c) { CoeffRepr<C>::prefetch_value(c); };

/// The provided behaviour: no numeric factors, and apply_rotation_with forwards to the
/// type's own apply_rotation, ignoring the factors.
template <class Self, class C, class Param>
struct CoeffReprDefaults {
  static std::optional<SinCos> rotation_factors(const Param&) { return std::nullopt; }
  static C apply_rotation_with(C& self, const Param& param, const std::optional<SinCos>&, Phase phase) {
    return Self::apply_rotation(self, param, phase);
  }
};

namespace detail {

inline SinCos sin_cos(double theta) {
  SinCos f;
  ::sincos(theta, &f.sin, &f.cos);
  return f;
}

// Angle functions shared by both float types, all in 64 bits.
struct AngleTests {
  using Param = double;

  // abs(cos θ) < eps, strict; a NaN angle is never Clifford.
  static bool is_clifford_param(double angle, double eps) { return std::fabs(std::cos(angle)) < eps; }
  // cos θ when abs(sin θ) < eps (strict); sine first, cosine only when the test passes.
  static std::optional<double> phase_only_scale(double angle, double eps) {
    if (std::fabs(std::sin(angle)) < eps) return std::cos(angle);
    return std::nullopt;
  }
  // The sign of the term that replaces an anticommuting term under a Clifford rotation.
  static std::optional<double> clifford_branch_sign(double angle, Phase phase) {
    return std::sin(angle) * -phase.im;
  }
  static std::optional<SinCos> rotation_factors(double angle) { return sin_cos(angle); }
};

}  // namespace detail

// extract_gate_param (the gate's "angle" read from Python as a double) touches the
// interpreter and is defined with the bindings in coeff.py.cc.

template <>
struct CoeffRepr<double> : detail::AngleTests {
  static double from_real(double c) { return c; }
  static void add_assign(double& self, double other) { self = self + other; }
  /// Never reached by the engines (apply_rotation_with does the work); kept consistent.
  static double apply_rotation(double& self, double angle, Phase phase) {
    return apply_rotation_with(self, angle, rotation_factors(angle), phase);
  }
  static double sin_branch_magnitude(double self, double sin) { return std::fabs(self * sin); }
  /// Child = (c * sin) * (-Im phase), then parent c = c * cos.
  static double apply_rotation_with(double& self, double angle, const std::optional<SinCos>& factors,
                                    Phase phase) {
    const SinCos f = factors ? *factors : detail::sin_cos(angle);
    const double child = (self * f.sin) * -phase.im;
    self = self * f.cos;
    return child;
  }
  static void scale_real(double& self, double factor) { self = self * factor; }
  static bool passes_coeff_cutoff(double self, double cutoff) { return std::fabs(self) >= cutoff; }
  static double magnitude(double self) { return std::fabs(self); }
  static double to_f64(double self) { return self; }
};

template <>
struct CoeffRepr<float> : detail::AngleTests {
  static float from_real(double c) { return static_cast<float>(c); }
  static void add_assign(float& self, float other) { self = self + other; }
  static float apply_rotation(float& self, double angle, Phase phase) {
    return apply_rotation_with(self, angle, rotation_factors(angle), phase);
  }
  static double sin_branch_magnitude(float self, double sin) {
    return static_cast<double>(std::fabs(self * static_cast<float>(sin)));
  }
  /// sin and cos rounded to float, then float products: child = (c * s32) * -(f32 Im phase).
  static float apply_rotation_with(float& self, double angle, const std::optional<SinCos>& factors,
                                   Phase phase) {
    const SinCos f = factors ? *factors : detail::sin_cos(angle);
    const float s32 = static_cast<float>(f.sin);
    const float c32 = static_cast<float>(f.cos);
    const float child = (self * s32) * -static_cast<float>(phase.im);
    self = self * c32;
    return child;
  }
  static void scale_real(float& self, double factor) { self = self * static_cast<float>(factor); }
  static bool passes_coeff_cutoff(float self, double cutoff) {
    return static_cast<double>(std::fabs(self)) >= cutoff;
  }
  static double magnitude(float self) { return static_cast<double>(std::fabs(self)); }
  static double to_f64(float self) { return static_cast<double>(self); }
};

}  // namespace quivex
