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
#include "support/testutil.h"

using namespace lvtest;

extern const uint8_t kLvCMYKProfileZ[];
extern const size_t kLvCMYKProfileZSize;
extern const size_t kLvCMYKProfileSize;

namespace {

struct SettingsGuard {
  TLvGlobalSettings saved = LvGlobalSettings();
  ~SettingsGuard() { LvGlobalSettings() = saved; }
};

// ---- an independent decode straight through libjpeg, the oracle for the reader's glue

struct TestErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
void TestErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<TestErr*>(c->err)->jump, 1); }

struct Bare {
  int width = 0, height = 0, comps = 0;
  J_COLOR_SPACE fileSpace = JCS_UNKNOWN;
  std::vector<uint8_t> px;  // rows of width x comps bytes
};

Bare BareDecode(const std::vector<uint8_t>& bytes, J_COLOR_SPACE out, int denom = 1,
                J_DCT_METHOD dct = JDCT_ISLOW) {
  Bare b;
  jpeg_decompress_struct ci;
  TestErr err;
  ci.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = TestErrorExit;
  jpeg_create_decompress(&ci);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    ADD_FAILURE() << "the oracle could not decode";
    return Bare{};
  }
  jpeg_mem_src(&ci, bytes.data(), bytes.size());
  jpeg_read_header(&ci, TRUE);
  b.fileSpace = ci.jpeg_color_space;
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
  if (bmp.Width() != o.width || bmp.Height() != o.height || bmp.PixelFormat() != lv24RGB) return -1;
  int worst = 0;
  for (int y = 0; y < o.height; ++y) {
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
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &mem, &size);
  ci.image_width = w;
  ci.image_height = h;
  ci.input_components = comps;
  ci.in_color_space = cs;
  jpeg_set_defaults(&ci);
  jpeg_set_colorspace(&ci, cs);
  jpeg_set_quality(&ci, 95, TRUE);
  jpeg_start_compress(&ci, TRUE);
  std::vector<uint8_t> row(size_t(w) * comps);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c) row[size_t(x) * comps + c] = sample(x, y, c);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&ci, &r, 1);
  }
  jpeg_finish_compress(&ci);
  std::vector<uint8_t> bytes(mem, mem + size);
  free(mem);
  jpeg_destroy_compress(&ci);
  return bytes;
}

struct ReadResult {
  bool aborted = false;
  std::string error;
};

ReadResult Read(const std::vector<uint8_t>& bytes, TLvBitmap* bmp, TIOParams& p,
                TLvJPEGReadOptions opt = {}) {
  TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
  ReadResult r;
  TProgressRec pr;
  pr.Aborting = &r.aborted;
  opt.ErrorMessage = &r.error;
  ReadJPEGStream(s, nullptr, bmp, false, nullptr, p, pr, opt);
  return r;
}

const std::string& Gradient() {
  static const std::string src = MagickMake("-size 96x64 gradient:red-blue -swirl 90", "grad.png");
  return src;
}

// Offset of the first marker segment with code m, or npos.
size_t FindMarker(const std::vector<uint8_t>& b, uint8_t m) {
  for (size_t i = 2; i + 3 < b.size();) {
    if (b[i] != 0xFF) return std::string::npos;
    if (b[i + 1] == m) return i;
    if (b[i + 1] == 0xDA) return std::string::npos;
    i += 2 + ((b[i + 2] << 8) | b[i + 3]);
  }
  return std::string::npos;
}

std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> s = {0xFF, marker, uint8_t((data.size() + 2) >> 8), uint8_t(data.size() + 2)};
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// Inserts segments right after the start-of-image marker.
std::vector<uint8_t> WithSegments(std::vector<uint8_t> jpeg, const std::vector<std::vector<uint8_t>>& segs) {
  std::vector<uint8_t> ins;
  for (const auto& s : segs) ins.insert(ins.end(), s.begin(), s.end());
  jpeg.insert(jpeg.begin() + 2, ins.begin(), ins.end());
  return jpeg;
}

std::vector<uint8_t> ICCChunk(int seq, int count, const uint8_t* data, size_t n) {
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
    for (int c = 0; c < 4; ++c) ink[c] = uint16_t(65535 - 257 * raw.px[i + c]);
    cmsDoTransform(xf, ink, rgb, 1);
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
  std::vector<uint8_t> icc(kLvCMYKProfileSize);
  uLongf len = uLongf(icc.size());
  EXPECT_EQ(uncompress(icc.data(), &len, kLvCMYKProfileZ, uLong(kLvCMYKProfileZSize)), Z_OK);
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
  EXPECT_EQ(q.InputICCProfile, own);
  EXPECT_EQ(q.JPEG_MarkerList.MarkerType(q.JPEG_MarkerList.IndexOf(0xE2)), 0xE2);
  const uint8_t* px = bmp.GetScanline(0);
  const uint8_t* s = &raw.px[0];
  EXPECT_EQ(px[2], s[3] * s[0] / 255);
}

}  // namespace
