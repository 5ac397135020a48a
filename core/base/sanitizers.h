// Which sanitizer a translation unit is compiled with. GCC says so by __SANITIZE_ADDRESS__
// and __SANITIZE_THREAD__, clang by __has_feature(address_sanitizer) and
// __has_feature(thread_sanitizer); both are read here, once. QUIVEX_ADDRESS_SANITIZER and
// QUIVEX_THREAD_SANITIZER are 1 or 0 for the preprocessor, kAddressSanitizer and
// kThreadSanitizer the same as constants.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUIVEX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIVEX_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QUIVEX_ADDRESS_SANITIZER
#define QUIVEX_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define QUIVEX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUIVEX_THREAD_SANITIZER 1
#endif
#endif
#ifndef QUIVEX_THREAD_SANITIZER
#define QUIVEX_THREAD_SANITIZER 0
#endif

namespace quivex {

inline constexpr bool kAddressSanitizer = QUIVEX_ADDRESS_SANITIZER;
inline constexpr bool kThreadSanitizer = QUIVEX_THREAD_SANITIZER;

}  // namespace quivex
