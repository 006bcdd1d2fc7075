// Camera RAW reader: small DNGs written with libtiff; LibRaw's own dcraw_emu, given the same
// settings, is the oracle for developed pictures. Previews, the fall-back and the engines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/formats/cameraraw.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/settings.h"
#include "imageio/stream.h"
#include "support/dngwrite.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

using Bytes = std::vector<uint8_t>;

// A macro rather than a function because GTEST_SKIP returns from the function it stands in; inside
// a helper it would leave the helper and the test body would run on.
#define NEED_DCRAW_EMU() \
  if (!HaveTool("dcraw_emu")) GTEST_SKIP() << "LibRaw's dcraw_emu is not installed"

// Returns the path, so it cannot use the ASSERT macros, which need a function returning void. A
// failed write is thrown instead, and GoogleTest reports the uncaught exception as a failure of
// the running test.
std::string MakeDng(const std::string& name, const DngSpec& spec) {
  const std::string path = TempPath(name + ".dng");
  if (!WriteDng(path, spec)) throw std::runtime_error("libtiff could not write " + path);
  return path;
}

// dcraw_emu's PPM output (8 or 16 bits), samples in file order.
struct Ppm {
  int width = 0, height = 0, maxval = 0;
  // Sample c of pixel (x, y) is at (y * width + x) * 3 + c. 8-bit samples are widened to 16 bits
  // but not scaled, so 255 stays 255.
  std::vector<uint16_t> v;  // red, green, blue
};

// Parses the text header token by token, then copies the samples. A wrong magic or too little data
// gives an empty Ppm with width 0, which the caller has to check; a header number that is not a
// number makes std::stoi throw.
Ppm ReadPpm(const std::string& path) {
  const Bytes d = ReadFileBytes(path);
  Ppm p;
  size_t at = 0;
  // Skips leading white space, collects up to the next white space and leaves `at` on that byte.
  // At the end of the data it returns an empty string.
  auto token = [&] {
    while (at < d.size() && std::isspace(d[at])) ++at;
    std::string t;
    while (at < d.size() && !std::isspace(d[at])) t += char(d[at++]);
    return t;
  };
  if (token() != "P6") return p;
  p.width = std::stoi(token());
  p.height = std::stoi(token());
  p.maxval = std::stoi(token());
  // Exactly one white-space byte separates maxval from the samples. Skipping a whole run here
  // would swallow samples that happen to have the value of a blank or a line feed.
  ++at;
  const size_t n = size_t(p.width) * p.height * 3;
  const int bytes = p.maxval > 255 ? 2 : 1;
  // Checked before the copy, so the loop below stays inside the data. A 64 x 48 picture of 8 bits
  // needs 64 * 48 * 3 = 9216 bytes after the header, and twice that at 16 bits.
  if (d.size() < at + n * bytes) return Ppm{};
  p.v.resize(n);
  // PPM stores 16-bit samples high byte first: the bytes 0x12 0x34 become 0x1234 on a machine of
  // either byte order.
  for (size_t i = 0; i < n; ++i)
    p.v[i] = bytes == 2 ? uint16_t(d[at + 2 * i] << 8 | d[at + 2 * i + 1]) : d[at + i];
  return p;
}

// Develops the DNG with the given options and reads the picture that the tool leaves beside it,
// named after the input with ".ppm" added. A non-zero exit status is thrown, which ends the test.
Ppm DcrawEmu(const std::string& dng, const std::string& options) {
  const std::string out = dng + ".ppm";
  // A picture left by an earlier run would otherwise be read as the new one if the tool wrote
  // nothing. The result is ignored because a missing file is the normal case.
  std::remove(out.c_str());
  if (Run("dcraw_emu " + options + " " + dng + " >/dev/null 2>&1") != 0) throw std::runtime_error("dcraw_emu failed");
  return ReadPpm(out);
}

// The loader writes into `bmp` through the pointer it was built with, so the two must stay
// together at a fixed address. Members are destroyed in reverse order, so `io` goes before the
// bitmap it points to.
struct Loaded {
  TLvBitmap bmp;
  std::unique_ptr<TImageIO> io;
  bool ok = false;
};

// Builds bitmap and loader on the heap, lets `set` change the parameters before the load starts,
// and records the outcome. A failed load is not an error here: the caller inspects `ok` and
// LoadStatus(). Without `set` the parameters keep their defaults.
std::unique_ptr<Loaded> LoadRaw(const std::string& path, const std::function<void(TIOParams&)>& set = nullptr) {
  auto l = std::make_unique<Loaded>();
  l->io = std::make_unique<TImageIO>(&l->bmp);
  if (set) set(l->io->Params);
  l->ok = l->io->LoadFromFileRAW(path);
  return l;
}

// Our picture against the oracle's, sample for sample.
void ExpectSame(TLvBitmap& b, const Ppm& o, const std::string& what) {
  ASSERT_EQ(b.Width(), o.width) << what;
  ASSERT_EQ(b.Height(), o.height) << what;
  const bool wide = b.PixelFormat() == lv48RGB;
  ASSERT_EQ(wide, o.maxval > 255) << what;
  // Counts differing pixels, not samples: the break below leaves the channel loop at the first
  // wrong channel. Three reports are enough to see a pattern without flooding the log with a whole
  // picture.
  int bad = 0;
  for (int y = 0; y < o.height && bad < 3; ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int x = 0; x < o.width && bad < 3; ++x)
      for (int c = 0; c < 3; ++c) {
        uint16_t got;
        if (wide) {
          // 48-bit rows hold red, green, blue in that order, two bytes each in the machine's byte
          // order. memcpy reads them without needing the row pointer to be aligned for uint16_t.
          std::memcpy(&got, row + 6 * x + 2 * c, 2);
        } else {
          got = row[3 * x + 2 - c];  // blue, green, red
        }
        if (got != o.v[(size_t(y) * o.width + x) * 3 + c]) {
          ADD_FAILURE() << what << ": " << x << "," << y << " channel " << c;
          ++bad;
          break;
        }
      }
  }
}

// One picture developed twice: `set` configures our loader and `oracle` says the same to
// dcraw_emu, so a change on one side needs its counterpart on the other. `name` also becomes the
// file name and the test name, so it must be unique and limited to letters, digits and
// underscores.
struct Develop {
  const char* name;
  DngSpec dng;
  std::function<void(TIOParams&)> set;
  const char* oracle;  // the same settings as dcraw_emu options
};

// Sets the three fields the table varies and leaves the rest of DngSpec at its defaults, so a
// table row can build its picture within one expression.
DngSpec Spec(bool linear, int bits, int orientation = 1) {
  DngSpec s;
  s.linear = linear;
  s.bits = bits;
  s.orientation = orientation;
  return s;
}

// "-q 0" asks dcraw_emu for bilinear interpolation, which is what the loader has to match by
// default. "vng_quick" names another method yet still expects "-q 0": quick interpolation outranks
// RAW_Interpolation. "turned" uses orientation 6, a quarter turn, so the size comparison also
// covers swapped width and height.
const Develop kDevelop[] = {
    {"cfa16", Spec(false, 16), nullptr, "-q 0"},
    {"cfa8", Spec(false, 8), nullptr, "-q 0"},
    {"linear16", Spec(true, 16), nullptr, "-q 0"},
    {"linear8", Spec(true, 8), nullptr, "-q 0"},
    {"turned", Spec(false, 16, 6), nullptr, "-q 0"},
    {"half", Spec(false, 16), [](TIOParams& p) { p.RAW_HalfSize = true; }, "-q 0 -h"},
    {"ahd", Spec(false, 16),
     [](TIOParams& p) {
       // Quick interpolation has to be switched off, or the method chosen on the next line would
       // have no effect, as the "vng_quick" row shows.
       p.RAW_QuickInterpolate = false;
       p.RAW_Interpolation = lvRAWInterpolationAHD;
     },
     "-q 3"},
    {"vng_quick", Spec(false, 16), [](TIOParams& p) { p.RAW_Interpolation = lvRAWInterpolationVNG; }, "-q 0"},
    {"balance", Spec(false, 16),
     [](TIOParams& p) {
       // In the order of the options: camera white balance is -w, no automatic brightening is -W,
       // the factor 1.5 is -b, and blended highlights are -H 2.
       p.RAW_UseCameraWB = true;
       p.RAW_AutoBright = false;
       p.RAW_Bright = 1.5;
       p.RAW_Highlight = lvRAWHighlightBlend;
     },
     "-q 0 -w -W -b 1.5 -H 2"},
    {"colour", Spec(false, 16),
     [](TIOParams& p) {
       // Adobe RGB is output space 2 of dcraw. The gamma is given as the power 2.4, not as 1/2.4,
       // followed by the slope of the linear toe. The four multipliers run red, green, blue,
       // second green, as -r takes them.
       p.RAW_OutputColorSpace = lvrcsAdobe;
       p.RAW_Gamma = 2.4;
       p.RAW_GammaToeSlope = 12.92;
       p.RAW_UserWhiteBalance[0] = 1.8;
       p.RAW_UserWhiteBalance[1] = 1;
       p.RAW_UserWhiteBalance[2] = 1.3;
       p.RAW_UserWhiteBalance[3] = 1;
     },
     "-q 0 -o 2 -g 2.4 12.92 -r 1.8 1 1.3 1"},
    {"aberration", Spec(false, 16),
     [](TIOParams& p) {
       // The two factors resize the red and blue planes, given in that order after -C; treating
       // the two greens as separate colours is -f.
       p.RAW_RedScale = 1.002;
       p.RAW_BlueScale = 0.998;
       p.RAW_FourColorRGB = true;
     },
     "-q 0 -C 1.002 0.998 -f"},
    {"sixteen", Spec(true, 16), [](TIOParams& p) { p.NativePixelFormat = true; }, "-q 0 -6"},
};

class RawDevelop : public ::testing::TestWithParam<Develop> {};

TEST_P(RawDevelop, MatchesDcrawEmu) {
  NEED_DCRAW_EMU();
  const Develop& c = GetParam();
  const std::string dng = MakeDng(c.name, c.dng);
  const Ppm oracle = DcrawEmu(dng, c.oracle);
  // ReadPpm reports an unreadable picture as width 0, so this stops the test before our picture is
  // compared with nothing.
  ASSERT_GT(oracle.width, 0);
  auto l = LoadRaw(dng, c.set);
  ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
  // After a load the parameters describe the developed picture, not the raw data: the depth
  // follows the output, 8 or 16 bits. The height is left to ExpectSame.
  EXPECT_EQ(l->io->Params.FileType, ioRAW);
  EXPECT_EQ(l->io->Params.Width, oracle.width);
  EXPECT_EQ(l->io->Params.BitsPerSample, oracle.maxval > 255 ? 16 : 8);
  ExpectSame(l->bmp, oracle, c.name);
}

INSTANTIATE_TEST_SUITE_P(Dngs, RawDevelop, ::testing::ValuesIn(kDevelop),
                         [](const auto& info) { return std::string(info.param.name); });

// Loads the file in full, then reads just its parameters through a second loader. RAW_Camera is
// make and model joined by a blank, and the single date in the file fills all three EXIF date
// fields.
TEST(CameraRaw, CameraAndExifFieldsAndParamsOnly) {
  DngSpec s;
  s.make = "Lorvane";
  s.model = "Field Camera";
  s.artist = "Ann Example";
  s.software = "dngwrite 2";
  s.dateTime = "2023:11:12 13:14:15";
  const std::string dng = MakeDng("meta", s);
  auto l = LoadRaw(dng);
  ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
  const TIOParams& p = l->io->Params;
  EXPECT_EQ(p.RAW_Camera, "Lorvane Field Camera");
  EXPECT_EQ(p.EXIF_Make, "Lorvane");
  EXPECT_EQ(p.EXIF_Model, "Field Camera");
  EXPECT_EQ(p.EXIF_Artist, "Ann Example");
  EXPECT_EQ(p.EXIF_Software, "dngwrite 2");
  EXPECT_EQ(p.EXIF_DateTime, "2023:11:12 13:14:15");
  EXPECT_EQ(p.EXIF_DateTimeOriginal, "2023:11:12 13:14:15");
  EXPECT_EQ(p.EXIF_DateTimeDigitized, "2023:11:12 13:14:15");
  EXPECT_EQ(p.EXIF_GPSVersionID, "");  // no position in the file
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.ImageCount(), 1);

  // Reading parameters must not develop anything, hence the bitmap that has to be still empty at
  // the end, while size and camera name are already known.
  TLvBitmap none;
  TImageIO probe(&none);
  ASSERT_TRUE(probe.ParamsFromFile(dng, ioRAW)) << probe.LoadStatus().Text();
  EXPECT_EQ(probe.Params.Width, s.width);
  EXPECT_EQ(probe.Params.Height, s.height);
  EXPECT_EQ(probe.Params.RAW_Camera, "Lorvane Field Camera");
  EXPECT_TRUE(none.IsEmpty());
}

// The preview's pixels against what the writer put in (JPEG loses a little).
int PreviewDiff(TLvBitmap& b, int w, int h) {
  const Bytes px = DngPreviewPixels(w, h);
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(int(b.GetScanline(y)[3 * x + 2 - c]) - px[(size_t(y) * w + x) * 3 + c]));
  return worst;
}

// The minimum size is inclusive: a 40 x 30 preview satisfies 40 x 30, but a minimum height of 31
// rejects it and the raw data are developed instead. The GetThumbnail rows set no minimum.
TEST(CameraRaw, EmbeddedPreviewsByTheSizeRule) {
  struct Case {
    const char* name;
    bool jpeg;
    int pw, ph;
    std::function<void(TIOParams&)> set;
    bool preview;  // the preview is the picture (else the raw data are developed)
  } cases[] = {
      {"thumbnail", true, 40, 30, [](TIOParams& p) { p.GetThumbnail = true; }, true},
      {"bitmap", false, 40, 30, [](TIOParams& p) { p.GetThumbnail = true; }, true},
      {"big enough", true, 40, 30,
       [](TIOParams& p) {
         p.RAW_GetEmbeddedJpeg = true;
         p.RAW_EmbeddedJpegMinWidth = 40;
         p.RAW_EmbeddedJpegMinHeight = 30;
       },
       true},
      {"too low", true, 40, 30,
       [](TIOParams& p) {
         p.RAW_GetEmbeddedJpeg = true;
         p.RAW_EmbeddedJpegMinWidth = 40;
         p.RAW_EmbeddedJpegMinHeight = 31;
       },
       false},
  };
  for (const auto& c : cases) {
    DngSpec s;
    s.previewWidth = c.pw;
    s.previewHeight = c.ph;
    s.previewJpeg = c.jpeg;
    auto l = LoadRaw(MakeDng("preview", s), c.set);
    ASSERT_TRUE(l->ok) << c.name << ": " << l->io->LoadStatus().Text();
    if (c.preview) {
      ASSERT_EQ(l->bmp.Width(), c.pw) << c.name;
      ASSERT_EQ(l->bmp.Height(), c.ph) << c.name;
      // An uncompressed preview must come back exactly; the JPEG one may be off by up to 12 steps
      // in a channel.
      EXPECT_LE(PreviewDiff(l->bmp, c.pw, c.ph), c.jpeg ? 12 : 0) << c.name;
    } else {
      EXPECT_EQ(l->bmp.Width(), s.width) << c.name;
    }
  }
}

// 30000 x 20000 claims 600 million pixels, so developing fails with lvlrTooLarge. The blocks then
// vary the preview size and the parameters to show when the preview takes over and when that first
// error stands.
TEST(CameraRaw, UndevelopableRawFallsBackToTheEmbeddedPreview) {
  // The raw directory claims far more pixels than the file holds.
  auto broken = [](int pw, int ph) {
    DngSpec s;
    s.claimedWidth = 30000;
    s.claimedHeight = 20000;
    s.previewWidth = pw;
    s.previewHeight = ph;
    return MakeDng("broken" + std::to_string(pw), s);
  };
  // Returns a setter for LoadRaw. The inner lambda captures by value because w and h are gone by
  // the time LoadRaw calls it.
  auto minSize = [](int w, int h) {
    return [w, h](TIOParams& p) {
      p.RAW_EmbeddedJpegMinWidth = w;
      p.RAW_EmbeddedJpegMinHeight = h;
    };
  };
  {
    auto l = LoadRaw(broken(64, 48), minSize(64, 48));
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->bmp.Width(), 64);
    EXPECT_LE(PreviewDiff(l->bmp, 64, 48), 12);
    // Falling back must not switch on the caller's own request for embedded previews.
    EXPECT_FALSE(l->io->Params.RAW_GetEmbeddedJpeg);
    ASSERT_FALSE(l->io->LoadStatus().Warnings.empty());  // the reason the raw data were not shown
  }
  {
    // Scaled loading of a wide preview: half its size is low but not narrow, and is kept.
    auto l = LoadRaw(broken(96, 48), [](TIOParams& p) {
      // 96 x 48 halves to 48 x 24: the width still reaches 48 although the height does not.
      // Halving again to 24 x 12 would miss both limits.
      p.RAW_EmbeddedJpegMinWidth = 48;
      p.RAW_EmbeddedJpegMinHeight = 48;
      p.RAW_EmbeddedJpegLoading = lvrlScaled;
    });
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->bmp.Width(), 48);
    EXPECT_EQ(l->bmp.Height(), 24);
  }
  {
    // A preview below the size rule does not stand in: the first reason is reported.
    auto l = LoadRaw(broken(40, 30), minSize(64, 48));
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->io->LoadStatus().Result, lvlrTooLarge) << l->io->LoadStatus().Text();
  }
  {
    // No fall-back when it is switched off.
    auto l = LoadRaw(broken(64, 48), [](TIOParams& p) {
      // The same preview and limits succeed in the first block, so the switch below is what
      // changes the outcome.
      p.RAW_EmbeddedJpegMinWidth = 64;
      p.RAW_EmbeddedJpegMinHeight = 48;
      p.RAW_FallbackToEmbeddedJpeg = false;
    });
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->io->LoadStatus().Result, lvlrTooLarge);
  }
}

TEST(CameraRaw, EnginesAndForeignData) {
  const std::string dng = MakeDng("engines", DngSpec{});
  struct Case {
    TLvImagingEngine e;
    TLvLoadResult want;
  } engines[] = {{lvenAuto, lvlrSuccess}, {lvenNative, lvlrSuccess}, {lvenDLL, lvlrSuccess},
                 {lvenLegacy, lvlrSuccess}, {lvenWIC, lvlrServiceFailed}, {lvenNone, lvlrUnsupported}};
  // The engine is a global setting shared with the other tests. The loop uses EXPECT, which does
  // not return, so the line that restores it is reached after a mismatch too; an ASSERT in the
  // loop would skip it.
  const TLvImagingEngine saved = LvGlobalSettings().CameraRAWEngine;
  for (const auto& c : engines) {
    LvGlobalSettings().CameraRAWEngine = c.e;
    auto l = LoadRaw(dng);
    EXPECT_EQ(l->ok, c.want == lvlrSuccess) << int(c.e);
    EXPECT_EQ(l->io->LoadStatus().Result, c.want) << int(c.e) << ": " << l->io->LoadStatus().Text();
    // An engine that fails must leave the bitmap empty, not partly filled.
    EXPECT_EQ(l->bmp.IsEmpty(), c.want != lvlrSuccess) << int(c.e);
  }
  LvGlobalSettings().CameraRAWEngine = saved;

  const std::string text = TempPath("notraw.dng");
  WriteFileBytes(text, Bytes(300, 'x'));
  auto l = LoadRaw(text);
  EXPECT_FALSE(l->ok);
  EXPECT_NE(l->io->LoadStatus().Result, lvlrSuccess);
  EXPECT_FALSE(l->io->LoadStatus().Message.empty());

  Bytes cut = ReadFileBytes(dng);
  cut.resize(cut.size() / 2);
  const std::string half = TempPath("half.dng");
  WriteFileBytes(half, cut);
  auto h = LoadRaw(half);  // the directories are at the end, so the raw data cannot be found
  EXPECT_FALSE(h->ok);
  EXPECT_FALSE(h->io->LoadStatus().Message.empty());
}

TEST(CameraRaw, StopFromTheProgressHandler) {
  const std::string dng = MakeDng("stop", DngSpec{});
  TLvBitmap bmp;
  TImageIO io(&bmp);
  int calls = 0;
  // Asks for the stop at the second report, when the load is already under way. The test therefore
  // needs a loader that reports progress at least twice and looks at Aborting afterwards.
  io.OnProgress = [&](void*, int) {
    if (++calls == 2) io.Aborting = true;
  };
  EXPECT_FALSE(io.LoadFromFileRAW(dng));
  EXPECT_EQ(io.LoadStatus().Result, lvlrCancelled) << io.LoadStatus().Text();
}

}  // namespace

namespace {

// What LibRaw reports lands in the EXIF fields without the file's own EXIF pass.
TEST(CameraRaw, ExposureLensAndPositionFromLibRaw) {
  DngSpec s;
  s.exifAndGps = true;
  const std::string dng = MakeDng("exifgps", s);
  // Both passes must give the same values: GetMetaData may add the file's own EXIF pass but must
  // not change what is already there.
  for (bool metadata : {false, true}) {
    auto l = LoadRaw(dng, [metadata](TIOParams& p) { p.GetMetaData = metadata; });
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    const TIOParams& p = l->io->Params;
    EXPECT_NEAR(p.EXIF_ExposureTime, 1.0 / 250, 1e-6) << metadata;
    EXPECT_NEAR(p.EXIF_FNumber, 4.0, 1e-4);
    // For f/4 that is 2 * log2(4) = 4, the same number as the f-number itself.
    EXPECT_NEAR(p.EXIF_ApertureValue, 4.0, 1e-3);  // APEX: 2 log2 f
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 400);
    EXPECT_NEAR(p.EXIF_FocalLength, 50.0, 1e-4);
    EXPECT_EQ(p.EXIF_LensModel, "Test Lens 50");
    EXPECT_EQ(p.EXIF_GPSVersionID, "2.2.0.0");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
    // The position is 48 degrees 51 minutes 30 seconds north, kept as three separate numbers with
    // the hemisphere as a letter. They pass through floating point, hence the tolerances.
    EXPECT_NEAR(p.EXIF_GPSLatitudeDegrees, 48, 1e-4);
    EXPECT_NEAR(p.EXIF_GPSLatitudeMinutes, 51, 1e-4);
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, 30, 1e-3);
    EXPECT_EQ(p.EXIF_GPSLongitudeRef, "E");
    EXPECT_NEAR(p.EXIF_GPSLongitudeSeconds, 40, 1e-3);
    EXPECT_NEAR(p.EXIF_GPSAltitude, 35, 1e-3);
  }
}

}  // namespace
