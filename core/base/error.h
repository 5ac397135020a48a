// Error types of the Python-free core. `Error` is a failure the caller can act on (a bad
// value, a file problem, a full partition) and carries the Python exception kind it maps
// to; `InternalFailure` is a broken invariant, which stops the current call and reaches
// Python as the module's InternalError (a BaseException, so `except Exception` does not
// swallow it). Both are plain C++ exceptions, so worker threads can throw them without
// the interpreter lock; the binding layer translates them at every entry point.
#pragma once

#include <stdexcept>
#include <string>

namespace quivex {

/// The Python exception an Error becomes: ValueError, TypeError, OverflowError,
/// RuntimeError, OSError, MemoryError.
enum class ErrorKind { Value, Type, Overflow, Runtime, OS, Memory };

/// A failure the caller can act on; what() becomes the Python exception's message (a
/// MemoryError carries none).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

/// A broken invariant; what() names the check that failed.
class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& what) : std::runtime_error(what) {}
};

/// Throws InternalFailure; out of line, so that every check compiles to a test and a call.
[[noreturn]] void internal_failure(const std::string& what);

/// Checks an invariant in every build type, release included.
#define QUIVEX_ENSURE(cond, msg)                                        \
  do {                                                                  \
    if (__builtin_expect(!(cond), 0)) ::quivex::internal_failure(msg);  \
  } while (0)

}  // namespace quivex
