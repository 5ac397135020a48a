// The borrow rule of the module's Python objects: a method that changes an object holds it
// exclusively for the length of the call, a method that reads it shares it. A conflicting
// request fails at once (it never waits): exclusive access refused while any borrow is held
// raises RuntimeError "Already borrowed", shared access refused while the object is held
// exclusively raises RuntimeError "Already mutably borrowed".
//
// Encoding: one atomic word per object, 0 = free, n > 0 = n shared borrows, -1 = held
// exclusively. The word is atomic because a guard may be taken with the interpreter lock
// held and kept while the lock is released around long work, so another Python thread can
// test it meanwhile; guards may also be released on another thread than the one that took
// them. Python-free: the failures are core `Error`s of kind Runtime.
//
// Use: a Python class keeps its native value in a `BorrowCell<T>` (the instance is
// `py::Instance<BorrowCell<T>>`) and every method starts with `cell.borrow()` or
// `cell.borrow_mut()`; the guard ends with the call, on return and on exception alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/base/error.h"

namespace quivex {

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

/// The borrow state of one object.
class BorrowFlag {
 public:
  BorrowFlag() noexcept = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  /// Takes one shared borrow; throws Error(Runtime, "Already mutably borrowed") when held
  /// exclusively.
  void acquire_shared() {
    intptr_t s = state_.load(std::memory_order_relaxed);
    do {
      if (s < 0) throw Error(ErrorKind::Runtime, kAlreadyMutablyBorrowed);
    } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  /// Takes the exclusive borrow; throws Error(Runtime, "Already borrowed") when any borrow
  /// is held.
  void acquire_exclusive() {
    intptr_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      throw Error(ErrorKind::Runtime, kAlreadyBorrowed);
    }
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

  /// 0 free, n > 0 shared borrows, -1 held exclusively (for tests and assertions).
  intptr_t state() const noexcept { return state_.load(std::memory_order_acquire); }

 private:
  std::atomic<intptr_t> state_{0};
};

/// A shared borrow of a `T`: read access until the guard is destroyed. Movable, so a
/// function can take the borrow and hand it to its caller.
template <class T>
class Shared {
 public:
  Shared(BorrowFlag& flag, const T& value) : flag_(&flag), value_(&value) { flag.acquire_shared(); }
  Shared(Shared&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), value_(o.value_) {}
  Shared& operator=(Shared&& o) noexcept {
    if (this != &o) {
      reset();
      flag_ = std::exchange(o.flag_, nullptr);
      value_ = o.value_;
    }
    return *this;
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { reset(); }

  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }
  const T& get() const noexcept { return *value_; }
  /// Gives the borrow back early.
  void reset() noexcept {
    if (flag_) std::exchange(flag_, nullptr)->release_shared();
  }

 private:
  BorrowFlag* flag_;
  const T* value_;
};

/// The exclusive borrow of a `T`: read and write access until the guard is destroyed.
template <class T>
class Exclusive {
 public:
  Exclusive(BorrowFlag& flag, T& value) : flag_(&flag), value_(&value) { flag.acquire_exclusive(); }
  Exclusive(Exclusive&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), value_(o.value_) {}
  Exclusive& operator=(Exclusive&& o) noexcept {
    if (this != &o) {
      reset();
      flag_ = std::exchange(o.flag_, nullptr);
      value_ = o.value_;
    }
    return *this;
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  ~Exclusive() { reset(); }

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  T& get() const noexcept { return *value_; }
  /// Gives the borrow back early.
  void reset() noexcept {
    if (flag_) std::exchange(flag_, nullptr)->release_exclusive();
  }

 private:
  BorrowFlag* flag_;
  T* value_;
};

/// A value with its borrow flag: the native part of a Python object that has modifying
/// methods. The value is reached only through a guard.
template <class T>
class BorrowCell {
 public:
  template <class... A>
  explicit BorrowCell(A&&... args) : value_(std::forward<A>(args)...) {}

  /// Shared access; throws "Already mutably borrowed" while held exclusively.
  Shared<T> borrow() const { return Shared<T>(flag_, value_); }
  /// Exclusive access; throws "Already borrowed" while any borrow is held.
  Exclusive<T> borrow_mut() { return Exclusive<T>(flag_, value_); }

  const BorrowFlag& flag() const noexcept { return flag_; }

 private:
  mutable BorrowFlag flag_;
  T value_;
};

}  // namespace quivex
