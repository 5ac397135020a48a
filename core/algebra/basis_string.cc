/*
 * Reports a key position past the key's capacity through internal_failure, naming both the
 * position and the capacity in bits.
 */
#include "core/algebra/basis_string.h"

#include <string>

namespace quivex {

void basis_position_failure(size_t pos, size_t capacity) {
  internal_failure("basis string position " + std::to_string(pos) + " out of range for a key of " +
                   std::to_string(capacity) + " bits");
}

}  // namespace quivex
