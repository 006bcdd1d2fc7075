/*
 * Feeds the WBMP reader short byte strings and checks pixels, parameters, refused headers, rows
 * that stop early, and agreement with ImageMagick. The tests go through Load, which answers
 * success and leaves the reason in the shared status, so a test must look at status before it
 * loads again.
 */
#include "imageio/formats/wbmp.h"

#include <gtest/gtest.h>

#include <string>

#include "support/testutil.h"

namespace {

TLvLoadStatus status;  // of the last Load

bool Load(const std::string& bytes, TLvBitmap& bmp, TIOParams& params, bool paramsOnly = false) {
  TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  bool aborted = false;
  TProgressRec progress;
  // The status outlives the call; without this, a reason from an earlier load could be taken for
  // this one's.
  status.Clear();
  InitProgress(progress, nullptr, &aborted, nullptr, &status);
  ReadWBMPStream(s, &bmp, params, paramsOnly, progress);
  return !aborted;
}

TEST(WBMP, RowsGoStraightIntoTheContainer) {
  TLvBitmap bmp;
  TIOParams params;
  // The length is given because the data hold zero bytes. Nine pixels take two bytes a row: FF 80
  // sets all nine of row 0, 00 00 clears row 1.
  ASSERT_TRUE(Load(std::string("\x00\x00\x09\x02\xFF\x80\x00\x00", 8), bmp, params));
  EXPECT_EQ(bmp.Width(), 9);
  EXPECT_EQ(bmp.Height(), 2);
  EXPECT_EQ(bmp.PixelFormat(), lv1g);
  EXPECT_EQ(bmp.PixelRGB(8, 0).r, 255);
  EXPECT_EQ(bmp.PixelRGB(0, 1).r, 0);
  EXPECT_EQ(params.BitsPerSample, 1);
  EXPECT_EQ(params.ImageCount(), 1);
}

TEST(WBMP, MultiByteWidth) {
  TLvBitmap bmp;
  TIOParams params;
  // Each size byte carries seven bits, and a set top bit means another follows: 81 48 is 1 * 128 +
  // 72 = 200. No rows follow, as just the parameters are asked for.
  ASSERT_TRUE(Load(std::string("\x00\x00\x81\x48\x01", 5), bmp, params, true));
  EXPECT_EQ(params.Width, 200);
  EXPECT_EQ(params.Height, 1);
  EXPECT_TRUE(bmp.IsEmpty());
}

TEST(WBMP, InvalidHeadersAbortWithoutAllocating) {
  const struct {
    std::string bytes;
    TLvLoadResult reason;
  } bad[] = {
      {std::string("\x01\x00\x02\x02", 4), lvlrUnsupported},          // type 1
      {std::string("\x00\x00\x00\x02", 4), lvlrInvalidData},          // width 0
      {std::string("\x00\x01\x02\x02", 4), lvlrUnsupported},          // fixed header field
      {std::string("\x00\x00\x85\x8C\xAD\x01\x01", 7), lvlrTooLarge},  // width 10'000'001 > limit
      {std::string("\x00\x00\x84\x80\x00\x84\x80\x00", 8), lvlrTooLarge},  // 65536 x 65536 in 8 bytes
      {std::string("\x00\x00", 2), lvlrInvalidData},                  // header cut short
  };
  for (const auto& b : bad) {
    TLvBitmap bmp;
    TIOParams params;
    EXPECT_FALSE(Load(b.bytes, bmp, params));
    EXPECT_EQ(status.Result, b.reason) << status.Message;
    EXPECT_TRUE(bmp.IsEmpty());
  }

  // Rows cut short: what came is delivered, and the read says how much.
  TLvBitmap bmp;
  TIOParams params;
  // The three bytes after the header are row 0 and half of row 1, so one row counts as decoded.
  EXPECT_FALSE(Load(std::string("\x00\x00\x09\x03\xFF\x80\x00", 7), bmp, params));
  EXPECT_EQ(status.Result, lvlrIncomplete);
  EXPECT_EQ(status.RowsDecoded, 1);
  EXPECT_EQ(bmp.PixelRGB(8, 0).r, 255);
}

TEST(WBMP, AgreesWithImageMagick) {
  if (!lvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string path = lvtest::MagickMake("-size 37x11 pattern:checkerboard -monochrome", "c.wbmp");
  auto bytes = lvtest::ReadFileBytes(path);
  TLvBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(Load(std::string(bytes.begin(), bytes.end()), bmp, params));
  EXPECT_EQ(lvtest::MaxDiff(lvtest::FromBitmap(bmp), lvtest::DecodeWithMagick(path)), 0);
}

}  // namespace
