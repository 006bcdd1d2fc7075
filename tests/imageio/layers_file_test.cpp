// Layer files: written here across the record versions and payload forms, read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "imageio/formats/layers.h"
#include "imageio/imageio.h"
#include "support/layerview.h"
#include "support/lyrbuild.h"
#include "support/testutil.h"

namespace {

using lvtest::LyrFile;
using lvtest::LyrLayer;
using lvtest::LyrRaw;

// Byte i holds (i * 7 + seed * 31) mod 256. With seed 1 the bytes run 31, 38, 45 and so on. Since
// 7 is odd, 256 bytes pass before the pattern repeats, so a shifted row, swapped channels or
// another layer's pixels show up as a mismatch.
std::vector<uint8_t> Pixels(int w, int h, int bpp, int seed) {
  std::vector<uint8_t> p;
  for (int i = 0; i < w * h * bpp; ++i) p.push_back(uint8_t(i * 7 + seed * 31));
  return p;
}

// The version here belongs to the raw picture and is set apart from the layer's version. Pixels
// are three bytes each with no padding between rows, the layout ExpectPixels relies on.
LyrRaw Raw(int w, int h, int seed, int version = 13000) {
  LyrRaw r;
  r.version = version;
  r.width = w, r.height = h;
  r.pixels = Pixels(w, h, 3, seed);
  return r;
}

// The whole read happens in the constructor, and the results stay in the fields for the test to
// check. Callers often pass a temporary byte vector that is gone once the constructor returns, so
// the layers must not depend on those bytes afterwards.
struct Read {
  TIOParams params;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec prog;
  std::vector<std::unique_ptr<TLvImageLayer>> layers;
  TLvLayerFileHeader header;
  bool ok = false;
  explicit Read(const std::vector<uint8_t>& b) {
    InitProgress(prog, nullptr, &aborting, nullptr, &status);
    TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
    // A read that returns true but has set the abort flag still counts as failed.
    ok = ReadLayerFileStream(s, params, prog, &layers, nullptr, header) && !aborting;
  }
};

// Compares row by row, width * 3 bytes each, so padding at the end of a bitmap's scanline doesn't
// matter. The sizes are asserted first because a smaller bitmap would be read out of bounds. A
// failed ASSERT leaves only this helper; the calling test goes on.
void ExpectPixels(TLvBitmap& b, const LyrRaw& r) {
  ASSERT_EQ(b.Width(), r.width);
  ASSERT_EQ(b.Height(), r.height);
  for (int y = 0; y < r.height; ++y)
    ASSERT_EQ(0, std::memcmp(b.GetScanline(y), r.pixels.data() + size_t(y) * r.width * 3, size_t(r.width) * 3)) << y;
}

// One file per version holds three layers that differ in payload: deflated pixels, stored pixels
// with alpha and changed properties, and an embedded PNG. Reading all three in order also shows
// that each record ends where the next begins.
TEST(LayerFile, EveryRecordVersionReadsBackWithEveryPayload) {
  const std::string png = lvtest::MagickMake("-size 5x3 xc:'#102030' -depth 8", "layer.png");
  for (int v : {6400, 7001, 8003, 9000, 9010, 10000, 10100, 10101, 10310, 11310, 11450, 13100, 13600}) {
    SCOPED_TRACE(v);
    LyrFile f;
    f.version = v;
    f.width = 6, f.height = 4;
    f.description = "three kinds";
    LyrLayer deflated;
    deflated.version = v;
    deflated.name = "deflated";
    deflated.storage = -1;
    deflated.raw = Raw(6, 4, 1);
    LyrLayer stored;
    stored.version = v;
    stored.name = "stored";
    stored.storage = -2;
    stored.raw = Raw(3, 2, 2);
    stored.raw.align = 8;
    // One alpha byte per pixel, row by row for 3 x 2 pixels: row 1, column 2 is index 1 * 3 + 2 =
    // 5, the value 250 checked below.
    stored.raw.alpha = {0, 50, 100, 150, 200, 250};
    stored.posX = -1, stored.posY = 2;
    stored.opacity = 0.5;
    stored.operation = lvlScreen;
    // Non-empty user data moves the fields written after it, so the name is only read back
    // correctly if these three bytes are passed over.
    stored.userData = {1, 2, 3};
    LyrLayer file;
    file.version = v;
    file.name = "embedded";
    file.storage = ioPNG;
    file.embedded = lvtest::ReadFileBytes(png);
    file.visible = false;
    f.layers = {deflated, stored, file};
    Read r(lvtest::BuildLyr(f));
    ASSERT_TRUE(r.ok) << r.status.Text();
    ASSERT_EQ(r.layers.size(), 3u);
    ExpectPixels(r.layers[0]->Bitmap(), deflated.raw);
    ExpectPixels(r.layers[1]->Bitmap(), stored.raw);
    EXPECT_EQ(r.layers[1]->Bitmap().AlphaChannel()->GetScanline(1)[2], 250);
    EXPECT_EQ(r.layers[1]->Name, "stored");
    EXPECT_EQ(r.layers[1]->PosX, -1);
    EXPECT_EQ(r.layers[1]->PosY, 2);
    EXPECT_EQ(r.layers[1]->Opacity, 0.5);
    EXPECT_EQ(r.layers[1]->Operation, lvlScreen);
    // TRGB lists blue first, so the colour #102030 appears as 0x30, 0x20, 0x10. Pixel (4, 2) is
    // the last one of the 5 x 3 picture.
    EXPECT_EQ(r.layers[2]->Bitmap().PixelRGB(4, 2), (TRGB{0x30, 0x20, 0x10}));
    EXPECT_FALSE(r.layers[2]->Visible);
    EXPECT_EQ(r.params.LYR_Version, v);
    EXPECT_EQ(r.params.LYR_LayerCount, 3);
    // Of the versions in the list only 6400 is below 7000, and there the description comes back
    // empty.
    EXPECT_EQ(r.params.LYR_Description, v >= 7000 ? "three kinds" : "");
    EXPECT_EQ(r.params.Width, 6);
    ASSERT_EQ(r.params.LYR_Layers.size(), 3u);
    EXPECT_EQ(r.params.LYR_Layers[1].Operation, lvlScreen);
  }
}

TEST(LayerFile, RawOffsetsAreReadByTheRawVersionAndCheckedByTheLayout) {
  // Raw pictures carry 16 bytes of channel offsets before version 13610 and 12 from it on;
  // a record at layer version 13600 or below may hold either, since the raw form has its
  // own version. One whose version and layout disagree is read by its layout.
  struct Case {
    // An offsetBytes of 0 lets the builder use the size that fits the version. The last two cases
    // force the opposite size: 16 bytes at 13610, and 12 at version 100.
    int version, offsetBytes;
    bool warned;
  } cases[] = {{0, 0, false}, {13609, 0, false}, {13610, 0, false}, {20000, 0, false}, {13610, 16, true}, {100, 12, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.offsetBytes));
    LyrFile f;
    f.width = 4, f.height = 3;
    LyrLayer l;
    l.raw = Raw(4, 3, 5, c.version);
    l.raw.offsetBytes = c.offsetBytes;
    f.layers = {l};
    Read r(lvtest::BuildLyr(f));
    ASSERT_TRUE(r.ok) << r.status.Text();
    ASSERT_EQ(r.layers.size(), 1u);
    ExpectPixels(r.layers[0]->Bitmap(), l.raw);
    // A mismatch between version and layout costs a warning only; the read succeeds and the pixels
    // are intact.
    EXPECT_EQ(!r.status.Warnings.empty(), c.warned);
  }
}

TEST(LayerFile, HeaderVersionsCarryTheirThumbnailAndBackgroundFlag) {
  const std::string png = lvtest::MagickMake("-size 7x2 xc:'#0000ff' -depth 8", "thumb.png");
  const std::string jpg = lvtest::MagickMake("-size 9x2 xc:'#00ff00' -quality 95", "thumb.jpg");
  // The thumbnails are 7 and 9 pixels wide and the picture is 3, so the loaded width alone tells
  // which image was delivered. The versions sit on both sides of 7003 and 9030, and the last case
  // switches from PNG to JPEG.
  struct Case {
    int version;
    const std::string* thumb;
    int width;
  } cases[] = {{7002, &png, 7}, {7003, &png, 7}, {9029, &png, 7}, {9030, &jpg, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    LyrFile f;
    f.version = c.version;
    f.width = 3, f.height = 2;
    f.thumbnail = lvtest::ReadFileBytes(*c.thumb);
    LyrLayer l;
    l.raw = Raw(3, 2, 1);
    f.layers = {l, l};
    std::vector<uint8_t> b = lvtest::BuildLyr(f);
    Read r(b);
    ASSERT_TRUE(r.ok) << r.status.Text();
    EXPECT_EQ(r.layers.size(), 2u);
    TLvBitmap bmp;
    TImageIO io(&bmp);
    io.Params.LYR_GetThumbnail = true;
    TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
    ASSERT_TRUE(io.LoadFromStreamLYR(s)) << io.LoadStatus().Text();
    EXPECT_EQ(bmp.Width(), c.width);
    // The file type stays that of the layer file, although the picture delivered came from an
    // embedded PNG or JPEG.
    EXPECT_EQ(io.Params.FileType, ioLYR);
  }
}

TEST(LayerFile, LayersGoIntoTheViewOrAreMergedWithoutOne) {
  LyrFile f;
  f.width = 4, f.height = 2;
  LyrLayer bottom;
  bottom.name = "bottom";
  bottom.raw = Raw(4, 2, 1);
  LyrLayer top;
  top.name = "top";
  top.raw = Raw(2, 1, 2);
  top.posX = 3;  // half outside
  top.operation = lvlMul;
  f.layers = {bottom, top};
  std::vector<uint8_t> b = lvtest::BuildLyr(f);

  lvtest::TLayerListView view;
  // A layer present beforehand shows the difference between the two loads: the first replaces it,
  // leaving 2 layers, and the second appends, giving 4.
  view.layers.Add("old");
  TImageIO io(&view);
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io.LoadFromStreamLYR(s)) << io.LoadStatus().Text();
  ASSERT_EQ(view.layers.Count(), 2);
  EXPECT_EQ(view.layers[0].Name, "bottom");
  EXPECT_EQ(view.layers[1].Operation, lvlMul);
  TLvReadOnlyMemoryStream s2(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io.LoadFromStreamLYR(s2, true));
  EXPECT_EQ(view.layers.Count(), 4);  // appended

  // Without a background flag the first layer does not go into the view's first layer.
  f.version = 8002;
  f.background = false;
  lvtest::TLayerListView v2;
  TImageIO io2(&v2);
  // The changed file goes into its own buffer; b keeps the earlier form, which the merged load
  // below reads.
  std::vector<uint8_t> nb = lvtest::BuildLyr(f);
  TLvReadOnlyMemoryStream s3(nb.data(), int64_t(nb.size()));
  ASSERT_TRUE(io2.LoadFromStreamLYR(s3));
  EXPECT_EQ(v2.layers.Count(), 3);

  TLvBitmap merged;
  TImageIO plain(&merged);
  TLvReadOnlyMemoryStream s4(b.data(), int64_t(b.size()));
  ASSERT_TRUE(plain.LoadFromStreamLYR(s4)) << plain.LoadStatus().Text();
  ASSERT_EQ(merged.Width(), 4);
  // The top layer starts at column 3, so column 2 shows the bottom layer alone. Its bytes start at
  // 2 * 3 = 6.
  const TRGB under = merged.PixelRGB(2, 0);
  EXPECT_EQ(under, (TRGB{bottom.raw.pixels[6], bottom.raw.pixels[7], bottom.raw.pixels[8]}));
  const TRGB mul = merged.PixelRGB(3, 0);
  // Column 3 is the top layer's first pixel over the bottom's fourth: 94 * 62 / 255 = 22.85,
  // rounded to 23.
  EXPECT_EQ(mul.b, uint8_t(std::lround(bottom.raw.pixels[9] * top.raw.pixels[0] / 255.0)));
}

TEST(LayerFile, BrokenRecordsAreRefusedWithTheirReason) {
  // Builds a valid one-layer 2 x 2 file after letting the caller spoil the file or the layer. The
  // change must run before push_back, which copies the layer.
  auto one = [](auto change) {
    LyrFile f;
    f.width = 2, f.height = 2;
    LyrLayer l;
    l.raw = Raw(2, 2, 1);
    change(f, l);
    f.layers.push_back(l);
    return lvtest::BuildLyr(f);
  };
  // A null message means only the result code is checked. The version cases mark the limits: 13601
  // and 99999 are reported as unsupported, while 6399 and 100000 count as corrupt data.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TLvLoadResult why;
    const char* message;
  } cases[] = {
      {"layer version 13601", one([](LyrFile&, LyrLayer& l) { l.version = 13601; }), lvlrUnsupported,
       "Unsupported LYR file version. Update software to newer version"},
      {"layer version 99999", one([](LyrFile&, LyrLayer& l) { l.version = 99999; }), lvlrUnsupported,
       "Unsupported LYR file version. Update software to newer version"},
      {"layer version 6399", one([](LyrFile&, LyrLayer& l) { l.version = 6399; }), lvlrInvalidData, "File stream is corrupt"},
      {"layer version 100000", one([](LyrFile&, LyrLayer& l) { l.version = 100000; }), lvlrInvalidData, "File stream is corrupt"},
      {"palette of 257", one([](LyrFile&, LyrLayer& l) { l.raw.format = 2, l.raw.palette.assign(257 * 3, 1), l.raw.pixels.assign(4, 0); }),
       lvlrInvalidData, nullptr},
      {"alignment 0", one([](LyrFile&, LyrLayer& l) { l.raw.align = 0; l.raw.offsetBytes = 16; }), lvlrInvalidData, nullptr},
      {"pixel format 11", one([](LyrFile&, LyrLayer& l) { l.raw.format = 11; l.raw.pixels.clear(); }), lvlrInvalidData, nullptr},
      {"claim beyond the data", one([](LyrFile&, LyrLayer& l) { l.raw.width = 60000, l.raw.height = 60000, l.raw.pixels.clear(); }),
       lvlrTooLarge, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r(c.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status.Result, c.why) << r.status.Text();
    if (c.message) EXPECT_EQ(r.status.Message, c.message);
  }
  // A user-data length or a string count past the record.
  std::vector<uint8_t> b = one([](LyrFile&, LyrLayer&) {});
  const size_t header = 13 + 12 + 8 + 4 + 2;  // magic, version, compression, count; size, name, two flags
  // The sums give 39 for the header and 125 for the user-data length. They hold only while the
  // builder's defaults leave the variable-length fields before that point empty; a change in the
  // written layout must be followed here, or the patches hit another field.
  const size_t userLen = header + 4 + 4 + 4 + 16 + 8 + 3 + 4 + 8 + 8 + 8 + 16 + 3;
  // One value is negative. The other is so close to the 32-bit maximum that adding even 16 to it
  // overflows, so a bounds check done by 32-bit addition would not hold.
  for (int32_t bad : {-1, 0x7FFFFFF0}) {
    std::vector<uint8_t> d = b;
    std::memcpy(&d[userLen], &bad, 4);
    Read r(d);
    EXPECT_EQ(r.status.Result, lvlrInvalidData) << bad << " " << r.status.Text();
    // Starts again from the intact bytes so that the name's count is the only bad field. With no
    // user data it follows directly after the 4-byte length.
    std::vector<uint8_t> n = b;
    std::memcpy(&n[userLen + 4], &bad, 4);  // the name's count
    Read rn(n);
    EXPECT_EQ(rn.status.Result, lvlrInvalidData) << bad << " " << rn.status.Text();
  }
}

TEST(LayerFile, OtherKindsAreSkippedAndNestedFilesStopAtADepth) {
  LyrFile f;
  f.width = 2, f.height = 2;
  LyrLayer shape;
  shape.kind = 1;
  LyrLayer unknown;
  unknown.kind = 9;
  LyrLayer img;
  img.raw = Raw(2, 2, 3);
  img.operation = 200;  // a value past the operations: drawn as normal
  f.layers = {shape, unknown, img};
  Read r(lvtest::BuildLyr(f));
  ASSERT_TRUE(r.ok) << r.status.Text();
  ASSERT_EQ(r.layers.size(), 1u);
  EXPECT_EQ(r.layers[0]->Operation, lvlNormal);
  EXPECT_GE(r.status.Warnings.size(), 2u);

  // A layer file in a layer, in a layer, ... stops at the depth cap with a warning.
  std::vector<uint8_t> inner = lvtest::BuildLyr(f);
  // Each round wraps the previous file as the only layer of a new one, so eight rounds put the
  // original file nine levels deep.
  for (int depth = 0; depth < 8; ++depth) {
    LyrFile outer;
    outer.width = 2, outer.height = 2;
    LyrLayer l;
    l.storage = ioLYR;
    l.embedded = inner;
    outer.layers = {l};
    inner = lvtest::BuildLyr(outer);
  }
  Read nested(inner);
  // The innermost file does hold a readable image, so an empty list shows that the stop reaches
  // the outermost layer instead of some picture being delivered from below the cap.
  EXPECT_TRUE(nested.layers.empty());
  EXPECT_FALSE(nested.status.Warnings.empty());
}

}  // namespace
