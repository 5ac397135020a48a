#include "surrogate/flush_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/base/error.h"
#include "core/interface/number_format.h"
#include "core/interface/term_file.h"

namespace quivex::surrogate {
namespace {

// The log file: truncated on opening, written in one piece when it goes; write errors are
// ignored once it is open.
class LogFile {
 public:
  explicit LogFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
      throw Error(ErrorKind::OS, "file name contained an unexpected NUL byte");
    }
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_os_error(errno);
  }
  ~LogFile() {
    const char* p = buf_.data();
    size_t left = buf_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd_);
  }
  void put(std::string_view s) { buf_.append(s); }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

std::string flush_log_line(const FlushRecord& r) {
  const u128 discarded = r.monomials_before >= r.monomials_after ? r.monomials_before - r.monomials_after : 0;
  const uint64_t terms_discarded = r.terms_before >= r.terms_after ? r.terms_before - r.terms_after : 0;
  std::string line = "{\"event\":\"surrogate_flush\",\"gate_idx\":";
  line += format_uint(r.gate_idx);
  line += ",\"layer_idx\":";
  line += format_uint(r.layer_idx);
  line += ",\"qiskit_gate_idx\":null,\"trigger\":\"";
  line += r.trigger;
  line += "\",\"terms_before\":";
  line += format_uint(r.terms_before);
  line += ",\"terms_after\":";
  line += format_uint(r.terms_after);
  line += ",\"terms_discarded\":";
  line += format_uint(terms_discarded);
  line += ",\"monomials_before\":";
  line += format_uint(r.monomials_before);
  line += ",\"monomials_after\":";
  line += format_uint(r.monomials_after);
  line += ",\"monomials_discarded\":";
  line += format_uint(discarded);
  line += ",\"frequency\":null,\"weight\":null,\"coefficient\":null,\"elapsed_ms\":0.0e0}";
  return line;
}

void write_flush_log(const std::optional<std::string>& path, std::span<const FlushRecord> records) {
  if (!path) return;
  LogFile f(*path);
  for (const FlushRecord& r : records) {
    f.put(flush_log_line(r));
    f.put("\n");
  }
}

}  // namespace quivex::surrogate
