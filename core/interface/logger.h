// Logger: the settings of the JSON Lines run log, a file name and the interval (in gate
// applications, at least 1) at which gate events are written. It opens no file; the
// propagators copy both values when they are built and the run-log writer uses them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quivex {

/// A plain value; the Python Logger object holds one and never changes it.
struct Logger {
  Logger(std::string filename, uint64_t log_every)
      : filename(std::move(filename)), log_every(log_every == 0 ? 1 : log_every) {}

  std::string filename;  // the bytes the system sees: the str name in the file-system encoding
  uint64_t log_every;  // 0 is stored as 1
};

}  // namespace quivex
