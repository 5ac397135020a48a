#include "core/interface/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/error.h"
#include "core/interface/term_file.h"

namespace quivex {

LogFile::LogFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw Error(ErrorKind::OS, "file name contained an unexpected NUL byte");
  }
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw_os_error(errno);
}

LogFile::~LogFile() {
  flush();
  ::close(fd_);
}

void LogFile::put(std::string_view s) {
  while (!s.empty()) {
    if (len_ == sizeof buf_) flush();
    const size_t n = std::min(s.size(), sizeof buf_ - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    s.remove_prefix(n);
  }
}

void LogFile::flush() {
  const char* p = buf_;
  size_t left = len_;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the rest of the buffer is lost
    p += n;
    left -= static_cast<size_t>(n);
  }
  len_ = 0;
}

}  // namespace quivex
