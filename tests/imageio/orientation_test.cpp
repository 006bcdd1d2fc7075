/*
 * Turns small pictures with ApplyOrientation and compares the result with tables or with a second
 * picture. The first test runs codes 0 to 9 on a numbered 3 by 2 picture in grey and in colour
 * with an alpha channel, and pins the exact layout. The second runs codes 2 to 8 on a one-bit
 * picture and takes the turned byte picture as its reference, so it leans on what the first one
 * proves.
 */
#include "imageio/orientation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Copies just Width() bytes of each row, so padding at the end of a scanline never enters a
// comparison.
std::vector<std::vector<int>> Grey(TLvBitmap& b) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanline(y);
    rows.emplace_back(r, r + b.Width());
  }
  return rows;
}

// 1 2 3 / 4 5 6 turned upright for each code, as the EXIF codes define the stored position.
TEST(Orientation, EachCodeUndoesItsTurn) {
  // The code is the index. Slot 0 stays empty because code 0 is checked against slot 1, and 9
  // likewise expects an unchanged picture. Codes 5 to 8 swap the sides, so 3 by 2 becomes 2 by 3.
  const std::vector<std::vector<std::vector<int>>> expected = {
      {},
      {{1, 2, 3}, {4, 5, 6}},
      {{3, 2, 1}, {6, 5, 4}},
      {{6, 5, 4}, {3, 2, 1}},
      {{4, 5, 6}, {1, 2, 3}},
      {{1, 4}, {2, 5}, {3, 6}},
      {{4, 1}, {5, 2}, {6, 3}},
      {{6, 3}, {5, 2}, {4, 1}},
      {{3, 6}, {2, 5}, {1, 4}},
      {{1, 2, 3}, {4, 5, 6}},
  };
  for (int code = 0; code <= 9; ++code) {
    SCOPED_TRACE(code);
    TLvBitmap grey, rgb;
    ASSERT_TRUE(grey.Allocate(3, 2, lv8g));
    ASSERT_TRUE(rgb.Allocate(3, 2, lv24RGB));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        // Numbers the pixels 1 to 6; x = 2, y = 1 gives 6. The offsets of 10 and 20 below reveal
        // swapped channels.
        uint8_t v = uint8_t(1 + x + 3 * y);
        grey.GetScanline(y)[x] = v;
        uint8_t* p = rgb.GetScanline(y) + 3 * x;
        p[0] = v, p[1] = uint8_t(v + 10), p[2] = uint8_t(v + 20);
      }
    // The alpha channel turns with the picture.
    rgb.AlphaChannel()->Assign(grey);
    ASSERT_TRUE(ApplyOrientation(grey, code));
    ASSERT_TRUE(ApplyOrientation(rgb, code));
    const auto& want = code == 0 ? expected[1] : expected[code];
    EXPECT_EQ(Grey(grey), want);
    ASSERT_TRUE(rgb.HasAlphaChannel());
    EXPECT_EQ(Grey(*rgb.AlphaChannel()), want);
    ASSERT_EQ(rgb.Height(), int(want.size()));
    for (int y = 0; y < rgb.Height(); ++y)
      for (int x = 0; x < rgb.Width(); ++x) {
        const uint8_t* p = rgb.GetScanline(y) + 3 * x;
        EXPECT_EQ(p[0], want[y][x]);
        EXPECT_EQ(p[2], want[y][x] + 20);
      }
  }
}

TEST(Orientation, OneBitPicturesTurnBitByBit) {
  const int w = 11, h = 5;  // rows cross a byte boundary
  for (int code = 2; code <= 8; ++code) {
    SCOPED_TRACE(code);
    TLvBitmap bits, bytes;
    ASSERT_TRUE(bits.Allocate(w, h, lv1g));
    ASSERT_TRUE(bytes.Allocate(w, h, lv8g));
    for (int y = 0; y < h; ++y) {
      uint8_t* b = bits.GetScanline(y);
      std::fill(b, b + bits.RowLen(), 0);
      for (int x = 0; x < w; ++x) {
        bool on = ((x * 7 + y * 3) % 5) < 2;
        // The leftmost pixel is the highest bit: x = 9 sets 0x40 in byte 1. Bits are only ever
        // added, hence the clearing of the row first.
        if (on) b[x >> 3] |= 0x80 >> (x & 7);
        bytes.GetScanline(y)[x] = on ? 255 : 0;
      }
    }
    ASSERT_TRUE(ApplyOrientation(bits, code));
    ASSERT_TRUE(ApplyOrientation(bytes, code));
    ASSERT_EQ(bits.Width(), bytes.Width());
    ASSERT_EQ(bits.PixelFormat(), lv1g);
    for (int y = 0; y < bits.Height(); ++y)
      for (int x = 0; x < bits.Width(); ++x)
        EXPECT_EQ(bits.PixelRGB(x, y).r, bytes.GetScanline(y)[x]) << x << "," << y;
  }
}

}  // namespace
