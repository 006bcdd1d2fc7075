// Video frames through FFmpeg: short clips made by ffmpeg's test source, with ffmpeg's own
// decoded frames as the oracle, and the frame arithmetic on the numbers files give.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/services/mediaindex.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

// Makes short clips with ffmpeg, loads chosen frames through TImageIO and compares them with the
// frames ffmpeg itself decodes. Clip creates the files and shares them between tests, FfmpegFrames
// fetches the wanted frames in one run, and Load reads one frame by index. Other tests check frame
// counts, delays and refusals on such files. The MediaIndex tests need no tool or file: they pass
// plain numbers, including zeros and values near the 64-bit limit, to the timing functions.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// A clip of the test source (a moving pattern: every frame differs) of `frames` frames, made
// once a test run.
std::string Clip(const std::string& name, int frames, const std::string& codec) {
  // The name alone is the key: asking for a known name with another frame count or codec returns
  // the clip made first. Callers that share a name must pass the same settings, as those of
  // clip.avi, clip.wmv and raw.avi do.
  static std::map<std::string, std::string> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  std::string path = TempPath(name);
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " +
                    std::to_string(frames) + " " + codec + " " + Q(path);
  if (lvtest::Run(cmd) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  // Entered only after ffmpeg has succeeded, so a failed clip is tried again by the next caller.
  return made[name] = path;
}

// ffmpeg's frames `ns` of the file, decoded from the start and counted, in one run.
std::vector<RGBA> FfmpegFrames(const std::string& path, const std::vector<int>& ns, int w, int h) {
  std::string out = TempPath("frames.raw");
  std::string select;
  // Builds a sum such as eq(n\,0)+eq(n\,137), which is nonzero for the wanted frames. The
  // backslash keeps the filter parser from taking the comma as the end of the filter. Frames come
  // out in file order, so ns must be ascending and free of duplicates for result i to belong to
  // ns[i].
  for (int n : ns) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(n) + ")";
  // With -vsync 0 the selected frames pass through as they are; otherwise ffmpeg could repeat
  // frames to fill the gaps between them.
  std::string cmd = "ffmpeg -loglevel error -y -i " + Q(path) + " -vf \"select=" + select +
                    "\" -vsync 0 -f rawvideo -pix_fmt rgba " + Q(out);
  if (lvtest::Run(cmd) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  std::vector<uint8_t> all = ReadFileBytes(out);
  // Four bytes a pixel with no row padding: 64 x 48 x 4 = 12288 bytes a frame.
  const size_t one = size_t(w) * h * 4;
  // A frame number past the end of the clip, or one given twice, yields too few bytes and is
  // caught here.
  if (all.size() != one * ns.size()) throw std::runtime_error("ffmpeg gave another number of frames");
  std::vector<RGBA> frames;
  for (size_t i = 0; i < ns.size(); ++i) {
    RGBA img;
    img.width = w;
    img.height = h;
    img.px.assign(all.begin() + long(i * one), all.begin() + long((i + 1) * one));
    frames.push_back(std::move(img));
  }
  return frames;
}

struct Loaded {
  TLvBitmap bmp;
  TImageIO io{&bmp};
  bool ok = false;
};

// The index is passed on as it is, -1 included, which the range test relies on.
std::unique_ptr<Loaded> Load(const std::string& path, int index) {
  auto l = std::make_unique<Loaded>();
  l->io.Params.SetImageIndex(index);
  l->ok = l->io.LoadFromFile(path, true);
  return l;
}

}  // namespace

TEST(Video, FramesMatchFfmpegForEveryContainer) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  // Only the raw BGR clip must match exactly; the compressed ones may differ by 2 a sample. The
  // indices stand in ascending order, as FfmpegFrames needs, and the mp4 clip is expected to
  // report ioMPEG.
  struct Case {
    const char* name;
    const char* codec;
    int frames;
    TIOFileType type;
    std::vector<int> indices;
    int tolerance;
  } cases[] = {
      // 250 frames at 25 a second, all key frames.
      {"clip.avi", "-c:v mjpeg -q:v 3", 250, ioAVI, {0, 137, 249}, 2},
      {"raw.avi", "-c:v rawvideo -pix_fmt bgr24", 30, ioAVI, {0, 29}, 0},
      // Key frames every 12 with B frames: the frame is decoded forward from its key frame.
      {"clip.mpg", "-c:v mpeg2video -g 12 -bf 2", 50, ioMPEG, {0, 17, 30}, 2},
      {"clip.wmv", "-c:v wmv2 -g 10", 40, ioWMV, {0, 23}, 2},
      {"clip.mp4", "-c:v mpeg4 -g 8 -bf 1", 40, ioMPEG, {0, 13, 39}, 2},
  };
  for (const Case& c : cases) {
    std::string path = Clip(c.name, c.frames, c.codec);
    std::vector<RGBA> want = FfmpegFrames(path, c.indices, 64, 48);
    for (size_t k = 0; k < c.indices.size(); ++k) {
      const int i = c.indices[k];
      SCOPED_TRACE(std::string(c.name) + " frame " + std::to_string(i));
      auto l = Load(path, i);
      ASSERT_TRUE(l->ok) << l->io.LoadStatus().Text();
      EXPECT_EQ(l->io.Params.FileType, c.type);
      EXPECT_EQ(l->io.Params.ImageIndex(), i);
      ASSERT_EQ(l->bmp.Width(), 64);
      ASSERT_EQ(l->bmp.Height(), 48);
      EXPECT_LE(MaxDiff(FromBitmap(l->bmp), want[k], false), c.tolerance);
    }
  }
}

TEST(Video, CountsDelaysAndFramesOutOfRange) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  std::string avi = Clip("clip.avi", 250, "-c:v mjpeg -q:v 3");
  auto first = Load(avi, 0);
  ASSERT_TRUE(first->ok) << first->io.LoadStatus().Text();
  EXPECT_EQ(first->io.Params.ImageCount(), 250);
  // In milliseconds: 1000 / 25 frames a second = 40.
  EXPECT_DOUBLE_EQ(first->io.Params.AVI_FrameDelayTime, 40);
  std::string wmv = Clip("clip.wmv", 40, "-c:v wmv2 -g 10");
  auto w = Load(wmv, 0);
  ASSERT_TRUE(w->ok) << w->io.LoadStatus().Text();
  EXPECT_EQ(w->io.Params.ImageCount(), 40);
  EXPECT_NEAR(w->io.Params.MEDIAFILE_FrameDelayTime, 40, 0.5);
  // A frame past the end, or before the start, is refused: the load answers false with the
  // reason instead of true with no new picture.
  for (int bad : {250, 300, -1}) {
    auto l = Load(avi, bad);
    EXPECT_FALSE(l->ok) << bad;
    EXPECT_EQ(l->io.LoadStatus().Result, lvlrInvalidData) << bad;
    EXPECT_NE(l->io.LoadStatus().Message.find("frame"), std::string::npos) << l->io.LoadStatus().Message;
  }
}

TEST(Video, FilesThatAreNoVideoFailWithAReason) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  std::string avi = Clip("raw.avi", 30, "-c:v rawvideo -pix_fmt bgr24");
  std::vector<uint8_t> bytes = ReadFileBytes(avi);
  // The 64 bytes of head.avi are a real start of file, with the RIFF tag in place, but they end
  // inside the main header, before any stream is described.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"text.avi", {'h', 'e', 'l', 'l', 'o'}},
      {"head.avi", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64)},
      {"text.wmv", std::vector<uint8_t>(300, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = TempPath(c.name);
    WriteFileBytes(f, c.data);
    auto l = Load(f, 0);
    EXPECT_FALSE(l->ok);
    EXPECT_TRUE(l->io.LoadStatus().Failed());
    EXPECT_FALSE(l->io.LoadStatus().Message.empty());
  }
}

TEST(MediaIndex, CountsAndDelaysNeverDivideByZero) {
  // The delay is 1000 x scale / rate milliseconds: 1000 x 1001 / 30000 = 1001 / 30, about 33.37. A
  // rate or scale of zero gives delay 0 but keeps the count, while a negative length gives count 0
  // and keeps the delay.
  struct AVICase {
    int64_t length, rate, scale;
    int64_t count;
    double delay;
  } avi[] = {
      {250, 25, 1, 250, 40},  {100, 30000, 1001, 100, 1001.0 / 30},
      {250, 0, 1, 250, 0},    {250, 25, 0, 250, 0},
      {0, 25, 1, 0, 40},      {-5, 25, 1, 0, 40},
  };
  for (const auto& c : avi) {
    TLvVideoTiming t = LvAVITiming(c.length, c.rate, c.scale);
    EXPECT_EQ(t.FrameCount, c.count) << c.length << " " << c.rate << "/" << c.scale;
    EXPECT_DOUBLE_EQ(t.FrameDelay, c.delay) << c.length << " " << c.rate << "/" << c.scale;
  }
  // Times are in units of 100 ns, so 400000 is 40 ms and 20000000 is 2 s. By time that makes
  // 20000000 / 400000 = 50 frames. Where the source's own count of 48 is used, the delay follows
  // from it: 2000 / 48 ms. Without a duration, a time per frame or one whole frame, both results
  // are 0.
  struct MediaCase {
    int64_t duration, frames, perFrame;
    int64_t count;
    double delay;
  } media[] = {
      {20000000, 0, 400000, 50, 40},        // counted by time
      {20000000, 48, 400000, 48, 2000.0 / 48},  // the source counts its own frames
      {20000000, 20000000, 400000, 50, 40},  // equal durations: counted by time
      {0, 50, 400000, 0, 0},                 // no duration
      {20000000, 0, 0, 0, 0},                // no time per frame
      {300000, 0, 400000, 0, 0},             // shorter than one frame
  };
  for (const auto& c : media) {
    TLvVideoTiming t = LvMediaTiming(c.duration, c.frames, c.perFrame);
    EXPECT_EQ(t.FrameCount, c.count) << c.duration << " " << c.frames << " " << c.perFrame;
    EXPECT_DOUBLE_EQ(t.FrameDelay, c.delay) << c.duration << " " << c.frames << " " << c.perFrame;
  }
}

TEST(MediaIndex, FrameTimesRoundTripAndRefuseWhatCannotBeComputed) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // The expected time is start + index x (rateDen / rateNum) x (tbDen / tbNum). Frame 30 at 25 a
  // second in 1/90000 s ticks is 30 x 3600 = 108000 after the start; frame 10 at 30000/1001 is 10
  // x 1001 = 10010. The last two rows would give times beyond 64 bits, about 2^123 in the final
  // one, and must be refused.
  struct Case {
    int64_t index, start, tbNum, tbDen, rateNum, rateDen;
    bool ok;
    int64_t time;
  } cases[] = {
      {0, 0, 1, 25, 25, 1, true, 0},
      {137, 0, 1, 25, 25, 1, true, 137},
      {30, 3600, 1, 90000, 25, 1, true, 3600 + 108000},
      {10, 0, 1, 30000, 30000, 1001, true, 10010},
      {-1, 0, 1, 25, 25, 1, false, 0},
      {5, 0, 0, 25, 25, 1, false, 0},
      {5, 0, 1, 25, 0, 1, false, 0},
      {5, 0, 1, 25, 25, -1, false, 0},
      {big, 0, 1, 90000, 1, 2147483647, false, 0},
      {int64_t(1) << 61, 0, 1, 2147483647, 1, 2147483647, false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -7, so a call that answers true without setting t is noticed.
    int64_t t = -7;
    bool ok = LvFrameTime(c.index, c.start, c.tbNum, c.tbDen, c.rateNum, c.rateDen, t);
    EXPECT_EQ(ok, c.ok) << c.index;
    if (!ok) continue;
    EXPECT_EQ(t, c.time) << c.index;
    EXPECT_EQ(LvFrameAt(t, c.start, c.tbNum, c.tbDen, c.rateNum, c.rateDen), c.index);
    // A timestamp a little early or late still names the frame.
    if (c.tbDen / c.rateNum > 2) {
      // The row with 1/90000 s ticks comes here, at 3600 ticks a frame. With a 1/25 time base one
      // tick is a whole frame, and t + 1 would rightly name the next one.
      EXPECT_EQ(LvFrameAt(t + 1, c.start, c.tbNum, c.tbDen, c.rateNum, c.rateDen), c.index);
    }
  }
  // The answer -1 stands for "no frame": for a time before the start, one too large, and a frame
  // rate of zero.
  EXPECT_EQ(LvFrameAt(-100, 0, 1, 25, 25, 1), -1);
  EXPECT_EQ(LvFrameAt(big, 0, 1, 25, 25, 1), -1);
  EXPECT_EQ(LvFrameAt(10, 0, 1, 25, 0, 1), -1);
}
