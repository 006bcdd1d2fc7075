#pragma once
// Some libraries keep memory they never free on some paths (their own leaks, not ours): under
// the leak checker, what they allocate inside such a call is left out of the check.
#if defined(__SANITIZE_ADDRESS__)
#define LV_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LV_LEAK_CHECKS 1
#endif
#endif
#ifdef LV_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace lvservice {

#ifdef LV_LEAK_CHECKS
using TLibraryLeaks = __lsan::ScopedDisabler;
#else
struct TLibraryLeaks {};
#endif

}  // namespace lvservice
