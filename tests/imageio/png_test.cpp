// PNG reader: pixels against ImageMagick for every colour type and depth, metadata, and
// hand-made files for damage and limits.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/png.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "support/bytes.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

using lvtest::Bytes;
using lvtest::Cat;
using lvtest::PutBE32;

// Holds what one decode leaves behind. DecodeBytes keeps it on the heap because the progress
// record is given the addresses of aborting and status, and the handler appends to progress, so
// the object must not move during the read.
struct Decoded {
  TLvBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TLvLoadStatus status;
  std::vector<int> progress;
};

// Runs the reader over bytes in memory and returns all its results, damaged input included, so
// that a test can look at aborting and status afterwards. An exception from the reader is not
// caught here and reaches the test.
std::unique_ptr<Decoded> DecodeBytes(const Bytes& file, bool native = false, int64_t offset = 0,
                                     bool paramsOnly = false) {
  auto d = std::make_unique<Decoded>();
  d->params.NativePixelFormat = native;
  TLvReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  // A start other than 0 lets a test put the PNG behind other data in the same buffer.
  s.SetPosition(offset);
  TProgressRec rec;
  Decoded* dp = d.get();
  InitProgress(rec, nullptr, &d->aborting, [dp](void*, int per) { dp->progress.push_back(per); }, &d->status);
  ReadPNGStream(s, &d->bmp, d->params, rec, paramsOnly);
  return d;
}

std::unique_ptr<Decoded> DecodeFile(const std::string& path, bool native = false) {
  return DecodeBytes(ReadFileBytes(path), native);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// ImageMagick's decode at 16 bits a sample, reduced to the high byte: what libpng's
// 16-to-8 strip delivers, and the sample itself for files of 8 bits and less.
RGBA MagickHigh(const std::string& path) {
  // The [0] picks the first frame, so that identify prints one width and height pair even for a
  // file of several images.
  std::istringstream dims(Capture("identify -format '%w %h' " + Quote(path + "[0]")));
  RGBA img;
  dims >> img.width >> img.height;
  std::string raw = Capture("convert " + Quote(path) + " -depth 16 -endian MSB rgba:- 2>/dev/null");
  // Four samples a pixel, and two bytes a sample in raw: 33x9 gives n = 1188 and needs 2376 bytes.
  size_t n = size_t(img.width) * img.height * 4;
  // A wrong byte count, as when convert fails and prints nothing, returns a value-initialised
  // picture rather than one filled in part.
  if (raw.size() != n * 2) return RGBA{};
  img.px.resize(n);
  // With MSB order the high byte of sample i is at 2 * i: 0x12FF gives 0x12, cut off and not
  // rounded up to 0x13.
  for (size_t i = 0; i < n; ++i) img.px[i] = static_cast<uint8_t>(raw[2 * i]);
  return img;
}

// ImageMagick's 16-bit grey samples.
std::vector<uint16_t> MagickGrey16(const std::string& path) {
  std::string raw = Capture("convert " + Quote(path) + " -depth 16 -endian MSB gray:- 2>/dev/null");
  std::vector<uint16_t> v(raw.size() / 2);
  // Each byte goes through uint8_t before the shift and the OR. Where char is signed, a byte of
  // 0x80 or more would otherwise be sign-extended and spoil the other half of the sample.
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint16_t>(uint8_t(raw[2 * i]) << 8 | uint8_t(raw[2 * i + 1]));
  return v;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would end the helper and let the test run on. Use it before anything that calls ImageMagick.
#define NEED_MAGICK() \
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed"

// ---- hand-made files

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Packs data as one complete zlib stream, the form that IDAT, zTXt, iCCP and compressed iTXt data
// take.
Bytes Zlib(const Bytes& data) {
  // n starts as the worst-case size, which is the room compress2 may use, and comes back as the
  // length written. The resize then drops the unused tail, which would otherwise end up in the
  // chunk.
  uLongf n = compressBound(data.size());
  Bytes out(n);
  compress2(out.data(), &n, data.data(), data.size(), 9);
  out.resize(n);
  return out;
}

// Builds a PNG in memory chunk by chunk, in the order of the calls. It checks neither order nor
// content and adds no IEND by itself, so tests can build files that are out of order, cut short or
// inconsistent. The methods return the object for chaining.
class PngFile {
 public:
  PngFile() { bytes_ = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }
  // Appends length, type, data and CRC. The length counts the data alone, and type must be four
  // characters or the reader loses its place in the file.
  PngFile& Chunk(const std::string& type, const Bytes& data, bool badCrc = false) {
    PutBE32(bytes_, static_cast<uint32_t>(data.size()));
    // Taken after the length has been written, because PNG computes the CRC over type and data but
    // not over the length.
    size_t start = bytes_.size();
    bytes_.insert(bytes_.end(), type.begin(), type.end());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    uint32_t crc = static_cast<uint32_t>(crc32(0, bytes_.data() + start, static_cast<uInt>(bytes_.size() - start)));
    // Flipping one bit is enough to make the stored CRC differ from the computed one, while the
    // chunk's length and data stay intact.
    PutBE32(bytes_, badCrc ? crc ^ 1 : crc);
    return *this;
  }
  // Colour types used in these tests: 0 grey, 2 RGB, 3 palette, 6 RGBA. The values are written as
  // given, without a check that depth and colour type go together.
  PngFile& IHDR(uint32_t w, uint32_t h, int depth, int colorType, int interlace = 0) {
    Bytes d;
    PutBE32(d, w);
    PutBE32(d, h);
    // The two zeros are the compression and filter methods, which brings the data to the 13 bytes
    // PNG demands: 4 + 4 + 5.
    d.insert(d.end(), {uint8_t(depth), uint8_t(colorType), 0, 0, uint8_t(interlace)});
    return Chunk("IHDR", d);
  }
  // rows: unfiltered row bytes, each given a filter byte of 0.
  PngFile& IDAT(const std::vector<Bytes>& rows) {
    // All rows go into one zlib stream in one chunk. The caller packs the samples: a row of 10
    // pixels at 1 bit is two bytes, one of 4 grey pixels at 16 bits is eight.
    Bytes raw;
    for (const auto& r : rows) {
      raw.push_back(0);
      raw.insert(raw.end(), r.begin(), r.end());
    }
    return Chunk("IDAT", Zlib(raw));
  }
  PngFile& IEND() { return Chunk("IEND", {}); }
  // The reference points into the builder, so the builder must outlive any stream that reads from
  // it.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A small 8-bit RGB picture: row y, pixel x = (x*40, y*40, 200).
std::vector<Bytes> SmallRows(int w = 4, int h = 3) {
  // The casts wrap in tall pictures: row 7 has 7 * 40 = 280, stored as 24. ExpectSmallRGB applies
  // the same casts, so the two must be changed together.
  std::vector<Bytes> rows;
  for (int y = 0; y < h; ++y) {
    Bytes r;
    for (int x = 0; x < w; ++x) r.insert(r.end(), {uint8_t(x * 40), uint8_t(y * 40), 200});
    rows.push_back(r);
  }
  return rows;
}

// Leaves the file without IEND, so that a test can add chunks behind the image data. The caller
// ends it with IEND(), or leaves that out to test its absence.
PngFile SmallRGB(int w = 4, int h = 3) {
  PngFile f;
  f.IHDR(w, h, 8, 2).IDAT(SmallRows(w, h));
  return f;
}

// Checks size and pixels against SmallRows. A failed ASSERT leaves this helper but not the calling
// test; it does keep PixelRGB from being asked for pixels outside a bitmap of the wrong size.
void ExpectSmallRGB(TLvBitmap& bmp, int w = 4, int h = 3) {
  ASSERT_EQ(bmp.Width(), w);
  ASSERT_EQ(bmp.Height(), h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // TRGB lists blue first, PNG red first, so the stored (x*40, y*40, 200) is expected as {200,
      // y*40, x*40}. Pixel (1, 2) is stored as 40, 80, 200 and read as {200, 80, 40}.
      TRGB c = bmp.PixelRGB(x, y);
      EXPECT_EQ(c, (TRGB{200, uint8_t(y * 40), uint8_t(x * 40)})) << x << "," << y;
    }
}

// ---- pixels against the oracle

struct OracleCase {
  // Used both as file name and as the suffix of the test's name, so it must be unique in the table
  // and hold just letters, digits and underscores, as GoogleTest demands.
  const char* name;
  const char* args;  // ImageMagick arguments that make the file
  bool native;
  TLvPixelFormat format;
  // What the reader reports, which is not always the depth in the file: the palette cases expect 8
  // even for files of 1, 2 or 4 bits, while the grey ones expect the file's own depth.
  int bitsPerSample;
  int samplesPerPixel;
  bool alpha;
};

// Without native, 1-bit grey stays lv1g and the other files here become lv24RGB; the two native
// rows expect lv8g and lv8p instead. Alpha is expected for an alpha channel in the file as well as
// for a transparent colour or palette entry.
const OracleCase kOracleCases[] = {
    {"grey1", "-size 33x9 gradient:black-white -define png:bit-depth=1 -define png:color-type=0", false, lv1g, 1, 1, false},
    {"grey1i", "-size 33x9 gradient:black-white -define png:bit-depth=1 -define png:color-type=0 -interlace PNG", false, lv1g, 1, 1, false},
    {"grey2", "-size 33x9 gradient:black-white -define png:bit-depth=2 -define png:color-type=0", false, lv24RGB, 2, 1, false},
    {"grey4i", "-size 33x9 gradient:black-white -define png:bit-depth=4 -define png:color-type=0 -interlace PNG", false, lv24RGB, 4, 1, false},
    {"grey8", "-size 33x9 gradient:black-white -define png:bit-depth=8 -define png:color-type=0", false, lv24RGB, 8, 1, false},
    {"grey8native", "-size 33x9 gradient:black-white -define png:bit-depth=8 -define png:color-type=0", true, lv8g, 8, 1, false},
    {"grey8trns", "-size 33x9 gradient:black-white -define png:bit-depth=8 -define png:color-type=0 -transparent black", false, lv24RGB, 8, 1, true},
    {"grey16", "-size 33x9 gradient:black-white -define png:bit-depth=16 -define png:color-type=0", false, lv24RGB, 16, 1, false},
    {"greyalpha", "-size 33x9 gradient:black-white -transparent black -define png:bit-depth=8 -define png:color-type=4", false, lv24RGB, 8, 2, true},
    {"greyalpha16i", "-size 33x9 gradient:black-white -channel A -fx 'i/w' -define png:bit-depth=16 -define png:color-type=4 -interlace PNG", false, lv24RGB, 16, 2, true},
    {"rgb8", "-size 33x9 gradient:red-blue -define png:format=png24", false, lv24RGB, 8, 3, false},
    {"rgb8trns", "-size 33x9 gradient:red-blue -transparent red -define png:bit-depth=8 -define png:color-type=2", false, lv24RGB, 8, 3, true},
    {"rgb16trns", "-size 33x9 gradient:red-blue -transparent red -define png:bit-depth=16 -define png:color-type=2", false, lv24RGB, 16, 3, true},
    {"rgb16", "-size 33x9 gradient:red-blue -define png:bit-depth=16 -define png:format=png48", false, lv24RGB, 16, 3, false},
    {"rgba8", "-size 33x9 gradient:red-blue -channel A -fx 'j/h' -define png:format=png32", false, lv24RGB, 8, 4, true},
    {"rgba8i", "-size 33x9 gradient:red-blue -channel A -fx 'j/h' -interlace PNG -define png:format=png32", false, lv24RGB, 8, 4, true},
    // Pictures so small that some of the seven passes are empty.
    {"rgba8i1x1", "-size 1x1 xc:'#10203080' -interlace PNG -define png:format=png32", false, lv24RGB, 8, 4, true},
    {"rgba8i5x3", "-size 5x3 gradient:red-blue -channel A -fx 'i/w+0.1' -interlace PNG -define png:format=png32", false, lv24RGB, 8, 4, true},
    {"pal1i3x2", "-size 3x2 pattern:checkerboard -colors 2 -define png:bit-depth=1 -define png:color-type=3 -interlace PNG", false, lv24RGB, 8, 1, false},
    {"rgba16", "-size 33x9 gradient:red-blue -channel A -fx 'i/w' -define png:format=png64", false, lv24RGB, 16, 4, true},
    {"pal1", "-size 33x9 gradient:red-blue -colors 2 -define png:bit-depth=1 -define png:color-type=3", false, lv24RGB, 8, 1, false},
    {"pal1i", "-size 33x9 gradient:red-blue -colors 2 -define png:bit-depth=1 -define png:color-type=3 -interlace PNG", false, lv24RGB, 8, 1, false},
    {"pal2", "-size 33x9 gradient:red-blue -colors 4 -define png:bit-depth=2 -define png:color-type=3", false, lv24RGB, 8, 1, false},
    {"pal4i", "-size 33x9 gradient:red-blue -colors 12 -define png:bit-depth=4 -define png:color-type=3 -interlace PNG", false, lv24RGB, 8, 1, false},
    {"pal8trns", "-size 33x9 gradient:red-blue -colors 40 -transparent red -define png:format=png8", false, lv24RGB, 8, 1, true},
    {"pal8trnsnative", "-size 33x9 gradient:red-blue -colors 40 -transparent red -define png:format=png8", true, lv8p, 8, 1, true},
};

class PngOracle : public ::testing::TestWithParam<OracleCase> {};

// Has ImageMagick make the file, then decodes it twice, by ImageMagick and by the reader, and
// compares the format, the reported parameters and the pixels.
TEST_P(PngOracle, MatchesImageMagick) {
  NEED_MAGICK();
  const OracleCase& c = GetParam();
  std::string path = MagickMake(c.args, std::string(c.name) + ".png");
  RGBA want = MagickHigh(path);
  // Stops here if ImageMagick gave no picture, so that a failure of the tool does not show up as a
  // difference in the reader.
  ASSERT_GT(want.width, 0);
  auto d = DecodeFile(path, c.native);
  EXPECT_FALSE(d->aborting);
  EXPECT_EQ(d->bmp.PixelFormat(), c.format);
  EXPECT_EQ(d->params.BitsPerSample, c.bitsPerSample);
  EXPECT_EQ(d->params.SamplesPerPixel, c.samplesPerPixel);
  EXPECT_EQ(d->params.Width, want.width);
  EXPECT_EQ(d->params.Height, want.height);
  EXPECT_EQ(d->params.ImageCount(), 1);
  // The expectation is taken from the arguments themselves, so a new interlaced row in the table
  // needs no extra column, but must spell the option just this way.
  EXPECT_EQ(d->params.PNG_Interlaced, std::string(c.args).find("-interlace PNG") != std::string::npos);
  EXPECT_EQ(d->bmp.HasAlphaChannel(), c.alpha);
  // No tolerance: both sides keep the high byte of a 16-bit sample, so a reader that rounded would
  // be off by one and fail.
  EXPECT_EQ(MaxDiff(FromBitmap(d->bmp), want), 0);
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(d->progress.empty());
  EXPECT_EQ(d->progress.back(), 100);
}

// Names each instance after its table row, so a failure shows grey4i or pal8trns instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Files, PngOracle, ::testing::ValuesIn(kOracleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngReader, NativeGrey16KeepsLittleEndianSamples) {
  NEED_MAGICK();
  std::string path = MagickMake(
      "-size 40x7 gradient:black-white -define png:bit-depth=16 -define png:color-type=0", "g16n.png");
  std::vector<uint16_t> want = MagickGrey16(path);
  auto d = DecodeFile(path, true);
  ASSERT_EQ(d->bmp.PixelFormat(), lv16g);
  ASSERT_EQ(want.size(), size_t(40 * 7));
  // Mismatches are counted, so that a wrong byte order gives one failure rather than up to 280.
  int mismatches = 0;
  for (int y = 0; y < 7; ++y) {
    const uint8_t* r = d->bmp.GetScanline(y);
    // The low byte comes first in the bitmap: 0x34, 0x12 reads as 0x1234.
    for (int x = 0; x < 40; ++x)
      mismatches += (r[2 * x] | r[2 * x + 1] << 8) != want[size_t(y) * 40 + x];
  }
  EXPECT_EQ(mismatches, 0);
  // Samples must differ in their two bytes, or the test shows nothing of the order.
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](uint16_t v) { return (v & 0xFF) != v >> 8; }));
}

TEST(PngReader, NativePaletteTakesAlphaFromTheTransparencyTable) {
  // Four indices, a table of two entries: indices 2 and 3 are opaque.
  PngFile f;
  f.IHDR(4, 1, 8, 3)
      .Chunk("PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9})
      .Chunk("tRNS", {0, 128})
      .IDAT({{0, 1, 2, 3}})
      .IEND();
  auto d = DecodeBytes(f.bytes(), true);
  ASSERT_EQ(d->bmp.PixelFormat(), lv8p);
  // A native palette bitmap reports all 256 entries in use, although the file's PLTE has four.
  EXPECT_EQ(d->bmp.PaletteUsed(), 256);
  ASSERT_TRUE(d->bmp.HasAlphaChannel());
  const uint8_t* a = d->bmp.AlphaChannel()->GetScanline(0);
  // The first two alphas come from tRNS, by index. The table ends there, and PNG treats entries
  // beyond its end as opaque, hence 255 twice.
  EXPECT_EQ((std::vector<int>{a[0], a[1], a[2], a[3]}), (std::vector<int>{0, 128, 255, 255}));
  EXPECT_FALSE(d->bmp.AlphaChannel()->Full);
  // Index 2 is the third PLTE entry, 0, 0, 255 in the file: blue, which TRGB writes as {255, 0,
  // 0}.
  EXPECT_EQ(d->bmp.PixelRGB(2, 0), (TRGB{255, 0, 0}));
}

TEST(PngReader, OnePixelPalettePicturesMapToTheirEntriesAndKeepTransparency) {
  PngFile f;
  f.IHDR(10, 2, 1, 3)
      .Chunk("PLTE", {255, 0, 0, 0, 0, 255})  // red, blue
      .Chunk("tRNS", {255, 0})
      .IDAT({{0xA5, 0x00}, {0x0F, 0xC0}})
      .IEND();
  auto d = DecodeBytes(f.bytes());
  ASSERT_EQ(d->bmp.PixelFormat(), lv24RGB);
  const TRGB red{0, 0, 255}, blue{255, 0, 0};
  // The IDAT bytes written out as bits, highest bit first: 0xA5 0x00 is 10100101 00 and 0x0F 0xC0
  // is 00001111 11. The last six bits of each second byte are padding. A width of 10 makes the row
  // end inside a byte.
  const char* rows[2] = {"1010010100", "0000111111"};
  ASSERT_TRUE(d->bmp.HasAlphaChannel());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 10; ++x) {
      bool set = rows[y][x] == '1';
      EXPECT_EQ(d->bmp.PixelRGB(x, y), set ? blue : red) << x << "," << y;
      // A set bit is index 1, whose tRNS value is 0; index 0 has 255.
      EXPECT_EQ(d->bmp.AlphaChannel()->GetScanline(y)[x], set ? 0 : 255) << x << "," << y;
    }
}

// ---- metadata

TEST(PngReader, ResolutionBackgroundAndText) {
  NEED_MAGICK();
  std::string path = MagickMake(
      "-size 8x8 xc:gray -density 96 -units PixelsPerInch -background '#336699' -set Author X -define png:format=png24",
      "meta.png");
  auto d = DecodeFile(path);
  d->params.UpdateDpi(dpiCheckValidity);
  // PNG stores density per metre, so 96 per inch becomes about 3780, which is 96.01 on the way
  // back and has to be reported as 96.
  EXPECT_EQ(d->params.DpiX(), 96);
  EXPECT_EQ(d->params.DpiY(), 96);
  EXPECT_EQ(d->params.PNG_Background, (TRGB{0x99, 0x66, 0x33}));
  // The list is searched rather than compared whole, because ImageMagick can write text entries of
  // its own. Keys and values are parallel lists, matched by index.
  bool listed = false;
  for (size_t i = 0; i < d->params.PNG_TextKeys.size(); ++i)
    listed |= d->params.PNG_TextKeys[i] == "Author" && d->params.PNG_TextValues[i] == "X";
  EXPECT_TRUE(listed);
  EXPECT_NE(std::find(d->params.PNG_Chunks.begin(), d->params.PNG_Chunks.end(), "Author=X"),
            d->params.PNG_Chunks.end());
}

TEST(PngReader, BackgroundOfPaletteAndGreyFilesAndTheDefault) {
  PngFile pal;
  pal.IHDR(4, 3, 8, 3)
      .Chunk("PLTE", {10, 20, 30, 40, 50, 60})
      .Chunk("bKGD", {1})
      .IDAT({{0, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1}})
      .IEND();
  // For a palette picture bKGD holds one byte, an index. Index 1 is the entry 40, 50, 60, so {60,
  // 50, 40} with blue first.
  EXPECT_EQ(DecodeBytes(pal.bytes())->params.PNG_Background, (TRGB{60, 50, 40}));

  PngFile grey;
  // bKGD of a grey file is one two-byte sample, here 0x8001. Its high byte 0x80 is expected in all
  // three channels.
  grey.IHDR(4, 1, 16, 0).Chunk("bKGD", {0x80, 0x01}).IDAT({Bytes(8, 0)}).IEND();
  EXPECT_EQ(DecodeBytes(grey.bytes())->params.PNG_Background, (TRGB{0x80, 0x80, 0x80}));

  PngFile none = SmallRGB();
  none.IEND();
  auto d = std::make_unique<Decoded>();
  // The colour must be in params before the read, to show that a file without bKGD leaves it
  // alone. DecodeBytes makes its own params, so this part calls the reader directly.
  d->params.PNG_Background = TRGB{1, 2, 3};
  TLvReadOnlyMemoryStream s(none.bytes().data(), int64_t(none.bytes().size()));
  TProgressRec rec;
  InitProgress(rec, nullptr, &d->aborting, nullptr);
  ReadPNGStream(s, &d->bmp, d->params, rec, false);
  EXPECT_EQ(d->params.PNG_Background, (TRGB{1, 2, 3}));
}

TEST(PngReader, CompressedTextAndXmpFromAnywhereInTheFile) {
  PngFile f = SmallRGB();
  // SmallRGB has already written the image data, so these chunks all come behind it. After the
  // keyword and its zero byte, zTXt has a method byte; iTXt has a compression flag, a method, then
  // language and translated keyword, each ended by a zero. In "Long" the flag is 1 and both
  // strings are empty.
  f.Chunk("zTXt", Cat({Str("Title"), {0, 0}, Zlib(Str("compressed title"))}))
      .Chunk("iTXt", Cat({Str("Note"), {0, 0, 0}, Str("de"), {0}, Str("Notiz"), {0}, Str("plain")}))
      .Chunk("iTXt", Cat({Str("Long"), {0, 1, 0, 0, 0}, Zlib(Str("inflated itxt"))}))
      .Chunk("iTXt", Cat({Str("XML:com.adobe.xmp"), {0, 0, 0, 0, 0}, Str("<x:xmpmeta/>")}))
      .IEND();
  auto d = DecodeBytes(f.bytes());
  EXPECT_FALSE(d->aborting);
  // The XMP packet is missing from this list because it goes to XMP_Info, yet the raw key list
  // below still names it.
  EXPECT_EQ(d->params.PNG_Chunks,
            (std::vector<std::string>{"Title=compressed title", "Note=plain", "Long=inflated itxt"}));
  EXPECT_EQ(d->params.XMP_Info, "<x:xmpmeta/>");
  EXPECT_EQ(d->params.PNG_TextKeys,
            (std::vector<std::string>{"Title", "Note", "Long", "XML:com.adobe.xmp"}));
  EXPECT_EQ(d->params.PNG_TextValues[2], "inflated itxt");
}

TEST(PngReader, RawXmpProfile) {
  std::string xmp = "<x:xmpmeta>A</x:xmpmeta>";
  std::string hex;
  for (unsigned char c : xmp) {
    // Two hex digits and the terminating zero. The loop takes unsigned char so that %02x cannot
    // print a sign-extended value of eight digits.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // The layout of a raw profile: its name, its length in bytes, then hex digits. The length is 24,
  // not the 48 digits. The digits are broken after the 20th to check that line breaks among them
  // are skipped.
  std::string text = "\nxmp\n      " + std::to_string(xmp.size()) + "\n" + hex.substr(0, 20) + "\n" +
                     hex.substr(20) + "\n";
  PngFile f;
  f.IHDR(4, 3, 8, 2)
      .Chunk("zTXt", Cat({Str("Raw profile type xmp"), {0, 0}, Zlib(Str(text))}))
      .IDAT(SmallRows())
      .IEND();
  auto d = DecodeBytes(f.bytes());
  EXPECT_FALSE(d->aborting);
  EXPECT_EQ(d->params.XMP_Info, xmp);
}

TEST(PngReader, IccProfileStartsAfterTheCompressionMethod) {
  Bytes profile(300);
  // A pattern that changes from byte to byte (0, 7, 14, ...) shows up a profile that starts one
  // byte early or late.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7);
  PngFile f;
  f.IHDR(4, 3, 8, 2)
      .Chunk("iCCP", Cat({Str("my profile"), {0, 0}, Zlib(profile)}))
      .IDAT(SmallRows())
      .IEND();
  auto d = DecodeBytes(f.bytes());
  EXPECT_EQ(d->params.InputICCProfile, profile);
  EXPECT_FALSE(d->aborting);  // libpng is not asked to judge the profile
  ExpectSmallRGB(d->bmp);
}

TEST(PngReader, InflatedMetadataIsBounded) {
  // 65 MiB of text in a small chunk: dropped, the picture still loads.
  Bytes bomb = Zlib(Bytes((size_t(65) << 20), 'a'));
  PngFile f = SmallRGB();
  // Both kinds of compressed metadata get the oversized stream. The small text behind them shows
  // that reading goes on after they are dropped.
  f.Chunk("zTXt", Cat({Str("Bomb"), {0, 0}, bomb}))
      .Chunk("iCCP", Cat({Str("p"), {0, 0}, bomb}))
      .Chunk("tEXt", Cat({Str("After"), {0}, Str("kept")}))
      .IEND();
  // Checks the premise: the file itself is below 1 MiB, so the limit under test must act on the
  // inflated size and not on the chunk's length.
  ASSERT_LT(f.bytes().size(), size_t(1) << 20);
  auto d = DecodeBytes(f.bytes());
  EXPECT_FALSE(d->aborting);
  EXPECT_EQ(d->params.PNG_Chunks, (std::vector<std::string>{"After=kept"}));
  EXPECT_TRUE(d->params.InputICCProfile.empty());
  ExpectSmallRGB(d->bmp);
}

// A TIFF-structured EXIF block whose first directory names the camera maker.
Bytes ExifBlock(const std::string& make) {
  // Big-endian TIFF: the mark MM, 42, the offset 8 of the first directory, then one entry with tag
  // 0x010F (Make) and type 2 (text). The make needs at least four characters, since TIFF stores
  // values of up to four bytes in the entry itself instead of at an offset.
  Bytes b = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x0F, 0, 2};
  // The count includes the terminating zero: 8 for "Lorvane".
  PutBE32(b, static_cast<uint32_t>(make.size() + 1));
  // Where the text starts: 8 bytes of header, 2 of entry count, 12 for the entry and 4 for the
  // next-directory offset make 26.
  PutBE32(b, 26);
  PutBE32(b, 0);  // no next directory
  b.insert(b.end(), make.begin(), make.end());
  b.push_back(0);
  return b;
}

TEST(PngReader, ExifChunkWithOrWithoutItsHeader) {
  for (bool header : {false, true}) {
    SCOPED_TRACE(header);
    Bytes block = ExifBlock("Lorvane");
    // The six bytes that precede EXIF data in JPEG files. The reader must find the same block with
    // them or without.
    if (header) block = Cat({Str("Exif"), {0, 0}, block});
    PngFile f = SmallRGB();
    f.Chunk("eXIf", block).IEND();
    auto d = DecodeBytes(f.bytes());
    EXPECT_FALSE(d->aborting);
    EXPECT_TRUE(d->params.EXIF_HasEXIFData);
    EXPECT_EQ(d->params.EXIF_Make, "Lorvane");
  }
}

TEST(PngReader, RawExifProfileWrittenByExiv2) {
  NEED_MAGICK();
  if (!HaveTool("exiv2")) GTEST_SKIP() << "exiv2 is not installed";
  std::string path = MagickMake("-size 8x8 xc:red", "exiv2.png");
  // An ASSERT, because without the tags in the file the checks below would blame the reader for a
  // failure of exiv2.
  ASSERT_EQ(lvtest::Run("exiv2 -M'set Exif.Image.Make Lorvane' -M'set Exif.Image.Model Tester' " + Quote(path)), 0);
  auto d = DecodeFile(path);
  EXPECT_FALSE(d->aborting);
  EXPECT_EQ(d->params.EXIF_Make, "Lorvane");
  EXPECT_EQ(d->params.EXIF_Model, "Tester");
  // A known block is not listed as plain text.
  for (const auto& c : d->params.PNG_Chunks) EXPECT_EQ(c.rfind("Raw profile type exif", 0), std::string::npos);
}

TEST(PngReader, TextChunksKeptAreCounted) {
  PngFile f;
  f.IHDR(4, 3, 8, 2);
  for (int i = 0; i < 1500; ++i) f.Chunk("tEXt", Cat({Str("k" + std::to_string(i)), {0}, Str("v")}));
  f.IDAT(SmallRows()).IEND();
  auto d = DecodeBytes(f.bytes());
  EXPECT_FALSE(d->aborting);
  // 500 of the 1500 texts are dropped without ending the read. This list must stop at exactly
  // 1000, while the key list below may stop a little earlier.
  EXPECT_EQ(d->params.PNG_Chunks.size(), 1000u);
  EXPECT_GE(d->params.PNG_TextKeys.size(), 900u);
  EXPECT_LE(d->params.PNG_TextKeys.size(), 1000u);
  // The two lists are read by a common index, so a limit must not cut one and leave the other
  // longer.
  EXPECT_EQ(d->params.PNG_TextKeys.size(), d->params.PNG_TextValues.size());
  ExpectSmallRGB(d->bmp);
}

// ---- palettes

TEST(PngReader, ShortPaletteCopiesOnlyItsEntries) {
  PngFile f;
  // Pixels 2 and 3 use indices beyond the two palette entries. They are expected to be black,
  // whether the bitmap keeps the indices or is expanded to 24 bits.
  f.IHDR(4, 1, 8, 3).Chunk("PLTE", {1, 2, 3, 4, 5, 6}).IDAT({{0, 1, 2, 3}}).IEND();
  for (bool native : {true, false}) {
    auto d = DecodeBytes(f.bytes(), native);
    ASSERT_EQ(d->params.ColorMapCount(), 2);
    EXPECT_EQ(d->params.ColorMap[1], (TRGB{6, 5, 4}));
    EXPECT_EQ(d->bmp.PixelRGB(1, 0), (TRGB{6, 5, 4})) << native;
    EXPECT_EQ(d->bmp.PixelRGB(2, 0), (TRGB{0, 0, 0})) << native;
    EXPECT_EQ(d->bmp.PixelRGB(3, 0), (TRGB{0, 0, 0})) << native;
  }
}

// ---- damage

TEST(PngReader, TruncatedFileKeepsTheRowsDecoded) {
  NEED_MAGICK();
  // Large enough that the half kept holds several of libpng's 8 KiB input blocks.
  std::string path = MagickMake("-size 128x128 xc: +noise Random -define png:format=png24", "noise.png");
  RGBA full = MagickHigh(path);
  Bytes file = ReadFileBytes(path);
  // Noise hardly compresses: 128 * 128 * 3 is 48 KiB, so about 24 KiB, or half the rows, is left.
  file.resize(file.size() / 2);
  auto d = DecodeBytes(file);
  EXPECT_TRUE(d->aborting);
  EXPECT_EQ(d->status.Result, lvlrIncomplete) << d->status.Text();
  EXPECT_EQ(d->status.RowsTotal, 128);
  // A range, since the exact row depends on how the encoder packed the noise. 32 is the number of
  // rows compared below and must not exceed this lower bound.
  EXPECT_GE(d->status.RowsDecoded, 32);
  EXPECT_LT(d->status.RowsDecoded, 128);
  ASSERT_EQ(d->bmp.Width(), 128);
  RGBA got = FromBitmap(d->bmp);
  // Rows the first half of the data covers came through unchanged.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 128; ++x)
      ASSERT_EQ(0, std::memcmp(got.at(x, y), full.at(x, y), 3)) << x << "," << y;
}

TEST(PngReader, DamageThatEndsOrSparesTheRead) {
  struct Case {
    const char* name;
    Bytes file;
    bool aborts;
    TLvLoadResult reason;
    const char* said;  // in the reason's message, or in the first warning
  };
  // Built by hand, because IDAT() has no way to ask for a wrong CRC. The rows still get their
  // filter bytes, so the CRC is the one thing wrong.
  PngFile badIdat;
  {
    Bytes raw;
    for (const Bytes& r : SmallRows()) {
      raw.push_back(0);
      raw.insert(raw.end(), r.begin(), r.end());
    }
    badIdat.IHDR(4, 3, 8, 2).Chunk("IDAT", Zlib(raw), true).IEND();
  }
  // The same CRC error in a chunk the picture does not need: it is expected as a warning, with the
  // pixels intact.
  PngFile badText = SmallRGB();
  badText.Chunk("tEXt", Cat({Str("k"), {0}, Str("v")}), true).IEND();
  // The first IDAT already holds a whole zlib stream, so these four bytes come after all rows are
  // complete.
  PngFile extra = SmallRGB();
  extra.Chunk("IDAT", {1, 2, 3, 4}).IEND();
  PngFile noEnd = SmallRGB();
  const Case cases[] = {
      {"crc error in the image data", badIdat.bytes(), true, lvlrInvalidData, "CRC error"},
      {"crc error in a text chunk", badText.bytes(), false, lvlrSuccess, "CRC error"},
      {"extra compressed data", extra.bytes(), false, lvlrSuccess, ""},
      {"no end chunk", noEnd.bytes(), false, lvlrSuccess, "after the image data"},
      {"not a png", Str("GIF89a and more bytes"), true, lvlrInvalidData, "PNG signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeBytes(c.file);
    EXPECT_EQ(d->aborting, c.aborts);
    EXPECT_EQ(d->status.Result, c.reason) << d->status.Text();
    // An aborted read explains itself in Message, one that goes on in its first warning. The test
    // for an empty list keeps Warnings[0] from being read where there is none.
    const std::string said = c.aborts ? d->status.Message : d->status.Warnings.empty() ? "" : d->status.Warnings[0];
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (!c.aborts) ExpectSmallRGB(d->bmp);
  }
}

// ---- the call itself

TEST(PngReader, StreamPositionedInsideALargerFile) {
  PngFile f = SmallRGB();
  f.Chunk("tEXt", Cat({Str("Where"), {0}, Str("inside")})).IEND();
  Bytes file = Cat({Str("some container header"), f.bytes()});
  // 21 is the length of "some container header", so the stream stands on the first byte of the PNG
  // signature. Change the two together.
  auto d = DecodeBytes(file, false, 21);
  EXPECT_FALSE(d->aborting);
  ExpectSmallRGB(d->bmp);
  EXPECT_EQ(d->params.PNG_Chunks, (std::vector<std::string>{"Where=inside"}));
}

TEST(PngReader, ParamsOnlyLeavesTheBitmapAlone) {
  PngFile f;
  // 4-bit palette indices, two to a byte, so the row of 4 pixels has two bytes. In pHYs, 0x0B13 is
  // 2835 pixels per metre, or 72 dpi, and the last byte 1 names the metre as unit.
  f.IHDR(4, 1, 4, 3).Chunk("PLTE", {1, 2, 3}).Chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1})
      .IDAT({{0, 0}}).IEND();
  auto d = DecodeBytes(f.bytes(), false, 0, true);
  EXPECT_FALSE(d->aborting);
  EXPECT_TRUE(d->bmp.IsEmpty());
  EXPECT_EQ(d->params.Width, 4);
  // The file has 4 bits, but a palette picture is reported as 8 here too, as it is by a full
  // decode.
  EXPECT_EQ(d->params.BitsPerSample, 8);
  EXPECT_EQ(d->params.SamplesPerPixel, 1);
  EXPECT_EQ(d->params.ColorMapCount(), 1);
  EXPECT_EQ(d->params.DpiX(), 72);
}

TEST(PngReader, AlphaPictureIntoAnAlphaChannelIsRefused) {
  PngFile f;
  f.IHDR(2, 1, 8, 6).IDAT({{1, 2, 3, 4, 5, 6, 7, 8}}).IEND();
  TLvBitmap owner;
  ASSERT_TRUE(owner.Allocate(2, 1, lv24RGB));
  TIOParams params;
  bool aborting = false;
  TProgressRec rec;
  InitProgress(rec, nullptr, &aborting, nullptr);
  TLvReadOnlyMemoryStream s(f.bytes().data(), int64_t(f.bytes().size()));
  // Caught by hand rather than with EXPECT_THROW, because the message is checked as well.
  try {
    ReadPNGStream(s, owner.AlphaChannel(), params, rec, false);
    ADD_FAILURE() << "no error";
  } catch (const ELvException& e) {
    EXPECT_STREQ(e.what(), "Cannot load PNG into alpha channel");
  }
}

TEST(PngReader, StopsWhenTheProgressHandlerAborts) {
  // With 200 rows there are many left when the handler aborts at 10 percent; a picture of three
  // rows could be finished by then.
  PngFile f = SmallRGB(4, 200);
  f.IEND();
  TLvBitmap bmp;
  TIOParams params;
  bool aborting = false;
  int calls = 0;
  TProgressRec rec;
  InitProgress(rec, nullptr, &aborting, [&](void*, int per) {
    ++calls;
    if (per >= 10) aborting = true;
  });
  TLvReadOnlyMemoryStream s(f.bytes().data(), int64_t(f.bytes().size()));
  ReadPNGStream(s, &bmp, params, rec, false);
  EXPECT_TRUE(aborting);
  // Eleven calls are enough to report 0 to 10 percent once each. More would mean that the reader
  // repeats values or goes on after the abort.
  EXPECT_LE(calls, 11);
}

// ---- through the load operation

struct BackgroundView : TLvIOView {
  TLvBitmap bmp;
  uint32_t background = 0;
  // Counted apart from the colour, because background starts at 0 and could not tell "not called"
  // from a call with black.
  int backgroundCalls = 0;
  TLvBitmap* IOCurrentBitmap() override { return &bmp; }
  void IONotify(TLvIOWorkType) override {}
  void IOImageChanged() override {}
  void IOClearModified() override {}
  void IOSetBackground(uint32_t color) override {
    background = color;
    ++backgroundCalls;
  }
};

TEST(PngLoad, BackgroundAndResolutionReachTheIOAndTheView) {
  PngFile f;
  // bKGD of an RGB file has two bytes a channel, of which an 8-bit picture uses the low one: red
  // 0x11, green 0x22, blue 0x33. In pHYs, 0x0EC4 is 3780 per metre, or 96 dpi.
  f.IHDR(4, 3, 8, 2)
      .Chunk("bKGD", {0, 0x11, 0, 0x22, 0, 0x33})
      .Chunk("pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1})
      .IDAT(SmallRows())
      .IEND();
  std::string path = TempPath("bkgd.dat");  // no extension code: found by content
  WriteFileBytes(path, f.bytes());
  BackgroundView view;
  TImageIO io(&view);
  // A start value other than the file's colour, so that the check below proves a change.
  io.Background = 0xFFFFFF;
  EXPECT_TRUE(io.LoadFromFile(path, true));
  EXPECT_EQ(io.Params.FileType, ioPNG);
  // The colour as a number has blue in the high byte and red in the low one.
  EXPECT_EQ(io.Background, 0x332211u);
  // The view keeps its own surround unless the IO is told to change it.
  EXPECT_EQ(view.backgroundCalls, 0);
  EXPECT_EQ(io.Params.DpiX(), 96);
  ExpectSmallRGB(view.bmp);
  io.ChangeBackground = true;
  EXPECT_TRUE(io.LoadFromFile(path, true));
  EXPECT_EQ(view.background, 0x332211u);
  // One call after two loads: the first, made before ChangeBackground was set, did not count.
  EXPECT_EQ(view.backgroundCalls, 1);

  // Without bKGD the IO keeps its colour.
  PngFile plain = SmallRGB();
  plain.IEND();
  TLvMemoryStream s(plain.bytes());
  io.Background = 0x010203;
  EXPECT_TRUE(io.LoadFromStreamPNG(s));
  EXPECT_EQ(io.Background, 0x010203u);
  // The loads before gave 96. This file has no pHYs, so that value must not linger, and 300 is
  // expected instead.
  EXPECT_EQ(io.Params.DpiX(), 300);
}

TEST(PngLoad, DataAfterTheEndChunkOfAFileIsAWarning) {
  // bytes() refers into a temporary builder, so the bytes are copied here, before the temporary
  // ends with the statement.
  Bytes file = SmallRGB().IEND().bytes();
  file.insert(file.end(), {1, 2, 3, 4, 5});
  std::string path = TempPath("trailing.png");
  WriteFileBytes(path, file);
  TLvBitmap bmp;
  TImageIO io(&bmp);
  // The load still succeeds: the extra bytes are reported by number, and the picture is complete.
  EXPECT_TRUE(io.LoadFromFile(path, true));
  EXPECT_EQ(io.LoadStatus().Warnings, (std::vector<std::string>{"5 bytes follow the end of the PNG data"}));
  ExpectSmallRGB(bmp);
}

TEST(PngLoad, ParameterProbeReadsHeadersOnly) {
  PngFile f;
  f.IHDR(7, 5, 16, 6).IDAT({}).IEND();  // no rows: decoding would fail
  TLvMemoryStream s(f.bytes());
  TLvBitmap bmp;
  TImageIO io(&bmp);
  EXPECT_TRUE(io.ParamsFromStream(s, ioPNG));
  EXPECT_EQ(io.Params.Width, 7);
  EXPECT_EQ(io.Params.Height, 5);
  // The depth in the file is reported, although a 24-bit bitmap would hold 8 bits a sample.
  EXPECT_EQ(io.Params.BitsPerSample, 16);
  EXPECT_EQ(io.Params.SamplesPerPixel, 4);
  EXPECT_TRUE(bmp.IsEmpty());
}

}  // namespace
