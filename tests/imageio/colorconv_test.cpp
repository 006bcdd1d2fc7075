/*
 * Checks the conversion of pixel rows between colour spaces in three ways: against expected bytes
 * worked out by hand, against the formula repeated in the test, and against Little CMS driven
 * directly with the same profiles. Global settings decide whether a formula or a profile does the
 * work, so a test that changes them first creates a SettingsGuard. Convert runs a row into a
 * prefilled buffer, which reveals both missing writes and writes past the end. The last tests
 * cover which ICC profiles are accepted and how large a profile counts as being.
 */
#include "imageio/colorconv.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "imageio/params.h"
#include "imageio/settings.h"

namespace {

// Restores the global settings a test changes.
struct SettingsGuard {
  // Taken when the guard is created, so the guard must stand before the first change in a test.
  TLvGlobalSettings saved = LvGlobalSettings();
  // Runs as well when an ASSERT leaves the test early, so a failure does not carry changed
  // settings into the next test.
  ~SettingsGuard() { LvGlobalSettings() = saved; }
};

// Converts one row and returns the bytes of the target format plus two more. A pair the converter
// does not support leaves the buffer alone, so the result is then 0xAB throughout.
std::vector<uint8_t> Convert(std::vector<uint8_t> in, TLvCMSColorSpace from, TLvCMSColorSpace to,
                             int width, TIOParams* params = nullptr) {
  // Larger than the result, so a small overrun lands in owned memory and shows up as a changed
  // guard byte. For one BGR pixel, 14 bytes are allocated and the cut below keeps 3 + 2 = 5.
  std::vector<uint8_t> out(size_t(width) * 6 + 8, 0xAB);
  ConvertColorFunction(in.data(), from, out.data(), to, width, params);
  out.resize(size_t(width) * CMSColorSpaceBytes(to) + 2);  // two guard bytes stay 0xAB
  return out;
}

// Lays the values out in the machine's own byte order, as the 16-bit formats without the _SE
// suffix expect them.
std::vector<uint8_t> Bytes16(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> b(v.size() * 2);
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

struct FormulaCase {
  const char* name;
  TLvCMSColorSpace from, to;
  std::vector<uint8_t> in;
  std::vector<uint8_t> expected;  // one pixel, then the two untouched guard bytes
};

// CMYK bytes are stored inverted, 255 meaning no ink: {200, 100, 50, 128} gives red 200 * 128 /
// 255 = 100, green 50 and blue 25. CMYK6 stores the ink itself, so {55, 155, 205, 127} is the same
// colour. Reducing 16 bits keeps the high byte without rounding: 0x12FF becomes 0x12, not 0x13.
TEST(ColorConv, FormulasByPair) {
  SettingsGuard guard;
  // With the profile in use the CMYK rows would go through the colour engine and miss the formula
  // values.
  LvGlobalSettings().UseCMYKProfile = false;
  // In "YCbCr red clamps" Cr is 127 above its middle: red is 1.402 * 127 = 178, while green would
  // be negative and is held at 0. White as 16-bit grey is 0xFF00, not 0xFFFF. The "unsupported"
  // rows expect an untouched buffer, not zeros.
  const std::vector<FormulaCase> cases = {
      {"RGB->BGR swaps", lvcmsRGB, lvcmsBGR, {1, 2, 3}, {3, 2, 1, 0xAB, 0xAB}},
      {"BGR->BGR copies", lvcmsBGR, lvcmsBGR, {1, 2, 3}, {1, 2, 3, 0xAB, 0xAB}},
      {"white CMYK", lvcmsCMYK, lvcmsBGR, {255, 255, 255, 255}, {255, 255, 255, 0xAB, 0xAB}},
      {"full ink CMYK", lvcmsCMYK, lvcmsBGR, {0, 0, 0, 0}, {0, 0, 0, 0xAB, 0xAB}},
      {"CMYK k*c div 255", lvcmsCMYK, lvcmsBGR, {200, 100, 50, 128}, {25, 50, 100, 0xAB, 0xAB}},
      {"CMYK6 inks", lvcmsCMYK6, lvcmsBGR, {55, 155, 205, 127, 9, 9}, {25, 50, 100, 0xAB, 0xAB}},
      {"black to CMYK", lvcmsBGR, lvcmsCMYK, {0, 0, 0}, {255, 255, 255, 0, 0xAB, 0xAB}},
      {"red to CMYK", lvcmsBGR, lvcmsCMYK, {0, 0, 255}, {255, 0, 0, 255, 0xAB, 0xAB}},
      {"grey of white", lvcmsBGR, lvcmsGray8, {255, 255, 255}, {255, 0xAB, 0xAB}},
      {"grey of red", lvcmsBGR, lvcmsGray8, {0, 0, 255}, {53, 0xAB, 0xAB}},
      {"grey16 of white", lvcmsBGR, lvcmsGray16, {255, 255, 255}, {0x00, 0xFF, 0xAB, 0xAB}},
      {"grey8 to BGR", lvcmsGray8, lvcmsBGR, {77}, {77, 77, 77, 0xAB, 0xAB}},
      {"grey16 high byte", lvcmsGray16, lvcmsBGR, Bytes16({0x12FF}), {0x12, 0x12, 0x12, 0xAB, 0xAB}},
      {"RGB48 high bytes", lvcmsRGB48, lvcmsBGR, Bytes16({0x1100, 0x22FF, 0x3301}),
       {0x33, 0x22, 0x11, 0xAB, 0xAB}},
      {"RGB48 big-endian", lvcmsRGB48_SE, lvcmsBGR, {0x11, 0x99, 0x22, 0x99, 0x33, 0x99},
       {0x33, 0x22, 0x11, 0xAB, 0xAB}},
      {"YCbCr red clamps", lvcmsYCBCR, lvcmsBGR, {0, 128, 255}, {0, 0, 178, 0xAB, 0xAB}},
      {"YCbCr grey", lvcmsYCBCR, lvcmsBGR, {90, 128, 128}, {90, 90, 90, 0xAB, 0xAB}},
      {"Lab white", lvcmsCIELab, lvcmsBGR, {255, 0, 0}, {255, 255, 255, 0xAB, 0xAB}},
      {"Lab black", lvcmsCIELab, lvcmsBGR, {0, 0, 0}, {0, 0, 0, 0xAB, 0xAB}},
      {"Lab->grey unsupported", lvcmsCIELab, lvcmsGray8, {255, 0, 0}, {0xAB, 0xAB, 0xAB}},
      {"CMYK->grey unsupported", lvcmsCMYK, lvcmsGray8, {1, 2, 3, 4}, {0xAB, 0xAB, 0xAB}},
      {"grey->CMYK unsupported", lvcmsGray8, lvcmsCMYK, {1}, {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in, c.from, c.to, 1), c.expected) << c.name;
}

// The weights are percentages. With 100 on blue alone, the first byte of the BGR pixel, 200, must
// come through unchanged and the other two must not count.
TEST(ColorConv, GreyUsesTheGlobalWeights) {
  SettingsGuard guard;
  LvGlobalSettings().RedToGrayCoef = 0;
  LvGlobalSettings().GreenToGrayCoef = 0;
  LvGlobalSettings().BlueToGrayCoef = 100;
  EXPECT_EQ(Convert({200, 10, 10}, lvcmsBGR, lvcmsGray8, 1)[0], 200);
}

TEST(ColorConv, LabRoundTripsThroughTheFormulas) {
  // Pure red first (checked as Lab), then colours away from the gamut's corners, where a
  // step of one in a or b moves a channel by a lot.
  const std::vector<uint8_t> bgr = {0, 0, 255, 40, 120, 200, 128, 128, 128, 10, 20, 30, 60, 100, 200, 230, 200, 90};
  const int n = int(bgr.size() / 3);
  std::vector<uint8_t> lab(bgr.size()), back(bgr.size());
  std::vector<uint8_t> in = bgr;
  // L is stored as 0 to 255 for 0 to 100, so 53.2 becomes about 136, while a and b are stored as
  // they are.
  ConvertColorFunction(in.data(), lvcmsBGR, lab.data(), lvcmsCIELab, n, nullptr);
  // Pure red is about L 53, a +80, b +67 (the a and b bytes are signed).
  EXPECT_NEAR(lab[0], 2.55 * 53.2, 2);
  // The cast turns the byte back into a signed value; read unsigned, a negative a or b would
  // appear above 127.
  EXPECT_NEAR(int8_t(lab[1]), 80, 2);
  EXPECT_NEAR(int8_t(lab[2]), 67, 2);
  ConvertColorFunction(lab.data(), lvcmsCIELab, back.data(), lvcmsBGR, n, nullptr);
  // Starts at byte 3, which skips the red pixel. Rounding L, a and b to whole steps costs some
  // accuracy, hence the tolerance of 6.
  for (size_t i = 3; i < bgr.size(); ++i) EXPECT_NEAR(back[i], bgr[i], 6) << "byte " << i;
}

// Source and target are the same memory. Six input bytes become three output bytes, so pixel x is
// read at 6x and written at 3x, and writing from the front does not overtake the reading.
TEST(ColorConv, CMYK6ConvertsIntoItsOwnBuffer) {
  SettingsGuard guard;
  LvGlobalSettings().UseCMYKProfile = false;
  const int n = 600;  // more than one run of the converter
  std::vector<uint8_t> buf(size_t(n) * 6);
  for (int x = 0; x < n; ++x) {
    uint8_t* p = &buf[size_t(x) * 6];
    // Bytes 4 and 5 are the two extra inks; the expected values below ignore them. The black ink
    // stays below 50, so the other inks keep a visible effect.
    p[0] = uint8_t(x); p[1] = uint8_t(x * 3); p[2] = uint8_t(x * 7); p[3] = uint8_t(x % 50); p[4] = p[5] = 1;
  }
  // Worked out before the call, because the conversion overwrites its own input.
  std::vector<uint8_t> expect(size_t(n) * 3);
  for (int x = 0; x < n; ++x) {
    const uint8_t* p = &buf[size_t(x) * 6];
    int k = 255 - p[3];
    // For x = 10 the inks are 10, 30, 70 and 10, so k = 245: blue is 245 * 185 / 255 = 177, green
    // 216 and red 235, each cut to a whole number.
    expect[3 * x] = uint8_t(k * (255 - p[2]) / 255);
    expect[3 * x + 1] = uint8_t(k * (255 - p[1]) / 255);
    expect[3 * x + 2] = uint8_t(k * (255 - p[0]) / 255);
  }
  ConvertColorFunction(buf.data(), lvcmsCMYK6, buf.data(), lvcmsBGR, n, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3 * n), expect);
}

// The built-in pair against the colour engine driven directly with the same two profiles.
class BuiltinCMYK : public ::testing::Test {
 protected:
  // Opens the two profiles that the tests hand to Little CMS. A failed ASSERT here skips the test
  // body, but TearDown still runs.
  void SetUp() override {
    const std::vector<uint8_t> icc = LvBuiltinCMYKProfile();
    ASSERT_FALSE(icc.empty());
    // Little CMS makes its own copy of the memory block, so the profile stays usable after `icc`
    // is gone at the end of SetUp.
    cmyk_ = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    srgb_ = cmsCreate_sRGBProfile();
    ASSERT_TRUE(cmyk_ && srgb_);
    ASSERT_EQ(cmsGetColorSpace(cmyk_), cmsSigCmykData);
    ASSERT_TRUE(LvBuiltinCMYKAvailable());
  }
  void TearDown() override {
    // Either handle can still be null if SetUp stopped early.
    if (cmyk_) cmsCloseProfile(cmyk_);
    if (srgb_) cmsCloseProfile(srgb_);
  }
  cmsHPROFILE cmyk_ = nullptr, srgb_ = nullptr;
};

// The grid has 6 steps of cyan and of magenta and 4 of yellow and of black, 576 pixels in all,
// from full ink to bare paper. The conversion relies on the default settings, which use the
// built-in profile.
TEST_F(BuiltinCMYK, CMYKToBGRAgreesWithTheEngine) {
  std::vector<uint8_t> row;
  for (int c = 0; c < 256; c += 51)
    for (int m = 0; m < 256; m += 51)
      for (int y = 0; y < 256; y += 85)
        for (int k = 0; k < 256; k += 85) row.insert(row.end(), {uint8_t(c), uint8_t(m), uint8_t(y), uint8_t(k)});
  const int n = int(row.size() / 4);
  std::vector<uint8_t> ours(size_t(n) * 3);
  ConvertColorFunction(row.data(), lvcmsCMYK, ours.data(), lvcmsBGR, n, nullptr);

  // The engine's own 16-bit pipeline gives the same bytes; its floating-point pipeline,
  // which shares no integer path with the code, agrees closely (it interpolates out-of-gamut
  // inks more finely, so a few dark corners differ by more than one step).
  cmsHTRANSFORM x16 = cmsCreateTransform(cmyk_, TYPE_CMYK_16, srgb_, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
  cmsHTRANSFORM xdbl = cmsCreateTransform(cmyk_, TYPE_CMYK_DBL, srgb_, TYPE_RGB_DBL, INTENT_PERCEPTUAL, 0);
  ASSERT_TRUE(x16 && xdbl);
  int worst16 = 0, worstDbl = 0;
  double sumDbl = 0;
  for (int i = 0; i < n; ++i) {
    uint16_t ink16[4], rgb16[3];
    double ink[4], rgb[3];
    for (int c = 0; c < 4; ++c) {
      // 255 - value turns the inverted byte into ink, and the factor 257 spreads 8 bits over 16,
      // so that 255 becomes 65535.
      ink16[c] = uint16_t((255 - row[4 * i + c]) * 257);
      // The floating-point format counts ink in percent: a stored 51 is 204 of 255, or 80.
      ink[c] = (255 - row[4 * i + c]) * 100.0 / 255.0;
    }
    cmsDoTransform(x16, ink16, rgb16, 1);
    cmsDoTransform(xdbl, ink, rgb, 1);
    for (int c = 0; c < 3; ++c) {
      int o = ours[3 * i + 2 - c];
      // The engine writes red first and our row blue first, hence the index 2 - c. The shift drops
      // the low byte without rounding, and the result has to match exactly.
      worst16 = std::max(worst16, std::abs(o - (rgb16[c] >> 8)));
      // The floating-point pipeline may leave the range 0 to 1, which bytes cannot, so its result
      // is clamped before the comparison.
      double d = std::abs(o - std::clamp(rgb[c], 0.0, 1.0) * 255);
      worstDbl = std::max(worstDbl, int(d));
      sumDbl += d;
    }
  }
  cmsDeleteTransform(x16);
  cmsDeleteTransform(xdbl);
  EXPECT_EQ(worst16, 0);
  EXPECT_LE(worstDbl, 16);
  // The mean over the whole grid keeps the loose limit on single corners from hiding a general
  // shift.
  EXPECT_LT(sumDbl / (3 * n), 1.5);
  // Paper white stays near white; full ink is near black.
  uint8_t white[4] = {255, 255, 255, 255}, black[4] = {0, 0, 0, 0};
  TRGB w = LvCMYKPixelToRGB(white), b = LvCMYKPixelToRGB(black);
  EXPECT_GE(std::min({w.r, w.g, w.b}), 240);
  EXPECT_LE(std::max({b.r, b.g, b.b}), 40);
}

TEST_F(BuiltinCMYK, BGRToCMYKAgreesWithTheEngine) {
  // In BGR order: red, green, blue, white, black and one mixed colour.
  std::vector<uint8_t> row = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 0, 0, 0, 30, 140, 220};
  const int n = int(row.size() / 3);
  std::vector<uint8_t> ours(size_t(n) * 4);
  ConvertColorFunction(row.data(), lvcmsBGR, ours.data(), lvcmsCMYK, n, nullptr);
  cmsHTRANSFORM xf = cmsCreateTransform(srgb_, TYPE_RGB_DBL, cmyk_, TYPE_CMYK_DBL, INTENT_PERCEPTUAL, 0);
  ASSERT_TRUE(xf);
  for (int i = 0; i < n; ++i) {
    double rgb[3] = {row[3 * i + 2] / 255.0, row[3 * i + 1] / 255.0, row[3 * i] / 255.0}, ink[4];
    cmsDoTransform(xf, rgb, ink, 1);
    // Ink in percent goes back to an inverted byte: 40 percent gives 255 - 102 = 153. The
    // tolerance allows for one step of rounding.
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(ours[4 * i + c], 255 - ink[c] * 255 / 100, 1.01) << "pixel " << i << " channel " << c;
  }
  cmsDeleteTransform(xf);
}

// One pixel goes through each rule in turn: management off, a usable file profile, an unusable
// one, a profile for the wrong colour space, and the default profile as second choice.
TEST(ColorConv, FileProfileAppliesOnlyWithColourManagement) {
  SettingsGuard guard;
  TIOParams params;
  params.InputICCProfile = LvAdobeRGB1998ProfileBytes();
  ASSERT_FALSE(params.InputICCProfile.empty());
  const std::vector<uint8_t> px = {60, 180, 100};
  const std::vector<uint8_t> plain = {60, 180, 100, 0xAB, 0xAB};

  // The profile is already in `params`, but colour management is off, so the pixel must pass
  // unchanged.
  EXPECT_EQ(Convert(px, lvcmsBGR, lvcmsBGR, 1, &params), plain);

  LvGlobalSettings().EnableCMS = true;
  std::vector<uint8_t> ours = Convert(px, lvcmsBGR, lvcmsBGR, 1, &params);
  cmsHPROFILE in = cmsOpenProfileFromMem(params.InputICCProfile.data(), cmsUInt32Number(params.InputICCProfile.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM xf = cmsCreateTransform(in, TYPE_RGB_DBL, out, TYPE_RGB_DBL, INTENT_PERCEPTUAL, 0);
  // The engine wants red first, so the BGR pixel {60, 180, 100} is entered as 100, 180, 60.
  double src[3] = {100 / 255.0, 180 / 255.0, 60 / 255.0}, dst[3];
  cmsDoTransform(xf, src, dst, 1);
  cmsDeleteTransform(xf);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  EXPECT_NEAR(ours[2], std::clamp(dst[0], 0.0, 1.0) * 255, 1.01);
  EXPECT_NEAR(ours[1], std::clamp(dst[1], 0.0, 1.0) * 255, 1.01);
  EXPECT_NEAR(ours[0], std::clamp(dst[2], 0.0, 1.0) * 255, 1.01);
  // Makes sure that the profile had an effect on this pixel; otherwise the comparisons above could
  // also hold for a plain copy.
  EXPECT_NE(ours, plain);

  // A profile for another colour space, or one that does not open, falls back to the formula.
  params.InputICCProfile = {1, 2, 3};
  EXPECT_EQ(Convert(px, lvcmsBGR, lvcmsBGR, 1, &params), plain);
  params.InputICCProfile = LvAdobeRGB1998ProfileBytes();
  // The profile describes RGB and the row is YCbCr, so it cannot apply and the formula turns Y =
  // 90 into neutral grey.
  EXPECT_EQ(Convert({90, 128, 128}, lvcmsYCBCR, lvcmsBGR, 1, &params),
            (std::vector<uint8_t>{90, 90, 90, 0xAB, 0xAB}));
  // An invalid input profile gives way to the default profile.
  params.InputICCProfile = {1, 2, 3};
  params.DefaultICCProfile = LvAdobeRGB1998ProfileBytes();
  // `ours` was made with the same profile as input profile, so equality shows that the default
  // took its place completely.
  EXPECT_EQ(Convert(px, lvcmsBGR, lvcmsBGR, 1, &params), ours);
}

// ICC numbers are stored high byte first. The vector is taken by value, so the caller's profile
// stays intact for the next case; at + 3 must lie inside it.
std::vector<uint8_t> WithU32(std::vector<uint8_t> b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24); b[at + 1] = uint8_t(v >> 16); b[at + 2] = uint8_t(v >> 8); b[at + 3] = uint8_t(v);
  return b;
}

TEST(ICCProfile, HeaderAndTagsAreRead) {
  TLvICC icc;
  ASSERT_TRUE(icc.LoadFromBuffer(LvAdobeRGB1998ProfileBytes()));
  // Colour space signatures have four characters, so the trailing blank belongs to the value.
  EXPECT_EQ(icc.ColorSpace(), "RGB ");
  EXPECT_EQ(icc.PCS(), "XYZ ");
  EXPECT_EQ(icc.Description(), "Adobe RGB (1998)");
  TLvICC copy = icc;
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.Raw(), icc.Raw());
}

TEST(ICCProfile, ProfilesThatDoNotFitAreRefused) {
  const std::vector<uint8_t> good = LvSRGBProfileBytes();
  ASSERT_GT(good.size(), 200u);
  // The check returns the number of usable bytes, or 0 for a profile that is refused. The tests
  // below depend on this one being accepted first.
  ASSERT_EQ(LvCheckICCProfile(good.data(), good.size()), good.size());
  const uint32_t tags = uint32_t(good[128]) << 24 | good[129] << 16 | good[130] << 8 | good[131];
  // The tag count follows the 128-byte header, and entries of 12 bytes start at 132. Within an
  // entry the data offset is at + 4 and the size at + 8. With 9 tags the last entry would be at
  // 132 + 8 * 12 = 228.
  const size_t lastTag = 132 + (tags - 1) * 12;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Damages one property at a time. 131 bytes is one short of the header plus tag count. The size
  // 0xFFFFFFF0 is chosen close to the 32-bit limit, where adding the offset in 32 bits would wrap
  // to a small number and seem to fit.
  const std::vector<Case> cases = {
      {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 131)},
      {"size field inside the header", WithU32(good, 0, 100)},
      {"tag table beyond the profile", WithU32(good, 128, uint32_t(good.size() / 12))},
      {"tag count above 1000", WithU32(good, 128, 1001)},
      {"tag offset beyond the end", WithU32(good, lastTag + 4, uint32_t(good.size()))},
      {"tag size beyond the end", WithU32(good, lastTag + 8, 0xFFFFFFF0u)},
      {"tag inside the header", WithU32(good, lastTag + 4, 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LvCheckICCProfile(c.bytes.data(), c.bytes.size()), 0u) << c.name;
    TLvICC icc;
    EXPECT_FALSE(icc.LoadFromBuffer(c.bytes)) << c.name;
  }
  // Bytes beyond the declared size are padding, not part of the profile.
  std::vector<uint8_t> padded = good;
  // Seven extra bytes lie behind a profile whose size field is unchanged, so the answer must be
  // the declared size.
  padded.resize(good.size() + 7, 0);
  EXPECT_EQ(LvCheckICCProfile(padded.data(), padded.size()), good.size());
  TLvICC icc;
  EXPECT_TRUE(icc.LoadFromBuffer(padded));
  // A header that counts more bytes than exist is taken at what exists when the tags fit.
  std::vector<uint8_t> overcounted = WithU32(good, 0, uint32_t(good.size() + 40));
  EXPECT_EQ(LvCheckICCProfile(overcounted.data(), overcounted.size()), good.size());
  // This also declares more than exists, by one byte, but here the missing byte belongs to a tag,
  // so the profile is refused.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  EXPECT_EQ(LvCheckICCProfile(cut.data(), cut.size()), 0u);  // the last tag no longer fits
}

}  // namespace
