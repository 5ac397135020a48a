#include "core/base/sanitizers.h"

#include <gtest/gtest.h>

// Each sanitizer's runtime defines its init function; these weak references are null in a
// build without it. Tests skip or shrink on the detection, so a compiler whose way of saying
// "sanitized" the detection misses would quietly turn checks off.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace quivex {
namespace {

TEST(Sanitizers, DetectedExactlyWhenTheirRuntimeIsLinked) {
  EXPECT_EQ(kAddressSanitizer, __asan_init != nullptr);
  EXPECT_EQ(kThreadSanitizer, __tsan_init != nullptr);
}

}  // namespace
}  // namespace quivex
