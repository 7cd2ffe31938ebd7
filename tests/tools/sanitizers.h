#pragma once

// Which sanitizers the test binary is built with, for the few tests whose
// bounds (time, crowd sizes) must widen under them. GCC says so with
// __SANITIZE_*__ macros, clang through __has_feature.

namespace brn::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Either sanitizer makes every step several times slower.
inline constexpr bool kSanitized = kThreadSanitizer || kAddressSanitizer;

}  // namespace brn::test
