#include "mediaindex.h"

#include <cmath>
#include <limits>

namespace {

using i128 = __int128;

constexpr i128 kMax = std::numeric_limits<int64_t>::max();
constexpr i128 kMin = std::numeric_limits<int64_t>::min();

// Rates and time bases are 32-bit fractions in every container; times and indices are kept
// below 2^62. The products below then stay inside 127 bits.
constexpr int64_t kMaxPart = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxTime = int64_t(1) << 62;

bool Usable(int64_t v) { return v > 0 && v <= kMaxPart; }
bool InRange(int64_t v) { return v > -kMaxTime && v < kMaxTime; }

}  // namespace

TLvVideoTiming LvAVITiming(int64_t length, int64_t rate, int64_t scale) {
  TLvVideoTiming t;
  t.FrameCount = length > 0 ? length : 0;
  if (rate > 0 && scale > 0) t.FrameDelay = 1000.0 * double(scale) / double(rate);
  if (!std::isfinite(t.FrameDelay)) t.FrameDelay = 0;
  return t;
}

TLvVideoTiming LvMediaTiming(int64_t duration100ns, int64_t durationFrames, int64_t timePerFrame100ns) {
  TLvVideoTiming t;
  if (duration100ns <= 0) return t;
  if (durationFrames > 0 && durationFrames != duration100ns) t.FrameCount = durationFrames;
  else if (timePerFrame100ns > 0) t.FrameCount = duration100ns / timePerFrame100ns;
  if (t.FrameCount > 0) t.FrameDelay = double(duration100ns) / 1e7 / double(t.FrameCount) * 1000.0;
  return t;
}

bool LvFrameTime(int64_t index, int64_t start, int64_t tbNum, int64_t tbDen, int64_t rateNum, int64_t rateDen,
                 int64_t& out) {
  if (index < 0 || !InRange(index) || !InRange(start)) return false;
  if (!Usable(tbNum) || !Usable(tbDen) || !Usable(rateNum) || !Usable(rateDen)) return false;
  const i128 r = i128(start) + (i128(index) * rateDen * tbDen) / (i128(rateNum) * tbNum);
  if (r > kMax || r < kMin) return false;
  out = int64_t(r);
  return true;
}

int64_t LvFrameAt(int64_t t, int64_t start, int64_t tbNum, int64_t tbDen, int64_t rateNum, int64_t rateDen) {
  if (!InRange(t) || !InRange(start)) return -1;
  if (!Usable(tbNum) || !Usable(tbDen) || !Usable(rateNum) || !Usable(rateDen)) return -1;
  // A frame lasts F = D / N units of the base. LvFrameTime rounds a frame's time down, and
  // containers round to the nearest unit: a tolerance h with 1 <= h < F names the frame
  // again either way. Half a frame where a frame spans two units or more, one unit between
  // one and two, and half a frame again where frames and units coincide or a unit holds
  // several frames.
  const i128 N = i128(tbNum) * rateNum, D = i128(tbDen) * rateDen;
  const i128 twiceH = (D >= 2 * N || D <= N) ? D : 2 * N;
  const i128 twiceNum = 2 * (i128(t) - start) * N + twiceH;
  if (twiceNum < 0) return -1;
  const i128 frames = twiceNum / (2 * D);
  return frames > kMax ? -1 : int64_t(frames);
}
