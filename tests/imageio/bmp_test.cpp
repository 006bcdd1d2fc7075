/*
 * Tests the BMP reader from raw bytes to decoded pixels, partly against ImageMagick's decoding and
 * partly against files assembled byte by byte. A BmpSpec describes a file, MakeBMP serialises it,
 * and a Read runs ReadBMPStream over the bytes and keeps the bitmap, parameters, alpha mask,
 * status and progress for the checks. Files that are valid, cut short or refused are told apart by
 * the aborted flag, the status result and whether the bitmap is empty. The last group goes through
 * TImageIO instead, where the mask has become the bitmap's alpha channel.
 */
#include "imageio/formats/bmp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/errors.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "support/bytes.h"
#include "support/testutil.h"

namespace {

using lvtest::Bytes;
using lvtest::Put16;
using lvtest::Put32;


// A hand-made BMP file: the variants no encoder at hand writes, and damaged ones.
struct BmpSpec {
  // A value of 12 selects the core layout with 16-bit sizes and three-byte palette entries. Other
  // values use the 32-bit layout, cut or zero-padded to this length.
  int32_t headerSize = 40;
  int32_t width = 1;
  int32_t height = 1;
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  std::vector<TRGB> palette;
  // A value of 0 or more is written as given, so that the header can disagree with the palette
  // that follows it.
  int64_t colorsUsed = -1;  // -1: the palette's size
  // Red, green, blue and alpha masks, which directly follow the 40-byte fields. A 56-byte header
  // keeps the four of them, a 52-byte header the first three, a 40-byte header none.
  uint32_t masks[4] = {0, 0, 0, 0};
  bool masksAfterHeader = false;  // the 12 mask bytes after a short header
  // Pixels per metre, written for both axes: 2835 x 0.0254 is about 72. The 12-byte header has no
  // place for it.
  int32_t ppm = 2835;             // 72 dpi
  Bytes data;
  int64_t bfSize = -1;     // -1: the true size
  int64_t offBits = -1;    // -1: where the data start
  int64_t imageSize = -1;  // -1: the data's size
};

// Serialises the info header and palette first, because the file header in front of them needs
// their length for the data offset. The sizes and the offset follow from the contents unless the
// BmpSpec overrides them, which is how the damaged files get false claims.
Bytes MakeBMP(const BmpSpec& s) {
  Bytes h;
  Put32(h, uint32_t(s.headerSize));
  if (s.headerSize == 12) {
    // The cast goes through 32 bits, but Put16 leaves a two-byte field here, so the core layout
    // suits small positive sizes.
    Put16(h, uint32_t(s.width));
    Put16(h, uint32_t(s.height));
    Put16(h, 1);
    Put16(h, s.bitCount);
  } else {
    Put32(h, uint32_t(s.width));
    Put32(h, uint32_t(s.height));
    Put16(h, 1);
    Put16(h, s.bitCount);
    Put32(h, s.compression);
    Put32(h, uint32_t(s.imageSize >= 0 ? s.imageSize : int64_t(s.data.size())));
    Put32(h, uint32_t(s.ppm));
    Put32(h, uint32_t(s.ppm));
    Put32(h, uint32_t(s.colorsUsed >= 0 ? s.colorsUsed : int64_t(s.palette.size())));
    Put32(h, 0);
    for (int i = 0; i < 4; ++i) Put32(h, s.masks[i]);
    // Cuts as well as pads. For a 40-byte header it drops the 16 mask bytes just written, for 16
    // it ends right after the bit count (4+4+4+2+2), and for 124 it adds 68 zeros. The minimum of
    // 4 keeps the size field and prevents a negative length from turning into a huge size_t.
    h.resize(size_t(std::max(s.headerSize, 4)), 0);
    // Must come after the resize, which would otherwise cut these 12 bytes off again.
    if (s.masksAfterHeader)
      for (int i = 0; i < 3; ++i) Put32(h, s.masks[i]);
  }
  // Entries are stored blue, green, red; the fourth, unused byte exists outside the 12-byte
  // header's palette.
  for (const TRGB& c : s.palette) {
    h.push_back(c.b);
    h.push_back(c.g);
    h.push_back(c.r);
    if (s.headerSize != 12) h.push_back(0);
  }
  Bytes f = {'B', 'M'};
  // The file header takes 14 bytes (2+4+4+4). With a 40-byte info header and two colours the
  // pixels start at 14+40+8 = 62.
  const int64_t off = 14 + int64_t(h.size());
  Put32(f, uint32_t(s.bfSize >= 0 ? s.bfSize : off + int64_t(s.data.size())));
  Put32(f, 0);
  Put32(f, uint32_t(s.offBits >= 0 ? s.offBits : off));
  f.insert(f.end(), h.begin(), h.end());
  f.insert(f.end(), s.data.begin(), s.data.end());
  return f;
}

// One call of the reader and everything it produced.
struct Read {
  TLvBitmap bitmap;
  TIOParams params;
  std::unique_ptr<TLvMask> mask;
  bool aborted = false;
  TLvLoadStatus status;
  std::vector<int> progress;

  // For tests that must prepare the bitmap or the parameters before calling Run themselves.
  Read() = default;
  explicit Read(const Bytes& file, bool native = false, bool paramsOnly = false) {
    params.NativePixelFormat = native;
    Run(file, paramsOnly);
  }
  // The stream reads from the caller's bytes and the progress callback captures this object, and
  // both are used within the call alone. The bitmap, parameters and mask are not reset first, so
  // whatever a test put there is what the reader meets.
  void Run(const Bytes& file, bool paramsOnly = false) {
    TLvReadOnlyMemoryStream stream(file.data(), int64_t(file.size()));
    TProgressRec rec;
    InitProgress(rec, nullptr, &aborted, [this](void*, int per) { progress.push_back(per); }, &status);
    // The false after paramsOnly says that the stream starts with the file header;
    // WithoutFileHeaderOrAsResource passes true there for data that start at the info header.
    ReadBMPStream(stream, &bitmap, 0, params, rec, paramsOnly, false, mask, false);
  }
  // The picture as shown with the alpha a load would give it.
  lvtest::RGBA Shown() {
    // The reader returns alpha apart from the bitmap, so it is copied in before the comparison.
    // This changes the bitmap: checks on the bare result belong before this call.
    if (mask) bitmap.AlphaChannel()->CopyFromTLvMask(mask.get());
    return lvtest::FromBitmap(bitmap);
  }
  TRGB At(int x, int y) { return bitmap.PixelRGB(x, y); }
};

// TRGB is initialised in the order blue, green, red, hence red is {0, 0, 255}.
const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0};

// ---- files written by ImageMagick, decoded by it for comparison

TEST(BmpReaderTest, AgreesWithImageMagickOnTheVariantsItWrites) {
  struct Case {
    // Also the stem of the temporary file's name, so it has to be unique among the cases.
    const char* name;
    const char* args;  // convert ARGS OUT
    TIOBMPVersion version;
    int bitCount;
    TLvPixelFormat format;
    bool alpha;
    int fiveBitMask;  // 16-bit data: the low bits a 5/6-bit channel lacks (shifted, not scaled)
  } cases[] = {
      {"v3-24", "-size 7x5 -seed 1 plasma:fractal -define bmp:format=bmp3", ioBMP_BM3, 24, lv24RGB, false, 0},
      {"core-24", "-size 7x5 -seed 1 plasma:fractal -define bmp:format=bmp2", ioBMP_BMOS2V1, 24, lv24RGB, false, 0},
      {"core-8", "-size 6x4 -seed 3 plasma:fractal -colors 200 -type palette -define bmp:format=bmp2", ioBMP_BMOS2V1, 8,
       lv24RGB, false, 0},
      {"v3-8", "-size 9x4 -seed 3 plasma:fractal -colors 100 -type palette -define bmp:format=bmp3", ioBMP_BM3, 8, lv24RGB,
       false, 0},
      {"v3-4", "-size 7x3 -seed 5 plasma:fractal -colors 12 -type palette -define bmp:format=bmp3", ioBMP_BM3, 4, lv24RGB,
       false, 0},
      {"v3-1-bw", "-size 13x5 pattern:checkerboard -monochrome -define bmp:format=bmp3", ioBMP_BM3, 1, lv1g, false, 0},
      {"v3-1-colour", "-size 6x5 xc:red -fill blue -draw 'point 1,1' -type palette -define bmp:format=bmp3", ioBMP_BM3, 1,
       lv24RGB, false, 0},
      {"v3-rle8", "-size 23x9 -seed 4 plasma:fractal -colors 60 -compress RLE -define bmp:format=bmp3", ioBMP_BM3, 8,
       lv24RGB, false, 0},
      {"v3-32-alpha", "-size 6x4 gradient:'rgba(255,0,0,0.2)'-'rgba(0,0,255,0.9)' -define bmp3:alpha=true -define bmp:format=bmp3",
       ioBMP_BM3, 32, lv24RGB, true, 0},
      {"v5-24", "-size 5x3 -seed 2 plasma:fractal -alpha off", ioBMP_V5, 24, lv24RGB, false, 0},
      {"v5-32-alpha", "-size 5x4 gradient:'rgba(255,0,0,0.2)'-'rgba(0,255,0,0.7)'", ioBMP_V5, 32,
       lv24RGB, true, 0},
      {"v5-565", "-size 5x3 -seed 2 plasma:fractal -define bmp:subtype=RGB565", ioBMP_V5, 16, lv24RGB,
       false, 565},
      {"v5-555", "-size 5x3 -seed 2 plasma:fractal -define bmp:subtype=RGB555", ioBMP_V5, 16, lv24RGB,
       false, 555},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = lvtest::MagickMake(c.args, std::string(c.name) + ".bmp");
    Read r(lvtest::ReadFileBytes(path));
    // Stops here on failure, since the checks below read pixels that an aborted read may not have.
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.BMP_Version, c.version);
    // Sixteen-bit files report 5 bits for each of 3 samples, so the product is 15, for 565 data
    // too. A 32-bit file gives 32 and a palette file its index width.
    EXPECT_EQ(r.params.BitsPerSample * r.params.SamplesPerPixel,
              c.bitCount == 16 ? 15 : c.bitCount);
    EXPECT_EQ(r.bitmap.PixelFormat(), c.format);
    EXPECT_EQ(r.mask != nullptr, c.alpha);
    lvtest::RGBA want = lvtest::DecodeWithMagick(path);
    // ImageMagick scales a 5-bit channel to the full byte range while the reader shifts it. Full
    // red is 255 there and 31 << 3 = 248 here; 255 & 0xF8 makes them equal. Green in 565 data has
    // six bits and keeps 0xFC.
    if (c.fiveBitMask) {
      const uint8_t keep[3] = {0xF8, uint8_t(c.fiveBitMask == 565 ? 0xFC : 0xF8), 0xF8};
      for (size_t i = 0; i < want.px.size(); i += 4)
        for (int k = 0; k < 3; ++k) want.px[i + k] &= keep[k];
    }
    EXPECT_EQ(lvtest::MaxDiff(r.Shown(), want), 0);
  }
}

TEST(BmpReaderTest, NativeModeKeepsPalettesAndFourBytePixels) {
  const std::string p8 = lvtest::MagickMake("-size 9x4 -seed 3 plasma:fractal -colors 100 -type palette -define bmp:format=bmp3",
                                            "native8.bmp");
  Read r8(lvtest::ReadFileBytes(p8), true);
  EXPECT_EQ(r8.bitmap.PixelFormat(), lv8p);
  // The palette has the full 2^8 entries for 8-bit pixels, although the picture was reduced to at
  // most 100 colours.
  EXPECT_EQ(r8.bitmap.PaletteUsed(), 256);
  EXPECT_EQ(lvtest::MaxDiff(r8.Shown(), lvtest::DecodeWithMagick(p8)), 0);

  const std::string p32 = lvtest::MagickMake(
      "-size 5x4 gradient:'rgba(255,0,0,0.2)'-'rgba(0,255,0,0.7)'", "native32.bmp");
  Read r32(lvtest::ReadFileBytes(p32), true);
  ASSERT_EQ(r32.bitmap.PixelFormat(), lv32RGB);
  EXPECT_EQ(r32.bitmap.AlphaLocation(), iaRGBA);
  // Natively the alpha stays in the fourth byte of each pixel, so no separate mask is made.
  EXPECT_EQ(r32.mask, nullptr);
  lvtest::RGBA want = lvtest::DecodeWithMagick(p32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      // The scanline holds blue, green, red, alpha and the reference red, green, blue, alpha; the
      // indices 2, 1, 0, 3 below bring them into the same order.
      const uint8_t* p = r32.bitmap.GetScanline(y) + 4 * x;
      const uint8_t* w = want.at(x, y);
      EXPECT_EQ((std::vector<int>{p[2], p[1], p[0], p[3]}), (std::vector<int>{w[0], w[1], w[2], w[3]}))
          << x << "," << y;
    }
}

// ---- hand-made files

TEST(BmpReaderTest, NarrowRowsAndTopDownOrder) {
  // Width 1: four bytes a row, the last one padding; two rows stored bottom first.
  BmpSpec s;
  s.width = 1;
  s.height = 2;
  s.data = {255, 0, 0, 0xEE, 0, 0, 255, 0xEE};  // bottom blue, top red
  Read up(MakeBMP(s));
  ASSERT_FALSE(up.aborted);
  EXPECT_EQ(up.At(0, 0), kRed);
  EXPECT_EQ(up.At(0, 1), kBlue);

  // A negative height marks rows stored from the top down. The parameters report its absolute
  // value, and the picture must equal the one above once the two stored rows are swapped.
  s.height = -2;
  s.data = {0, 0, 255, 0xEE, 255, 0, 0, 0xEE};  // top first
  Read down(MakeBMP(s));
  EXPECT_EQ(down.params.Height, 2);
  EXPECT_EQ(down.At(0, 0), kRed);
  EXPECT_EQ(down.At(0, 1), kBlue);
}

TEST(BmpReaderTest, HeaderVariantsSetVersionAndFields) {
  std::vector<TRGB> pal(256, kBlack);
  pal[7] = kGreen;
  struct Case {
    int32_t headerSize;
    TIOBMPVersion version;
    // 300 is what the parameters show for the 12-byte header, which stores no resolution; the
    // others carry the 2835 pixels per metre of the BmpSpec.
    int dpi;
  } cases[] = {{12, ioBMP_BMOS2V1, 300}, {40, ioBMP_BM3, 72},  {56, ioBMP_V3, 72},   {64, ioBMP_BMOS2V2, 72},
               {108, ioBMP_V4, 72},      {124, ioBMP_V5, 72},  {52, ioBMP_BM, 72},   {200, ioBMP_BM, 72}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headerSize);
    BmpSpec s;
    s.headerSize = c.headerSize;
    s.width = 3;
    s.height = 2;
    s.bitCount = 8;
    s.palette = pal;
    // Two rows of three indices and a padding byte, bottom row first: 7 0 7 is y = 1 and 0 7 0 is
    // y = 0. A palette entry of the wrong size would move entry 7 and lose the green.
    s.data = {7, 0, 7, 0, 0, 7, 0, 0};
    Read r(MakeBMP(s));
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.BMP_Version, c.version);
    // Holds for the 12-byte header too, which has no colour count: the count then follows from the
    // 8 bits a pixel.
    EXPECT_EQ(r.params.ColorMapCount(), 256);
    EXPECT_EQ(r.params.DpiX(), c.dpi);
    EXPECT_EQ(r.params.DpiY(), c.dpi);
    EXPECT_EQ(r.params.ImageCount(), 1);
    EXPECT_EQ(r.At(0, 1), kGreen);
    EXPECT_EQ(r.At(1, 1), kBlack);
    EXPECT_EQ(r.At(1, 0), kGreen);
  }

  // A 16-byte OS/2 2.x header holds no compression and no colour count.
  BmpSpec s;
  s.headerSize = 16;
  s.width = 2;
  s.height = 1;
  s.bitCount = 1;
  s.palette = {kRed, kBlue};
  // 0x40 is 01000000 in binary, so the left pixel is index 0 (red) and the second index 1 (blue).
  s.data = {0x40, 0, 0, 0};
  Read r(MakeBMP(s));
  EXPECT_EQ(r.params.BMP_Version, ioBMP_BM);
  // Taken from the bit count, 2^1, as the header ends before the field that would hold it.
  EXPECT_EQ(r.params.ColorMapCount(), 2);
  EXPECT_EQ(r.At(0, 0), kRed);
  EXPECT_EQ(r.At(1, 0), kBlue);
}

TEST(BmpReaderTest, TwoColourPictures) {
  BmpSpec s;
  s.width = 9;
  s.height = 1;
  s.bitCount = 1;
  // Nine pixels need two bytes, padded to four. 0xA0 is 10100000 and gives pixels 0 and 2; the top
  // bit of 0x80 is pixel 8.
  s.data = {0xA0, 0x80, 0, 0};  // pixels 0, 2 and 8 set
  // The expected format depends on the first two colours. Black and white in either order give
  // lv1g, other pairs lv24RGB unless native mode is on. A missing second entry counts as black, so
  // a palette of white alone acts as white and black. Natively, red and blue still give lv1g,
  // whose set bits show white rather than the palette's colour.
  struct Case {
    std::vector<TRGB> palette;
    bool native;
    TLvPixelFormat format;
    TRGB set, clear;
  } cases[] = {
      {{kBlack, kWhite}, false, lv1g, kWhite, kBlack},
      {{kWhite, kBlack}, false, lv1g, kBlack, kWhite},  // inverted, so that 1 is white
      {{kWhite, kBlack}, true, lv1g, kBlack, kWhite},
      {{kRed, kBlue}, false, lv24RGB, kBlue, kRed},
      {{kRed, kBlue}, true, lv1g, kWhite, kBlack},
      // Any palette other than black and white keeps its colours; an index past it is black.
      {{kRed}, false, lv24RGB, kBlack, kRed},
      {{kWhite}, false, lv1g, kBlack, kWhite},
      {{kGreen, kBlue, kRed, kWhite}, false, lv24RGB, kBlue, kGreen},
      {{kBlack, kWhite, kRed, kRed}, false, lv1g, kWhite, kBlack},
  };
  for (const auto& c : cases) {
    // The colour count written to the header follows the palette's size, so the one-colour and
    // four-colour cases also declare 1 and 4.
    s.palette = c.palette;
    Read r(MakeBMP(s), c.native);
    ASSERT_EQ(r.bitmap.PixelFormat(), c.format);
    for (int x = 0; x < 9; ++x)
      EXPECT_EQ(r.At(x, 0), (x == 0 || x == 2 || x == 8) ? c.set : c.clear) << x;
  }
}

TEST(BmpReaderTest, TwoBitPicturesGoThroughThePalette) {
  // Four pixels a byte, the leftmost in the top bits; rows stored bottom first.
  BmpSpec s;
  s.width = 5;
  s.height = 2;
  s.bitCount = 2;
  s.palette = {kBlack, kRed, kGreen, kBlue};
  // 0x1B is 00 01 10 11, the indices 0 to 3 from left to right, and 0x40 starts with 01. The upper
  // row has 0xE4, which is 11 10 01 00, and then 0xC0, which starts with 11. Two zero bytes pad
  // each row to four.
  s.data = {0x1B, 0x40, 0, 0, 0xE4, 0xC0, 0, 0};
  Read r(MakeBMP(s));
  ASSERT_FALSE(r.aborted) << r.status.Text();
  EXPECT_EQ(r.params.BitsPerSample, 2);
  ASSERT_EQ(r.bitmap.PixelFormat(), lv24RGB);
  const TRGB top[5] = {kBlue, kGreen, kRed, kBlack, kBlue}, bottom[5] = {kBlack, kRed, kGreen, kBlue, kRed};
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(r.At(x, 0), top[x]) << x;
    EXPECT_EQ(r.At(x, 1), bottom[x]) << x;
  }
  // Natively each 2-bit index is widened to a byte of its own, and the palette has 2^2 = 4
  // entries.
  Read native(MakeBMP(s), true);
  ASSERT_EQ(native.bitmap.PixelFormat(), lv8p);
  EXPECT_EQ(native.bitmap.PaletteUsed(), 4);
  const uint8_t* row = native.bitmap.GetScanline(0);
  EXPECT_EQ((std::vector<int>{row[0], row[1], row[2], row[3], row[4]}), (std::vector<int>{3, 2, 1, 0, 3}));
}

TEST(BmpReaderTest, JPEGAndPNGPixelsGoToTheirReaders) {
  struct Case {
    const char* name;
    const char* args;
    uint32_t compression;
    TIOBMPCompression recorded;
    bool alpha;
  } cases[] = {
      {"payload.jpg", "-size 9x7 -seed 4 plasma:fractal -quality 92", 4, ioBMP_JPEG, false},
      {"payload.png", "-size 9x7 gradient:'rgba(255,0,0,0.3)'-'rgba(0,0,255,0.9)'", 5, ioBMP_PNG, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = lvtest::MagickMake(c.args, c.name);
    BmpSpec s;
    s.width = 9;
    s.height = 7;
    // A count of 0 is accepted with compression 4 or 5, where the embedded stream describes its
    // own pixels. VariantsNotDecodedAreRefusedByName shows it refused otherwise.
    s.bitCount = 0;
    s.compression = c.compression;
    s.ppm = 3937;  // 100 dpi: the bitmap's own resolution stands
    s.data = lvtest::ReadFileBytes(path);
    Read r(MakeBMP(s));
    ASSERT_FALSE(r.aborted) << r.status.Text();
    EXPECT_EQ(r.params.BMP_Compression, c.recorded);
    EXPECT_EQ(r.params.BMP_Version, ioBMP_BM3);
    EXPECT_EQ(r.params.DpiX(), 100);
    EXPECT_EQ(r.params.Width, 9);
    // Alpha from an embedded PNG arrives in the bitmap's own alpha channel rather than in the
    // mask, hence the plain FromBitmap below instead of Shown.
    EXPECT_EQ(r.bitmap.HasAlphaChannel(), c.alpha);
    // One level of difference is allowed, since JPEG decoders may round differently.
    EXPECT_LE(lvtest::MaxDiff(lvtest::FromBitmap(r.bitmap), lvtest::DecodeWithMagick(path)), 1);

    // A damaged stream fails with the stream reader's reason.
    s.data.resize(40);
    Read cut(MakeBMP(s));
    EXPECT_TRUE(cut.aborted);
    EXPECT_TRUE(cut.status.Failed());
    EXPECT_EQ(cut.status.Message.find("BMP"), std::string::npos) << cut.status.Message;
  }
}

TEST(BmpReaderTest, SixteenBitChannelsAreShiftedIntoPlace) {
  struct Case {
    const char* name;
    int32_t headerSize;
    uint32_t compression;
    // Channel masks, written when the compression is 3. The zeros belong to compression 0, where
    // the 5-5-5 layout applies without masks.
    uint32_t r, g, b;
    uint16_t value;
    TRGB want;
  } cases[] = {
      {"555 default", 40, 0, 0, 0, 0, 0x7FFF, TRGB{248, 248, 248}},
      {"555 default", 40, 0, 0, 0, 0, 0x7C00, TRGB{0, 0, 248}},
      {"565 fields", 40, 3, 0xF800, 0x07E0, 0x001F, 0x07E0, TRGB{0, 252, 0}},
      {"565 fields", 40, 3, 0xF800, 0x07E0, 0x001F, 0xF81F, TRGB{248, 0, 248}},
      {"565 in a v3 header", 56, 3, 0xF800, 0x07E0, 0x001F, 0x8410, TRGB{128, 128, 128}},
      // Masks narrower than a byte shift left rather than by a negative amount.
      {"222", 40, 3, 0x0030, 0x000C, 0x0003, 0x003F, TRGB{192, 192, 192}},
      {"grey", 40, 3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xAB12, TRGB{0xAB, 0xAB, 0xAB}},
      // Other layouts: each channel's top bits at the top of its byte, wherever it lies.
      {"555 with blue on top", 40, 3, 0x001F, 0x03E0, 0x7C00, 0x7C00, TRGB{248, 0, 0}},
      {"555 with blue on top", 40, 3, 0x001F, 0x03E0, 0x7C00, 0x001F, TRGB{0, 0, 248}},
      {"444 above a spare bit", 40, 3, 0x1E00, 0x01E0, 0x001E, 0x1FFE, TRGB{240, 240, 240}},
      {"444 above a spare bit", 40, 3, 0x1E00, 0x01E0, 0x001E, 0x0002, TRGB{16, 0, 0}},
      {"3-10-3", 40, 3, 0xE000, 0x1FF8, 0x0007, 0xFFFF, TRGB{224, 255, 224}},
      {"3-10-3", 40, 3, 0xE000, 0x1FF8, 0x0007, 0x0020, TRGB{0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.headerSize = c.headerSize;
    s.width = 1;
    s.bitCount = 16;
    s.compression = c.compression;
    s.masks[0] = c.r;
    s.masks[1] = c.g;
    s.masks[2] = c.b;
    // A 40-byte header has no room for masks, so they follow it. The 56-byte header already
    // contains them, and a second copy would not be part of that layout.
    s.masksAfterHeader = c.compression == 3 && c.headerSize == 40;
    // Pixels are little-endian, low byte first, and two bytes pad the row to four. For the last
    // case, 0x0020 under the green mask 0x1FF8 is 4 of 10 bits; the top eight of those ten give 4
    // >> 2 = 1.
    s.data = {uint8_t(c.value), uint8_t(c.value >> 8), 0, 0};
    Read r(MakeBMP(s));
    // The reported depth is 5 for each of these layouts, whatever the masks' widths.
    EXPECT_EQ(r.params.BitsPerSample, 5);
    EXPECT_EQ(r.At(0, 0), c.want) << int(r.At(0, 0).b) << " " << int(r.At(0, 0).g) << " " << int(r.At(0, 0).r);
  }
  // Grey data natively: the 16-bit values themselves.
  BmpSpec s;
  s.width = 1;
  s.bitCount = 16;
  s.compression = 3;
  // Three identical full masks mark the data as grey, with the whole 16-bit word as its value.
  s.masks[0] = s.masks[1] = s.masks[2] = 0xFFFFFFFF;
  s.masksAfterHeader = true;
  s.data = {0x12, 0xAB, 0, 0};
  Read r(MakeBMP(s), true);
  ASSERT_EQ(r.bitmap.PixelFormat(), lv16g);
  // Low byte first, as in the file: the value is 0xAB12.
  EXPECT_EQ(r.bitmap.GetScanline(0)[0], 0x12);
  EXPECT_EQ(r.bitmap.GetScanline(0)[1], 0xAB);
  // A view's legacy storage holds no lv16g: its lv8g gets the high bytes.
  Read legacy;
  // The storage has to be chosen before the read, because the reader picks its pixel format by it.
  legacy.bitmap.SetLocation(lvTBitmap);
  legacy.params.NativePixelFormat = true;
  legacy.Run(MakeBMP(s));
  ASSERT_EQ(legacy.bitmap.PixelFormat(), lv8g);
  EXPECT_EQ(legacy.bitmap.GetScanline(0)[0], 0xAB);
}

TEST(BmpReaderTest, ThirtyTwoBitAlphaBecomesAMaskOnlyWhenItMeansSomething) {
  // Builds one 32-bit pixel for each alpha value in stored order. Blue grows by 10 a pixel, so a
  // check can tell which pixel it got; four-byte pixels need no row padding.
  auto pixels = [](std::vector<uint8_t> alphas) {
    Bytes d;
    for (size_t i = 0; i < alphas.size(); ++i) {
      d.push_back(uint8_t(10 * i));  // blue
      d.push_back(20);
      d.push_back(30);
      d.push_back(alphas[i]);
    }
    return d;
  };
  BmpSpec s;
  s.width = 2;
  s.height = 2;
  s.bitCount = 32;
  // Stored rows: bottom (alpha 1, 2), then top (alpha 3, 4).
  for (int32_t h : {2, -2}) {
    SCOPED_TRACE(h);
    s.height = h;
    s.data = pixels({1, 2, 3, 4});
    Read r(MakeBMP(s));
    ASSERT_NE(r.mask, nullptr);
    EXPECT_EQ(r.mask->BitsPerPixel(), 8);
    // The first stored row is y = 1 for a positive height and y = 0 for a negative one. The mask
    // must be turned over together with the colours.
    const int bottom = h > 0 ? 1 : 0, top = 1 - bottom;
    EXPECT_EQ(r.mask->GetScanline(bottom)[0], 1);
    EXPECT_EQ(r.mask->GetScanline(bottom)[1], 2);
    EXPECT_EQ(r.mask->GetScanline(top)[0], 3);
    EXPECT_EQ(r.mask->GetScanline(top)[1], 4);
    EXPECT_EQ(r.At(1, bottom), (TRGB{10, 20, 30}));
  }
  s.height = 2;
  // An alpha that is 0 throughout or 255 throughout carries no information, so the result is plain
  // lv24RGB without a mask.
  for (uint8_t a : {0, 255}) {
    s.data = pixels({a, a, a, a});
    Read r(MakeBMP(s));
    EXPECT_EQ(r.mask, nullptr) << int(a);
    EXPECT_EQ(r.bitmap.PixelFormat(), lv24RGB);
  }
  // Masks after a short header: the alpha is never used, and natively it stays lv24RGB.
  s.compression = 3;
  s.masks[0] = 0x00FF0000;
  s.masks[1] = 0x0000FF00;
  s.masks[2] = 0x000000FF;
  s.masksAfterHeader = true;
  s.data = pixels({1, 2, 3, 4});
  for (bool native : {false, true}) {
    Read r(MakeBMP(s), native);
    EXPECT_EQ(r.mask, nullptr);
    EXPECT_EQ(r.bitmap.PixelFormat(), lv24RGB);
    EXPECT_EQ(r.At(1, 1), (TRGB{10, 20, 30}));
  }
  // Wide masks are scaled down, narrow ones up.
  s.headerSize = 56;
  // The masks now lie inside the 56-byte header, so the copy behind it must go or it would shift
  // the layout.
  s.masksAfterHeader = false;
  // Twelve bits, all set, are 4095, and 4095 >> 4 = 255. The six green bits go the other way, 63
  // << 2 = 252, and the fourteen blue ones give 16383 >> 6 = 255.
  s.masks[0] = 0xFFF00000;  // 12 bits of red
  s.masks[1] = 0x000FC000;  // 6 bits of green
  s.masks[2] = 0x00003FFF;  // 14 bits of blue
  s.masks[3] = 0;
  s.width = 1;
  s.height = 1;
  s.data = {0xFF, 0xFF, 0xFF, 0xFF};  // every channel full
  Read r(MakeBMP(s));
  EXPECT_EQ(r.At(0, 0), (TRGB{255, 252, 255}));
}

TEST(BmpReaderTest, RleCommands) {
  const std::vector<TRGB> pal4 = {kBlack, kRed, kGreen, kBlue};
  struct Case {
    const char* name;
    int bitCount;
    int width, height;
    // Pairs of count and value; a count of 0 introduces a command: 0 ends the line, 1 ends the
    // picture, 2 moves by the next two bytes, and 3 or more copies that many indices, filled to an
    // even number of bytes. In the delta case, a run of two leaves x at 2, and the move by (2, 1)
    // puts the blue pixel at x = 4, one row up.
    Bytes rle;
    std::vector<std::string> rows;  // top first, one letter a pixel: k r g b, '.' untouched
    int64_t rowsDecoded = -1;       // the data end before the picture does: rows reached
  } cases[] = {
      {"rle8 run, absolute, end of line", 8, 5, 2,
       {2, 1, 0, 3, 2, 3, 1, 0, 0, 0, 5, 2, 0, 1},
       {"ggggg", "rrgbr"}},
      {"rle8 delta in the middle of a row", 8, 6, 3,
       {2, 1, 0, 2, 2, 1, 1, 3, 0, 1},
       {"......", "....b.", "rr...."}},
      {"rle8 runs past the right edge are cut", 8, 3, 1, {9, 2, 0, 1}, {"ggg"}},
      {"rle8 absolute run longer than the data", 8, 6, 1, {0, 200, 1, 2, 3}, {"rgb..."}, 0},
      {"rle8 ending inside the second row", 8, 2, 3, {2, 1, 0, 0, 1, 2}, {"..", "g.", "rr"}, 1},
      {"rle8 ending with the top row, without a closing command", 8, 2, 2, {2, 1, 0, 0, 2, 3}, {"bb", "rr"}},
      {"rle4 nibbles alternate, index 9 is dropped", 4, 6, 2,
       {4, 0x12, 0, 0, 0, 4, 0x39, 0x23, 0, 1},
       {"bgb...", "rgrg.."}},
      {"rle4 absolute run of three bytes and its fill byte", 4, 7, 1,
       {0, 5, 0x12, 0x31, 0x20, 0x00, 1, 0x30, 0, 1},
       {"rgbrgb."}},
      {"end of line past the top stops", 8, 2, 1, {0, 0, 2, 1}, {".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.width = c.width;
    s.height = c.height;
    s.bitCount = uint16_t(c.bitCount);
    // Compression 1 is RLE8 and 2 is RLE4; the reader refuses either one with the other's bit
    // count.
    s.compression = c.bitCount == 8 ? 1 : 2;
    s.palette = pal4;
    s.data = c.rle;
    const Bytes file = MakeBMP(s);
    // Untouched pixels keep what the container held: paint it first.
    Read r;
    // The reader keeps a container that already has the right size and format. The grey is not in
    // the palette, so a pixel that the commands skip is recognisable as '.'.
    ASSERT_TRUE(r.bitmap.Allocate(c.width, c.height, lv24RGB, double(0x808080)));
    r.Run(file);
    if (c.rowsDecoded < 0) {
      ASSERT_FALSE(r.aborted) << r.status.Text();
    } else {
      EXPECT_EQ(r.status.Result, lvlrIncomplete);
      // Counts finished rows. With {2, 1, 0, 0, 1, 2} the first row is closed and the second gets
      // one of its two pixels, so the count is 1, yet that pixel is delivered.
      EXPECT_EQ(r.status.RowsDecoded, c.rowsDecoded);
      EXPECT_EQ(r.status.RowsTotal, c.height);
    }
    EXPECT_EQ(r.params.BMP_Compression, ioBMP_RLE);
    for (int y = 0; y < c.height; ++y) {
      std::string got;
      for (int x = 0; x < c.width; ++x) {
        // A colour from outside both the palette and the paint becomes '?', which matches no
        // expected row.
        TRGB p = r.At(x, y);
        got += p == kBlack ? 'k' : p == kRed ? 'r' : p == kGreen ? 'g' : p == kBlue ? 'b'
             : p == TRGB{0x80, 0x80, 0x80} ? '.' : '?';
      }
      EXPECT_EQ(got, c.rows[y]) << "row " << y;
    }
  }
}

TEST(BmpReaderTest, RleIndicesDeliveredNativelyKeepTheirValues) {
  BmpSpec s;
  s.width = 4;
  s.height = 1;
  s.bitCount = 4;
  s.compression = 2;
  s.palette = {kBlack, kRed};
  // A run of four whose byte 0x1F alternates its two nibbles: 1, 15, 1, 15.
  s.data = {4, 0x1F, 0, 1};
  Read r(MakeBMP(s), true);
  ASSERT_EQ(r.bitmap.PixelFormat(), lv8p);
  // The palette is filled up to 2^4 entries although the file has two, so index 15 stays valid and
  // shows black.
  EXPECT_EQ(r.bitmap.PaletteUsed(), 16);
  const uint8_t* row = r.bitmap.GetScanline(0);
  EXPECT_EQ((std::vector<int>{row[0], row[1], row[2], row[3]}), (std::vector<int>{1, 15, 1, 15}));
  EXPECT_EQ(r.At(0, 0), kRed);
  EXPECT_EQ(r.At(1, 0), kBlack);  // past the colour map
}

// The rows the data reach are delivered; the read says it is short and by how much.
void ExpectIncomplete(const Read& r, int64_t rows, int64_t total) {
  // The aborted flag is set for a short file too; the status result is what separates it from a
  // refusal, and the bitmap still holds the decoded rows.
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.status.Result, lvlrIncomplete) << r.status.Text();
  EXPECT_EQ(r.status.RowsDecoded, rows);
  EXPECT_EQ(r.status.RowsTotal, total);
}

TEST(BmpReaderTest, DamagedFilesDeliverWhatWasDecoded) {
  const std::vector<TRGB> pal4 = {kBlack, kRed, kGreen, kBlue};
  {
    // RLE8 data cut short, while the file header and image size claim far more.
    BmpSpec s;
    s.width = 4;
    s.height = 3;
    s.bitCount = 8;
    s.compression = 1;
    s.palette = pal4;
    // A full row of four red pixels, an end of line, then two green ones of the second row. One
    // row of three is complete, in spite of the sizes claimed below.
    s.data = {4, 1, 0, 0, 2, 2};
    s.bfSize = 1'000'000'000;
    s.imageSize = 500'000'000;
    Read r(MakeBMP(s));
    ExpectIncomplete(r, 1, 3);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r.At(x, 2), kRed);
    EXPECT_EQ(r.At(1, 1), kGreen);
  }
  {
    // RLE8 indices beyond a short palette give black.
    BmpSpec s;
    s.width = 2;
    s.bitCount = 8;
    s.compression = 1;
    s.palette = pal4;
    // Index 200 lies far past the four palette entries, and the pixel after it must still land at
    // x = 1.
    s.data = {1, 200, 1, 3, 0, 1};
    Read r(MakeBMP(s));
    EXPECT_EQ(r.At(0, 0), kBlack);
    EXPECT_EQ(r.At(1, 0), kBlue);
  }
  {
    // Plain 24-bit rows cut inside the second stored row.
    BmpSpec s;
    s.width = 2;
    s.height = 3;
    // A row is 2 x 3 bytes plus 2 of padding. Of these 13 bytes 8 make the bottom row; the other 5
    // hold one whole blue pixel and part of the next, so y = 1 is shown but not counted.
    s.data = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255};
    Read r(MakeBMP(s));
    ExpectIncomplete(r, 1, 3);
    EXPECT_EQ(r.At(1, 2), kRed);
    EXPECT_EQ(r.At(0, 1), kBlue);
  }
  {
    // Plain 8-bit rows cut short; a colour count past 256 means the full 2^8.
    BmpSpec s;
    s.width = 3;
    s.height = 2;
    s.bitCount = 8;
    s.palette = pal4;
    // The file still has just four entries. The pixels are found through the data offset, not by
    // skipping as many colours as are claimed.
    s.colorsUsed = 100000;
    s.data = {1, 2, 3, 0, 3};
    Read r(MakeBMP(s));
    ExpectIncomplete(r, 1, 2);
    EXPECT_EQ(r.params.ColorMapCount(), 256);
    EXPECT_EQ(r.At(2, 1), kBlue);
  }
  {
    // A last row that lacks only its padding holds all its pixels: the picture is whole.
    BmpSpec s;
    s.width = 3;
    s.height = 2;
    s.bitCount = 8;
    s.palette = pal4;
    s.data = {1, 1, 1, 0, 2, 2, 2};
    Read r(MakeBMP(s));
    EXPECT_FALSE(r.aborted) << r.status.Text();
    EXPECT_EQ(r.At(2, 0), kGreen);
  }
  {
    // Pixel data offset beyond the end of the file.
    BmpSpec s;
    s.width = 2;
    s.data = {1, 2, 3, 4, 5, 6, 0, 0};
    // No row can be read, but the headers are sound, so the container is made at its full size and
    // the status says 0 of 1 rows.
    s.offBits = 0x7FFFFFF0;
    Read r(MakeBMP(s));
    ExpectIncomplete(r, 0, 1);
    EXPECT_EQ(r.bitmap.Width(), 2);
  }
}

TEST(BmpReaderTest, RefusalsAndHeaderOnlyReads) {
  BmpSpec good;
  good.width = 2;
  good.height = 2;
  // Two rows of 2 x 3 bytes and 2 of padding, 16 in all.
  good.data.assign(16, 0x40);
  {
    Bytes f = MakeBMP(good);
    f[0] = 'X';
    Read r(f);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.status.Result, lvlrInvalidData);
    EXPECT_TRUE(r.bitmap.IsEmpty());
  }
  {
    Bytes f = MakeBMP(good);
    // Offset 14 is the first byte after the file header, the low byte of the header size; the two
    // bytes make it 65535.
    f[14] = 0xFF;  // header size beyond the stream
    f[15] = 0xFF;
    Read r(f);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.status.Result, lvlrInvalidData);
    EXPECT_TRUE(r.bitmap.IsEmpty());
  }
  // A zero width or height is not an error: the read succeeds, records the size and leaves the
  // bitmap empty.
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
    BmpSpec s = good;
    s.width = w;
    s.height = h;
    Read r(MakeBMP(s));
    EXPECT_FALSE(r.aborted);
    EXPECT_TRUE(r.bitmap.IsEmpty());
    EXPECT_EQ(r.params.Width, w);
    EXPECT_EQ(r.params.Height, h);
  }
  {
    Read r(MakeBMP(good), false, true);  // parameters only
    EXPECT_FALSE(r.aborted);
    EXPECT_TRUE(r.bitmap.IsEmpty());
    EXPECT_EQ(r.params.Width, 2);
    EXPECT_EQ(r.params.BitsPerSample, 8);
    EXPECT_EQ(r.params.SamplesPerPixel, 3);
  }
}

TEST(BmpReaderTest, VariantsNotDecodedAreRefusedByName) {
  // The header size matters to the meaning of the compression: 3 is bit fields and 4 is JPEG in a
  // 40-byte header, but in the 64-byte OS/2 header they are Huffman 1D and RLE24.
  struct Case {
    const char* name;
    int32_t headerSize;
    uint16_t bitCount;
    uint32_t compression;
    const char* message;
  } cases[] = {
      {"bit count 48", 40, 48, 0, "BMP bit count 48 is not supported"},
      {"bit count 3", 40, 3, 0, "BMP bit count 3 is not supported"},
      {"bit count 0 without a JPEG or PNG", 40, 0, 0, "BMP bit count 0 is not supported"},
      {"unknown compression", 40, 8, 7, "BMP compression 7 is not supported"},
      {"alpha bit fields", 40, 32, 6, "BMP compression 6 (bit fields with alpha) is not supported"},
      {"CMYK", 40, 24, 11, "BMP compression 11 (CMYK) is not supported"},
      {"RLE8 of 16-bit pixels", 40, 16, 1, "BMP compression 1 (RLE8) with 16 bits a pixel is not supported"},
      {"RLE4 of 8-bit pixels", 40, 8, 2, "BMP compression 2 (RLE4) with 8 bits a pixel is not supported"},
      {"bit fields of 1-bit pixels", 40, 1, 3, "BMP compression 3 (bit fields) with 1 bit a pixel is not supported"},
      {"OS/2 Huffman", 64, 1, 3, "BMP compression 3 (Huffman 1D) is not supported"},
      {"OS/2 RLE24", 64, 24, 4, "BMP compression 4 (RLE24) is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.headerSize = c.headerSize;
    s.width = 2;
    s.height = 2;
    s.bitCount = c.bitCount;
    s.compression = c.compression;
    // Adds a colour map for bit counts that use one, so the refusal comes from the tested
    // combination and not from a missing palette.
    if (c.bitCount <= 8 && c.bitCount > 0) s.palette = {kRed, kBlue};
    s.data.assign(32, 0x40);
    Read r;
    // A value set beforehand shows whether a refused read overwrites the field.
    r.params.BMP_Compression = ioBMP_RLE;
    r.Run(MakeBMP(s));
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.status.Result, lvlrUnsupported);
    EXPECT_EQ(r.status.Message, c.message);
    EXPECT_TRUE(r.bitmap.IsEmpty());
    // These codes have no counterpart to record, so the earlier value must survive. For the
    // remaining cases the field is left unchecked.
    if (c.compression > 5 || c.headerSize == 64) {  // as it was
      EXPECT_EQ(r.params.BMP_Compression, ioBMP_RLE);
    }
  }
  // The header probe says the same.
  BmpSpec s;
  s.width = 2;
  s.compression = 9;
  Read r(MakeBMP(s), false, true);
  // A read for parameters alone reports the refusal as well, and still fills in the size.
  EXPECT_EQ(r.status.Result, lvlrUnsupported);
  EXPECT_EQ(r.params.Width, 2);
}

TEST(BmpReaderTest, HostileSizesAreRefusedBeforeAllocation) {
  // A width that the three bytes of data cannot come near: refused, nothing allocated.
  BmpSpec s;
  // With 8 bits a pixel, the three bytes of data could fill three of the 2147483647 pixels.
  s.width = INT_MAX;
  s.height = 1;
  s.bitCount = 8;
  s.palette = {kRed, kGreen};
  s.data = {1, 0, 1};
  Read r(MakeBMP(s), true);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.status.Result, lvlrTooLarge);
  EXPECT_NE(r.status.Message.find("2147483647 x 1"), std::string::npos) << r.status.Message;
  EXPECT_TRUE(r.bitmap.IsEmpty());

  // Above the pixel limit.
  s.width = 1 << 30;
  // 2^30 x 2^30 is 2^60 pixels, a product that needs 64-bit arithmetic to be seen as too large.
  s.height = 1 << 30;
  s.bitCount = 24;
  Read big(MakeBMP(s));
  EXPECT_EQ(big.status.Result, lvlrTooLarge);
  EXPECT_TRUE(big.bitmap.IsEmpty());

  // A short file whose claim stays within the floor still opens with what it holds.
  s.width = 2000;
  s.height = 2000;
  // A 24-bit row of 2000 pixels is 6000 bytes without padding, so the data are exactly one row of
  // 2000.
  s.data.assign(6000, 0x7F);
  Read shortFile(MakeBMP(s));
  ExpectIncomplete(shortFile, 1, 2000);
  EXPECT_EQ(shortFile.bitmap.Width(), 2000);
}

TEST(BmpReaderTest, ReportsProgressByRows) {
  BmpSpec s;
  s.width = 1;
  s.height = 4;
  s.data.assign(16, 0);
  Read r(MakeBMP(s));
  // The percentage is reported before each row is read, so four rows give 0 to 75 and no closing
  // 100.
  EXPECT_EQ(r.progress, (std::vector<int>{0, 25, 50, 75}));

  // An abort asked for through the progress stops after the current row.
  TLvBitmap b;
  TIOParams params;
  bool aborting = false;
  TProgressRec rec;
  int calls = 0;
  // The second report comes after the first row has been read, so that row is certain to be there
  // when the flag is raised.
  InitProgress(rec, nullptr, &aborting, [&](void*, int) {
    if (++calls == 2) aborting = true;
  });
  std::unique_ptr<TLvMask> mask;
  s.data = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0};
  Bytes f = MakeBMP(s);
  // Painted black first: the last stored row is white, so a black top pixel proves that the reader
  // stopped before it.
  ASSERT_TRUE(b.Allocate(1, 4, lv24RGB, 0.0));
  TLvReadOnlyMemoryStream stream(f.data(), int64_t(f.size()));
  ReadBMPStream(stream, &b, 0, params, rec, false, false, mask, false);
  EXPECT_EQ(b.PixelRGB(0, 3), kBlue);  // the first stored row was read
  EXPECT_EQ(b.PixelRGB(0, 0), kBlack);
}

TEST(BmpReaderTest, WithoutFileHeaderOrAsResource) {
  BmpSpec s;
  s.width = 1;
  s.data = {0, 255, 0, 0};
  Bytes f = MakeBMP(s);
  // Drops the 14 bytes of the file header, leaving the info header and the pixels, as in a bitmap
  // resource.
  Bytes dib(f.begin() + 14, f.end());
  for (bool resource : {false, true}) {
    TLvBitmap b;
    TIOParams params;
    // Two ways to announce the missing file header are tried in turn: IsResource in the
    // parameters, or the argument that gets !resource below.
    params.IsResource = resource;
    bool aborting = false;
    TProgressRec rec;
    InitProgress(rec, nullptr, &aborting, nullptr);
    std::unique_ptr<TLvMask> mask;
    TLvReadOnlyMemoryStream stream(dib.data(), int64_t(dib.size()));
    ReadBMPStream(stream, &b, 0, params, rec, false, !resource, mask, false);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(b.PixelRGB(0, 0), kGreen);
  }
}

}  // namespace

// ---- through the loading front

namespace {

TEST(BmpLoadTest, FileLoadGivesTheAlphaChannelAndMarksIt) {
  const std::string alpha = lvtest::MagickMake(
      "-size 5x4 gradient:'rgba(255,0,0,0.2)'-'rgba(0,255,0,0.7)' -define bmp3:alpha=true -define bmp:format=bmp3",
      "load-alpha.bmp");
  TLvBitmap bitmap;
  TImageIO io(&bitmap);
  ASSERT_TRUE(io.LoadFromFile(alpha, true));
  EXPECT_EQ(io.Params.FileType, ioBMP);
  // The load sets this flag when the file brings an alpha channel.
  EXPECT_TRUE(io.Params.BMP_HandleTransparency);
  ASSERT_TRUE(bitmap.HasAlphaChannel());
  EXPECT_EQ(lvtest::MaxDiff(lvtest::FromBitmap(bitmap), lvtest::DecodeWithMagick(alpha)), 0);

  // The next picture has no transparency of its own and inherits none.
  const std::string opaque = lvtest::MagickMake(
      "-size 5x4 xc:navy -alpha set -define bmp3:alpha=true -define bmp:format=bmp3", "load-opaque.bmp");
  // Cleared by hand, so that the check after the load shows whether the opaque picture set it
  // again. Its alpha is 255 throughout, which gives no mask.
  io.Params.BMP_HandleTransparency = false;
  ASSERT_TRUE(io.LoadFromFile(opaque, true));
  EXPECT_FALSE(io.Params.BMP_HandleTransparency);
  EXPECT_FALSE(bitmap.HasAlphaChannel());
  // Navy is 128 in blue alone, and blue comes first in TRGB.
  EXPECT_EQ(bitmap.PixelRGB(4, 3), (TRGB{128, 0, 0}));

  // A file that is not a bitmap fails.
  const std::string bad = lvtest::TempPath("not-a-bitmap.bmp");
  // One hundred bytes of 'x' lack the 'BM' signature.
  lvtest::WriteFileBytes(bad, Bytes(100, 'x'));
  EXPECT_FALSE(io.LoadFromFileBMP(bad));
}

}  // namespace
