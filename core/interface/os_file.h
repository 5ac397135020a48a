// Files the package opens by the path a caller named (term files, run logs, model files):
// the one place that opens them and the texts of operating-system errors. A path holding a
// NUL character is refused before the system sees it, since the C library would cut the name
// short there and open another file than the one named.
#pragma once

#include <string>

namespace quivex {

inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

/// "<description> (os error <err>)" for errno value `err`.
std::string os_error_text(int err);
/// Error(OS) with the system's text for errno value `err`: "<description> (os error <err>)".
[[noreturn]] void throw_os_error(int err);

/// open(2) of `path` with `flags` | O_CLOEXEC (new files get mode 0666 less the umask),
/// retried on EINTR; the descriptor, or Error(OS) with kNulInPathText or the system's text.
int open_path(const std::string& path, int flags);

}  // namespace quivex
