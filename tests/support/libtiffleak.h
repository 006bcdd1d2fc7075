#pragma once
// libtiff 4.5 keeps the field tables of a custom directory when it goes back to the main
// one; that is its leak, not ours. The writers that make EXIF directories hold this guard
// while they do, so that the sanitizer build's leak check keeps watching everything else.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace lvtest {

struct TLibtiffLeakGuard {
#if defined(__SANITIZE_ADDRESS__)
  TLibtiffLeakGuard() { __lsan_disable(); }
  ~TLibtiffLeakGuard() { __lsan_enable(); }
#else
  TLibtiffLeakGuard() {}
#endif
  TLibtiffLeakGuard(const TLibtiffLeakGuard&) = delete;
  TLibtiffLeakGuard& operator=(const TLibtiffLeakGuard&) = delete;
};

}  // namespace lvtest
