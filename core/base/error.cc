#include "core/base/error.h"

#include <cstring>

namespace quivex {

void internal_failure(const std::string& what) { throw InternalFailure(what); }

Error os_error(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(ErrorKind::OS, std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

}  // namespace quivex
