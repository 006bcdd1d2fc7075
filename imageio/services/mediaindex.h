#pragma once
// The arithmetic of frame counts, frame delays and frame times of the video service, kept
// apart from the library so that every division and product on a file's numbers is checked
// in one place.
#include <cstdint>

struct TLvVideoTiming {
  int64_t FrameCount = 0;  // 0: the video holds no frame we can name
  double FrameDelay = 0;   // milliseconds a frame is shown; 0 when the file gives no rate
};

// AVI: the stream header's length in frames and its rate / scale (frames per second).
TLvVideoTiming LvAVITiming(int64_t length, int64_t rate, int64_t scale);

// Other video files: the duration in 100-ns units; the duration in frames when the source
// counts frames itself (0 when it does not); the average time per frame in 100-ns units.
// A source that counts its frames gives them; otherwise the count is the duration over the
// time per frame. A zero duration, time per frame or count gives a count of 0, never a
// division by zero.
TLvVideoTiming LvMediaTiming(int64_t duration100ns, int64_t durationFrames, int64_t timePerFrame100ns);

// Time of frame `index` in units of timeBase (num/den seconds), for a stream that starts at
// `start` and shows frameRate (num/den) frames a second: start + index * den_r * tb_den /
// (num_r * tb_num), rounded down. False for rates or bases that are not positive 32-bit
// numbers, a negative index, or times beyond 2^62.
bool LvFrameTime(int64_t index, int64_t start, int64_t tbNum, int64_t tbDen, int64_t rateNum, int64_t rateDen,
                 int64_t& out);

// Index of the frame shown at time t: the inverse of LvFrameTime, with a tolerance for
// timestamps a container rounded to the nearest unit (exact whenever a frame lasts more than
// one unit of the base); -1 when t is before the start or the numbers cannot be used.
int64_t LvFrameAt(int64_t t, int64_t start, int64_t tbNum, int64_t tbDen, int64_t rateNum, int64_t rateDen);
