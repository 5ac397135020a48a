/*
 * Builds JSON Lines records and writes them to a file. A JsonLine holds one object as text that
 * starts with "{". Each field call appends a comma once anything follows the brace, and finish
 * closes the object. LogFile::put_line moves the finished text and a line feed into an 8192-byte
 * buffer, which is written out whenever it fills and once more by the destructor before the
 * descriptor is closed.
 */
#include "core/interface/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/base/error.h"
#include "core/interface/number_format.h"
#include "core/interface/os_file.h"

namespace quivex {

void JsonLine::key(std::string_view k) {
  // A size of 1 means only the opening brace is there, so the first field gets no comma.
  if (text_.size() > 1) text_ += ',';
  text_ += '"';
  text_ += k;
  text_ += "\":";
}

void JsonLine::string(std::string_view k, std::string_view value) {
  key(k);
  text_ += '"';
  text_ += value;
  text_ += '"';
}

void JsonLine::uint(std::string_view k, u128 value) {
  key(k);
  text_ += format_uint(value);
}

void JsonLine::null(std::string_view k) {
  key(k);
  text_ += "null";
}

bool JsonLine::null_if_not_finite(double v) {
  if (std::isfinite(v)) return false;
  text_ += "null";
  return true;
}

void JsonLine::scientific(std::string_view k, double value, int digits) {
  key(k);
  if (null_if_not_finite(value)) return;
  char b[64];
  // For 0.125 with 3 digits, to_chars gives "1.250e-01"; the steps below drop the plus sign and
  // the leading exponent zeros, giving "1.250e-1", and 0 gives "0.000e0" because the last exponent
  // digit is always kept.
  const char* end = std::to_chars(b, b + sizeof b, value, std::chars_format::scientific, digits).ptr;
  const char* e = std::find(static_cast<const char*>(b), end, 'e');
  text_.append(static_cast<const char*>(b), e);
  text_ += 'e';
  const char* p = e + 1;
  if (*p == '-') text_ += '-';
  if (*p == '-' || *p == '+') ++p;
  while (p + 1 < end && *p == '0') ++p;
  text_.append(p, end);
}

void JsonLine::fixed(std::string_view k, double value, int digits) {
  key(k);
  if (null_if_not_finite(value)) return;
  char b[400];  // the largest double has 309 integer digits
  const char* end = std::to_chars(b, b + sizeof b, value, std::chars_format::fixed, digits).ptr;
  text_.append(static_cast<const char*>(b), end);
}

std::string JsonLine::finish() && {
  text_ += '}';
  return std::move(text_);
}

LogFile::LogFile(const std::string& path) : fd_(open_path(path, O_WRONLY | O_CREAT | O_TRUNC)) {}

LogFile::~LogFile() {
  flush();
  ::close(fd_);
}

void LogFile::put(std::string_view s) {
  while (!s.empty()) {
    // The buffer is written out only when it is full and more text remains, so one string can be
    // split across flushes: with 8190 bytes held, a 5-byte put copies 2, flushes, then copies 3.
    if (len_ == sizeof buf_) flush();
    const size_t n = std::min(s.size(), sizeof buf_ - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    s.remove_prefix(n);
  }
}

void LogFile::put_line(JsonLine&& line) {
  put(std::move(line).finish());
  put("\n");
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
