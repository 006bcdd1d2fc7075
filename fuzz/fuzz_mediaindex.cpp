// The video service's arithmetic on the numbers a file gives: frame counts, delays, and the
// time of a frame and back. Every combination must answer without overflow or division by
// zero, and a time computed for a frame must name that frame again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imageio/services/mediaindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t v[8] = {};
  std::memcpy(v, data, std::min(size, sizeof v));
  TLvVideoTiming a = LvAVITiming(v[0], v[1], v[2]);
  if (a.FrameCount < 0 || !std::isfinite(a.FrameDelay) || a.FrameDelay < 0) std::abort();
  TLvVideoTiming m = LvMediaTiming(v[3], v[4], v[5]);
  if (m.FrameCount < 0 || !std::isfinite(m.FrameDelay) || m.FrameDelay < 0) std::abort();
  // Rates and bases as the containers give them: 32-bit fractions (any sign, to test the
  // refusals), the index and start as they come.
  const int64_t tbNum = int32_t(v[6]), tbDen = int32_t(v[6] >> 32);
  const int64_t rNum = int32_t(v[7]), rDen = int32_t(v[7] >> 32);
  int64_t t = 0;
  if (LvFrameTime(v[0], v[1], tbNum, tbDen, rNum, rDen, t)) {
    // A frame longer than one unit of the base: the time names its frame again.
    if (double(tbDen) * rDen > double(tbNum) * rNum) {
      const int64_t back = LvFrameAt(t, v[1], tbNum, tbDen, rNum, rDen);
      if (back >= 0 && back != v[0]) std::abort();
    }
  }
  LvFrameAt(v[2], v[3], tbNum, tbDen, rNum, rDen);
  return 0;
}
