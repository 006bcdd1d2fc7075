/*
 * Feeds PCX and DCX bytes to the readers and checks the pixels, the parameter record and the load
 * status. The bytes come from stored fixtures, from headers built by hand or from ImageMagick and
 * netpbm, whose own decoding then serves as the reference, so those programs must be installed.
 * Most tests go through the Reader helper, which wraps the bytes in a memory stream and reports
 * failure through the abort flag; the loading tests near the end go through TImageIO to cover
 * tags, byte counts and page selection.
 */
#include "imageio/formats/pcx.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "support/testutil.h"

namespace {

using lvtest::RGBA;

struct Result {
  bool aborted = false;
  RGBA px;
};

// Runs the PCX reader (or the DCX one) over bytes; the bitmap and record stay for checks.
struct Reader {
  TLvBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec prog;
  // The progress record refers to this object's own flag and status, so a Reader has to stay where
  // it was built.
  Reader() { InitProgress(prog, nullptr, &aborting, nullptr, &status); }

  // A negative size stands for the whole vector; other sizes are passed on unchanged, even beyond
  // the data, so that tests can give a wrong one. The flag is not cleared here, so a Reader that
  // has failed once would report failure again; use a new one for each read that may fail.
  bool PCX(const std::vector<uint8_t>& bytes, int64_t size = -1, bool paramsOnly = false) {
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    ReadPCXStream(s, &bmp, params, size < 0 ? int64_t(bytes.size()) : size, prog, paramsOnly);
    return !aborting;
  }
  bool DCX(const std::vector<uint8_t>& bytes) {
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    ReadDCXStream(s, &bmp, params, prog, false);
    return !aborting;
  }
  RGBA Pixels() { return lvtest::FromBitmap(bmp); }
};

std::vector<uint8_t> Fixture(const std::string& name) {
  return lvtest::ReadFileBytes(lvtest::FixturePath("pcx/" + name));
}

// Stores the low byte first, as PCX headers do: 300 becomes 0x2C, 0x01. The vector must already
// reach past at + 1.
void Put16(std::vector<uint8_t>& b, size_t at, int v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// A 128-byte header of the given layout, followed by nothing.
std::vector<uint8_t> Header(int bits, int planes, int w, int h, int bpl, int enc = 1) {
  // The zero fill leaves xmin and ymin at 0, so the xmax and ymax written below are the width and
  // height less one. The line length is taken as given rather than worked out from the width,
  // which lets tests make it too short.
  std::vector<uint8_t> b(128, 0);
  b[0] = 10, b[1] = 5, b[2] = uint8_t(enc), b[3] = uint8_t(bits);
  Put16(b, 8, w - 1);
  Put16(b, 10, h - 1);
  Put16(b, 12, 72);
  Put16(b, 14, 72);
  b[65] = uint8_t(planes);
  Put16(b, 66, bpl);
  return b;
}

TEST(PCXReader, AgreesWithImageMagick) {
  // The expected map size is that of the stored palette, not the number of colours used: pal16 has
  // at most 16 colours but is written with 8 bits and so reports 256 entries.
  struct Case {
    const char* name;
    const char* args;
    int bits, samples, mapCount;
  } cases[] = {
      {"rgb24", "-seed 3 -size 37x21 plasma:fractal", 8, 3, 0},
      {"pal256", "-seed 4 -size 33x17 plasma:fractal -colors 200", 8, 1, 256},
      {"pal16", "-size 31x9 gradient:red-blue -colors 16", 8, 1, 256},
      {"raw24", "-seed 5 -size 19x7 plasma:fractal -compress None", 8, 3, 0},
      {"gray", "-size 23x5 gradient: -type grayscale", 8, 3, 0},
      {"rgba", "-seed 6 -size 21x6 plasma:fractal -alpha set -channel A -fx i/21 +channel", 8, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = lvtest::MagickMake(c.args, std::string(c.name) + ".pcx");
    Reader r;
    ASSERT_TRUE(r.PCX(lvtest::ReadFileBytes(path)));
    RGBA want = lvtest::DecodeWithMagick(path);
    EXPECT_EQ(r.bmp.PixelFormat(), lv24RGB);
    // The reader delivers no transparency: a fourth byte plane only has to leave the colour.
    EXPECT_EQ(lvtest::MaxDiff(r.Pixels(), want, false), 0);
    EXPECT_EQ(r.params.Width, want.width);
    EXPECT_EQ(r.params.Height, want.height);
    EXPECT_EQ(r.params.OriginalWidth, want.width);
    EXPECT_EQ(r.params.BitsPerSample, c.bits);
    EXPECT_EQ(r.params.SamplesPerPixel, c.samples);
    EXPECT_EQ(r.params.ColorMapCount(), c.mapCount);
    EXPECT_EQ(r.params.ImageCount(), 1);
    EXPECT_EQ(r.params.PCX_Version, 5);
  }
}

// netpbm writes pictures of few colours as one-bit planes or packed pixels, indexed through
// the header palette.
TEST(PCXReader, BitPlaneAndPackedLayoutsAgreeWithNetpbm) {
  struct Case {
    const char* name;
    int colours;
    const char* option;
    int bits, planes;
  } cases[] = {
      {"planes2", 4, "", 1, 2},
      {"planes3", 8, "", 1, 3},
      {"planes4", 16, "", 1, 4},
      {"packed2", 4, "-packed", 2, 1},
      {"packed4", 16, "-packed", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ppm = lvtest::MagickMake("-seed 9 -size 29x7 plasma:fractal -colors " +
                                             std::to_string(c.colours),
                                         std::string(c.name) + ".ppm");
    std::string pcx = lvtest::TempPath(std::string(c.name) + ".pcx");
    ASSERT_EQ(lvtest::Run(std::string("ppmtopcx ") + c.option + " " + ppm + " > " + pcx + " 2>/dev/null"), 0);
    auto bytes = lvtest::ReadFileBytes(pcx);
    // Checks that ppmtopcx really chose the layout under test. Otherwise a change in that tool
    // would leave a layout untested while the comparison below still passed.
    ASSERT_EQ(bytes[3], c.bits);
    ASSERT_EQ(bytes[65], c.planes);
    Reader r;
    ASSERT_TRUE(r.PCX(bytes));
    EXPECT_EQ(r.bmp.PixelFormat(), lv24RGB);
    std::string back = lvtest::TempPath(std::string(c.name) + ".back.ppm");
    ASSERT_EQ(lvtest::Run("pcxtoppm " + pcx + " > " + back + " 2>/dev/null"), 0);
    EXPECT_EQ(lvtest::MaxDiff(r.Pixels(), lvtest::ReadPAM(back)), 0);
  }
}

TEST(PCXReader, OneBitFileIsCopiedIntoABilevelRow) {
  Reader r;
  ASSERT_TRUE(r.PCX(Fixture("mono1.pcx")));
  ASSERT_EQ(r.bmp.PixelFormat(), lv1g);
  ASSERT_EQ(r.bmp.Width(), 10);
  // Literal bytes, a run of one byte 0xC0 and a run of 0xFF.
  const uint8_t want[3][2] = {{0xA5, 0xC0}, {0x0F, 0x40}, {0xFF, 0xC0}};
  // Ten pixels fill one byte and the top two bits of the next, so 0x40 in row 1 means pixel 8 is
  // clear and pixel 9 is set. Whole bytes are compared, so the six unused bits must be zero too.
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(r.bmp.GetScanline(y)[0], want[y][0]) << y;
    EXPECT_EQ(r.bmp.GetScanline(y)[1], want[y][1]) << y;
  }
  EXPECT_EQ(r.params.BitsPerSample, 1);
  EXPECT_EQ(r.params.SamplesPerPixel, 1);
  EXPECT_EQ(r.params.ColorMapCount(), 2);
  // ImageMagick shows set bits black here; netpbm shows them white, as we do.
  std::string ppm = lvtest::TempPath("mono1.ppm");
  ASSERT_EQ(lvtest::Run("pcxtoppm " + lvtest::FixturePath("pcx/mono1.pcx") + " > " + ppm), 0);
  EXPECT_EQ(lvtest::MaxDiff(r.Pixels(), lvtest::ReadPAM(ppm)), 0);
}

TEST(PCXReader, FourPlaneFileTakesIndicesBitByBitThroughTheHeaderPalette) {
  Reader r;
  ASSERT_TRUE(r.PCX(Fixture("ega4.pcx")));
  // Four planes of one bit are reported as a single sample of four bits, since together they form
  // one palette index.
  EXPECT_EQ(r.params.BitsPerSample, 4);
  EXPECT_EQ(r.params.SamplesPerPixel, 1);
  ASSERT_EQ(r.params.ColorMapCount(), 16);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) {
      TRGB c = r.bmp.PixelRGB(x, y);
      // The fixture counts through the palette: the pixel at x = 1, y = 1 has index 9. Each index
      // takes one bit from each plane, so a wrong plane order would pick other entries.
      EXPECT_EQ(c, r.params.ColorMap[(x + 8 * y) % 16]) << x << "," << y;
    }
  EXPECT_EQ(r.params.ColorMap[9], (TRGB{255, 85, 85}));  // stored blue, green, red
  EXPECT_EQ(lvtest::MaxDiff(r.Pixels(), lvtest::DecodeWithMagick(lvtest::FixturePath("pcx/ega4.pcx"))), 0);
}

TEST(PCXReader, RunsCarryOverIntoTheNextPlaneLineAndRow) {
  Reader r;
  ASSERT_TRUE(r.PCX(Fixture("cross24.pcx")));
  // Values are red, green, blue. The 10s fill the red line of row 0 and the first green pixel, and
  // the 30s end row 0's blue line and begin row 1's red one. A decoder that dropped the rest of a
  // run at a line's end would shift everything after it.
  const int want[3][3][3] = {{{10, 10, 20}, {10, 20, 30}, {10, 20, 30}},
                             {{30, 40, 40}, {40, 40, 40}, {40, 40, 40}},
                             {{50, 1, 4}, {50, 2, 5}, {50, 3, 6}}};
  RGBA px = r.Pixels();
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(px.at(x, y)[c], want[y][x][c]) << x << "," << y << "," << c;
}

TEST(PCXReader, FourBitRawLinesUseHighNibbleFirst) {
  Reader r;
  ASSERT_TRUE(r.PCX(Fixture("idx4raw.pcx")));
  ASSERT_EQ(r.bmp.Width(), 5);
  // Row 0 holds indices 1 to 5 and row 1 holds 10 to 14. With the nibbles swapped, the first pixel
  // would show entry 2 instead of 1. The odd width makes the last pixel use only the high half of
  // its byte.
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(r.bmp.PixelRGB(x, 0), r.params.ColorMap[x + 1]);
    EXPECT_EQ(r.bmp.PixelRGB(x, 1), r.params.ColorMap[x + 10]);
  }
}

TEST(PCXReader, ResolutionHoldingTheImageSizeMeansDefault) {
  struct Case {
    int hres, vres, wantX, wantY;
  } cases[] = {{150, 120, 150, 120}, {3, 120, 300, 300}, {150, 3, 300, 300}, {0, 0, 300, 300}};
  // The picture is 3 by 3, so a 3 in either field is taken for a dimension and both axes fall back
  // to 300, even when the other field holds a plausible 120 or 150.
  for (const auto& c : cases) {
    auto b = Fixture("cross24.pcx");  // 3 x 3
    Put16(b, 12, c.hres);
    Put16(b, 14, c.vres);
    Reader r;
    ASSERT_TRUE(r.PCX(b));
    EXPECT_EQ(r.params.DpiX(), c.wantX) << c.hres;
    EXPECT_EQ(r.params.DpiY(), c.wantY) << c.vres;
  }
}

TEST(PCXReader, RefusesBadHeadersWithoutTouchingTheRecord) {
  auto good = Fixture("cross24.pcx");
  struct Case {
    const char* what;
    size_t at;
    int value;
    TLvLoadResult reason;
  } cases[] = {
      {"manufacturer", 0, 11, lvlrInvalidData},   {"encoding", 2, 2, lvlrUnsupported},
      {"bits", 3, 9, lvlrUnsupported},            {"xmax below xmin", 4, 5, lvlrInvalidData},
      {"ymax below ymin", 6, 5, lvlrInvalidData},
  };
  for (const auto& c : cases) {
    auto b = good;
    // Offsets 4 and 6 hold the 16-bit xmin and ymin; raising them to 5 puts them past the far
    // edge. The other fields are single bytes.
    if (c.at == 4 || c.at == 6) {
      Put16(b, c.at, c.value);
    } else {
      b[c.at] = uint8_t(c.value);
    }
    Reader r;
    // A marker value: if the reader filled in the record before it had accepted the header, 77
    // would be gone.
    r.params.Width = 77;
    EXPECT_FALSE(r.PCX(b)) << c.what;
    EXPECT_EQ(r.status.Result, c.reason) << c.what;
    EXPECT_EQ(r.params.Width, 77) << c.what;
    EXPECT_TRUE(r.bmp.IsEmpty()) << c.what;
  }
  Reader shortHeader;
  EXPECT_FALSE(shortHeader.PCX(std::vector<uint8_t>(good.begin(), good.begin() + 100)));
  Reader shortSize;  // the caller's size ends inside the header
  // The vector is complete here, so only the size argument of 100, less than the 128-byte header,
  // can cause the refusal.
  EXPECT_FALSE(shortSize.PCX(good, 100));
}

TEST(PCXReader, RefusesLinesTooShortForTheWidthAndHeadersTheDataCannotFill) {
  // The short lines miss by little: 16 pixels of 4 bits need 8 bytes and get 7, 17 single bits
  // need 3 and get 2, and 9 pixels in one-bit planes need 2 and get 1. The huge layout with two
  // planes of two bits must be reported as unsupported, not as too large.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    TLvLoadResult reason;
  } cases[] = {
      {"8-bit lines shorter than the width", Header(8, 3, 16, 2, 8), lvlrInvalidData},
      {"4-bit lines", Header(4, 1, 16, 2, 7), lvlrInvalidData},
      {"1-bit lines", Header(1, 1, 17, 2, 2), lvlrInvalidData},
      {"4-plane lines", Header(1, 4, 9, 2, 1), lvlrInvalidData},
      {"65536 x 65536 from a few bytes", Header(8, 3, 65535, 65535, 65535), lvlrTooLarge},
      {"a huge undecoded layout", Header(2, 2, 65535, 65535, 0), lvlrUnsupported},
      {"a layout not decoded", Header(8, 2, 4, 4, 4), lvlrUnsupported},
  };
  for (auto& c : cases) {
    // Adds some data, so that the refusal is not just for an empty body. A run takes two bytes and
    // yields at most 63, so 40 bytes give no more than 1260, far from what the largest header asks
    // for.
    c.bytes.resize(c.bytes.size() + 40, 0xC1);
    Reader r;
    EXPECT_FALSE(r.PCX(c.bytes)) << c.what;
    EXPECT_EQ(r.status.Result, c.reason) << c.what << ": " << r.status.Message;
    EXPECT_TRUE(r.bmp.IsEmpty()) << c.what;
  }
}

TEST(PCXReader, DataThatEndsEarlyLeavesTheRestBlack) {
  // Rows 0 and 1 are full; the data stops inside row 2, its last value byte missing.
  auto b = Header(8, 3, 2, 4, 2);
  // A row takes 3 planes of 2 bytes, so these 12 bytes fill rows 0 and 1. All are below 0xC0 and
  // thus literal. The 0x77 is then the first red value of row 2, and 0xC5 announces a run of five
  // whose value never comes.
  for (int i = 0; i < 12; ++i) b.push_back(uint8_t(i + 1));
  b.push_back(0x77);
  b.push_back(0xC5);
  Reader r;
  EXPECT_FALSE(r.PCX(b));
  EXPECT_EQ(r.status.Result, lvlrIncomplete);
  // Row 2 does not count as decoded, although its first byte is kept in the bitmap, as the pixel
  // checks below show.
  EXPECT_EQ(r.status.RowsDecoded, 2);
  EXPECT_EQ(r.status.RowsTotal, 4);
  RGBA px = r.Pixels();
  EXPECT_EQ(px.at(1, 1)[2], 12);
  EXPECT_EQ(px.at(0, 2)[0], 0x77);
  for (int y = 2; y < 4; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c)
        if (!(y == 2 && x == 0 && c == 0)) {
          EXPECT_EQ(px.at(x, y)[c], 0) << x << y << c;
        }
  // A size beyond the stream is bounded by it.
  Reader big;
  big.PCX(b, 1 << 30);
  EXPECT_EQ(big.status.RowsDecoded, 2);
}

TEST(PCXReader, EightBitPaletteComesFromTheLastBytesWhateverPrecedesThem) {
  auto b = Header(8, 1, 2, 1, 2);
  // A run of two, so the single value that follows covers the whole line.
  b.push_back(0xC2);
  b.push_back(7);  // both pixels index 7
  b.push_back(0x55);  // not the customary marker
  std::vector<uint8_t> pal(768, 0);
  // Entry 7 begins at byte 3 * 7 = 21 and is stored red, green, blue. TRGB lists blue first, which
  // is why the expected colour reads 50, 100, 200.
  pal[21] = 200, pal[22] = 100, pal[23] = 50;
  b.insert(b.end(), pal.begin(), pal.end());
  Reader r;
  ASSERT_TRUE(r.PCX(b));
  EXPECT_EQ(r.bmp.PixelRGB(1, 0), (TRGB{50, 100, 200}));
  EXPECT_EQ(r.params.ColorMap[7], (TRGB{50, 100, 200}));
}

TEST(PCXReader, ParamsOnlyFillsTheRecordAndLeavesTheBitmap) {
  Reader r;
  ASSERT_TRUE(r.PCX(Fixture("ega4.pcx"), -1, true));
  EXPECT_TRUE(r.bmp.IsEmpty());
  EXPECT_EQ(r.params.Width, 8);
  EXPECT_EQ(r.params.Height, 2);
}

TEST(PCXReader, PictureAboveThePixelLimitAborts) {
  auto saved = LvGlobalSettings().MaxImagePixels;
  // The fixture has 9 pixels, one more than this limit. The settings are shared by the whole
  // process, so the old value must be put back; the check in between is an EXPECT because a
  // failing ASSERT would return before that.
  LvGlobalSettings().MaxImagePixels = 8;
  Reader r;
  EXPECT_FALSE(r.PCX(Fixture("cross24.pcx")));
  LvGlobalSettings().MaxImagePixels = saved;
}

// Makes three pages of different sizes, 5 by 3, 4 by 6 and 7 by 2, so that a wrong page shows at
// once. The file stays in the temporary directory, where callers use it for the reference
// decoding.
std::vector<uint8_t> ThreePageDCX() {
  std::string path = lvtest::MagickMake(
      "-size 5x3 xc:red -size 4x6 xc:lime -size 7x2 gradient:blue-yellow", "three.dcx");
  return lvtest::ReadFileBytes(path);
}

TEST(DCXReader, IndexIsClampedIntoThePagesAndStoredBack) {
  auto bytes = ThreePageDCX();
  std::string path = lvtest::TempPath("three.dcx");
  struct Case {
    int index, page;
  } cases[] = {{-3, 0}, {0, 0}, {1, 1}, {2, 2}, {5, 2}};
  // An index below zero gives the first page and one past the end gives the last: -3 reads page 0
  // and 5 reads page 2. The record then holds the page really read, not the one asked for.
  for (const auto& c : cases) {
    Reader r;
    r.params.SetImageIndex(c.index);
    ASSERT_TRUE(r.DCX(bytes)) << c.index;
    EXPECT_EQ(r.params.ImageIndex(), c.page);
    EXPECT_EQ(r.params.ImageCount(), 3);
    EXPECT_EQ(lvtest::MaxDiff(r.Pixels(), lvtest::DecodeWithMagick(path, c.page)), 0) << c.index;
  }
}

TEST(DCXReader, RefusesBadMagicEmptyTablesAndOffsetsPastTheEnd) {
  auto good = ThreePageDCX();
  auto badMagic = good;
  badMagic[3] = 0x3B;
  auto empty = good;
  // The page table starts at byte 4 with four bytes for each page. Zeroing the first entry ends
  // the table before it has any page.
  std::memset(empty.data() + 4, 0, 4);
  auto past = good;
  uint32_t off = uint32_t(good.size());
  std::memcpy(past.data() + 8, &off, 4);  // second page at the stream end
  for (const auto* b : {&badMagic, &empty, &past}) {
    Reader r;
    r.params.SetImageIndex(1);
    EXPECT_FALSE(r.DCX(*b));
    // A refused file leaves the requested index as the caller set it.
    EXPECT_EQ(r.params.ImageIndex(), 1);
    EXPECT_TRUE(r.bmp.IsEmpty());
  }
}

}  // namespace

namespace {

TEST(PCXLoad, StreamHeadersCarryTheTagAndTheByteCount) {
  auto image = Fixture("cross24.pcx");
  // Builds a 12-byte header: the tag at byte 0, padded with zeros, and the byte count of the image
  // at byte 8.
  auto tagged = [&](const char* tag, int32_t count) {
    std::vector<uint8_t> b(12, 0);
    std::memcpy(b.data(), tag, std::strlen(tag));
    std::memcpy(b.data() + 8, &count, 4);
    b.insert(b.end(), image.begin(), image.end());
    b.insert(b.end(), {1, 2, 3, 4, 5});  // whatever follows in the caller's stream
    return b;
  };
  TLvBitmap bmp;
  TImageIO io(&bmp);
  io.StreamHeaders = true;

  auto pcx2 = tagged("PCX2", int32_t(image.size()));
  TLvReadOnlyMemoryStream s2(pcx2.data(), int64_t(pcx2.size()));
  ASSERT_TRUE(io.LoadFromStreamPCX(s2));
  EXPECT_EQ(io.Params.FileType, ioPCX);
  EXPECT_EQ(bmp.PixelRGB(2, 2), (TRGB{6, 3, 50}));
  // Loading stops right after the counted bytes, so the five that follow are left for the caller.
  EXPECT_EQ(s2.Position(), int64_t(12 + image.size()));

  // The older tag takes four bytes; the image follows it and runs to the stream's end.
  std::vector<uint8_t> old = {'P', 'C', 'X', 0};
  // This form has no count to limit the image, so nothing may follow it in the stream.
  old.insert(old.end(), image.begin(), image.end());
  TLvReadOnlyMemoryStream s1(old.data(), int64_t(old.size()));
  ASSERT_TRUE(io.LoadFromStreamPCX(s1));
  EXPECT_EQ(bmp.PixelRGB(0, 0), (TRGB{20, 10, 10}));

  auto wrong = tagged("PCY2", int32_t(image.size()));
  TLvReadOnlyMemoryStream sw(wrong.data(), int64_t(wrong.size()));
  EXPECT_FALSE(io.LoadFromStreamPCX(sw));
  // The tag is right here, so it is the negative count alone that must cause the refusal.
  auto negative = tagged("PCX2", -5);
  TLvReadOnlyMemoryStream sn(negative.data(), int64_t(negative.size()));
  EXPECT_FALSE(io.LoadFromStreamPCX(sn));

  // Without stream headers the stream is the image.
  io.StreamHeaders = false;
  TLvReadOnlyMemoryStream plain(image.data(), int64_t(image.size()));
  EXPECT_TRUE(io.LoadFromStreamPCX(plain));
}

TEST(DCXLoad, PagesByIndexThroughTheFileName) {
  auto bytes = ThreePageDCX();
  std::string path = lvtest::TempPath("three.dcx");
  TLvBitmap bmp;
  TImageIO io(&bmp);
  // The suffix after the file name picks the page, counted from zero: 1 is the 4 by 6 one, hence
  // the width checked below.
  ASSERT_TRUE(io.LoadFromFile(path + "::1", true));
  EXPECT_EQ(io.Params.FileType, ioDCX);
  EXPECT_EQ(io.Params.ImageIndex(), 1);
  EXPECT_EQ(io.Params.ImageCount(), 3);
  EXPECT_EQ(bmp.Width(), 4);
  EXPECT_EQ(lvtest::MaxDiff(lvtest::FromBitmap(bmp), lvtest::DecodeWithMagick(path, 1)), 0);
}

}  // namespace

namespace {

TEST(PCXReader, StopRequestKeepsTheRowsDoneAndBlanksTheRest) {
  std::string path = lvtest::MagickMake("-size 6x40 gradient:red-blue", "stop.pcx");
  Reader r;
  r.bmp.Allocate(6, 40, lv24RGB, 255);  // the reader reuses this storage as it is
  // Raises the abort flag once half the work is reported, as a user's cancel would. With 40 rows,
  // rows 0 to 19 are complete by then and must match the reference.
  r.prog.OnProgress = [&](void*, int per) {
    if (per >= 50) r.aborting = true;
  };
  r.PCX(lvtest::ReadFileBytes(path));
  RGBA got = r.Pixels(), want = lvtest::DecodeWithMagick(path);
  // Red fades slowly down the gradient, so nearly all the lower rows would show some red if they
  // had been decoded; zero there means they were blanked.
  for (int y = 0; y < 40; ++y)
    EXPECT_EQ(got.at(5, y)[0], y < 20 ? want.at(5, y)[0] : 0) << y;
}

}  // namespace
