/*
 * Defines the out-of-line thrower that QUIVEX_ENSURE calls.
 */
#include "core/base/error.h"

namespace quivex {

void internal_failure(const std::string& what) { throw InternalFailure(what); }

}  // namespace quivex
