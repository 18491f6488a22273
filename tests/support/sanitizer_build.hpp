// Whether this build runs under a sanitizer (ASan, TSan): such a build runs several times slower.
// The time scale widens limits by it (time_scale.hpp); a test that repeats one forced order,
// where the repetition is not what it checks, may run fewer rounds there, as every round takes
// the path the sanitizer checks in the first.
#pragma once

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZER_BUILD = true;
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif

}  // namespace test_support
