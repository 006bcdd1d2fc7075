/*
 * Checks the Targa reader against ImageMagick's decoding and against small files built byte by
 * byte. For the latter, Header and Tga make the file, WithExtension can append metadata, and
 * Reader runs the decoder and keeps the bitmap, parameters, mask and status for the checks.
 * Failure shows in the shared abort flag and status, not in a return value of the decoder. The
 * tests near the end go through TImageIO with files on disk, and through the progress callback,
 * which can also stop a load.
 */
#include "imageio/formats/tga.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "imageio/imageio.h"
#include "support/testutil.h"

namespace {

using lvtest::RGBA;

// Holds the state of one decoding. `prog` is given the addresses of `aborting` and `status`, so a
// Reader must stay where it was built. Nothing resets the abort flag, so each file gets its own
// Reader.
struct Reader {
  TLvBitmap bmp;
  TIOParams params;
  std::unique_ptr<TLvMask> mask;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec prog;
  Reader() { InitProgress(prog, nullptr, &aborting, nullptr, &status); }

  bool Read(const std::vector<uint8_t>& bytes, bool paramsOnly = false, bool ignoreAlpha = false) {
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    ReadTGAStream(s, &bmp, params, prog, paramsOnly, mask, ignoreAlpha);
    // The decoder reports failure by raising the abort flag through `prog`. An incomplete picture
    // counts as failure too, though its decoded rows stay in `bmp`.
    return !aborting;
  }
  // The picture as the load operation delivers it: the mask becomes the alpha channel.
  RGBA Pixels() {
    // This changes `bmp`, so a check that the bitmap has no alpha channel of its own belongs
    // before this call. Without a mask the bitmap is taken as it is.
    if (mask) bmp.AlphaChannel()->CopyFromTLvMask(mask.get());
    return lvtest::FromBitmap(bmp);
  }
};

// The defaults describe an uncompressed 24-bit picture of one pixel, without colour map or id,
// stored bottom row first.
struct Header {
  int type = 2, depth = 24, width = 1, height = 1, desc = 0;
  int mapType = 0, firstEntry = 0, mapLength = 0, entryBits = 0;
  std::string id;
};

// Low byte first, as Targa stores its numbers. The caller makes sure that `at` + 1 lies within
// `b`.
void Put16(std::vector<uint8_t>& b, size_t at, int v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// Lays out the 18-byte header, the id and then `rest`, which must hold the colour map, if there is
// one, followed by the pixel data. The id's length goes into one byte, so it may have at most 255
// characters.
std::vector<uint8_t> Tga(const Header& h, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> b(18, 0);
  b[0] = uint8_t(h.id.size());
  b[1] = uint8_t(h.mapType);
  b[2] = uint8_t(h.type);
  Put16(b, 3, h.firstEntry);
  Put16(b, 5, h.mapLength);
  b[7] = uint8_t(h.entryBits);
  // A fixed origin of 11, 22, which the tests look for in TGA_XPos and TGA_YPos.
  Put16(b, 8, 11);
  Put16(b, 10, 22);
  Put16(b, 12, h.width);
  Put16(b, 14, h.height);
  b[16] = uint8_t(h.depth);
  b[17] = uint8_t(h.desc);
  for (char c : h.id) b.push_back(uint8_t(c));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// ImageMagick keeps Targa rows in stored order and only tags the orientation: turn it upright.
RGBA MagickUpright(const std::string& path) {
  std::string out = path + ".pam";
  // -alpha set adds an opaque alpha channel to pictures without one, so each result can be
  // compared as RGBA.
  if (lvtest::Run("convert " + path + " -auto-orient -depth 8 -alpha set pam:" + out) != 0)
    throw std::runtime_error("ImageMagick could not decode " + path);
  return lvtest::ReadPAM(out);
}

TEST(TGAReader, AgreesWithImageMagick) {
  const std::string alpha =
      "-seed 2 -size 13x7 plasma:fractal \\( -size 13x7 gradient: \\) -alpha off -compose CopyOpacity -composite";
  struct Case {
    const char* name;
    std::string args;
    bool compressed, mask;
    // A palette picture counts as one sample of 8 bits, the index, whatever the depth of its
    // colours.
    int bits, samples;
  } cases[] = {
      {"rgb24", "-seed 7 -size 13x7 plasma:fractal -compress None", false, false, 8, 3},
      {"rgb24rle", "-size 40x9 gradient:red-blue -compress RLE", true, false, 8, 3},
      {"rgba32rle", alpha + " -compress RLE", true, true, 8, 4},
      {"rgba32", alpha + " -compress None", false, true, 8, 4},
      {"palette", "-seed 7 -size 17x6 plasma:fractal -colors 20 -type palette", false, false, 8, 1},
      {"paletterle", "-size 17x6 gradient:red-blue -colors 20 -type palette -compress RLE", true, false, 8, 1},
      {"gray", "-size 11x5 gradient: -type grayscale", false, false, 8, 1},
      {"grayrle", "-size 11x5 gradient: -type grayscale -compress RLE", true, false, 8, 1},
      {"topleft", "-seed 7 -size 9x4 plasma:fractal -orient TopLeft", false, false, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = lvtest::MagickMake(c.args, std::string(c.name) + ".tga");
    Reader r;
    ASSERT_TRUE(r.Read(lvtest::ReadFileBytes(path)));
    EXPECT_EQ(r.mask != nullptr, c.mask);
    RGBA want = MagickUpright(path);
    EXPECT_EQ(lvtest::MaxDiff(r.Pixels(), want), 0);
    EXPECT_EQ(r.params.Width, want.width);
    EXPECT_EQ(r.params.Height, want.height);
    EXPECT_EQ(r.params.TGA_Compressed, c.compressed);
    EXPECT_EQ(r.params.BitsPerSample, c.bits);
    EXPECT_EQ(r.params.SamplesPerPixel, c.samples);
    EXPECT_EQ(r.params.ImageCount(), 1);
  }
}

// A level of 16 becomes 16 * 8 = 128 here but 16 * 255 / 31, about 132, in ImageMagick. Scaling
// the latter back, 132 * 31 / 255 rounds to 16, so the two are compared as five-bit levels.
TEST(TGAReader, SixteenBitPixelsScaleFiveBitsByEight) {
  std::string path = lvtest::MagickMake("-seed 7 -size 12x5 plasma:fractal -depth 5 -compress None", "x16.tga");
  Reader r;
  ASSERT_TRUE(r.Read(lvtest::ReadFileBytes(path)));
  EXPECT_EQ(r.params.BitsPerSample, 5);
  RGBA got = r.Pixels();
  RGBA want = MagickUpright(path);  // scales to the full range instead
  ASSERT_EQ(got.width, want.width);
  for (size_t i = 0; i < got.px.size(); ++i) {
    // Every fourth byte is alpha, which isn't scaled from five bits.
    if (i % 4 == 3) continue;
    EXPECT_EQ(got.px[i] % 8, 0);
    EXPECT_EQ(got.px[i] / 8, int(std::lround(want.px[i] * 31 / 255.0))) << i;
  }
}

TEST(TGAReader, RunLengthPacketsCarryIntoTheNextRow) {
  Header h;
  // In a packet's first byte the high bit marks a run and the low seven bits hold the count less
  // one: 0x83 is a run of 4, 0x02 three raw pixels, 0x81 a run of 2. Together they fill the 9
  // pixels.
  h.type = 10, h.width = 3, h.height = 3, h.desc = 0x20;
  // A run of 4 crossing row 0's end, a raw packet of 3 crossing row 1's end, a run of 2.
  std::vector<uint8_t> px = {0x83, 1, 2, 3,  0x02, 4, 5, 6, 7, 8, 9, 10, 11, 12,  0x81, 13, 14, 15};
  Reader r;
  ASSERT_TRUE(r.Read(Tga(h, px)));
  // TRGB lists blue first, the order of the bytes in the file, so the triples can be read straight
  // off the packets.
  const TRGB want[3][3] = {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
                           {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
                           {{10, 11, 12}, {13, 14, 15}, {13, 14, 15}}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(r.bmp.PixelRGB(x, y), want[y][x]) << x << "," << y;
}

TEST(TGAReader, DescriptorBitsChooseRowOrderAndMirroring) {
  // Stored rows: (1,2) then (3,4) as grey levels.
  struct Case {
    // Bit 0x20 means the top row comes first and bit 0x10 that rows run from right to left. With
    // neither, the stored row (1,2) ends up at the bottom.
    int desc;
    uint8_t want[2][2];
  } cases[] = {{0x00, {{3, 4}, {1, 2}}}, {0x20, {{1, 2}, {3, 4}}},
               {0x10, {{4, 3}, {2, 1}}}, {0x30, {{2, 1}, {4, 3}}}};
  for (const auto& c : cases) {
    Header h;
    h.type = 3, h.depth = 8, h.width = 2, h.height = 2, h.desc = c.desc;
    Reader r;
    ASSERT_TRUE(r.Read(Tga(h, {1, 2, 3, 4})));
    EXPECT_TRUE(r.params.TGA_GrayLevel);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(r.bmp.PixelRGB(x, y).g, c.want[y][x]) << c.desc;
  }
}

TEST(TGAReader, MirroringMovesTheAlphaWithItsPixel) {
  Header h;
  h.depth = 32, h.width = 2, h.height = 1, h.desc = 0x10;
  Reader r;
  // Stored first is grey 10 with alpha 0, then grey 20 with alpha 255. Mirroring has to swap
  // colour and mask alike, or the opaque pixel would turn transparent.
  ASSERT_TRUE(r.Read(Tga(h, {10, 10, 10, 0, 20, 20, 20, 255})));
  RGBA px = r.Pixels();
  EXPECT_EQ(px.at(0, 0)[0], 20);
  EXPECT_EQ(px.at(0, 0)[3], 255);
  EXPECT_EQ(px.at(1, 0)[3], 0);
}

TEST(TGAReader, OneBitRowsAreCopiedRawAndRunLengthCoded) {
  Header h;
  // 12 pixels of one bit take two bytes a row, so four bytes fill both rows.
  h.type = 3, h.depth = 1, h.width = 12, h.height = 2, h.desc = 0x20;
  Reader raw;
  ASSERT_TRUE(raw.Read(Tga(h, {0xAA, 0xF0, 0x55, 0x0F})));
  ASSERT_EQ(raw.bmp.PixelFormat(), lv1g);
  EXPECT_EQ(raw.bmp.GetScanline(0)[0], 0xAA);
  EXPECT_EQ(raw.bmp.GetScanline(1)[1], 0x0F);
  EXPECT_EQ(raw.params.BitsPerSample, 1);
  // Packets count bytes of the packed row: a run of three crosses into row 1.
  h.type = 11;
  Reader rle;
  // 0x82 repeats 0xAA three times, for both bytes of row 0 and the first of row 1; 0x00 then
  // brings the single raw byte 0x55.
  ASSERT_TRUE(rle.Read(Tga(h, {0x82, 0xAA, 0x00, 0x55})));
  EXPECT_EQ(rle.bmp.GetScanline(0)[0], 0xAA);
  EXPECT_EQ(rle.bmp.GetScanline(0)[1], 0xAA);
  EXPECT_EQ(rle.bmp.GetScanline(1)[0], 0xAA);
  EXPECT_EQ(rle.bmp.GetScanline(1)[1], 0x55);
}

// Entry i has blue i, green 2i, red 3i and alpha 16i, so a pixel's colour and alpha tell which
// entry it came from. With up to 16 entries the alpha stays within a byte, at most 240.
std::vector<uint8_t> Map32(int n) {
  std::vector<uint8_t> m;
  for (int i = 0; i < n; ++i) m.insert(m.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), uint8_t(i * 16)});
  return m;
}

TEST(TGAReader, MapWithAlphaEntriesGivesPerPixelAlphaAndKeepsThePresetBelowIt) {
  Header h;
  h.type = 1, h.depth = 8, h.width = 3, h.height = 1, h.desc = 0x20;
  // The 16 entries cover indices 240 to 255, so index 241 is entry 1 with alpha 16, and index 255
  // is entry 15 with alpha 240.
  h.mapType = 1, h.firstEntry = 240, h.mapLength = 16, h.entryBits = 32;
  auto body = Map32(16);
  body.insert(body.end(), {241, 255, 3});
  Reader r;
  ASSERT_TRUE(r.Read(Tga(h, body)));
  ASSERT_TRUE(r.mask);
  RGBA px = r.Pixels();
  EXPECT_EQ(px.at(0, 0)[3], 16);
  EXPECT_EQ(px.at(1, 0)[3], 240);
  EXPECT_EQ(px.at(0, 0)[0], 3);  // red of entry 241
  // Index 3 is below the map: the preset colour r=0 g=0 b=3, opaque.
  EXPECT_EQ(r.bmp.PixelRGB(2, 0), (TRGB{252, 28, 28}));
  EXPECT_EQ(px.at(2, 0)[3], 255);
  ASSERT_EQ(r.params.ColorMapCount(), 16);
  EXPECT_EQ(r.params.ColorMap[0], (TRGB{60, 28, 28}));
  EXPECT_FALSE(r.params.TGA_GrayLevel);
}

// A true-colour picture may carry a map that its pixels don't use. The reader must still step over
// the map's full length, even for entries that don't fit the 256-colour table: 250 + 16 passes its
// end by ten.
TEST(TGAReader, MapsThatPassTheTableOrHaveUnknownEntriesStillLineUpThePixels) {
  struct Case {
    const char* what;
    int first, length, entryBits, entryBytes;
  } cases[] = {{"entries past 255", 250, 16, 24, 3},
               {"unknown entry size", 0, 5, 20, 3},
               {"huge index", 65535, 3, 16, 2}};
  for (const auto& c : cases) {
    Header h;
    h.type = 2, h.depth = 24, h.width = 2, h.height = 1, h.desc = 0x20;
    h.mapType = 1, h.firstEntry = c.first, h.mapLength = c.length, h.entryBits = c.entryBits;
    // An entry of 20 bits takes three whole bytes. The filler 0x99 occurs in no expected pixel, so
    // skipping too few bytes shows at once.
    std::vector<uint8_t> body(size_t(c.length) * c.entryBytes, 0x99);
    body.insert(body.end(), {1, 2, 3, 4, 5, 6});
    Reader r;
    ASSERT_TRUE(r.Read(Tga(h, body))) << c.what;
    EXPECT_EQ(r.bmp.PixelRGB(0, 0), (TRGB{1, 2, 3})) << c.what;
    EXPECT_EQ(r.bmp.PixelRGB(1, 0), (TRGB{4, 5, 6})) << c.what;
    EXPECT_LE(r.params.ColorMapCount(), 256);
  }
}

TEST(TGAReader, AlphaOnlyWhereItShows) {
  Header h;
  h.depth = 32, h.width = 2, h.height = 1;
  Reader clear;  // alpha 0 everywhere: delivered opaque
  ASSERT_TRUE(clear.Read(Tga(h, {1, 1, 1, 0, 2, 2, 2, 0})));
  EXPECT_FALSE(clear.mask);
  EXPECT_FALSE(clear.bmp.HasAlphaChannel());
  Reader ignored;
  // One alpha value is 9, so the picture isn't clear all over; the missing mask comes from
  // ignoreAlpha.
  ASSERT_TRUE(ignored.Read(Tga(h, {1, 1, 1, 9, 2, 2, 2, 0}), false, true));
  EXPECT_FALSE(ignored.mask);
}

// Appends a 495-byte extension area and a 26-byte footer. The footer starts with the area's offset
// and has the signature at byte 8. `offsetShift` falsifies the offset, for a file whose area can't
// be found.
std::vector<uint8_t> WithExtension(std::vector<uint8_t> img, const char* signature, int64_t offsetShift = 0) {
  std::vector<uint8_t> e(495, 0);
  Put16(e, 0, 495);
  std::memcpy(e.data() + 2, "Ada Author", 10);
  const int date[6] = {7, 14, 2021, 9, 30, 15};
  // Six 16-bit numbers in the order month, day, year, hour, minute, second.
  for (int i = 0; i < 6; ++i) Put16(e, 367 + 2 * i, date[i]);
  std::memcpy(e.data() + 379, "The Job", 7);
  // Red, green and blue, which TRGB lists the other way round as {50, 100, 200}.
  e[471] = 200, e[472] = 100, e[473] = 50;
  // Ratios are stored as numerator and denominator: 3 / 2 gives the aspect 1.5 and 18 / 10 the
  // gamma 1.8.
  Put16(e, 474, 3), Put16(e, 476, 2);
  Put16(e, 478, 18), Put16(e, 480, 10);
  const uint32_t off = uint32_t(int64_t(img.size()) + offsetShift);
  img.insert(img.end(), e.begin(), e.end());
  std::vector<uint8_t> f(26, 0);
  std::memcpy(f.data(), &off, 4);
  std::memcpy(f.data() + 8, signature, std::strlen(signature));
  img.insert(img.end(), f.begin(), f.end());
  return img;
}

TEST(TGAReader, ExtensionAreaFillsItsFields) {
  Header h;
  // The length 7 keeps the zero byte in the id; the reader is expected to drop it from the text.
  h.id = std::string("pic id\0", 7);
  auto img = Tga(h, {1, 2, 3});
  Reader r;
  ASSERT_TRUE(r.Read(WithExtension(img, "TRUEVISION-XFILE.")));
  EXPECT_EQ(r.params.TGA_Descriptor, "pic id");
  EXPECT_EQ(r.params.TGA_Author, "Ada Author");
  EXPECT_EQ(r.params.TGA_ImageName, "The Job");
  EXPECT_EQ(r.params.TGA_Date, (TLvDateTime{2021, 7, 14, 9, 30, 15}));
  EXPECT_EQ(r.params.TGA_Background, (TRGB{50, 100, 200}));
  EXPECT_DOUBLE_EQ(r.params.TGA_AspectRatio, 1.5);
  EXPECT_DOUBLE_EQ(r.params.TGA_Gamma, 1.8);
  EXPECT_EQ(r.params.TGA_XPos, 11);
  EXPECT_EQ(r.params.TGA_YPos, 22);
  EXPECT_EQ(r.bmp.PixelRGB(0, 0), (TRGB{1, 2, 3}));
}

TEST(TGAReader, WithoutAUsableExtensionTheFieldsKeepTheirDefaults) {
  // Without a usable date the reader puts in today's, at midnight, so the expected value is taken
  // from the local clock.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  Header h;
  auto img = Tga(h, {1, 2, 3});
  // The image is 18 + 3 = 21 bytes long and the whole file 542, so an offset shifted by 1000
  // points to 1021, well past the end.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {{"signature one character off", WithExtension(img, "TRUEVISION-XFILE,")},
               {"offset past the end", WithExtension(img, "TRUEVISION-XFILE.", 1000)}};
  for (const auto& c : cases) {
    Reader r;
    // A leftover from an earlier file, which the reader must clear even when it finds no
    // extension.
    r.params.TGA_Author = "old";
    ASSERT_TRUE(r.Read(c.bytes)) << c.what;
    EXPECT_EQ(r.params.TGA_Author, "") << c.what;
    EXPECT_EQ(r.params.TGA_Date, (TLvDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(r.params.TGA_AspectRatio, 1.0);
    EXPECT_DOUBLE_EQ(r.params.TGA_Gamma, 2.2);
    EXPECT_EQ(r.bmp.PixelRGB(0, 0), (TRGB{1, 2, 3})) << c.what;
  }
  // A date that cannot be (30 February) keeps today's.
  auto bad = WithExtension(img, "TRUEVISION-XFILE.");
  // Month and day are the first two numbers of the date, at 367 and 369 in the area, which begins
  // where the image ends.
  Put16(bad, img.size() + 367, 2);
  Put16(bad, img.size() + 369, 30);
  Reader r;
  ASSERT_TRUE(r.Read(bad));
  EXPECT_EQ(r.params.TGA_Date.Month, tm.tm_mon + 1);
  // The bad date alone is dropped; the other fields of the area still count.
  EXPECT_EQ(r.params.TGA_Author, "Ada Author");
}

TEST(TGAReader, RefusesUnknownTypesAndDepthsAfterTheOrigin) {
  struct Case {
    int type, depth;
  } cases[] = {{2, 15}, {0, 24}, {4, 24}, {32, 8}};
  for (const auto& c : cases) {
    Header h;
    h.type = c.type, h.depth = c.depth;
    Reader r;
    // A marker: these types and depths are refused once the origin is stored but before the size
    // is, so the 77 must survive.
    r.params.Width = 77;
    EXPECT_FALSE(r.Read(Tga(h, {1, 2, 3}))) << c.type << "/" << c.depth;
    EXPECT_EQ(r.status.Result, lvlrUnsupported);
    EXPECT_EQ(r.params.TGA_XPos, 11);
    EXPECT_EQ(r.params.Width, 77);
    EXPECT_TRUE(r.bmp.IsEmpty());
  }
}

TEST(TGAReader, FourBitPicturesAreRefusedRatherThanLeftUndecoded) {
  Header h;
  h.depth = 4, h.width = 2, h.height = 1, h.type = 3;
  Reader r;
  EXPECT_FALSE(r.Read(Tga(h, {0x12})));
  EXPECT_EQ(r.status.Result, lvlrUnsupported);
  EXPECT_EQ(r.status.Message, "TGA depth 4 is not supported");
  EXPECT_TRUE(r.bmp.IsEmpty());
  // Unlike the refusals above, this one comes after the size has been stored.
  EXPECT_EQ(r.params.Width, 2);
}

TEST(TGAReader, HeadersThePixelDataCannotFillAreRefused) {
  Header h;
  h.depth = 24, h.width = 65535, h.height = 65535, h.type = 10;
  Reader r;
  // 65535 x 65535 pixels of three bytes would need about 12.9 GB, while the data hold a single
  // packet, a run of 128 pixels.
  EXPECT_FALSE(r.Read(Tga(h, {0xFF, 1, 2, 3})));
  EXPECT_EQ(r.status.Result, lvlrTooLarge);
  EXPECT_TRUE(r.bmp.IsEmpty());
  EXPECT_EQ(r.params.Width, 65535);  // the record still says what the header claims
}

TEST(TGAReader, PixelDataThatEndsEarlyKeepsWhatWasDecoded) {
  Header h;
  h.width = 2, h.height = 3, h.desc = 0x20;
  Reader r;
  // A row takes 2 * 3 = 6 bytes, so the eight bytes fill row 0 and give blue and green of the next
  // pixel. RowsDecoded counts the whole row only; the missing red and the rows after it read as 0.
  EXPECT_FALSE(r.Read(Tga(h, {1, 2, 3, 4, 5, 6, 7, 8})));  // one row and a bit
  EXPECT_EQ(r.status.Result, lvlrIncomplete);
  EXPECT_EQ(r.status.RowsDecoded, 1);
  EXPECT_EQ(r.status.RowsTotal, 3);
  EXPECT_EQ(r.bmp.PixelRGB(1, 0), (TRGB{4, 5, 6}));
  EXPECT_EQ(r.bmp.PixelRGB(0, 1), (TRGB{7, 8, 0}));
  EXPECT_EQ(r.bmp.PixelRGB(1, 2), (TRGB{0, 0, 0}));
}

TEST(TGAReader, ParamsOnlyLeavesTheBitmap) {
  Header h;
  h.type = 1, h.depth = 8, h.width = 4, h.height = 2;
  h.mapType = 1, h.mapLength = 2, h.entryBits = 24;
  Reader r;
  // The body is just the map, two entries of three bytes. Pixel data aren't needed, as the reader
  // stops before them when only parameters are asked for.
  ASSERT_TRUE(r.Read(Tga(h, {1, 2, 3, 4, 5, 6}), true));
  EXPECT_TRUE(r.bmp.IsEmpty());
  EXPECT_EQ(r.params.Width, 4);
  EXPECT_EQ(r.params.ColorMapCount(), 2);
  EXPECT_EQ(r.params.ColorMap[1], (TRGB{4, 5, 6}));
  EXPECT_FALSE(r.params.TGA_Compressed);
}

TEST(TGAParams, TextFieldsAreClearedWithOtherTextMetadataOnly) {
  TIOParams p;
  auto fill = [&] {
    p.TGA_Descriptor = "d", p.TGA_Author = "a", p.TGA_ImageName = "n", p.TGA_XPos = 5;
  };
  fill();
  p.ResetInfo({lvrEXIF, lvrIPTC});
  EXPECT_EQ(p.TGA_Author, "a");
  p.ResetInfo({lvrOtherTextMeta});
  EXPECT_EQ(p.TGA_Descriptor, "");
  EXPECT_EQ(p.TGA_Author, "");
  EXPECT_EQ(p.TGA_ImageName, "");
  // The position isn't text, so it outlasts the clearing of text metadata; only SetDefaultParams
  // below sets it back.
  EXPECT_EQ(p.TGA_XPos, 5);
  fill();
  p.SetDefaultParams();
  EXPECT_EQ(p.TGA_XPos, 0);
  EXPECT_DOUBLE_EQ(p.TGA_Gamma, 2.2);
}

}  // namespace

namespace {

// Both files go through the same TImageIO and bitmap, since the point is that the alpha channel of
// the first doesn't linger on the second, which has none.
TEST(TGALoad, MaskBecomesTheAlphaChannelAndGoesWithTheNextFile) {
  Header h;
  h.depth = 32, h.width = 2, h.height = 1, h.desc = 0x20;
  auto withAlpha = Tga(h, {1, 2, 3, 40, 4, 5, 6, 255});
  h.depth = 24;
  auto opaque = Tga(h, {1, 2, 3, 4, 5, 6});
  std::string a = lvtest::TempPath("alpha.tga"), o = lvtest::TempPath("opaque.tga");
  lvtest::WriteFileBytes(a, withAlpha);
  lvtest::WriteFileBytes(o, opaque);
  TLvBitmap bmp;
  TImageIO io(&bmp);
  ASSERT_TRUE(io.LoadFromFileTGA(a));
  EXPECT_EQ(io.Params.FileType, ioTGA);
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.AlphaChannel()->GetScanline(0)[0], 40);
  EXPECT_EQ(bmp.PixelRGB(1, 0), (TRGB{4, 5, 6}));
  ASSERT_TRUE(io.LoadFromFile(o, true));
  EXPECT_FALSE(bmp.HasAlphaChannel());
  EXPECT_EQ(io.Params.FileType, ioTGA);
}

}  // namespace

namespace {

TEST(TGAReader, ProgressIsReportedAfterEveryRow) {
  Header h;
  h.depth = 8, h.type = 3, h.width = 1, h.height = 300, h.desc = 0x20;
  Reader r;
  std::vector<int> seen;
  r.prog.OnProgress = [&](void*, int per) { seen.push_back(per); };
  ASSERT_TRUE(r.Read(Tga(h, std::vector<uint8_t>(300, 7))));
  // One call a row, although many of them repeat a percentage: 300 rows share the values 0 to 100.
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen[0], 0);  // Trunc(1 * 100 / 300)
  EXPECT_EQ(seen[2], 1);
  EXPECT_EQ(seen.back(), 100);
}

TEST(TGAReader, StopRequestKeepsTheRowsDoneAndBlanksTheRest) {
  Header h;
  h.depth = 8, h.type = 3, h.width = 2, h.height = 40;  // bottom row first
  std::vector<uint8_t> px;
  for (int i = 0; i < 40; ++i) px.insert(px.end(), {uint8_t(i + 1), uint8_t(i + 1)});
  Reader r;
  // Filled with 255 so that rows the reader leaves untouched would show; after the stop they must
  // read 0.
  r.bmp.Allocate(2, 40, lv24RGB, 255);  // the reader reuses this storage as it is
  r.prog.OnProgress = [&](void*, int per) {
    // Row 20 of 40 is the first to report 50 %, so exactly twenty rows are finished when the flag
    // goes up.
    if (per >= 50) r.aborting = true;
  };
  r.Read(Tga(h, px));
  // Stored row i lands at y = 39 - i with the grey level i + 1, so the kept rows are the lower
  // half of the picture.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(r.bmp.PixelRGB(1, 39 - i).r, i < 20 ? i + 1 : 0) << i;
}

}  // namespace
