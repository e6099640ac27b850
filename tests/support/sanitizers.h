// Which sanitizer instruments this build, the same answer under g++ (which
// defines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__) and clang (which
// answers __has_feature instead). Tests that run the real decoder at the
// board's rate use it: under a sanitizer the decoder is several times
// slower than the 12 MS/s stream and its queue overflows by design.
#ifndef VARDO_TESTS_SUPPORT_SANITIZERS_H
#define VARDO_TESTS_SUPPORT_SANITIZERS_H

#if defined(__has_feature)
#define VARDO_HAS_FEATURE(x) __has_feature(x)
#else
#define VARDO_HAS_FEATURE(x) 0
#endif

namespace vardo {
namespace test {

#if defined(__SANITIZE_ADDRESS__) || VARDO_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || VARDO_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

}  // namespace test
}  // namespace vardo

#endif
