/*
 * Exercises the bitmap container by allocating small pictures, writing raw bytes through
 * GetScanline and reading colours back through PixelRGB, so that stored layout and shown colour
 * are checked against each other. The same container is then put through format changes, alpha
 * merging, refused sizes, file-backed storage and copying. Settings are global state shared
 * between tests, so tests that change them hold a SettingsGuard for their duration. The copying
 * tests rely on Pattern to build a recognisable picture and on Bytes to take a snapshot, which is
 * compared again after one side has been written.
 */
#include "imageio/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "imageio/colorconv.h"
#include "imageio/errors.h"
#include "imageio/settings.h"

namespace {

// Restores the global settings a test changes.
struct SettingsGuard {
  // The whole settings record is copied when the guard is built, so the guard has to be declared
  // before the first change. The destructor puts it back even when an ASSERT leaves the test
  // early.
  TLvGlobalSettings saved = LvGlobalSettings();
  ~SettingsGuard() { LvGlobalSettings() = saved; }
};

TEST(BitmapTest, RowLengthFollowsWidthBitCountAndAlignment) {
  struct Case {
    TLvPixelFormat format;
    int width;
    int alignment;
    // Expected bytes per row: width times bits per pixel, rounded up to the alignment in bits.
    // Five lv24RGB pixels are 120 bits, which round up to 128 bits or 16 bytes at alignment 32,
    // but stay 15 bytes at alignment 8. For lv1g, 33 pixels at alignment 16 take 48 bits, hence 6
    // bytes.
    int64_t rowLen;
  } cases[] = {
      {lv24RGB, 1, 32, 4}, {lv24RGB, 3, 32, 12}, {lv24RGB, 5, 32, 16}, {lv1g, 33, 32, 8},
      {lv1g, 1, 32, 4},    {lv24RGB, 5, 8, 15},  {lv1g, 33, 16, 6},    {lv48RGB, 3, 64, 24},
      {lv16g, 3, 32, 8},   {lv32f, 3, 8, 12},    {lvCIELab, 2, 32, 8},
  };
  for (const auto& c : cases) {
    TLvBitmap b;
    b.SetBitAlignment(c.alignment);
    ASSERT_TRUE(b.Allocate(c.width, 2, c.format));
    EXPECT_EQ(b.RowLen(), c.rowLen) << PixelFormatName(c.format) << " width " << c.width
                                    << " alignment " << c.alignment;
  }
}

TEST(BitmapTest, OneBitPixelsRunFromTheHighBit) {
  TLvBitmap b;
  ASSERT_TRUE(b.Allocate(16, 2, lv1g));
  std::memset(b.GetScanline(0), 0, b.RowLen());
  // 0x80 sets just the top bit of the first byte, so pixel 0 turns white while pixels 1 to 7 keep
  // the zeros written by memset.
  b.GetScanline(0)[0] = 0x80;
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{255, 255, 255}));
  for (int x = 1; x < 8; ++x) EXPECT_EQ(b.PixelRGB(x, 0), (TRGB{0, 0, 0})) << x;
}

TEST(BitmapTest, RowsAreAddressedTopDownInEitherOrigin) {
  for (TLvBitmapOrigin o : {lvboBOTTOMLEFT, lvboTOPLEFT}) {
    TLvBitmap b;
    b.SetOrigin(o);
    ASSERT_TRUE(b.Allocate(2, 3, lv8g));
    for (int y = 0; y < 3; ++y) std::memset(b.GetScanline(y), 10 * (y + 1), b.RowLen());
    for (int y = 0; y < 3; ++y) EXPECT_EQ(b.PixelRGB(1, y).g, 10 * (y + 1));
    // Contiguous storage: the bottom row first unless the origin is the top.
    uint8_t* r0 = b.GetScanline(0);
    uint8_t* r2 = b.GetScanline(2);
    // Rows 0 and 2 lie two row lengths apart in both layouts, and only the direction differs.
    // Subtracting in the order that fits the origin therefore gives the same positive distance.
    EXPECT_EQ(o == lvboBOTTOMLEFT ? r0 - r2 : r2 - r0, 2 * b.RowLen());
  }
}

TEST(BitmapTest, AlphaChannelIsMadeOnDemandAndValidateDropsAnOpaqueOne) {
  TLvBitmap b;
  ASSERT_TRUE(b.Allocate(10, 10, lv24RGB));
  EXPECT_FALSE(b.HasAlphaChannel());
  TLvBitmap* a = b.AlphaChannel();
  // Asking for the channel is what creates it, with the size of the picture and 255 in its pixels,
  // so a caller that only wants to know whether one exists has to use HasAlphaChannel.
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_EQ(a->Width(), 10);
  EXPECT_EQ(a->Height(), 10);
  EXPECT_EQ(a->PixelFormat(), lv8g);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(a->GetScanline(y)[x], 255);
  // The order of these three calls matters. With false the call merely reports that a channel
  // exists; with true it looks at the values, finds nothing but 255 and drops the channel, which
  // the third call then confirms. The pointer a is not used after that point.
  EXPECT_TRUE(b.HasAlphaChannel(false));
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_FALSE(b.HasAlphaChannel(false));  // discarded by the validation

  // This call makes a fresh opaque channel, since the previous one is gone. A single value other
  // than 255, here in the last pixel, is enough for the validation to keep it.
  b.AlphaChannel()->GetScanline(9)[9] = 0;
  EXPECT_TRUE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannel()->GetScanline(9)[9], 0);
}

TEST(BitmapTest, CopyFromMaskGivesAlphaValues) {
  TLvBitmap b;
  ASSERT_TRUE(b.Allocate(9, 2, lv24RGB));
  TLvMask m;
  // Nine one-bit pixels need a second byte, so the loops below also cover pixel 8, which sits in
  // the top bit of that byte. Writing 0x7F (0111 1111) into the first byte clears pixel 0 alone.
  ASSERT_TRUE(m.Allocate(9, 2, 1));
  m.Fill(0xFF);
  m.GetScanline(0)[0] = 0x7F;  // top-left transparent
  b.AlphaChannel()->CopyFromTLvMask(&m);
  TLvBitmap* a = b.AlphaChannel();
  ASSERT_EQ(a->PixelFormat(), lv8g);
  EXPECT_EQ(a->GetScanline(0)[0], 0);
  for (int x = 1; x < 9; ++x) EXPECT_EQ(a->GetScanline(0)[x], 255) << x;
  for (int x = 0; x < 9; ++x) EXPECT_EQ(a->GetScanline(1)[x], 255) << x;

  // An 8-bit mask carries alpha values itself, so 200 and 7 arrive unchanged instead of being
  // spread to 0 or 255. The checks reuse the pointer a, so this copy has to work inside the
  // existing channel object.
  TLvMask m8;
  ASSERT_TRUE(m8.Allocate(9, 2, 8));
  m8.Fill(200);
  m8.GetScanline(1)[8] = 7;
  b.AlphaChannel()->CopyFromTLvMask(&m8);
  EXPECT_EQ(a->GetScanline(0)[0], 200);
  EXPECT_EQ(a->GetScanline(1)[8], 7);

  // With a null mask the channel has to end up with nothing but opaque values, which is seen
  // indirectly: the validating query finds no transparency left to keep.
  b.AlphaChannel()->CopyFromTLvMask(nullptr);
  EXPECT_FALSE(b.HasAlphaChannel(true));
}

TEST(BitmapTest, LegacyStorageRefusesFormatsWithTheirMessages) {
  struct Case {
    TLvPixelFormat format;
    // Compared character by character, so the text must keep its own spelling of names, such as
    // lvRGB48 for the format lv48RGB.
    const char* message;
  } cases[] = {
      {lv32f, "lv32f pixel format not allowed when LvBitmap.Location=lvTBitmap"},
      {lvCMYK, "lvCMYK pixel format not allowed when LvBitmap.Location=lvTBitmap"},
      {lv48RGB, "lvRGB48 pixel format not allowed when LvBitmap.Location=lvTBitmap"},
      {lvCIELab, "lvCIELab pixel format not allowed when LvBitmap.Location=lvTBitmap"},
  };
  for (const auto& c : cases) {
    TLvBitmap b;
    b.SetLocation(lvTBitmap);
    try {
      b.Allocate(4, 4, c.format);
      // Reached when Allocate returns without throwing; without it a format that was silently
      // accepted would pass the test.
      ADD_FAILURE() << "no error for " << PixelFormatName(c.format);
    } catch (const ELvException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  TLvBitmap b;
  b.SetLocation(lvTBitmap);
  // lv16g is not refused like the formats above but replaced by lv8g. The row length proves that
  // the storage follows the replacement: four pixels take 4 bytes, where 16-bit pixels would need
  // 8.
  ASSERT_TRUE(b.Allocate(4, 4, lv16g));
  EXPECT_EQ(b.PixelFormat(), lv8g);
  EXPECT_EQ(b.RowLen(), 4);
  for (TLvPixelFormat f : {lv1g, lv8p, lv8g, lv24RGB, lv32RGB}) {
    ASSERT_TRUE(b.Allocate(4, 4, f));
    EXPECT_EQ(b.PixelFormat(), f);
  }
  // A conversion into the legacy storage follows the same rule and stays inside the rows.
  ASSERT_TRUE(b.Allocate(5, 2, lv24RGB, double(0x808080)));
  b.SetPixelFormat(lv16g);
  EXPECT_EQ(b.PixelFormat(), lv8g);
  EXPECT_EQ(b.PixelRGB(4, 1).g, 0x80);
  // The alpha channel does not take over the legacy location of its picture; it stays in ordinary
  // memory.
  EXPECT_EQ(b.AlphaChannel()->Location(), lvMemory);

  // Copies into the legacy storage follow the rule too.
  TLvBitmap g16, rgb48;
  ASSERT_TRUE(g16.Allocate(2, 1, lv16g));
  const uint16_t g[2] = {0x1234, 0xFF00};
  std::memcpy(g16.GetScanline(0), g, 4);
  b.Assign(g16);
  EXPECT_EQ(b.PixelFormat(), lv8g);
  // Going from 16 to 8 bits keeps the high byte, so 0xFF00 becomes 0xFF.
  EXPECT_EQ(b.GetScanline(0)[1], 0xFF);
  ASSERT_TRUE(rgb48.Allocate(1, 1, lv48RGB));
  const uint16_t c[3] = {0xAA00, 0xBB00, 0xCC00};
  std::memcpy(rgb48.GetScanline(0), c, 6);
  b.Assign(rgb48);
  EXPECT_EQ(b.PixelFormat(), lv24RGB);
  // lv48RGB stores red first while TRGB lists blue first, so the high bytes 0xAA, 0xBB, 0xCC come
  // back in reverse order.
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{0xCC, 0xBB, 0xAA}));
}

TEST(BitmapTest, SameSizeReallocationKeepsPixels) {
  TLvBitmap b;
  ASSERT_TRUE(b.Allocate(3, 3, lv8g));
  b.GetScanline(1)[1] = 77;
  b.AlphaChannel()->GetScanline(0)[0] = 5;
  // Repeating the allocation with the same size and format and no fill value must not clear
  // anything, neither the pixels nor the alpha channel. Readers that allocate before decoding
  // depend on this when a picture was painted beforehand.
  ASSERT_TRUE(b.Allocate(3, 3, lv8g));
  EXPECT_EQ(b.GetScanline(1)[1], 77);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->GetScanline(0)[0], 5);

  ASSERT_TRUE(b.Allocate(3, 3, lv8g, 9));  // a fill value starts afresh
  EXPECT_EQ(b.GetScanline(1)[1], 9);
  EXPECT_FALSE(b.HasAlphaChannel());

  // clNone as the fill colour means transparent: the pixels become white and the alpha channel is
  // created with 0.
  ASSERT_TRUE(b.Allocate(3, 3, lv24RGB, double(clNone)));
  EXPECT_EQ(b.PixelRGB(2, 2), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.AlphaChannel()->GetScanline(2)[2], 0);

  // The fifth argument is the alpha to fill with, so a channel holding 100 exists right after the
  // allocation.
  ASSERT_TRUE(b.Allocate(3, 3, lv24RGB, -1, 100));
  EXPECT_EQ(b.AlphaChannel()->GetScanline(1)[2], 100);
}

TEST(BitmapTest, AllocateAnswersFalseForEmptyAndOverflowingSizes) {
  SettingsGuard guard;
  // With the default limit in force the huge cases could be stopped by it. For lv48RGB, INT_MAX
  // pixels make a row of about 12.9e9 bytes, and INT_MAX such rows come to about 2.8e19, above the
  // 9.2e18 a signed 64-bit value can hold.
  LvGlobalSettings().MaxImagePixels = 0;  // no limit: the size checks themselves must hold
  struct Case {
    int w, h;
    TLvPixelFormat f;
  } cases[] = {
      {0, 5, lv8g},
      {5, 0, lv8g},
      {-3, 5, lv8g},
      {5, 5, lvNull},
      {INT_MAX, INT_MAX, lv48RGB},  // row length times height beyond 63 bits
      {INT_MAX, 1 << 20, lv24RGB},  // fits 64 bits but no storage can hold it
  };
  for (const auto& c : cases) {
    TLvBitmap b;
    // Starting from a picture that has content shows that a refused allocation also empties the
    // bitmap, instead of leaving the old 2 x 2 pixels under a failed call.
    ASSERT_TRUE(b.Allocate(2, 2, lv8g));
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.f)) << c.w << " x " << c.h;
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
  }
}

TEST(BitmapTest, AllocateRaisesAboveThePixelLimit) {
  SettingsGuard guard;
  // The limit is inclusive: 10 x 10 is exactly 100 pixels and passes, 10 x 11 is 110 and raises.
  // Exceeding it is an exception, unlike the false returned for empty or unstorable sizes.
  LvGlobalSettings().MaxImagePixels = 100;
  TLvBitmap b;
  EXPECT_TRUE(b.Allocate(10, 10, lv8g));
  EXPECT_THROW(b.Allocate(10, 11, lv8g), ELvException);
}

TEST(BitmapTest, FormatChangeToRGBFollowsTheDisplayRule) {
  SettingsGuard guard;
  LvGlobalSettings().UseCMYKProfile = false;  // the plain CMYK formula
  const float nan = std::numeric_limits<float>::quiet_NaN();
  TLvBitmap b;
  // lv16g and lv48RGB show their high bytes.
  ASSERT_TRUE(b.Allocate(2, 1, lv16g));
  // 0x12FF tells truncation from rounding: keeping the high byte gives 0x12, rounding to the
  // nearest would give 0x13.
  uint16_t g16[2] = {0x12FF, 0xAB00};
  std::memcpy(b.GetScanline(0), g16, 4);
  b.SetPixelFormat(lv24RGB);
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{0x12, 0x12, 0x12}));
  EXPECT_EQ(b.PixelRGB(1, 0), (TRGB{0xAB, 0xAB, 0xAB}));

  ASSERT_TRUE(b.Allocate(1, 1, lv48RGB));
  uint16_t rgb48[3] = {0x1011, 0x2022, 0x3033};  // red, green, blue
  std::memcpy(b.GetScanline(0), rgb48, 6);
  b.SetPixelFormat(lv24RGB);
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{0x30, 0x20, 0x10}));

  // Floats: trunc(v * 255), clamped, NaN black.
  ASSERT_TRUE(b.Allocate(6, 1, lv32f));
  float f[6] = {0.5f, 1.0f, 2.0f, -1.0f, nan, 0.999f};
  std::memcpy(b.GetScanline(0), f, sizeof f);
  b.SetPixelFormat(lv24RGB);
  // 0.5 * 255 is 127.5 and 0.999 * 255 is about 254.7, both cut down to the whole number. 2.0 is
  // held at 255, and -1.0 goes to 0.
  const uint8_t want[6] = {127, 255, 255, 0, 0, 254};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(b.PixelRGB(x, 0).r, want[x]) << x;

  // CMYK by the plain formula on the stored bytes.
  ASSERT_TRUE(b.Allocate(3, 1, lvCMYK));
  // The bytes are stored inverted, with 255 meaning no ink. Each colour is the stored byte times
  // the stored black over 255, so 200, 100, 50 with black 128 give red 100, green 50 and blue 25.
  const uint8_t cmyk[12] = {255, 255, 255, 255, 0, 0, 0, 0, 200, 100, 50, 128};
  std::memcpy(b.GetScanline(0), cmyk, 12);
  b.SetPixelFormat(lv24RGB);
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.PixelRGB(1, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(b.PixelRGB(2, 0), (TRGB{50 * 128 / 255, 100 * 128 / 255, 200 * 128 / 255}));

  // Lab white, and palette entries.
  ASSERT_TRUE(b.Allocate(1, 1, lvCIELab));
  const uint8_t lab[3] = {255, 0, 0};
  std::memcpy(b.GetScanline(0), lab, 3);
  b.SetPixelFormat(lv24RGB);
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{255, 255, 255}));

  ASSERT_TRUE(b.Allocate(2, 1, lv8p));
  b.SetPalette(3, TRGB{1, 2, 3});
  b.GetScanline(0)[0] = 3;
  b.GetScanline(0)[1] = 0;
  b.SetPixelFormat(lv24RGB);
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(b.PixelRGB(1, 0), (TRGB{0, 0, 0}));
}

TEST(BitmapTest, FormatChangeFromColourKeepsPixelsAndAlpha) {
  SettingsGuard guard;
  LvGlobalSettings().UseCMYKProfile = false;
  TLvBitmap b;
  ASSERT_TRUE(b.Allocate(3, 2, lv24RGB, double(0x0000FF)));  // red
  b.AlphaChannel()->GetScanline(0)[0] = 9;
  b.SetPixelFormat(lvCMYK);
  const uint8_t* p = b.GetScanline(1);
  // In the fill value red is the lowest byte, so 0x0000FF is pure red. Red needs no cyan and no
  // black, which leaves those two inverted bytes at 255, and full magenta and yellow, which puts
  // the other two at 0.
  EXPECT_EQ(p[0], 255);  // C' M' Y' K' of pure red
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 255);
  b.SetPixelFormat(lv24RGB);
  EXPECT_EQ(b.PixelRGB(2, 1), (TRGB{0, 0, 255}));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->GetScanline(0)[0], 9);

  b.SetPixelFormat(lv8g);  // grey by the 21/71/8 weights
  // Only red contributes here: 255 * 21 / 100 is 53 in whole numbers.
  EXPECT_EQ(b.GetScanline(0)[0], 255 * 21 / 100);
  b.SetPixelFormat(lv48RGB);
  uint16_t v[3];
  std::memcpy(v, b.GetScanline(0), 6);
  // Widening multiplies by 257, which repeats the byte: 53 becomes 0x3535, and 255 would become
  // 65535, the full 16-bit range.
  EXPECT_EQ(v[0], 53 * 257);
}

TEST(BitmapTest, CMYKShowsThroughTheBuiltInProfileByDefault) {
  TLvBitmap b;
  ASSERT_TRUE(b.Allocate(2, 1, lvCMYK));
  const uint8_t cmyk[8] = {255, 255, 255, 255, 0, 255, 255, 255};  // no ink; full cyan
  std::memcpy(b.GetScanline(0), cmyk, 8);
  const TRGB paper = b.PixelRGB(0, 0), cyan = b.PixelRGB(1, 0);
  // Bounds are used instead of exact colours, because a profile's paper white and cyan are not the
  // pure values the formula gives.
  EXPECT_GE(std::min({paper.r, paper.g, paper.b}), 235);
  EXPECT_LT(cyan.r, 100);
  EXPECT_GT(cyan.b, 150);
  // A press cyan is not the formula's pure (0, 255, 255).
  if (LvBuiltinCMYKAvailable()) {
    EXPECT_NE(cyan, (TRGB{255, 255, 0}));
  }
  b.SetPixelFormat(lv24RGB);
  // Reading a pixel and converting the format must go through the same colour path, or the picture
  // would change its look when converted.
  EXPECT_EQ(b.PixelRGB(0, 0), paper);
  EXPECT_EQ(b.PixelRGB(1, 0), cyan);
}

TEST(BitmapTest, ConversionToOneBitThresholdsOrDithers) {
  for (TLvDitherMethod m : {lvThreshold, lvOrdered}) {
    TLvBitmap b;
    b.DefaultDitherMethod = m;
    ASSERT_TRUE(b.Allocate(16, 16, lv8g));
    for (int y = 0; y < 16; ++y) {
      uint8_t* r = b.GetScanline(y);
      // Each row has 4 black, 4 white and 8 mid-grey pixels, so over 16 rows there are 128 grey
      // pixels to count. Black and white have to come through unchanged under both methods.
      for (int x = 0; x < 16; ++x) r[x] = x < 4 ? 0 : x < 8 ? 255 : 128;
    }
    b.SetPixelFormat(lv1g);
    ASSERT_EQ(b.PixelFormat(), lv1g);
    int whiteMid = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        bool white = b.PixelRGB(x, y).g == 255;
        if (x < 4) EXPECT_FALSE(white);
        else if (x < 8) EXPECT_TRUE(white);
        else whiteMid += white;
      }
    // Mid grey: all white by the threshold, half the dots by the ordered dither.
    EXPECT_EQ(whiteMid, m == lvThreshold ? 128 : 64);
  }
}

TEST(BitmapTest, RemoveAlphaChannelMergesOverTheBackground) {
  TLvBitmap b;
  ASSERT_TRUE(b.Allocate(3, 1, lv24RGB, double(0x0000FF)));  // red
  uint8_t* a = b.AlphaChannel()->GetScanline(0);
  a[0] = 0;
  a[1] = 255;
  a[2] = 51;
  // The background is 0xFF0000, blue in this byte order. Alpha 51 is one fifth of 255, so the last
  // pixel keeps 255 / 5 = 51 of its red and takes 204 from the blue.
  b.RemoveAlphaChannel(true, 0xFF0000);  // over blue
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{255, 0, 0}));
  EXPECT_EQ(b.PixelRGB(1, 0), (TRGB{0, 0, 255}));
  EXPECT_EQ(b.PixelRGB(2, 0), (TRGB{204, 0, 51}));

  // Without merging the pixels stay; an alpha channel is never merged into itself.
  TLvBitmap g;
  ASSERT_TRUE(g.Allocate(2, 1, lv8g, 10));
  g.AlphaChannel()->Fill(0);
  g.AlphaChannel()->RemoveAlphaChannel(true);
  EXPECT_TRUE(g.HasAlphaChannel());
  g.RemoveAlphaChannel(false);
  EXPECT_FALSE(g.HasAlphaChannel());
  EXPECT_EQ(g.PixelFormat(), lv8g);
  EXPECT_EQ(g.GetScanline(0)[1], 10);
}

// Open descriptors or mappings of our temporary pixel files.
int OpenPixelFiles(const std::string& dir) {
  // Counts lines of the process's memory map, so a file that is still mapped is found even after
  // its name was removed from the directory. The result stays 0 if the map cannot be opened.
  int n = 0;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(dir + "/lorvane-") != std::string::npos) ++n;
  return n;
}

TEST(BitmapTest, LargePicturesLiveInATemporaryFileThatGoesAway) {
  SettingsGuard guard;
  const std::string dir = (std::filesystem::temp_directory_path() / "lorvane-bitmap-test").string();
  std::filesystem::create_directories(dir);
  const char* oldTmp = std::getenv("TMPDIR");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // afterwards. From then on oldTmp serves just as a flag for whether the variable was set.
  std::string saved = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  LvGlobalSettings().BitmapMinFileSize = 1000;
  {
    // The bitmaps live in an inner scope so that they are destroyed before the mappings are
    // counted again. With the threshold at 1000 bytes, 10 x 10 grey pixels stay in memory, while
    // 300 x 200 x 3 = 180000 bytes go to a file.
    TLvBitmap small;
    ASSERT_TRUE(small.Allocate(10, 10, lv8g));
    EXPECT_EQ(small.Location(), lvMemory);

    TLvBitmap b;
    ASSERT_TRUE(b.Allocate(300, 200, lv24RGB));
    EXPECT_EQ(b.Location(), lvFile);
    for (int y = 0; y < 200; ++y) std::memset(b.GetScanline(y), y, b.RowLen());
    for (int y = 0; y < 200; ++y) ASSERT_EQ(b.PixelRGB(299, y).r, y);
    EXPECT_EQ(OpenPixelFiles(dir), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir));  // nothing left behind by name
  }
  EXPECT_EQ(OpenPixelFiles(dir), 0);
  if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

// A picture whose every byte differs, with an alpha channel of its own pattern.
void Pattern(TLvBitmap& b, int w, int h, uint8_t seed) {
  ASSERT_TRUE(b.Allocate(w, h, lv24RGB));
  // Fills up to RowLen, padding included, because Bytes compares whole rows. Values wrap at 256;
  // with seed 3, row 2 starts at 3 + 62 = 65.
  for (int y = 0; y < h; ++y)
    for (int64_t i = 0; i < b.RowLen(); ++i) b.GetScanline(y)[i] = uint8_t(seed + y * 31 + i);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.AlphaChannel()->GetScanline(y)[x] = uint8_t(seed ^ (x + 7 * y));
}

// Rows are gathered from the top down by number, so pictures with opposite origins give equal
// results. The const reference selects the const GetScanline, which reads without asking for write
// access.
std::vector<uint8_t> Bytes(const TLvBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanline(y);
    out.insert(out.end(), r, r + b.RowLen());
  }
  return out;
}

TEST(BitmapTest, CopiesShareRowsUntilEitherSideWrites) {
  // Every way of writing a container, applied to the copy and to the original in turn: the
  // other side keeps exactly what it had.
  struct Write {
    const char* name;
    void (*apply)(TLvBitmap&);
  } writes[] = {
      {"row write", [](TLvBitmap& b) { b.GetScanline(2)[4] ^= 0xFF; }},
      {"fill", [](TLvBitmap& b) { b.Fill(double(0x102030)); }},
      {"same-size allocation, then a write",
       [](TLvBitmap& b) {
         // Keeping the pixels must not be mistaken for owning them: after the allocation the rows
         // may still be shared, so the write that follows has to separate them.
         ASSERT_TRUE(b.Allocate(b.Width(), b.Height(), b.PixelFormat()));
         b.GetScanline(0)[0] ^= 0xFF;
       }},
      {"format change", [](TLvBitmap& b) { b.SetPixelFormat(lv8g); }},
      {"alpha write", [](TLvBitmap& b) { b.AlphaChannel()->GetScanline(1)[1] ^= 0xFF; }},
      {"alpha merge", [](TLvBitmap& b) { b.RemoveAlphaChannel(true, 0x00FF00); }},
  };
  for (const auto& w : writes)
    for (bool writeCopy : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (writeCopy ? " on the copy" : " on the original"));
      TLvBitmap original, copy;
      Pattern(original, 9, 5, 3);
      const std::vector<uint8_t> rows = Bytes(original), alpha = Bytes(*original.AlphaChannel());
      copy.Assign(original);
      // as_const is essential here. A plain GetScanline hands out a writable pointer, so it has to
      // give the bitmap its own rows first, and the addresses would then differ.
      EXPECT_EQ(std::as_const(copy).GetScanline(0), std::as_const(original).GetScanline(0)) << "rows are shared";
      EXPECT_EQ(Bytes(copy), rows);
      w.apply(writeCopy ? copy : original);
      TLvBitmap& kept = writeCopy ? original : copy;
      EXPECT_EQ(kept.PixelFormat(), lv24RGB);
      EXPECT_EQ(Bytes(kept), rows);
      ASSERT_TRUE(kept.HasAlphaChannel());
      EXPECT_EQ(Bytes(*kept.AlphaChannel()), alpha);
      // And the write did land on the side it was made on.
      TLvBitmap& written = writeCopy ? copy : original;
      const bool alphaOnly = std::string(w.name) == "alpha write";
      // An alpha write leaves the colour rows as they were, so in that one case the alpha bytes
      // are compared instead.
      EXPECT_NE(alphaOnly ? Bytes(*written.AlphaChannel()) : Bytes(written), alphaOnly ? alpha : rows);
    }
}

TEST(BitmapTest, CopiesInAnotherRowOrderOrStorageAreMadeAtOnce) {
  TLvBitmap original;
  Pattern(original, 6, 4, 11);
  TLvBitmap topDown;
  topDown.SetOrigin(lvboTOPLEFT);
  topDown.Assign(original);
  // Rows in the opposite order cannot use the same memory, so the addresses differ straight away
  // although the pixels, read by row number, are equal.
  EXPECT_NE(std::as_const(topDown).GetScanline(0), std::as_const(original).GetScanline(0));
  EXPECT_EQ(Bytes(topDown), Bytes(original));
  // The legacy storage takes a copy in memory of any layout it can hold, and converts the rest.
  TLvBitmap legacy;
  legacy.SetLocation(lvTBitmap);
  legacy.Assign(original);
  EXPECT_EQ(Bytes(legacy), Bytes(original));
  legacy.GetScanline(0)[0] ^= 1;
  EXPECT_NE(Bytes(legacy), Bytes(original));
}

}  // namespace
