/*
 * Decodes PSD files through TImageIO::LoadFromStreamPSD and checks pixels, parameters and load
 * status against results obtained separately. Files come either from ImageMagick, whose own decode
 * is then the reference, or from BuildPsd, where the test knows each sample and can patch or cut
 * the bytes. Load ties the bitmap, the loader and the outcome together, so a test constructs it
 * from bytes and inspects it afterwards. The native option decides whether the stored pixel format
 * is kept or a display format is made, and several tests load the same bytes both ways.
 */
#include "imageio/formats/psd/psd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "imageio/colorconv.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "support/psdbuild.h"
#include "support/testutil.h"

namespace {

using lvtest::PsdChannel;
using lvtest::PsdDoc;
using lvtest::PsdLayer;
using lvtest::RGBA;

// One read through the load operation, into a memory container.
struct Load {
  // io is given the address of bmp, so bmp must be declared first and the object must not be
  // copied, or the copy's loader would write into the original's bitmap.
  TLvBitmap bmp;
  TImageIO io{&bmp};
  bool ok = false;
  Load() { bmp.SetLocation(lvMemory); }
  // Delegates to the default constructor so that the bitmap is placed in memory before anything is
  // decoded into it.
  explicit Load(const std::vector<uint8_t>& bytes, bool native = false) : Load() { Read(bytes, native); }
  bool Read(const std::vector<uint8_t>& bytes, bool native = false) {
    // Only this one parameter is set per read. Others set on io.Params after default construction
    // reach the load, which is how the thumbnail request further down works.
    io.Params.NativePixelFormat = native;
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    ok = io.LoadFromStreamPSD(s);
    return ok;
  }
  const TLvLoadStatus& Status() const { return io.LoadStatus(); }
};

std::vector<uint8_t> Bytes(const std::string& path) { return lvtest::ReadFileBytes(path); }

// Raw samples as ImageMagick decodes them: `convert FILE -depth D FORMAT:out`.
std::vector<uint8_t> MagickRaw(const std::string& file, const std::string& format, int depth) {
  // The output name depends on the format alone, so a second call with the same format overwrites
  // the first file; the bytes are therefore read back at once. 16-bit samples come out high byte
  // first because of -endian MSB.
  std::string out = lvtest::TempPath("raw." + format);
  if (lvtest::Run("convert " + file + " -endian MSB -depth " + std::to_string(depth) + " " + format + ":" + out) != 0)
    throw std::runtime_error("ImageMagick could not decode " + file);
  return lvtest::ReadFileBytes(out);
}

// The fixed seed makes the picture repeatable. A width of 23 is no multiple of 8, so rows of the
// 1-bit case end in a partly used byte.
const char* kPlasma = "-seed 3 -size 23x11 plasma:fractal";

TEST(PSDReader, MergedPictureAgreesWithImageMagick) {
  struct Case {
    const char* name;
    std::string args;
    int bits, samples;
  } cases[] = {
      {"rgb-rle", std::string(kPlasma) + " -depth 8 -compress RLE", 8, 3},
      {"rgb-raw", std::string(kPlasma) + " -depth 8 -compress None", 8, 3},
      {"grey", std::string(kPlasma) + " -colorspace Gray -depth 8", 8, 1},
      {"bitmap", std::string(kPlasma) + " -monochrome -depth 1", 1, 1},
      {"wide", "-seed 5 -size 700x3 plasma:fractal -depth 8 -compress RLE", 8, 3},
  };
  // The 700-pixel case needs several packets per row, because one PackBits packet covers at most
  // 128 bytes. Without the native option grey is widened to lv24RGB, and only 1-bit documents keep
  // a format of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = lvtest::MagickMake(c.args, std::string(c.name) + ".psd");
    Load l(Bytes(path));
    ASSERT_TRUE(l.ok) << l.Status().Text();
    EXPECT_EQ(lvtest::MaxDiff(lvtest::FromBitmap(l.bmp), lvtest::DecodeWithMagick(path, 0)), 0);
    EXPECT_EQ(l.io.Params.BitsPerSample, c.bits);
    EXPECT_EQ(l.io.Params.SamplesPerPixel, c.samples);
    EXPECT_EQ(l.io.Params.FileType, 24);
    EXPECT_EQ(l.bmp.PixelFormat(), c.bits == 1 ? lv1g : lv24RGB);
  }
}

TEST(PSDReader, DeepAndInkDocumentsKeepTheirSamplesNatively) {
  // 16-bit RGB stays lv48RGB; CMYK stays lvCMYK with the stored (complemented) inks.
  std::string rgb = lvtest::MagickMake(std::string(kPlasma) + " -depth 16", "rgb16.psd");
  Load a(Bytes(rgb), true);
  ASSERT_TRUE(a.ok) << a.Status().Text();
  ASSERT_EQ(a.bmp.PixelFormat(), lv48RGB);
  // The suffix [0] picks the merged picture. Checking the size next, 23 * 11 pixels of 6 bytes,
  // keeps the indexing in the loop within the data.
  std::vector<uint8_t> want = MagickRaw(rgb + "[0]", "rgb", 16);
  ASSERT_EQ(want.size(), size_t(23 * 11 * 6));
  for (int y = 0; y < 11; ++y) {
    const uint8_t* r = a.bmp.GetScanline(y);
    for (int i = 0; i < 23 * 3; ++i) {
      const uint8_t* w = &want[(size_t(y) * 23 * 3 + i) * 2];
      // The bitmap stores the low byte first and the reference the high byte first, so the two are
      // assembled in opposite order.
      ASSERT_EQ(r[2 * i] | r[2 * i + 1] << 8, w[0] << 8 | w[1]) << y << "," << i;
    }
  }
  Load shown(Bytes(rgb));
  EXPECT_EQ(shown.bmp.PixelFormat(), lv24RGB);  // high bytes
  // Both sides are the first pixel's red: byte 2 in the blue-green-red row, and byte 1, the high
  // half of the first 16-bit sample, in the deep row.
  EXPECT_EQ(shown.bmp.GetScanline(0)[2], a.bmp.GetScanline(0)[1]);

  std::string cmyk = lvtest::MagickMake(std::string(kPlasma) + " -colorspace CMYK -depth 8", "cmyk.psd");
  Load k(Bytes(cmyk), true);
  ASSERT_TRUE(k.ok) << k.Status().Text();
  ASSERT_EQ(k.bmp.PixelFormat(), lvCMYK);
  std::vector<uint8_t> inks = MagickRaw(cmyk + "[0]", "cmyk", 8);
  for (int y = 0; y < 11; ++y)
    for (int i = 0; i < 23 * 4; ++i) ASSERT_EQ(k.bmp.GetScanline(y)[i], 255 - inks[size_t(y) * 23 * 4 + i]);
}

// A small RGB document whose merged channels hold v(x, y, channel).
PsdDoc Rgb(int w, int h, int channels = 3, int compression = lvtest::kPsdRLE) {
  PsdDoc d;
  d.cols = w;
  d.rows = h;
  d.channels = channels;
  d.mergedCompression = compression;
  // Channels are separate planes offset by 50, so the first pixel of a three-channel document is
  // 0, 50, 100.
  for (int c = 0; c < channels; ++c) {
    std::vector<uint8_t> plane;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) plane.push_back(uint8_t(x * 7 + y * 13 + c * 50));
    d.merged.push_back(plane);
  }
  return d;
}

TEST(PSDReader, HeaderRulesAndClaimsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    TLvLoadResult why;
  } cases[] = {
      {"signature", 0, {'8', 'B', 'P', 'X'}, lvlrInvalidData},
      {"version 3", 4, {0, 3}, lvlrUnsupported},
      {"no channels", 12, {0, 0}, lvlrInvalidData},
      {"25 channels", 12, {0, 25}, lvlrInvalidData},
      {"depth 20", 22, {0, 20}, lvlrInvalidData},
      {"mode 10", 24, {0, 10}, lvlrInvalidData},
      {"rows above 30000", 14, {0, 0, 0x75, 0x31}, lvlrTooLarge},
      {"columns above 30000", 18, {0, 0, 0x75, 0x31}, lvlrTooLarge},
      {"no rows", 14, {0, 0, 0, 0}, lvlrInvalidData},
      {"depth 4 has no placement", 22, {0, 4}, lvlrUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = lvtest::BuildPsd(Rgb(4, 3));
    // Each case overwrites one header field of an otherwise valid 4x3 document, so the refusal can
    // only stem from that field. The fields are big-endian: 0x7531 is 30001, one above the limit
    // being tested.
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + ptrdiff_t(c.at));
    Load l(b);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.Status().Result, c.why) << l.Status().Text();
  }
  // A large document may be ten times larger a side, but its bytes must back the claim.
  PsdDoc big = Rgb(4, 3);
  big.version = 2;
  std::vector<uint8_t> b = lvtest::BuildPsd(big);
  // 0x0003D090 is 250000, within the larger limit of version 2, but the file holds data for only
  // 4x3 pixels. The time bound checks that the claim is refused up front rather than after working
  // through billions of pixels.
  b[14] = 0, b[15] = 0x03, b[16] = 0xD0, b[17] = 0x90;  // 250000 rows
  b[18] = 0, b[19] = 0x03, b[20] = 0xD0, b[21] = 0x90;
  auto t0 = std::chrono::steady_clock::now();
  Load l(b);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(l.Status().Result, lvlrTooLarge) << l.Status().Text();
}

TEST(PSDReader, MergedDataThatEndEarlyDeliverTheRowsTheyHold) {
  for (int comp : {lvtest::kPsdRaw, lvtest::kPsdRLE, lvtest::kPsdZip}) {
    SCOPED_TRACE(comp);
    PsdDoc d = Rgb(16, 20, 3, comp);
    std::vector<uint8_t> b = lvtest::BuildPsd(d);
    Load whole(b);
    ASSERT_TRUE(whole.ok) << whole.Status().Text();
    // Cut inside the last channel: its later rows are missing.
    b.resize(b.size() - (comp == lvtest::kPsdZip ? 30 : 100));
    Load cut(b);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.Status().Result, lvlrIncomplete) << cut.Status().Text();
    EXPECT_LT(cut.Status().RowsDecoded, 20);
    EXPECT_GT(cut.Status().RowsDecoded, 0);
    // Only delivered rows are compared, and only their 48 pixel bytes, which leaves out any
    // padding at the row's end.
    for (int y = 0; y < cut.Status().RowsDecoded; ++y)
      EXPECT_EQ(0, std::memcmp(cut.bmp.GetScanline(y), whole.bmp.GetScanline(y), 16 * 3)) << y;
  }
}

TEST(PSDReader, PackBitsRunsStopAtTheRowAndItsCount) {
  // One 4-pixel grey row per case; the row's byte count is the coded length given.
  struct Case {
    const char* name;
    // A code byte below 128 copies that many plus one bytes, and one above 128 repeats the next
    // byte 257 minus code times: 0x81 asks for 128 copies and is cut to the row's 4, while 0xFD
    // asks for exactly 4.
    std::vector<uint8_t> coded;
    // The count limits what may be read even if more bytes follow. With count 3, the code 3
    // announces four literals but only 1 and 2 lie within it, so the rest of the row stays 0.
    uint32_t count;
    std::vector<uint8_t> want;
  } cases[] = {
      {"run longer than the row", {0x81, 7}, 2, {7, 7, 7, 7}},
      {"literal longer than the row", {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11, {1, 2, 3, 4}},
      {"128 is no code", {0x80, 0xFD, 5}, 3, {5, 5, 5, 5}},
      {"count ends a literal early", {3, 1, 2, 3, 4}, 3, {1, 2, 0, 0}},
      {"count ends before a run's byte", {0xFD, 9}, 1, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PsdDoc d;
    d.cols = 4, d.rows = 1, d.channels = 1, d.mode = 1;
    std::vector<uint8_t> b = lvtest::BuildPsd(d);
    // The document is built without merged planes, so the test appends the image data itself:
    // compression 1, then the row's two-byte count, both big-endian, then the coded bytes.
    b.insert(b.end(), {0, 1, uint8_t(c.count >> 8), uint8_t(c.count)});
    b.insert(b.end(), c.coded.begin(), c.coded.end());
    Load l(b, true);
    ASSERT_EQ(l.bmp.PixelFormat(), lv8g);
    EXPECT_EQ(std::vector<uint8_t>(l.bmp.GetScanline(0), l.bmp.GetScanline(0) + 4), c.want);
  }
}

TEST(PSDReader, ModesWithoutAnImageMagickWriterArePlacedByTheirRules) {
  {
    // Indexed, with a transparency index: alpha 0 exactly there.
    PsdDoc d;
    d.cols = 3, d.rows = 1, d.channels = 1, d.mode = 2;
    d.colorMode.assign(768, 0);
    // The palette is stored as 256 reds, then 256 greens, then 256 blues. Entry 5 is red 5, green
    // 250, blue 9, and TRGB lists it in the order blue, green, red.
    for (int i = 0; i < 256; ++i) d.colorMode[i] = uint8_t(i), d.colorMode[256 + i] = uint8_t(255 - i), d.colorMode[512 + i] = 9;
    d.resources.push_back({1047, {0, 5}});
    d.merged = {{4, 5, 6}};
    d.mergedCompression = lvtest::kPsdRaw;
    Load l(lvtest::BuildPsd(d), true);
    ASSERT_TRUE(l.ok) << l.Status().Text();
    ASSERT_EQ(l.bmp.PixelFormat(), lv8p);
    EXPECT_EQ(l.bmp.PixelRGB(1, 0), (TRGB{9, 250, 5}));
    EXPECT_EQ(l.bmp.AlphaChannel()->GetScanline(0)[0], 255);
    EXPECT_EQ(l.bmp.AlphaChannel()->GetScanline(0)[1], 0);
  }
  {
    // Lab: a and b are stored offset by 128.
    PsdDoc d;
    d.cols = 2, d.rows = 1, d.mode = 9;
    // Taking 128 from the stored bytes gives the signed values: 128 becomes 0, 200 becomes 72 and
    // 28 becomes -100. The second pixel starts at byte 3, so its a and b are p[4] and p[5].
    d.merged = {{255, 128}, {128, 200}, {128, 28}};
    Load l(lvtest::BuildPsd(d), true);
    ASSERT_EQ(l.bmp.PixelFormat(), lvCIELab);
    const uint8_t* p = l.bmp.GetScanline(0);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(int8_t(p[1]), 0);
    EXPECT_EQ(int8_t(p[4]), 72);
    EXPECT_EQ(int8_t(p[5]), -100);
    Load shown(lvtest::BuildPsd(d));
    EXPECT_EQ(shown.bmp.PixelRGB(0, 0), (TRGB{255, 255, 255}));
  }
  {
    // Grey with one extra channel: the extra one is the alpha; multichannel at 16 bits is grey.
    PsdDoc d;
    d.cols = 2, d.rows = 1, d.channels = 2, d.mode = 1;
    d.merged = {{10, 20}, {0, 255}};
    Load l(lvtest::BuildPsd(d));
    ASSERT_TRUE(l.bmp.HasAlphaChannel());
    EXPECT_EQ(l.bmp.AlphaChannel()->GetScanline(0)[0], 0);
    EXPECT_EQ(l.bmp.PixelRGB(1, 0), (TRGB{20, 20, 20}));
    // Reuses the document with a new mode and depth, so the planes have to be replaced by 16-bit
    // ones as well.
    d.mode = 7, d.depth = 16, d.channels = 2;
    d.merged = {lvtest::Samples({10, 20}, 16), lvtest::Samples({30, 40}, 16)};
    Load m(lvtest::BuildPsd(d), true);
    ASSERT_TRUE(m.ok) << m.Status().Text();
    EXPECT_EQ(m.bmp.PixelFormat(), lv16g);
  }
}

TEST(PSDReader, ResourcesFillTheRecord) {
  PsdDoc d = Rgb(4, 3);
  std::vector<uint8_t> res72 = {0, 72, 0, 0, 0, 2, 0, 2, 0, 150, 0x80, 0, 0, 1, 0, 1};  // 72.0 and 150.5, units cm
  d.resources.push_back({1005, res72});
  d.resources.push_back({1000, {}});  // an empty resource ends nothing
  d.resources.push_back({1060, {'<', 'x', '/', '>'}});
  d.resources.push_back({1057, {0, 0, 0, 1}});  // too short to say anything
  std::vector<uint8_t> icc = LvSRGBProfileBytes();
  d.resources.push_back({1039, icc});
  std::string jpeg = lvtest::MagickMake("-size 8x5 xc:'#306090' -quality 95", "thumb.jpg");
  // 28 header bytes precede the JPEG data in the thumbnail resource. They are all zero here, so
  // the picture's size of 8 has to come from the JPEG itself.
  std::vector<uint8_t> thumb(28, 0);
  std::vector<uint8_t> jb = lvtest::ReadFileBytes(jpeg);
  thumb.insert(thumb.end(), jb.begin(), jb.end());
  d.resources.push_back({1036, thumb});
  std::vector<uint8_t> b = lvtest::BuildPsd(d);
  Load l(b);
  ASSERT_TRUE(l.ok) << l.Status().Text();
  const TIOParams& p = l.io.Params;
  // The values are taken as dots per inch whatever the unit field says, so 72 is not converted
  // from centimetres, and the fraction of 150.5 is dropped.
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.DpiY(), 150);
  EXPECT_EQ(p.XMP_Info, "<x/>");
  // The version resource was too short to be used, so the merged picture counts as present.
  EXPECT_TRUE(p.PSD_HasMergedImage);
  EXPECT_EQ(p.InputICCProfile, icc);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 8);
  EXPECT_FALSE(l.Status().Warnings.empty());  // the short version resource
  EXPECT_EQ(l.bmp.Width(), 4);

  // Constructed empty so that GetThumbnail can be set before reading. The thumbnail, 8 wide, then
  // arrives in the bitmap in place of the 4-wide picture, and its blue may differ by 3 because
  // JPEG is lossy.
  Load t;
  t.io.Params.GetThumbnail = true;
  ASSERT_TRUE(t.Read(b)) << t.Status().Text();
  EXPECT_EQ(t.bmp.Width(), 8);
  EXPECT_NEAR(t.bmp.PixelRGB(3, 2).b, 0x90, 3);
}

}  // namespace
