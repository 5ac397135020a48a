/*
 * Opens caller-named paths with close-on-exec set and turns errno values into the package's OS
 * error text.
 */
#include "core/interface/os_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/base/error.h"

namespace quivex {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf, so its result is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

void throw_os_error(int err) { throw Error(ErrorKind::OS, os_error_text(err)); }

int open_path(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) throw Error(ErrorKind::OS, kNulInPathText);
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) throw_os_error(errno);
  }
}

}  // namespace quivex
