// UniformNoiseModel: exponential damping by weight with one rate, the factor of a term of
// weight w being exp(w * -damping), the product formed in double precision from w
// converted to double. Any rate is stored: negative rates amplify, NaN and infinities
// pass through.
#pragma once

#include <cmath>
#include <cstdint>

namespace quivex {

/// The value a Python UniformNoiseModel holds: a plain copyable value that any thread may
/// read, so passes copy it out of the object before they start.
struct UniformNoiseModel {
  double damping = 0.0;

  /// The coefficient factor of a term of this weight.
  double damping_factor(uint64_t weight) const {
    return std::exp(static_cast<double>(weight) * -damping);
  }
};

}  // namespace quivex
