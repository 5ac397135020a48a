// Padding against false sharing: data that different workers write during one phase (a
// partition record with its counters, the vector headers of an outbox row) is kept at least
// kCachePad bytes apart. 128 rather than the 64-byte line, because x86 processors fetch
// lines in adjacent pairs (the spatial prefetcher), so two writers 64 bytes apart still
// contend for the same pair.
//
// CachePaddedAllocator<T> gives every block its own pairs of lines: the block starts on a
// kCachePad boundary and its size is rounded up to a multiple of kCachePad.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace quivex {

/// Bytes between data written by different workers: one adjacent pair of 64-byte lines.
inline constexpr size_t kCachePad = 128;

/// A stateless allocator for containers whose storage one worker writes while others write
/// theirs; all instances compare equal, so containers swap and move storage freely.
template <class T>
struct CachePaddedAllocator {
  static_assert(alignof(T) <= kCachePad, "an element type aligned beyond the padding");
  using value_type = T;

  CachePaddedAllocator() = default;
  template <class U>
  CachePaddedAllocator(const CachePaddedAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > (std::numeric_limits<size_t>::max() - kCachePad) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = (n * sizeof(T) + kCachePad - 1) / kCachePad * kCachePad;
    return static_cast<T*>(::operator new(bytes, std::align_val_t{kCachePad}));
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{kCachePad}); }

  template <class U>
  bool operator==(const CachePaddedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quivex
