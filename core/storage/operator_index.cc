/*
 * Turns a full partition's ceiling result into a thrown runtime-kind core error.
 */
#include "core/storage/operator_index.h"

namespace quivex {

void TermIndexCeilingReached::raise() const { throw Error(ErrorKind::Runtime, kMessage); }

}  // namespace quivex
