/*
 * Exercises the raw pixel reader by feeding it byte strings from memory and checking the pixels
 * and load status that come out. Raw data carry no dimensions, so a test first allocates the
 * bitmap, whose size and pixel format tell the reader what to expect, then describes the file
 * layout in the parameters and calls the shared loader. Expected values are worked out by hand,
 * except in the last test, which compares against pixels that ImageMagick decodes.
 */
#include "imageio/formats/bmpraw.h"

#include <gtest/gtest.h>

#include <string>

#include "imageio/errors.h"
#include "support/testutil.h"

namespace {

// The status comes back through the pointer given to the progress record, not from the reader's
// return value. Exceptions are not caught here, so a test can also expect a throw.
TLvLoadStatus Load(const std::string& bytes, TLvBitmap& bmp, TIOParams& params) {
  TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  bool aborted = false;
  TLvLoadStatus status;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborted, nullptr, &status);
  ReadBMPRAWStream(s, &bmp, params, progress);
  return status;
}

// Counting bytes make a sample's value reveal its file position: with the default start, offset k
// holds k + 1.
std::string Seq(int n, int start = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(start + i);
  return s;
}

TEST(BMPRAW, InterleavedRowsFollowTheAlignment) {
  struct Case {
    int align;
    int stored;
  } cases[] = {{8, 9}, {32, 12}, {0, 9} /* 0 would divide by zero: whole bytes */, {12, 10} /* whole bytes: 16 */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.align);
    TLvBitmap bmp;
    ASSERT_TRUE(bmp.Allocate(3, 2, lv24RGB));
    TIOParams params;
    params.BMPRAW_HeaderSize = 4;
    params.BMPRAW_RowAlign = c.align;
    params.BMPRAW_ChannelOrder = coRGB;
    // Each stored row is 9 pixel bytes plus padding. With 32-bit alignment that is 12 bytes, so
    // row 1 begins at offset 4 + 12 = 16; starting it at 100 makes a wrong stride show up as a
    // small value.
    std::string file = "HDR!" + Seq(c.stored) + Seq(c.stored, 100);
    Load(file, bmp, params);
    // The file's red lands in the container's third byte.
    const uint8_t* r0 = bmp.GetScanline(0);
    EXPECT_EQ(r0[0], 3);
    EXPECT_EQ(r0[2], 1);
    const uint8_t* r1 = bmp.GetScanline(1);
    EXPECT_EQ(r1[2], 100);
    // Red of pixel 2 is byte 6 of the stored row and lands at container byte 2 * 3 + 2 = 8.
    EXPECT_EQ(r1[8], 100 + 6);
  }
}

TEST(BMPRAW, PlanarRedFirst) {
  TLvBitmap bmp;
  ASSERT_TRUE(bmp.Allocate(2, 1, lv24RGB));
  TIOParams params;
  params.BMPRAW_Planes = plPlanar;
  params.BMPRAW_ChannelOrder = coRGB;
  Load(std::string("\x10\x11\x20\x21\x30\x31", 6), bmp, params);
  // Each plane is two bytes long, so pixel 1 takes the second byte of each: 11, 21, 31.
  TRGB p = bmp.PixelRGB(1, 0);
  EXPECT_EQ(p.r, 0x11);
  EXPECT_EQ(p.g, 0x21);
  EXPECT_EQ(p.b, 0x31);
}

TEST(BMPRAW, TextSamples) {
  // Commas, blanks and line breaks all separate samples, and a character that is no digit ends the
  // number before it, so "1x" reads as 1.
  struct Case {
    TIOBMPRAWDataFormat format;
    const char* text;
    uint8_t a, b, c;
  } cases[] = {
      {dfTextDecimal, "255,0\n12", 255, 0, 12},
      {dfTextDecimal, "999 7 8", 255, 7, 8},  // saturates
      {dfTextHex, "FF 0A 1x", 255, 10, 1},
      {dfTextHex, "ff 1A 2B 3C", 0x1A, 0x2B, 0x3C},  // lower-case letters separate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TLvBitmap bmp;
    ASSERT_TRUE(bmp.Allocate(3, 1, lv8g));
    TIOParams params;
    params.BMPRAW_DataFormat = c.format;
    Load(c.text, bmp, params);
    const uint8_t* r = bmp.GetScanline(0);
    EXPECT_EQ(r[0], c.a);
    EXPECT_EQ(r[1], c.b);
    EXPECT_EQ(r[2], c.c);
  }
}

TEST(BMPRAW, TextIntoOneBitRowsStaysInsideTheRow) {
  TLvBitmap bmp;
  ASSERT_TRUE(bmp.Allocate(40, 1, lv1g));  // 8 bytes a row (5 used)
  TIOParams params;
  params.BMPRAW_DataFormat = dfTextDecimal;
  std::string text;
  // One sample per pixel, with 1 meaning white. Storing a whole byte per sample would write 40
  // bytes into an 8-byte row.
  for (int i = 0; i < 40; ++i) text += (i % 2 ? "1 " : "0 ");
  Load(text, bmp, params);
  EXPECT_EQ(bmp.PixelRGB(0, 0).r, 0);
  EXPECT_EQ(bmp.PixelRGB(1, 0).r, 255);
  // The leftmost pixel is the highest bit, so 0,1,0,1,0,1,0,1 packs to 0x55.
  EXPECT_EQ(bmp.GetScanline(0)[0], 0x55);
}

TEST(BMPRAW, HexIntoFloatIsRefused) {
  TLvBitmap bmp;
  ASSERT_TRUE(bmp.Allocate(1, 1, lv32f));
  TIOParams params;
  params.BMPRAW_DataFormat = dfTextHex;
  // The refusal arrives as an exception, not as a failed status.
  EXPECT_THROW(Load("FF", bmp, params), ELvException);
}

TEST(BMPRAW, ShortDataSayHowManyRowsCame) {
  TLvBitmap bmp;
  ASSERT_TRUE(bmp.Allocate(2, 3, lv24RGB));
  TIOParams params;
  // A row takes 2 * 3 = 6 bytes, so 9 bytes fill one row and half of the next.
  TLvLoadStatus s = Load(Seq(9), bmp, params);
  EXPECT_EQ(s.Result, lvlrIncomplete);
  EXPECT_EQ(s.RowsDecoded, 1);
  EXPECT_EQ(s.RowsTotal, 3);
  params.BMPRAW_Planes = plPlanar;
  s = Load(Seq(13), bmp, params);  // two planes and a byte: no row has all three channels
  EXPECT_EQ(s.RowsDecoded, 0);
  // Planes are 6 bytes each: 16 bytes leave 4 for the third, which completes two rows of 2.
  s = Load(Seq(16), bmp, params);
  EXPECT_EQ(s.RowsDecoded, 2);
  EXPECT_FALSE(Load(Seq(18), bmp, params).Failed());
}

TEST(BMPRAW, SixteenBitSamplesAndEmptyContainers) {
  TLvBitmap bmp;
  ASSERT_TRUE(bmp.Allocate(1, 1, lv48RGB));
  TIOParams params;
  params.BMPRAW_ChannelOrder = coBGR;
  Load(std::string("\x01\x02\x03\x04\x05\x06", 6), bmp, params);
  // lv48RGB holds red first: blue-first file samples are reversed, red-first ones are not.
  const uint16_t* p = reinterpret_cast<const uint16_t*>(bmp.GetScanline(0));
  // File samples are low byte first: the last pair, 05 06, becomes 0x0605 and is red in blue-first
  // order.
  EXPECT_EQ(p[0], 0x0605);
  EXPECT_EQ(p[1], 0x0403);
  EXPECT_EQ(p[2], 0x0201);
  params.BMPRAW_ChannelOrder = coRGB;
  // The pointer p is read again after this load, which relies on the reader filling the existing
  // pixels without reallocating them.
  Load(std::string("\x01\x02\x03\x04\x05\x06", 6), bmp, params);
  EXPECT_EQ(p[0], 0x0201);
  EXPECT_EQ(p[2], 0x0605);

  TLvBitmap empty;
  // With no pixels to fill, the load must neither throw nor allocate the bitmap.
  Load("anything", empty, params);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(BMPRAW, AgreesWithImageMagickDumps) {
  if (!lvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string png = lvtest::MagickMake("-size 11x5 plasma:fractal -seed 3 -depth 8", "src.png");
  lvtest::RGBA ref = lvtest::DecodeWithMagick(png);
  struct Case {
    const char* fmt;
    TIOBMPRAWPlanes planes;
    const char* interlace;
    TLvPixelFormat pixels;
    TIOBMPRAWChannelOrder order;
  } cases[] = {{"rgb", plInterleaved, "none", lv24RGB, coRGB},
               {"rgb", plPlanar, "plane", lv24RGB, coRGB},
               {"bgr", plInterleaved, "none", lv24RGB, coBGR},
               {"rgb", plInterleaved, "none", lv48RGB, coRGB},
               {"bgr", plInterleaved, "none", lv48RGB, coBGR},
               {"rgb", plPlanar, "plane", lv48RGB, coRGB}};
  for (const auto& c : cases) {
    const bool wide = c.pixels == lv48RGB;
    const std::string name = std::string(c.fmt) + "-" + c.interlace + (wide ? "-16" : "-8");
    SCOPED_TRACE(name);
    std::string out = lvtest::TempPath("dump-" + name + ".raw");
    // The 16-bit dumps are forced to low byte first, the order the reader expects. Rows are
    // unpadded, 33 bytes at 8 bits, so a reader that rounded them up to 4 bytes would drift.
    ASSERT_EQ(lvtest::Run("convert '" + png + "' -depth " + (wide ? "16 -endian LSB" : "8") + " -interlace " +
                          c.interlace + " " + c.fmt + ":'" + out + "'"),
              0);
    auto bytes = lvtest::ReadFileBytes(out);
    TLvBitmap bmp;
    ASSERT_TRUE(bmp.Allocate(11, 5, c.pixels));
    TIOParams params;
    params.BMPRAW_Planes = c.planes;
    params.BMPRAW_ChannelOrder = c.order;
    Load(std::string(bytes.begin(), bytes.end()), bmp, params);
    EXPECT_EQ(lvtest::MaxDiff(lvtest::FromBitmap(bmp), ref), 0);
  }
}

}  // namespace
