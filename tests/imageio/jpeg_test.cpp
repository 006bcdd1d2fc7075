/*
 * Compares the JPEG reader's pixels, parameter record and error reports with what libjpeg driven
 * directly, ImageMagick, exiv2 and LittleCMS give for the same bytes. The pictures are made at run
 * time by ImageMagick or libjpeg, and helpers then insert segments, change bytes or cut the data
 * to get unusual and damaged files. Read wraps such bytes in a memory stream and hands back the
 * abort flag, error text and load status; other cases go through TImageIO or call ReadJPEGStream
 * themselves. Colour settings are shared by the whole process, so the tests that change them hold
 * a SettingsGuard.
 */
#include "imageio/formats/jpeg.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>

extern "C" {
#include <jpeglib.h>
}

#include "imageio/colorconv.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "support/jpegwrite.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

// Copies the settings when built and writes them back when destroyed, so they are restored even
// when a failed ASSERT returns early from a test.
struct SettingsGuard {
  TLvGlobalSettings saved = LvGlobalSettings();
  ~SettingsGuard() { LvGlobalSettings() = saved; }
};

// ---- an independent decode straight through libjpeg, the oracle for the reader's glue

struct TestErr {
  // Has to stay the first member: libjpeg keeps a pointer to pub, and TestErrorExit casts that
  // pointer back to the whole TestErr.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg does not expect error_exit to return, so this jumps to the setjmp in BareDecode, which
// then yields 1.
void TestErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<TestErr*>(c->err)->jump, 1); }

struct Bare {
  int width = 0, height = 0, comps = 0;
  J_COLOR_SPACE fileSpace = JCS_UNKNOWN;
  std::vector<uint8_t> px;  // rows of width x comps bytes
};

// out is the colour space the rows are converted to, and denom reduces both sides to 1/denom. dct
// has to be the method the reader uses, because the methods round differently and several tests
// ask for a difference of 0. On a decoding error it records a test failure and returns an empty
// picture.
Bare BareDecode(const std::vector<uint8_t>& bytes, J_COLOR_SPACE out, int denom = 1,
                J_DCT_METHOD dct = JDCT_ISLOW) {
  Bare b;
  jpeg_decompress_struct ci;
  TestErr err;
  ci.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = TestErrorExit;
  jpeg_create_decompress(&ci);
  // A libjpeg error below comes back to this point with 1. The result is a new Bare, as b may have
  // changed since the setjmp and its contents are then not dependable.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    ADD_FAILURE() << "the oracle could not decode";
    return Bare{};
  }
  jpeg_mem_src(&ci, bytes.data(), bytes.size());
  jpeg_read_header(&ci, TRUE);
  b.fileSpace = ci.jpeg_color_space;
  // jpeg_read_header sets default decoding choices, so these overrides must follow it, and
  // jpeg_start_decompress fixes the output size from them, so they must precede it.
  ci.out_color_space = out;
  ci.scale_num = 1;
  ci.scale_denom = denom;
  ci.dct_method = dct;
  jpeg_start_decompress(&ci);
  b.width = ci.output_width;
  b.height = ci.output_height;
  b.comps = ci.output_components;
  b.px.resize(size_t(b.width) * b.height * b.comps);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = b.px.data() + size_t(ci.output_scanline) * b.width * b.comps;
    jpeg_read_scanlines(&ci, &row, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return b;
}

// Largest difference between our lv24RGB picture and an RGB oracle decode; -1 on size.
int DiffRGB(TLvBitmap& bmp, const Bare& o) {
  // A wrong size or format gives -1. Compare the result for equality with 0; an upper limit alone
  // would let -1 pass.
  if (bmp.Width() != o.width || bmp.Height() != o.height || bmp.PixelFormat() != lv24RGB) return -1;
  int worst = 0;
  for (int y = 0; y < o.height; ++y) {
    // The row holds blue, green, red, so oracle component c lies at 3 * x + 2 - c: red, component
    // 0, at offset 2.
    const uint8_t* r = bmp.GetScanline(y);
    for (int x = 0; x < o.width; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(r[3 * x + 2 - c] - o.px[(size_t(y) * o.width + x) * 3 + c]));
  }
  return worst;
}

// A JPEG made by libjpeg from raw samples, for layouts the command-line tools do not write.
std::vector<uint8_t> Compress(int w, int h, int comps, J_COLOR_SPACE cs,
                              const std::function<uint8_t(int x, int y, int c)>& sample) {
  lvtest::TJpegWriteSpec spec;
  spec.Width = w;
  spec.Height = h;
  spec.Components = comps;
  spec.Input = cs;
  spec.KeepColourSpace = true;
  return lvtest::WriteJpeg(spec, [&](int y, uint8_t* row) {
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c) row[size_t(x) * comps + c] = sample(x, y, c);
  });
}

// Read lets the reader write straight into these fields through pointers. aborted tells whether
// the read ended short or failed, error is the message text and status the structured reason.
struct ReadResult {
  bool aborted = false;
  std::string error;
  TLvLoadStatus status;
};

// p goes both ways: a test sets requests such as JPEG_Scale in it and reads the results from it.
// opt is a copy, so pointing ErrorMessage at the local result does not reach the caller.
ReadResult Read(const std::vector<uint8_t>& bytes, TLvBitmap* bmp, TIOParams& p,
                TLvJPEGReadOptions opt = {}) {
  TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
  ReadResult r;
  TProgressRec pr;
  pr.Aborting = &r.aborted;
  pr.Status = &r.status;
  opt.ErrorMessage = &r.error;
  ReadJPEGStream(s, nullptr, bmp, false, nullptr, p, pr, opt);
  return r;
}

// Made by ImageMagick on the first call and reused for the rest of the process. The swirl bends
// the vertical gradient, so colours change along both axes.
const std::string& Gradient() {
  static const std::string src = MagickMake("-size 96x64 gradient:red-blue -swirl 90", "grad.png");
  return src;
}

// Offset of the first marker segment with code m, or npos.
size_t FindMarker(const std::vector<uint8_t>& b, uint8_t m) {
  for (size_t i = 2; i + 3 < b.size();) {
    if (b[i] != 0xFF) return std::string::npos;
    if (b[i + 1] == m) return i;
    // 0xDA opens a scan; the coded data behind it are not built of segments, so the walk cannot go
    // on.
    if (b[i + 1] == 0xDA) return std::string::npos;
    // The big-endian length counts its own two bytes but not the marker: a segment at 2 with
    // length 16 is followed by one at 20.
    i += 2 + ((b[i + 2] << 8) | b[i + 3]);
  }
  return std::string::npos;
}

std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& data) {
  // The length field covers itself, hence + 2: six data bytes give 0, 8. It has 16 bits, so data
  // may hold at most 65533 bytes.
  std::vector<uint8_t> s = {0xFF, marker, uint8_t((data.size() + 2) >> 8), uint8_t(data.size() + 2)};
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// Inserts segments right after the start-of-image marker.
std::vector<uint8_t> WithSegments(std::vector<uint8_t> jpeg, const std::vector<std::vector<uint8_t>>& segs) {
  std::vector<uint8_t> ins;
  for (const auto& s : segs) ins.insert(ins.end(), s.begin(), s.end());
  // Offset 2 lies just behind the start marker, so the new segments come before the file's own
  // ones and keep their given order.
  jpeg.insert(jpeg.begin() + 2, ins.begin(), ins.end());
  return jpeg;
}

std::vector<uint8_t> ICCChunk(int seq, int count, const uint8_t* data, size_t n) {
  // The 12-byte identifier with its closing zero is followed by the chunk number, which counts
  // from 1, and the number of chunks: 14 bytes before the profile data.
  std::vector<uint8_t> d = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), uint8_t(count)};
  d.insert(d.end(), data, data + n);
  return Segment(0xE2, d);
}

// ---- colour spaces and pixels

TEST(JPEGRead, ColourSpacesAgreeWithAPlainDecode) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    TIOJPEGColorspace space;
    int samples;
    bool progressive;
  };
  // The inner lambda copies args, since it runs after the outer call has ended and its parameter
  // is gone. Each case overwrites cs.jpg, which is read back at once.
  auto magick = [](std::string args) {
    return [args] { return ReadFileBytes(MagickMake(Gradient() + " " + args, "cs.jpg")); };
  };
  const Case cases[] = {
      {"YCbCr 4:2:0", magick("-sampling-factor 2x2 -quality 90"), ioJPEG_YCbCr, 3, false},
      {"YCbCr 4:4:4", magick("-sampling-factor 1x1 -quality 90"), ioJPEG_YCbCr, 3, false},
      {"progressive", magick("-interlace JPEG -quality 85"), ioJPEG_YCbCr, 3, true},
      {"grey", magick("-colorspace Gray"), ioJPEG_GRAYLEV, 1, false},
      {"stored as RGB",
       [] { return Compress(40, 24, 3, JCS_RGB, [](int x, int y, int c) { return uint8_t(c == 0 ? 250 : (x + y) * c); }); },
       ioJPEG_RGB, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.make();
    TLvBitmap bmp;
    TIOParams p;
    ReadResult r = Read(bytes, &bmp, p);
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(p.JPEG_ColorSpace, c.space);
    EXPECT_EQ(p.SamplesPerPixel, c.samples);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.JPEG_Progressive, c.progressive);
    EXPECT_EQ(p.ImageCount(), 1);
    EXPECT_EQ(p.JPEG_WarningTot, 0);
    // The reader and the oracle both run libjpeg with the same method, so equality is exact. Grey
    // is compared as RGB too, because it becomes lv24RGB unless the native format is asked for.
    EXPECT_EQ(DiffRGB(bmp, BareDecode(bytes, JCS_RGB)), 0);
    // And the same picture as another decoder shows it.
    WriteFileBytes(TempPath("oracle.jpg"), bytes);
    EXPECT_LE(MaxDiff(FromBitmap(bmp), DecodeWithMagick(TempPath("oracle.jpg")), false), 1);
  }
}

TEST(JPEGRead, GreyKeepsItsFormatOnRequest) {
  auto bytes = ReadFileBytes(MagickMake(Gradient() + " -colorspace Gray", "grey.jpg"));
  TLvBitmap bmp;
  TIOParams p;
  TLvJPEGReadOptions opt;
  opt.NativePixelFormat = true;
  ASSERT_FALSE(Read(bytes, &bmp, p, opt).aborted);
  ASSERT_EQ(bmp.PixelFormat(), lv8g);
  Bare o = BareDecode(bytes, JCS_GRAYSCALE);
  for (int y = 0; y < o.height; ++y)
    ASSERT_EQ(0, std::memcmp(bmp.GetScanline(y), &o.px[size_t(y) * o.width], o.width)) << "row " << y;
}

// Each method is compared with itself. Against another method the same file may differ by
// rounding, which would hide or fake an error.
TEST(JPEGRead, DCTMethodsMatchTheSameMethod) {
  auto bytes = ReadFileBytes(MagickMake(Gradient() + " -quality 75", "dct.jpg"));
  const std::pair<TIOJPEGDctMethod, J_DCT_METHOD> methods[] = {
      {ioJPEG_ISLOW, JDCT_ISLOW}, {ioJPEG_IFAST, JDCT_IFAST}, {ioJPEG_FLOAT, JDCT_FLOAT}};
  for (auto [ours, theirs] : methods) {
    TLvBitmap bmp;
    TIOParams p;
    p.JPEG_DCTMethod = ours;
    ASSERT_FALSE(Read(bytes, &bmp, p).aborted);
    EXPECT_EQ(DiffRGB(bmp, BareDecode(bytes, JCS_RGB, 1, theirs)), 0) << ours;
  }
}

TEST(JPEGRead, ReductionScales) {
  auto bytes = ReadFileBytes(MagickMake("-size 1000x600 gradient:yellow-navy -quality 80", "scale.jpg"));
  struct Case {
    TIOJPEGScale scale;
    int loadW, loadH;
    int f;
  };
  // In automatic mode the picture must still cover the target. For 300 x 300, a half gives 500 x
  // 300, while a quarter would give only 250 x 150, so 2 is used; for 120 x 60 an eighth gives 125
  // x 75. A target with a zero side leaves the full size.
  const Case cases[] = {{ioJPEG_FULLSIZE, 0, 0, 1}, {ioJPEG_HALF, 0, 0, 2},   {ioJPEG_QUARTER, 0, 0, 4},
                        {ioJPEG_EIGHTH, 0, 0, 8},   {ioJPEG_AUTOCALC, 300, 300, 2},
                        {ioJPEG_AUTOCALC, 120, 60, 8}, {ioJPEG_AUTOCALC, 0, 100, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " target " << c.loadW << "x" << c.loadH);
    TLvBitmap bmp;
    TIOParams p;
    p.JPEG_Scale = c.scale;
    p.LoadToWidth = c.loadW;
    p.LoadToHeight = c.loadH;
    ASSERT_FALSE(Read(bytes, &bmp, p).aborted);
    EXPECT_EQ(p.JPEG_Scale_Used, c.f);
    EXPECT_EQ(p.OriginalWidth, 1000);
    EXPECT_EQ(p.OriginalHeight, 600);
    // Written as a division that rounds up, as libjpeg does; 1000 and 600 divide evenly by 2, 4
    // and 8, so nothing is rounded here.
    EXPECT_EQ(p.Width, (1000 + c.f - 1) / c.f);
    EXPECT_EQ(p.Height, 600 / c.f);
    EXPECT_EQ(DiffRGB(bmp, BareDecode(bytes, JCS_RGB, c.f)), 0);
  }
  // The header alone gives the unreduced size and leaves the container alone.
  TLvBitmap untouched;
  TIOParams p;
  p.JPEG_Scale = ioJPEG_QUARTER;
  TLvJPEGReadOptions opt;
  opt.ParamsOnly = true;
  ASSERT_FALSE(Read(bytes, &untouched, p, opt).aborted);
  EXPECT_EQ(p.Width, 1000);
  EXPECT_EQ(p.Height, 600);
  EXPECT_TRUE(untouched.IsEmpty());
}

// ---- CMYK

class JPEGCMYK : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = ReadFileBytes(MagickMake(Gradient() + " -colorspace CMYK -quality 95", "cmyk.jpg"));
    raw_ = BareDecode(bytes_, JCS_CMYK);
    ASSERT_EQ(raw_.comps, 4);
  }
  std::vector<uint8_t> bytes_;
  Bare raw_;
  SettingsGuard guard_;
};

TEST_F(JPEGCMYK, NativeKeepsTheStoredBytes) {
  // ImageMagick writes YCCK; libjpeg writes plain CMYK. Both carry the Adobe marker and
  // complemented inks.
  const std::vector<uint8_t> plain =
      Compress(32, 16, 4, JCS_CMYK, [](int x, int y, int c) { return uint8_t(c == 3 ? 255 - y : x * 8 + c); });
  const std::pair<const std::vector<uint8_t>*, TIOJPEGColorspace> files[] = {{&bytes_, ioJPEG_YCbCrK},
                                                                            {&plain, ioJPEG_CMYK}};
  for (auto [file, space] : files) {
    Bare raw = BareDecode(*file, JCS_CMYK);
    TLvBitmap bmp;
    TIOParams p;
    TLvJPEGReadOptions opt;
    // Native mode hands over libjpeg's CMYK output as it is: not inverted and not turned to RGB.
    // Only JPEG_ColorSpace then tells a YCCK file from a plain one.
    opt.NativePixelFormat = true;
    ASSERT_FALSE(Read(*file, &bmp, p, opt).aborted);
    EXPECT_EQ(p.JPEG_ColorSpace, space);
    EXPECT_EQ(p.SamplesPerPixel, 4);
    ASSERT_EQ(bmp.PixelFormat(), lvCMYK);
    for (int y = 0; y < raw.height; ++y)
      ASSERT_EQ(0, std::memcmp(bmp.GetScanline(y), &raw.px[size_t(y) * raw.width * 4], raw.width * 4));
  }
}

TEST_F(JPEGCMYK, StoredBytesAreComplementedInks) {
  // With the profile pair off, the plain formula applies: ink sample x black sample / 255. 255 and
  // 255 give 255, white; 255 and 0 give 0, black.
  LvGlobalSettings().UseCMYKProfile = false;
  // Left half (255, 255, 255, 255): no ink at all; right half (255, 255, 255, 0): full black.
  auto bytes = Compress(32, 16, 4, JCS_CMYK, [](int x, int, int c) { return uint8_t(c == 3 && x >= 16 ? 0 : 255); });
  TLvBitmap bmp;
  TIOParams p;
  ASSERT_FALSE(Read(bytes, &bmp, p).aborted);
  TRGB white = bmp.PixelRGB(4, 8), black = bmp.PixelRGB(28, 8);
  EXPECT_GE(std::min({white.r, white.g, white.b}), 254);
  EXPECT_LE(std::max({black.r, black.g, black.b}), 1);
}

TEST_F(JPEGCMYK, PlainFormulaOnTheStoredBytes) {
  LvGlobalSettings().UseCMYKProfile = false;
  for (bool invert : {false, true}) {
    TLvBitmap bmp;
    TIOParams p;
    TLvJPEGReadOptions opt;
    opt.InvertCMYK = invert;
    ASSERT_FALSE(Read(bytes_, &bmp, p, opt).aborted);
    ASSERT_EQ(bmp.PixelFormat(), lv24RGB);
    int worst = 0;
    for (int y = 0; y < raw_.height; ++y) {
      const uint8_t* r = bmp.GetScanline(y);
      for (int x = 0; x < raw_.width; ++x) {
        uint8_t s[4];
        for (int c = 0; c < 4; ++c) {
          s[c] = raw_.px[(size_t(y) * raw_.width + x) * 4 + c];
          if (invert) s[c] = 255 - s[c];
        }
        // Red uses component 0, green 1 and blue 2, each scaled by component 3 with the fraction
        // dropped: 200 and 128 give 25600 / 255 = 100. The scanline has red at offset 2.
        worst = std::max({worst, std::abs(r[3 * x + 2] - s[3] * s[0] / 255),
                          std::abs(r[3 * x + 1] - s[3] * s[1] / 255), std::abs(r[3 * x] - s[3] * s[2] / 255)});
      }
    }
    EXPECT_EQ(worst, 0) << "invert " << invert;
  }
}

// The built-in profile pair, and a profile carried by the file, against LittleCMS driven
// directly with the same profiles.
std::vector<uint8_t> ThroughEngine(const Bare& raw, cmsHPROFILE from) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM xf = cmsCreateTransform(from, TYPE_CMYK_16, srgb, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < raw.px.size(); i += 4) {
    uint16_t ink[4], rgb[3];
    // Complements the stored byte and widens it to 16 bits: 255 becomes ink 0, 0 becomes 65535 and
    // 128 becomes 32639.
    for (int c = 0; c < 4; ++c) ink[c] = uint16_t(65535 - 257 * raw.px[i + c]);
    cmsDoTransform(xf, ink, rgb, 1);
    // Keeps the high byte, so values are cut and not rounded; rounding here could put the result
    // one level off the reader's.
    out.insert(out.end(), {uint8_t(rgb[0] >> 8), uint8_t(rgb[1] >> 8), uint8_t(rgb[2] >> 8)});
  }
  cmsDeleteTransform(xf);
  cmsCloseProfile(srgb);
  return out;
}

int DiffToRGB(TLvBitmap& bmp, const Bare& raw, const std::vector<uint8_t>& rgb) {
  Bare o = raw;
  o.comps = 3;
  o.px = rgb;
  return DiffRGB(bmp, o);
}

std::vector<uint8_t> BuiltinCMYKProfile() {
  std::vector<uint8_t> icc = LvBuiltinCMYKProfile();
  // EXPECT and not ASSERT, because a googletest ASSERT can only be used in a function that returns
  // void.
  EXPECT_FALSE(icc.empty());
  return icc;
}

TEST_F(JPEGCMYK, BuiltinProfileAgreesWithTheEngine) {
  TLvBitmap bmp;
  TIOParams p;
  ASSERT_FALSE(Read(bytes_, &bmp, p).aborted);
  std::vector<uint8_t> icc = BuiltinCMYKProfile();
  cmsHPROFILE h = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  EXPECT_EQ(DiffToRGB(bmp, raw_, ThroughEngine(raw_, h)), 0);
  cmsCloseProfile(h);
}

TEST_F(JPEGCMYK, EmbeddedProfileInFourChunksIsAppliedWithColourManagement) {
  // A CMYK profile of the press kind, larger than one segment: 4 APP2 chunks.
  // The press profile travels in the file; the built-in pair is switched off, so the
  // pixels show which path they took.
  std::vector<uint8_t> own = BuiltinCMYKProfile();
  const std::string iccPath = TempPath("press.icc");
  WriteFileBytes(iccPath, own);
  auto bytes = ReadFileBytes(MagickMake(Gradient() + " -colorspace CMYK -profile " + iccPath, "cmyk-icc.jpg"));
  TLvBitmap bmp;
  TIOParams p;
  LvGlobalSettings().UseCMYKProfile = false;  // the file's profile, not the built-in pair
  LvGlobalSettings().EnableCMS = true;
  ASSERT_FALSE(Read(bytes, &bmp, p).aborted);
  EXPECT_EQ(p.InputICCProfile, own);
  Bare raw = BareDecode(bytes, JCS_CMYK);
  cmsHPROFILE h = cmsOpenProfileFromMem(own.data(), cmsUInt32Number(own.size()));
  EXPECT_EQ(DiffToRGB(bmp, raw, ThroughEngine(raw, h)), 0);
  cmsCloseProfile(h);
  // Once applied, the markers that carried the profile are gone from the list.
  EXPECT_EQ(p.JPEG_MarkerList.IndexOf(0xE2), -1);

  // Without colour management the same file goes through the plain formula.
  LvGlobalSettings().EnableCMS = false;
  TIOParams q;
  ASSERT_FALSE(Read(bytes, &bmp, q).aborted);
  // The profile is still read and reported, and its markers stay in the list, since it was not
  // applied.
  EXPECT_EQ(q.InputICCProfile, own);
  EXPECT_EQ(q.JPEG_MarkerList.MarkerType(q.JPEG_MarkerList.IndexOf(0xE2)), 0xE2);
  const uint8_t* px = bmp.GetScanline(0);
  const uint8_t* s = &raw.px[0];
  EXPECT_EQ(px[2], s[3] * s[0] / 255);
}

// ---- metadata

// Writes EXIF, IPTC or XMP values into a file with exiv2 ("set KEY TYPE VALUE" commands).
void Exiv2(const std::string& path, const std::vector<std::string>& commands) {
  std::string cmd = "exiv2";
  // The double quotes keep a command with spaces together as one argument in the shell. A command
  // that itself holds a double quote would break this.
  for (const auto& c : commands) cmd += " -M\"" + c + "\"";
  // An ASSERT in a helper leaves only the helper: the calling test records the failure and goes
  // on.
  ASSERT_EQ(Run(cmd + " '" + path + "'"), 0) << cmd;
}

bool LoadFile(const std::string& path, TLvBitmap& bmp, TImageIO& io) {
  io.SetLvBitmap(&bmp);
  return io.LoadFromFileJpeg(path);
}

TEST(JPEGMetadata, OrientationTurnsThePictureLikeAnotherDecoder) {
  // Quadrants of different colours, so every turn and mirror is told apart.
  const std::string src = MagickMake(
      "-size 48x32 xc:red -fill blue -draw 'rectangle 0,0 23,15' -fill lime -draw 'rectangle 24,16 47,31' "
      "-quality 100 -sampling-factor 1x1",
      "quad.jpg");
  // Codes 5 to 8 exchange width and height, so 48 x 32 becomes 32 x 48; the width check below
  // catches a turn that was left out.
  for (int code = 1; code <= 8; ++code) {
    SCOPED_TRACE(code);
    const std::string path = TempPath("orient" + std::to_string(code) + ".jpg");
    // exiv2 edits the file in place, so each code gets a fresh copy of the unmarked picture.
    WriteFileBytes(path, ReadFileBytes(src));
    Exiv2(path, {"set Exif.Image.Orientation Short " + std::to_string(code)});
    RGBA upright = DecodeWithMagick(MagickMake("'" + path + "' -auto-orient", "upright.png"));

    TLvBitmap bmp;
    TImageIO io(&bmp);
    io.Params.JPEG_EnableAdjustOrientation = true;
    ASSERT_TRUE(LoadFile(path, bmp, io));
    EXPECT_LE(MaxDiff(FromBitmap(bmp), upright, false), 1);
    // Must be 1 after the turn; with the old code kept, a program that honours it would turn the
    // picture again.
    EXPECT_EQ(io.Params.EXIF_Orientation, 1);
    EXPECT_EQ(io.Params.Width, upright.width);

    // Without the request the picture stays as stored and the code is reported.
    TLvBitmap stored;
    TImageIO io2(&stored);
    ASSERT_TRUE(LoadFile(path, stored, io2));
    EXPECT_EQ(stored.Width(), 48);
    EXPECT_EQ(io2.Params.EXIF_Orientation, code);
  }
}

TEST(JPEGMetadata, ResolutionFromJFIFThenEXIF) {
  struct Case {
    const char* name;
    std::string density;
    std::vector<std::string> exif;
    int dpiX, dpiY;
  };
  // Centimetre values are multiplied by 2.54 and cut: 28 gives 71.12, so 71, and 40 gives 101.6,
  // so 101. JFIF units win when present, EXIF is used when JFIF holds only an aspect ratio, and
  // 300 remains when neither gives a resolution.
  const Case cases[] = {
      {"dots per centimetre", "-units PixelsPerCentimeter -density 28x40", {}, 71, 101},
      {"dots per inch", "-units PixelsPerInch -density 96x120", {}, 96, 120},
      {"JFIF wins over EXIF", "-units PixelsPerInch -density 96",
       {"set Exif.Image.XResolution Rational 72/1", "set Exif.Image.YResolution Rational 72/1",
        "set Exif.Image.ResolutionUnit Short 2"}, 96, 96},
      {"aspect ratio only, EXIF in inches", "-units Undefined -density 1x1",
       {"set Exif.Image.XResolution Rational 72/1", "set Exif.Image.YResolution Rational 150/1",
        "set Exif.Image.ResolutionUnit Short 2"}, 72, 150},
      {"aspect ratio only, EXIF in centimetres", "-units Undefined -density 1x1",
       {"set Exif.Image.XResolution Rational 40/1", "set Exif.Image.YResolution Rational 40/1",
        "set Exif.Image.ResolutionUnit Short 3"}, 101, 101},
      {"aspect ratio only, no EXIF", "-units Undefined -density 1x1", {}, 300, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = MagickMake("-size 16x16 xc:gray " + c.density, "dpi.jpg");
    if (!c.exif.empty()) Exiv2(path, c.exif);
    TLvBitmap bmp;
    TImageIO io(&bmp);
    ASSERT_TRUE(LoadFile(path, bmp, io));
    EXPECT_EQ(io.Params.DpiX(), c.dpiX);
    EXPECT_EQ(io.Params.DpiY(), c.dpiY);
  }
}

TEST(JPEGMetadata, MarkersIPTCXMPAndEXIFFields) {
  std::string path = MagickMake(Gradient(), "meta.jpg");
  ASSERT_EQ(lvtest::Run("exiv2 -c 'a comment' '" + path + "'"), 0);
  Exiv2(path, {"set Exif.Image.Make Acme", "set Exif.Image.Model Roadrunner",
               "set Iptc.Application2.Caption String hello world", "set Xmp.dc.description some words"});
  TLvBitmap bmp;
  TImageIO io(&bmp);
  ASSERT_TRUE(LoadFile(path, bmp, io));
  const TIOParams& p = io.Params;
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_Make, "Acme");
  EXPECT_EQ(p.EXIF_Model, "Roadrunner");
  int caption = p.IPTC_Info.IndexOf(2, 120);
  ASSERT_GE(caption, 0);
  EXPECT_EQ(p.IPTC_Info.StringItem(caption), "hello world");
  EXPECT_NE(p.XMP_Info.find("some words"), std::string::npos);
  EXPECT_EQ(p.XMP_Info.rfind("<?xpacket", 0), 0u);  // the bytes after the namespace identifier

  // Every saved segment in file order, without the JFIF APP0.
  const TLvJPEGMarkerList& m = p.JPEG_MarkerList;
  std::vector<int> types;
  for (int i = 0; i < m.Count(); ++i) types.push_back(m.MarkerType(i));
  EXPECT_EQ(std::count(types.begin(), types.end(), 0xE0), 0);
  ASSERT_GE(m.IndexOf(0xFE), 0);
  const auto& com = m.MarkerData(m.IndexOf(0xFE));
  EXPECT_EQ(std::string(com.begin(), com.end()).rfind("a comment", 0), 0u);  // exiv2 adds a zero
  ASSERT_GE(m.IndexOf(0xE1), 0);
  // Unlike XMP_Info, the list keeps the identifier at the head of the segment data.
  EXPECT_EQ(std::string(m.MarkerData(m.IndexOf(0xE1)).begin(), m.MarkerData(m.IndexOf(0xE1)).begin() + 4), "Exif");
  ASSERT_GE(m.IndexOf(0xED), 0);
  // A later APP0 stays in the list.
  TIOParams q;
  auto bytes = WithSegments(ReadFileBytes(path), {});
  size_t app1 = FindMarker(bytes, 0xE1);
  ASSERT_NE(app1, std::string::npos);
  auto extra = Segment(0xE0, {'J', 'F', 'X', 'X', 0, 1});
  // Goes in front of the first APP1, behind the file's JFIF segment. As that one is not listed,
  // the new segment gets index 0, with a length of 6 that leaves out the length field.
  bytes.insert(bytes.begin() + app1, extra.begin(), extra.end());
  TLvBitmap b2;
  ASSERT_FALSE(Read(bytes, &b2, q).aborted);
  EXPECT_EQ(q.JPEG_MarkerList.IndexOf(0xE0), 0);
  EXPECT_EQ(q.JPEG_MarkerList.MarkerLength(0), 6);
}

TEST(JPEGMetadata, ICCProfileFromChunksAndMarkerReset) {
  std::vector<uint8_t> icc = LvAdobeRGB1998ProfileBytes();
  const std::string iccPath = TempPath("adobe.icc");
  WriteFileBytes(iccPath, icc);
  std::string path = MagickMake(Gradient() + " -profile '" + iccPath + "'", "icc.jpg");
  TIOParams p;
  TLvBitmap bmp;
  ASSERT_FALSE(Read(ReadFileBytes(path), &bmp, p).aborted);
  EXPECT_EQ(p.InputICCProfile, icc);
  ASSERT_GE(p.JPEG_MarkerList.IndexOf(0xE2), 0);

  // Clearing the marker list keeps the profile's segments unless the profile goes too.
  p.ResetInfo({lvrJPEGMarkers});
  EXPECT_EQ(p.JPEG_MarkerList.Count(), 1);
  EXPECT_EQ(p.JPEG_MarkerList.MarkerType(0), 0xE2);
  EXPECT_FALSE(p.InputICCProfile.empty());
  p.ResetInfo({lvrJPEGMarkers, lvrICC});
  EXPECT_EQ(p.JPEG_MarkerList.Count(), 0);
  EXPECT_TRUE(p.InputICCProfile.empty());
}

TEST(JPEGMetadata, RGBProfileAppliedAndInteropIndexR03) {
  SettingsGuard guard;
  const std::vector<uint8_t> adobe = LvAdobeRGB1998ProfileBytes();
  // An Adobe RGB picture told by the EXIF interoperability index alone, as cameras do.
  std::string path = MagickMake(Gradient() + " -quality 95", "r03.jpg");
  // The file holds no profile, so the one reported below was supplied by the reader from this
  // index.
  Exiv2(path, {"set Exif.Iop.InteroperabilityIndex Ascii R03"});
  auto bytes = ReadFileBytes(path);
  Bare raw = BareDecode(bytes, JCS_RGB);

  TIOParams plain;
  TLvBitmap bmp;
  ASSERT_FALSE(Read(bytes, &bmp, plain).aborted);
  EXPECT_EQ(plain.InputICCProfile, adobe);
  EXPECT_EQ(DiffRGB(bmp, raw), 0);  // colour management is off by default

  LvGlobalSettings().EnableCMS = true;
  TIOParams p;
  ASSERT_FALSE(Read(bytes, &bmp, p).aborted);
  cmsHPROFILE in = cmsOpenProfileFromMem(adobe.data(), cmsUInt32Number(adobe.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM xf = cmsCreateTransform(in, TYPE_RGB_16, out, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
  Bare expect = raw;
  for (size_t i = 0; i < raw.px.size(); i += 3) {
    uint16_t a[3] = {uint16_t(raw.px[i] * 257), uint16_t(raw.px[i + 1] * 257), uint16_t(raw.px[i + 2] * 257)}, b[3];
    cmsDoTransform(xf, a, b, 1);
    for (int c = 0; c < 3; ++c) expect.px[i + c] = uint8_t(b[c] >> 8);
  }
  cmsDeleteTransform(xf);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  EXPECT_EQ(DiffRGB(bmp, expect), 0);
  // Shows that the conversion really changes the pixels. Without it, an engine call that did
  // nothing on both sides would pass.
  EXPECT_GT(DiffRGB(bmp, raw), 4);
  // Applied and reset: the index no longer claims a colour space the pixels are not in.
  EXPECT_EQ(p.EXIF_InteropIndex, "");

  // With an index usage of none the index is only reported.
  LvGlobalSettings().EXIFInteroperabilityIndexUsage = lviiNone;
  TIOParams q;
  ASSERT_FALSE(Read(bytes, &bmp, q).aborted);
  EXPECT_TRUE(q.InputICCProfile.empty());
  EXPECT_EQ(q.EXIF_InteropIndex, "R03");
}

TEST(JPEGMetadata, DamagedICCChunksAreSkipped) {
  const std::vector<uint8_t> icc = LvAdobeRGB1998ProfileBytes();
  const size_t half = icc.size() / 2;
  const uint8_t* a = icc.data();
  const uint8_t* b = icc.data() + half;
  const size_t nb = icc.size() - half;
  const std::vector<uint8_t> junk(40, 0x5A);
  const auto base = ReadFileBytes(MagickMake(Gradient(), "plain.jpg"));
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> segments;
    bool expectProfile;
  };
  // Chunks are placed by their number, not by file order. Short, misnumbered, repeated or
  // differently counted chunks are passed over, and the first valid one with a number wins; 1 of 2
  // without its partner gives no profile at all.
  const Case cases[] = {
      {"in order", {ICCChunk(1, 2, a, half), ICCChunk(2, 2, b, nb)}, true},
      {"reversed", {ICCChunk(2, 2, b, nb), ICCChunk(1, 2, a, half)}, true},
      {"segment shorter than the chunk header",
       {Segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1}), ICCChunk(1, 2, a, half),
        ICCChunk(2, 2, b, nb)},
       true},
      {"chunk numbers outside the count",
       {ICCChunk(0, 2, junk.data(), junk.size()), ICCChunk(3, 2, junk.data(), junk.size()), ICCChunk(1, 2, a, half),
        ICCChunk(2, 2, b, nb)},
       true},
      {"a repeated chunk", {ICCChunk(1, 2, a, half), ICCChunk(1, 2, junk.data(), junk.size()), ICCChunk(2, 2, b, nb)}, true},
      {"a chunk with another count", {ICCChunk(1, 2, a, half), ICCChunk(2, 3, junk.data(), junk.size()), ICCChunk(2, 2, b, nb)}, true},
      {"a missing chunk", {ICCChunk(1, 2, a, half)}, false},
      {"a count of zero", {ICCChunk(0, 0, a, half)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams p;
    TLvBitmap bmp;
    ReadResult r = Read(WithSegments(base, c.segments), &bmp, p);
    ASSERT_FALSE(r.aborted) << r.error;
    if (c.expectProfile) EXPECT_EQ(p.InputICCProfile, icc);
    else EXPECT_TRUE(p.InputICCProfile.empty());
    EXPECT_EQ(bmp.Width(), 96);
  }
}

TEST(JPEGMetadata, ThumbnailModeDeliversTheEXIFThumbnail) {
  std::string path = MagickMake("-size 400x300 gradient:red-blue", "big.jpg");
  MagickMake("-size 160x120 xc:lime", "big-thumb.jpg");  // exiv2 takes NAME-thumb.jpg
  // Copies big-thumb.jpg into the EXIF data of big.jpg. The two pictures differ in size and
  // colour, so they cannot be confused.
  ASSERT_EQ(lvtest::Run("exiv2 -it '" + path + "'"), 0);
  auto bytes = ReadFileBytes(path);
  TLvBitmap bmp;
  TIOParams p;
  p.JPEG_GetExifThumbnail = true;
  ASSERT_FALSE(Read(bytes, &bmp, p).aborted);
  ASSERT_EQ(bmp.Width(), 160);
  EXPECT_EQ(bmp.Height(), 120);
  TRGB c = bmp.PixelRGB(80, 60);
  EXPECT_LE(c.r, 2);
  EXPECT_GE(c.g, 253);
  // The picture itself when the thumbnail is not asked for.
  TIOParams q;
  ASSERT_FALSE(Read(bytes, &bmp, q).aborted);
  EXPECT_EQ(bmp.Width(), 400);
  EXPECT_FALSE(q.EXIF_Bitmap.IsEmpty());
}

TEST(JPEGMetadata, ThumbnailModeWithoutAThumbnailDecodesSmall) {
  auto bytes = ReadFileBytes(MagickMake("-size 1000x600 gradient:yellow-navy", "nothumb.jpg"));
  TLvBitmap bmp;
  TIOParams p;
  p.JPEG_GetExifThumbnail = true;
  ASSERT_FALSE(Read(bytes, &bmp, p).aborted);
  // Falls back to the picture itself at half size, 500 x 300, while the record goes on to report
  // 1000 x 600.
  EXPECT_EQ(bmp.Width(), 500);
  EXPECT_EQ(bmp.Height(), 300);
  EXPECT_EQ(p.Width, 1000);
  EXPECT_EQ(p.OriginalHeight, 600);
  // The reduction was the reader's own choice; the caller's scale setting must come back
  // unchanged, or the next load with this record would be reduced too.
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_FULLSIZE);
}

// ---- damaged and unusual files

TEST(JPEGDamage, TruncatedFilesDeliverWhatWasDecoded) {
  for (std::string args : {"-quality 90", "-interlace JPEG"}) {
    SCOPED_TRACE(args);
    const bool progressive = args != "-quality 90";
    auto full = ReadFileBytes(MagickMake(Gradient() + " " + args, "whole.jpg"));
    Bare whole = BareDecode(full, JCS_RGB);
    for (double keep : {0.6, 0.3}) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + size_t(full.size() * keep));
      TLvBitmap bmp;
      TIOParams p;
      ReadResult r = Read(cut, &bmp, p);
      // The picture is delivered, and the read says it is short and how much it holds.
      EXPECT_TRUE(r.aborted);
      EXPECT_EQ(r.status.Result, lvlrIncomplete) << r.status.Text();
      // A progressive file covers the full height in its first scan and later scans refine it, so
      // a row count would say little; the message names scans instead.
      if (progressive) {
        EXPECT_NE(r.status.Message.find("scan"), std::string::npos) << r.status.Message;
      } else {
        EXPECT_EQ(r.status.RowsTotal, 64);
        EXPECT_LT(r.status.RowsDecoded, keep > 0.5 ? 64 : 40);
        EXPECT_GE(r.status.RowsDecoded, keep > 0.5 ? 16 : 0);
      }
      EXPECT_GT(p.JPEG_WarningTot, 0);
      EXPECT_NE(p.JPEG_WarningCode, 0);
      ASSERT_EQ(bmp.Width(), 96);
      ASSERT_EQ(bmp.Height(), 64);
      if (args == "-quality 90" && keep == 0.6) {
        // The rows before the cut are those of the whole file.
        Bare top = whole;
        // 16 rows, because the check above asks for at least that many decoded rows for this cut.
        // They are copied to a bitmap of their own, as DiffRGB wants equal sizes.
        top.height = 16;
        top.px.resize(size_t(96) * 16 * 3);
        TLvBitmap firstRows;
        ASSERT_TRUE(firstRows.Allocate(96, 16, lv24RGB));
        for (int y = 0; y < 16; ++y) std::memcpy(firstRows.GetScanline(y), bmp.GetScanline(y), 96 * 3);
        EXPECT_EQ(DiffRGB(firstRows, top), 0);
      }
    }
    // A file whose only loss is the closing marker is whole when it has one scan.
    std::vector<uint8_t> noEnd(full.begin(), full.end() - 2);
    TLvBitmap bmp;
    TIOParams p;
    ReadResult r = Read(noEnd, &bmp, p);
    // With one scan, all rows are there and nothing can follow. In a progressive file more scans
    // might have come, so the read counts as short although the pixels are equal.
    EXPECT_EQ(r.aborted, progressive) << r.status.Text();
    EXPECT_EQ(DiffRGB(bmp, whole), 0);
  }
}

TEST(JPEGDamage, FailuresSetTheAbortFlag) {
  const auto base = ReadFileBytes(MagickMake(Gradient() + " -quality 80", "base.jpg"));
  const size_t sof = FindMarker(base, 0xC0);
  ASSERT_NE(sof, std::string::npos);
  // The filler holds no 0xFF, the byte that opens each marker, so it cannot be taken for a start
  // of image.
  auto withPrefix = [&](size_t n) {
    std::vector<uint8_t> b(n, 0x11);
    b.insert(b.end(), base.begin(), base.end());
    return b;
  };
  auto patched = [&](size_t at, uint8_t v) {
    auto b = base;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool aborted;
    const char* message;  // start of the error text
    TLvLoadResult reason;
    const char* reasonText;  // start of the reason's message
  };
  // The start of image may lie at offset 149 at most; 150 is refused. From sof on the bytes are
  // marker (2), length (2), sample bits (1), height (2) and width (2). So + 1 is the process code,
  // + 4 the bits, and + 8 the low byte of the width, whose high byte is already 0 at 96.
  const Case cases[] = {
      {"100 bytes before the picture", withPrefix(100), false, "", lvlrSuccess, ""},
      {"149 bytes before the picture", withPrefix(149), false, "", lvlrSuccess, ""},
      {"150 bytes before the picture", withPrefix(150), true, "JPEG Corrupted", lvlrInvalidData, "No JPEG start of image"},
      {"empty", {}, true, "JPEG Corrupted", lvlrInvalidData, "No JPEG start of image"},
      {"only the start marker", {0xFF, 0xD8, 0xFF}, true, "JPEG Corrupted (#", lvlrInvalidData,
       "The JPEG data end before the picture"},
      {"lossless process", patched(sof + 1, 0xC3), true, "Unsupported JPEG process (#", lvlrUnsupported,
       "JPEG lossless coding SOF3 is not supported"},
      {"12-bit samples", patched(sof + 4, 12), true, "JPEG Corrupted (#", lvlrUnsupported,
       "JPEG data of 12 bits a sample are not supported"},
      {"zero width", patched(sof + 8, 0), true, "JPEG Corrupted (#", lvlrInvalidData, "The JPEG data are damaged: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLvBitmap bmp;
    TIOParams p;
    ReadResult r = Read(c.bytes, &bmp, p);
    EXPECT_EQ(r.aborted, c.aborted) << r.error;
    // An empty expected text matches everything, so the cases that succeed check no wording here.
    EXPECT_EQ(r.error.rfind(c.message, 0), 0u) << r.error;
    EXPECT_EQ(r.status.Result, c.reason) << r.status.Message;
    EXPECT_EQ(r.status.Message.rfind(c.reasonText, 0), 0u) << r.status.Message;
    if (c.aborted) EXPECT_TRUE(bmp.IsEmpty());
    else EXPECT_EQ(bmp.Width(), 96);
  }
}

TEST(JPEGDamage, UnknownColourSpace) {
  // Two components: libjpeg knows no colour space for them.
  auto bytes = Compress(16, 8, 2, JCS_UNKNOWN, [](int x, int y, int c) { return uint8_t(c ? 200 : x * 12 + y); });
  Bare raw = BareDecode(bytes, JCS_UNKNOWN);
  ASSERT_EQ(raw.fileSpace, JCS_UNKNOWN);

  // The request to keep the file's format cannot be met: the old picture stays untouched.
  TLvBitmap old;
  ASSERT_TRUE(old.Allocate(4, 4, lv8g, 7));
  TIOParams p;
  TLvJPEGReadOptions opt;
  opt.NativePixelFormat = true;
  // The refusal has to come before the container is allocated anew, or the caller would lose the
  // old picture.
  EXPECT_TRUE(Read(bytes, &old, p, opt).aborted);
  ASSERT_EQ(old.Width(), 4);
  ASSERT_EQ(old.PixelFormat(), lv8g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(old.GetScanline(y)[x], 7);

  // Otherwise the first component shows as grey.
  TLvBitmap bmp;
  TIOParams q;
  ASSERT_FALSE(Read(bytes, &bmp, q).aborted);
  ASSERT_EQ(bmp.PixelFormat(), lv24RGB);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      TRGB c = bmp.PixelRGB(x, y);
      EXPECT_EQ(c.r, raw.px[(size_t(y) * 16 + x) * 2]);
      EXPECT_EQ(c.g, c.r);
    }
}

TEST(JPEGStream, FramingBlockAndStreamLength) {
  const auto jpeg = ReadFileBytes(MagickMake(Gradient(), "framed.jpg"));
  // The block has 12 bytes in front of the JPEG data: this 8-byte head and a 4-byte length, low
  // byte first.
  std::vector<uint8_t> framed = {'J', 'F', 'I', 'F', 0, 0, 0, 0};
  uint32_t n = uint32_t(jpeg.size());
  framed.insert(framed.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
  framed.insert(framed.end(), jpeg.begin(), jpeg.end());
  // Trailing bytes that are not part of the picture: the reader has to stop behind the picture,
  // not at the end of the stream.
  framed.insert(framed.end(), 77, 0x33);

  TLvReadOnlyMemoryStream s(framed.data(), int64_t(framed.size()));
  TLvBitmap bmp;
  TImageIO io(&bmp);
  ASSERT_TRUE(io.LoadFromStreamJpeg(s));
  EXPECT_EQ(bmp.Width(), 96);
  // The position ends right behind the picture, so a caller can go on reading what follows.
  EXPECT_EQ(s.Position(), int64_t(12 + jpeg.size()));

  // The JPEG length walk stops after the end-of-image marker, and leaves the position.
  TLvReadOnlyMemoryStream t(framed.data(), int64_t(framed.size()));
  t.SetPosition(12);
  EXPECT_EQ(JPEGStreamLength(t), int64_t(jpeg.size()));
  EXPECT_EQ(t.Position(), 12);
  EXPECT_TRUE(IsJPEGStream(t));
  // A segment that claims more bytes than exist measures past the end.
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + 30);
  TLvReadOnlyMemoryStream u(cut.data(), int64_t(cut.size()));
  // Lengths are added as the segments state them, so a result above the stream size tells that
  // data are missing.
  EXPECT_GT(JPEGStreamLength(u), int64_t(cut.size()));
}

TEST(JPEGStream, BlocksSharingTablesReuseTheDecompressor) {
  // A tables-only stream and two abbreviated pictures, the way TIFF stores JPEG tiles.
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  ci.image_width = 16;
  ci.image_height = 16;
  ci.input_components = 3;
  ci.in_color_space = JCS_RGB;
  jpeg_set_defaults(&ci);
  auto emit = [&](std::function<void()> body) {
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one and sets mem and size; both are final only after
    // body has run. The memory is then copied and released with free.
    jpeg_mem_dest(&ci, &mem, &size);
    body();
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    return out;
  };
  // Writing the tables marks them as sent. Together with FALSE in jpeg_start_compress this leaves
  // them out of the blocks, so it must run before the first block.
  auto tables = emit([&] { jpeg_write_tables(&ci); });
  auto block = [&](uint8_t red) {
    return emit([&] {
      jpeg_start_compress(&ci, FALSE);
      std::vector<uint8_t> row(16 * 3);
      for (int x = 0; x < 16; ++x) row[3 * x] = red, row[3 * x + 1] = 10, row[3 * x + 2] = 200;
      for (int y = 0; y < 16; ++y) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&ci, &r, 1);
      }
      jpeg_finish_compress(&ci);
    });
  };
  auto first = block(50), second = block(250);
  jpeg_destroy_compress(&ci);
  ASSERT_EQ(FindMarker(first, 0xDB), std::string::npos);  // no tables in the blocks

  TLvJPEGDecompressorSlot slot;
  TIOParams p;
  TLvReadOnlyMemoryStream ts(tables.data(), int64_t(tables.size()));
  for (auto* b : {&first, &second}) {
    TLvReadOnlyMemoryStream s(b->data(), int64_t(b->size()));
    TLvBitmap bmp;
    bool aborted = false;
    TProgressRec pr;
    pr.Aborting = &aborted;
    ReadJPEGStream(s, &ts, &bmp, b == &first, &slot, p, pr, {});
    ASSERT_FALSE(aborted);
    EXPECT_EQ(bool(slot), b == &first);  // kept after the first, let go after the last
    TRGB c = bmp.PixelRGB(8, 8);
    // JPEG is lossy even for flat colours, so four levels are allowed; 50 and 250 are far enough
    // apart to show a block decoded twice.
    EXPECT_NEAR(c.r, b == &first ? 50 : 250, 4);
    EXPECT_NEAR(c.b, 200, 4);
  }
  // Without the tables the block cannot be decoded.
  TLvReadOnlyMemoryStream s(second.data(), int64_t(second.size()));
  TLvBitmap bmp;
  // Read passes no tables stream and no slot, so nothing from the earlier calls can help out.
  EXPECT_TRUE(Read(second, &bmp, p).aborted);
}

TEST(JPEGStream, RowLimitAndProgressStop) {
  auto bytes = ReadFileBytes(MagickMake(Gradient(), "rows.jpg"));
  TLvBitmap bmp;
  TIOParams p;
  TLvJPEGReadOptions opt;
  opt.MaxRows = 24;
  ASSERT_FALSE(Read(bytes, &bmp, p, opt).aborted);
  Bare o = BareDecode(bytes, JCS_RGB);
  // Row 23 is the last of the 24 requested; its red sample in the oracle is at (23 * 96 + 10) * 3
  // = 6654.
  TRGB c = bmp.PixelRGB(10, 23);
  EXPECT_EQ(c.r, o.px[(23 * 96 + 10) * 3]);
  // More rows asked for than the picture has: all are delivered, the read counts as short.
  opt.MaxRows = 80;
  ASSERT_TRUE(Read(bytes, &bmp, p, opt).aborted);
  c = bmp.PixelRGB(10, 63);
  EXPECT_EQ(c.r, o.px[(63 * 96 + 10) * 3]);

  // A progress handler that asks to stop ends the read with the abort flag.
  TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
  bool aborted = false;
  int calls = 0;
  TProgressRec pr;
  pr.Aborting = &aborted;
  pr.OnProgress = [&](void*, int per) {
    ++calls;
    if (per >= 50) aborted = true;
  };
  TLvBitmap b2;
  ReadJPEGStream(s, nullptr, &b2, false, nullptr, p, pr, {});
  EXPECT_TRUE(aborted);
  EXPECT_LT(calls, 64);
}

}  // namespace
