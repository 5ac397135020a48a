// LogFile: an output file for JSON Lines logs, opened truncated (created with mode 0666 under
// the process's umask) and written through an 8 KiB buffer. Only the opening can fail;
// once open, a failed write drops the buffered bytes and the later ones are still tried,
// and the closing ignores its errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quivex {

class LogFile {
 public:
  /// Opens `path`; Error of kind OS with the system's text when that fails.
  explicit LogFile(const std::string& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  /// Writes what is still buffered and closes the file.
  ~LogFile();

  /// Appends text, writing out every full buffer.
  void put(std::string_view s);

 private:
  void flush();

  int fd_ = -1;
  size_t len_ = 0;
  char buf_[8192];
};

}  // namespace quivex
