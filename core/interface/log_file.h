// LogFile: an output file for JSON Lines logs, opened truncated (created with mode 0666 under
// the process's umask) and written through an 8 KiB buffer. Only the opening can fail;
// once open, a failed write drops the buffered bytes and the later ones are still tried,
// and the closing ignores its errors.
//
// JsonLine: one line of such a log being written, a compact ASCII JSON object whose fields
// are appended in the order they are given: no spaces, keys and strings unescaped (every
// one the logs write is plain ASCII), unsigned integers in decimal with all their digits,
// floats in short scientific ("1.250e-1", "0.000e0") or fixed ("0.2500") form, and null
// for a float that is not finite, so that every line is valid JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/u128.h"

namespace quivex {

class JsonLine {
 public:
  JsonLine() : text_("{") {}

  void string(std::string_view key, std::string_view value);
  void uint(std::string_view key, u128 value);
  template <class U>
  void optional_uint(std::string_view key, const std::optional<U>& value) {
    if (value) {
      uint(key, *value);
    } else {
      null(key);
    }
  }
  void null(std::string_view key);
  /// One digit, a point, `digits` more digits, "e" and the exponent without plus sign or
  /// leading zeros.
  void scientific(std::string_view key, double value, int digits);
  /// `digits` digits after the point, no exponent.
  void fixed(std::string_view key, double value, int digits);

  /// The object closed, without a line feed.
  std::string finish() &&;

 private:
  void key(std::string_view k);
  // Writes null for a value that is not finite (JSON has no NaN or infinity) and says so.
  bool null_if_not_finite(double v);

  std::string text_;
};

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
  /// Appends the line, closed, and a line feed.
  void put_line(JsonLine&& line);

 private:
  void flush();

  int fd_ = -1;
  size_t len_ = 0;
  char buf_[8192];
};

}  // namespace quivex
