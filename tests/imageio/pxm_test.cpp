/*
 * Checks the reader for P1 to P6 files with small pictures held in memory as byte strings, so
 * header, comments and samples stand next to the pixels expected from them. Load runs
 * ReadPXMStream once on such a string and gathers bitmap, parameters, abort flag and load status
 * in one Loaded, which the tests then inspect. Options such as NativePixelFormat sit in the same
 * record, so they have to be set before Load is called. The last test takes files made by
 * ImageMagick instead and compares the pixels with ImageMagick's own decoding.
 */
#include "imageio/formats/pxm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/testutil.h"

namespace {

struct Loaded {
  TLvBitmap bmp;
  TIOParams params;
  bool aborted = false;
  TLvLoadStatus status;
};

void Load(const std::string& bytes, Loaded& out, bool paramsOnly = false) {
  TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TProgressRec progress;
  // The progress record points at the flag and status inside out, so the outcome can still be read
  // after progress and the stream have gone out of scope.
  InitProgress(progress, nullptr, &out.aborted, nullptr, &out.status);
  ReadPXMStream(s, &out.bmp, out.params, paramsOnly, progress);
}

TEST(PXM, ScalingAndSampleLayoutFollowMaxval) {
  // Samples scale as sample * 255 / maxval with the fraction dropped: 50 of 100 is 127.5 and gives
  // 127, 63 of 127 is 126.5 and gives 126, 0x8000 of 65535 gives 127. Strings with raw samples
  // state their length, because a zero byte would otherwise end them early.
  struct Case {
    const char* name;
    std::string file;
    int x;
    uint8_t r, g, b;
  } cases[] = {
      {"P2 maxval 15", "P2 2 1 15\n15 7\n", 0, 255, 255, 255},
      {"P2 maxval 15, 7 truncates", "P2 2 1 15\n15 7\n", 1, 119, 119, 119},
      {"P5 maxval 255 copies", std::string("P5 2 1 255\n\x32\xC8", 13), 0, 50, 50, 50},
      {"P5 maxval 100 scales", std::string("P5 2 1 100\n\x32\x64", 13), 0, 127, 127, 127},
      {"P6 maxval 127", std::string("P6 1 1 127\n\x7F\x00\x3F", 14), 0, 255, 0, 126},
      {"P3 red green blue", "P3 1 1 255 10 20 30", 0, 10, 20, 30},
      {"P3 sample above maxval saturates", "P3 1 1 100 300 0 0", 0, 255, 0, 0},
      {"P6 16-bit", std::string("P6 1 1 65535\n\xFF\xFF\x80\x00\x00\x00", 19), 0, 255, 127, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    Load(c.file, l);
    ASSERT_FALSE(l.aborted);
    ASSERT_EQ(l.bmp.PixelFormat(), lv24RGB);
    TRGB p = l.bmp.PixelRGB(c.x, 0);
    EXPECT_EQ(p.r, c.r);
    EXPECT_EQ(p.g, c.g);
    EXPECT_EQ(p.b, c.b);
  }
}

TEST(PXM, BitmapsAreInvertedIntoWhiteIsOne) {
  // Width 10: two bytes a row; a set bit is black.
  Loaded raw;
  // 0x80 sets pixel 0, and 0x40 in the second byte sets pixel 8 + 1 = 9; the low six bits of that
  // byte are only padding.
  Load(std::string("P4 10 1\n\x80\x40", 10), raw);
  ASSERT_FALSE(raw.aborted);
  EXPECT_EQ(raw.bmp.PixelFormat(), lv1g);
  EXPECT_EQ(raw.bmp.PixelRGB(0, 0).r, 0);
  EXPECT_EQ(raw.bmp.PixelRGB(1, 0).r, 255);
  EXPECT_EQ(raw.bmp.PixelRGB(9, 0).r, 0);
  EXPECT_EQ(raw.params.BitsPerSample, 1);

  // Plain digits with and without separators decode alike.
  Loaded spaced, packed;
  Load("P1 4 2\n1 0 0 1\n0 1 1 0\n", spaced);
  Load("P1 4 2\n1001\n0110\n", packed);
  // Checking against the digits as well catches an error that both spellings would share.
  const char* digits[] = {"1001", "0110"};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(spaced.bmp.PixelRGB(x, y).r, packed.bmp.PixelRGB(x, y).r);
      EXPECT_EQ(spaced.bmp.PixelRGB(x, y).r, digits[y][x] == '1' ? 0 : 255) << x << "," << y;
    }
}

TEST(PXM, SixteenBitNativeKeepsTheSamples) {
  Loaded l;
  l.params.NativePixelFormat = true;
  // Raw 16-bit samples are stored high byte first, so the bytes 12 34 must arrive as the number
  // 0x1234 in the machine's own order.
  Load(std::string("P5 2 1 65535\n\x12\x34\xFF\xFE", 17), l);
  ASSERT_EQ(l.bmp.PixelFormat(), lv16g);
  const uint16_t* row = reinterpret_cast<const uint16_t*>(l.bmp.GetScanline(0));
  EXPECT_EQ(row[0], 0x1234);
  EXPECT_EQ(row[1], 0xFFFE);
  EXPECT_EQ(l.params.BitsPerSample, 16);

  Loaded rgb;
  rgb.params.NativePixelFormat = true;
  Load(std::string("P6 1 1 4095\n\x0F\xFF\x00\x00\x08\x00", 18), rgb);
  ASSERT_EQ(rgb.bmp.PixelFormat(), lv48RGB);
  const uint16_t* px = reinterpret_cast<const uint16_t*>(rgb.bmp.GetScanline(0));
  EXPECT_EQ(px[0], 65535);  // red
  EXPECT_EQ(px[1], 0);
  // Native samples are still stretched from maxval 4095 to 65535, and the division truncates: 2048
  // becomes 32775, where rounding would give 32776.
  EXPECT_EQ(px[2], 2048u * 65535 / 4095);
}

TEST(PXM, CommentsAreCollectedInOrder) {
  Loaded l;
  // Comments sit after the magic, after the width and on a line of their own, with uneven blanks
  // that must be trimmed from the stored text.
  Load("P2 # after magic \n2 # between\n1\n#   third  \n255\n0 255\n", l);
  ASSERT_FALSE(l.aborted);
  ASSERT_EQ(l.params.PXM_Comments.size(), 3u);
  EXPECT_EQ(l.params.PXM_Comments[0], "after magic");
  EXPECT_EQ(l.params.PXM_Comments[1], "between");
  EXPECT_EQ(l.params.PXM_Comments[2], "third");

  // A "#" that ends a token starts a comment as well.
  // After the last header token the comment's line end is the one separator before raw data.
  for (std::string file : {std::string("P2#touching\n2 1 255\n0 255\n"), std::string("P2 2#touching\n1 255\n0 255\n"),
                           std::string("P5 2 1 255#touching\n\x00\xFF", 22)}) {
    SCOPED_TRACE(file);
    Loaded t;
    Load(file, t);
    ASSERT_FALSE(t.aborted);
    EXPECT_EQ(t.bmp.Width(), 2);
    // In the raw file this also proves the separator rule: with the line end taken as a sample,
    // pixel 1 would be 0, and with one more byte skipped, the 0xFF would land in pixel 0.
    EXPECT_EQ(t.bmp.PixelRGB(1, 0).g, 255);
    EXPECT_EQ(t.params.PXM_Comments, std::vector<std::string>{"touching"});
  }
}

TEST(PXM, ImpossibleHeadersAbortWithoutAllocating) {
  const struct {
    const char* bytes;
    TLvLoadResult reason;
  } bad[] = {
      {"P2 0 5 255\n", lvlrInvalidData},        // no width
      {"P2 5 5 0\n", lvlrInvalidData},          // maxval 0 would divide by zero
      {"P2 5 5 abc\n", lvlrInvalidData},        // maxval not a number
      {"P5 5 5 70000\n", lvlrInvalidData},      // maxval above 65535
      {"P7 5 5 255\n", lvlrInvalidData},        // unknown magic
      {"P6 99999999999999999999 2 255\n", lvlrTooLarge},  // saturating width
      {"P6 60000 60000 255\n", lvlrTooLarge},   // far more than the bytes left hold
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.bytes);
    Loaded l;
    Load(b.bytes, l);
    EXPECT_TRUE(l.aborted);
    EXPECT_EQ(l.status.Result, b.reason) << l.status.Message;
    // An empty bitmap shows that the header was rejected before memory was taken for the pixels.
    EXPECT_TRUE(l.bmp.IsEmpty());
  }
}

TEST(PXM, TruncatedDataKeepsWhatWasRead) {
  Loaded l;
  // Three bytes fill row 0 and half of row 1. Only complete rows count as decoded, hence 1 of 3,
  // while the bitmap keeps its full height.
  Load(std::string("P5 2 3 255\n\x10\x20\x30", 14), l);
  EXPECT_EQ(l.status.Result, lvlrIncomplete);
  EXPECT_EQ(l.status.RowsDecoded, 1);
  EXPECT_EQ(l.status.RowsTotal, 3);
  EXPECT_EQ(l.bmp.Height(), 3);
  EXPECT_EQ(l.bmp.PixelRGB(1, 0).r, 0x20);
  EXPECT_EQ(l.bmp.PixelRGB(0, 1).r, 0x30) << "the pixels of a cut row are delivered";

  // A cut 16-bit pixel is not: only whole samples of whole pixels arrive.
  Loaded wide;
  wide.params.NativePixelFormat = true;
  ASSERT_TRUE(wide.bmp.Allocate(2, 1, lv48RGB));  // the reader keeps an allocation of its size
  // The 12 bytes are two pixels of three 16-bit samples. The fill makes untouched memory
  // recognisable, which works only while size and format match what the reader wants.
  std::memset(wide.bmp.GetScanline(0), 0xAB, 12);
  // Seven bytes hold one whole pixel of six bytes and half a sample; that last byte, 0xDE, must
  // not reach the bitmap.
  Load(std::string("P6 2 1 65535\n\x12\x34\x56\x78\x9A\xBC\xDE", 20), wide);
  ASSERT_EQ(wide.bmp.PixelFormat(), lv48RGB);
  EXPECT_EQ(wide.status.RowsDecoded, 0);
  const uint16_t* p = reinterpret_cast<const uint16_t*>(wide.bmp.GetScanline(0));
  EXPECT_EQ(p[0], 0x1234);
  EXPECT_EQ(p[2], 0x9ABC);
  EXPECT_EQ(p[3], 0xABAB) << "the second pixel keeps its contents";
}

TEST(PXM, ParamsOnlyFillsTheRecord) {
  Loaded l;
  // No pixel data follows the header, so this passes only if the reader stops after the header
  // without treating the missing rows as an error.
  Load("P6 640 480 65535\n", l, true);
  EXPECT_FALSE(l.aborted);
  EXPECT_TRUE(l.bmp.IsEmpty());
  EXPECT_EQ(l.params.Width, 640);
  EXPECT_EQ(l.params.Height, 480);
  EXPECT_EQ(l.params.BitsPerSample, 16);
  EXPECT_EQ(l.params.SamplesPerPixel, 3);
  EXPECT_EQ(l.params.ImageCount(), 1);
}

TEST(PXM, AgreesWithImageMagick) {
  if (!lvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      {"-size 13x7 plasma:fractal -seed 1 -depth 8", "rgb8.ppm"},
      {"-size 13x7 plasma:fractal -seed 1 -depth 16", "rgb16.ppm"},
      {"-size 13x7 gradient: -colorspace Gray -depth 8", "g8.pgm"},
      {"-size 13x7 gradient: -colorspace Gray -depth 16", "g16.pgm"},
      {"-size 13x7 plasma:fractal -seed 1 -compress none -depth 8", "plain.ppm"},
      {"-size 13x7 gradient: -colorspace Gray -compress none -depth 16", "plain16.pgm"},
      {"-size 13x7 pattern:checkerboard -monochrome", "mono.pbm"},
      {"-size 13x7 pattern:checkerboard -monochrome -compress none", "plainmono.pbm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string path = lvtest::MagickMake(c.args, c.out);
    auto bytes = lvtest::ReadFileBytes(path);
    Loaded l;
    Load(std::string(bytes.begin(), bytes.end()), l);
    ASSERT_FALSE(l.aborted);
    lvtest::RGBA ours = lvtest::FromBitmap(l.bmp);
    // ImageMagick decodes the very file we read, so the test does not depend on which picture the
    // generator drew.
    lvtest::RGBA theirs = lvtest::DecodeWithMagick(path);
    // 16-bit samples: we truncate, the oracle rounds.
    EXPECT_LE(lvtest::MaxDiff(ours, theirs), 1);
  }
}

}  // namespace
