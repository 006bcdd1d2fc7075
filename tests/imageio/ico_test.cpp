/*
 * Builds small icon and cursor files byte by byte in memory, runs them through the ICO and CUR
 * readers, and checks the bitmap, mask, parameters and load status that come back. Entry values
 * describe the images, Container lays them out as a file, and Read fills a Result whose params
 * must be set before the call, because they carry the request in and the findings out. The
 * hand-made files pin down exact bytes and failure paths. Where the convert tool is installed, its
 * files and its own decoding serve as a second opinion. The last tests load files from disk
 * through TImageIO instead of calling the readers directly.
 */
#include "imageio/formats/ico.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imageio/errors.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes little-endian, low byte first, whatever the host's byte order.
void Put16(Bytes& b, int v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
// Little-endian like Put16: 3780 (0x0EC4) comes out as C4 0E 00 00. The wide parameter takes
// sizes, offsets and unsigned palette values without a sign change.
void Put32(Bytes& b, int64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// One bitmap entry: info header, palette, colour rows and mask rows (rows bottom-up, as
// given: rows[0] is the bottom row).
struct Entry {
  Entry(int w, int h, int bc) : width(w), height(h), bitCount(bc) {}
  int width, height, bitCount;
  int colors = 0;        // directory colour count
  int hotX = 0, hotY = 0;  // cursors
  // Put32 stores the low byte first, so each colour lands in the file as blue, green, red, 0.
  std::vector<uint32_t> palette;  // 0x00RRGGBB
  Bytes colour;          // all colour rows, padded
  Bytes mask;            // all mask rows, padded
  bool png = false;
  Bytes pngData;
};

// Lays out a 6-byte header, one 16-byte directory record per entry, then the image data in the
// same order. All image data are built first because each record needs its own size and the sizes
// of those before it. Type 1 makes an icon and type 2 a cursor. Nothing is checked or padded, so
// an entry with too few bytes gives a file with too few bytes.
Bytes Container(int type, const std::vector<Entry>& entries) {
  Bytes out;
  Put16(out, 0);
  Put16(out, type);
  Put16(out, static_cast<int>(entries.size()));
  std::vector<Bytes> datas;
  for (const auto& e : entries) {
    Bytes d;
    if (e.png) {
      d = e.pngData;
    } else {
      Put32(d, 40);
      Put32(d, e.width);
      // The info header counts colour rows and mask rows together, so a 2-row image is written as
      // 4.
      Put32(d, e.height * 2);
      Put16(d, 1);
      Put16(d, e.bitCount);
      Put32(d, 0);
      Put32(d, 0);
      Put32(d, 3780);  // 96 dpi
      Put32(d, 3780);
      // Zero colours used means the full palette for the bit depth, so a 4-bit entry has to supply
      // 16 colours or its colour rows would start at the wrong place.
      Put32(d, 0);
      Put32(d, 0);
      for (uint32_t c : e.palette) Put32(d, c);
      d.insert(d.end(), e.colour.begin(), e.colour.end());
      d.insert(d.end(), e.mask.begin(), e.mask.end());
    }
    datas.push_back(d);
  }
  // Offsets count from the start of the file: with one entry the data begin at 22, with three at
  // 54.
  int64_t offset = 6 + 16 * int64_t(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The directory has one byte for each dimension, and 0 stands for 256.
    out.push_back(e.width >= 256 ? 0 : e.width);
    out.push_back(e.height >= 256 ? 0 : e.height);
    out.push_back(e.colors);
    out.push_back(0);
    // A cursor keeps its hot spot in the two fields where an icon has planes and bit count, so a
    // cursor's depth can be learned only from its info header.
    Put16(out, type == 2 ? e.hotX : 1);
    Put16(out, type == 2 ? e.hotY : e.bitCount);
    Put32(out, static_cast<int64_t>(datas[i].size()));
    Put32(out, offset);
    offset += static_cast<int64_t>(datas[i].size());
  }
  for (const auto& d : datas) out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Everything one read takes in and gives back. Tests use a fresh one for each read so that no
// params, status or mask carry over. The mask stays null when the reader delivers none.
struct Result {
  TLvBitmap bmp;
  TIOParams params;
  std::unique_ptr<TLvMask> mask;
  bool aborted = false;
  TLvLoadStatus status;
};

void Read(const Bytes& file, Result& r, bool cursor = false, bool ignoreAlpha = false) {
  TLvReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  TProgressRec progress;
  // The progress record points at the Result's own aborted flag and status, which is how a failed
  // read becomes visible to the test, even when it ends in an exception.
  InitProgress(progress, nullptr, &r.aborted, nullptr, &r.status);
  if (cursor) ReadCURStream(s, &r.bmp, r.params, progress, false, r.mask, ignoreAlpha);
  else ReadICOStream(s, &r.bmp, r.params, progress, false, r.mask, ignoreAlpha);
}

// A 2x2 4-bit entry: indices 1 2 / 3 1 (top row first), the top-left pixel transparent.
Entry FourBit() {
  Entry e{2, 2, 4};
  e.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  // Fills the palette up to the 16 colours that a 4-bit entry has when its header gives no count.
  for (int i = 4; i < 16; ++i) e.palette.push_back(0);
  // The high nibble is the left pixel, so 0x31 is indices 3 and 1. Each row is padded to 4 bytes.
  // In the mask the highest bit is the left pixel, so 0x80 in the second row marks the top-left
  // one.
  e.colour = {0x31, 0, 0, 0, 0x12, 0, 0, 0};  // bottom row first
  e.mask = {0x00, 0, 0, 0, 0x80, 0, 0, 0};
  return e;
}

// TRGB lists blue first: index 3 is 0x0000FF, blue, and is expected as {255, 0, 0}. The masked
// pixel has index 1, red, but must come out as the background colour. The delivered mask is
// inverted against the file: a set bit becomes 0 and a clear bit 255.
TEST(ICO, FourBitTransparentPixelsShowTheBackground) {
  Result r;
  r.params.ICO_Background = TRGB{10, 20, 30};
  Read(Container(1, {FourBit()}), r);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.bmp.PixelFormat(), lv24RGB);
  EXPECT_EQ(r.bmp.PixelRGB(0, 0), (TRGB{10, 20, 30}));
  EXPECT_EQ(r.bmp.PixelRGB(1, 0), (TRGB{0, 255, 0}));
  EXPECT_EQ(r.bmp.PixelRGB(0, 1), (TRGB{255, 0, 0}));
  ASSERT_TRUE(r.mask);
  EXPECT_EQ(r.mask->GetScanline(0)[0], 0);
  EXPECT_EQ(r.mask->GetScanline(0)[1], 255);
  // 3780 pixels a metre times 0.0254 is 96.01, rounded to 96.
  EXPECT_EQ(r.params.DpiX(), 96);
  EXPECT_EQ(r.params.BitsPerSample, 4);
  EXPECT_EQ(r.params.ColorMapCount(), 16);
}

// With native format the 4-bit indices are widened to one byte each and the palette travels with
// the bitmap, instead of being resolved to 24-bit colour.
TEST(ICO, NativeDeliveryKeepsIndices) {
  Result r;
  r.params.NativePixelFormat = true;
  Read(Container(1, {FourBit()}), r);
  ASSERT_EQ(r.bmp.PixelFormat(), lv8p);
  EXPECT_EQ(r.bmp.GetScanline(0)[1], 2);
  EXPECT_EQ(r.bmp.Palette(1), (TRGB{0, 0, 255}));
  EXPECT_EQ(r.bmp.PaletteUsed(), 16);
}

TEST(ICO, OneBitTransparentWhiteTurnsBlackOverWhite) {
  Entry e{1, 1, 1};
  e.palette = {0x000000, 0xFFFFFF};
  // The top bit selects index 1, white, and the same bit in the mask makes that pixel transparent.
  e.colour = {0x80, 0, 0, 0};
  e.mask = {0x80, 0, 0, 0};
  Result white;
  Read(Container(1, {e}), white);
  EXPECT_EQ(white.bmp.PixelRGB(0, 0).r, 0);
  EXPECT_EQ(white.mask->GetScanline(0)[0], 0);
  Result grey;
  grey.params.ICO_Background = TRGB{1, 1, 1};
  Read(Container(1, {e}), grey);
  // Over any other background the pixel keeps its own 255; it is not replaced by the background's
  // 1, unlike the 4-bit case.
  EXPECT_EQ(grey.bmp.PixelRGB(0, 0).r, 255);
}

TEST(ICO, ThirtyTwoBitAlpha) {
  Entry opaque{1, 1, 32};
  opaque.colour = {1, 2, 3, 255};
  opaque.mask = {0, 0, 0, 0};
  Result a;
  Read(Container(1, {opaque}), a);
  EXPECT_FALSE(a.mask) << "an all-opaque icon has no alpha channel";
  EXPECT_EQ(a.bmp.PixelRGB(0, 0), (TRGB{1, 2, 3}));

  Entry zero = opaque;
  zero.width = 2;
  // Both alpha bytes are 0. Taken literally the image would be invisible, so the reader falls back
  // to the mask, where 0x40 is the second pixel from the left.
  zero.colour = {1, 2, 3, 0, 4, 5, 6, 0};
  zero.mask = {0x40, 0, 0, 0};  // second pixel transparent
  Result b;
  Read(Container(1, {zero}), b);
  ASSERT_TRUE(b.mask) << "all alpha 0: the mask rows decide";
  EXPECT_EQ(b.mask->GetScanline(0)[0], 255);
  EXPECT_EQ(b.mask->GetScanline(0)[1], 0);
}

TEST(ICO, DirectoryAndIndex) {
  Entry small{16, 16, 24}, mid{32, 32, 24}, big{256, 256, 24};
  for (Entry* e : {&small, &mid, &big}) {
    // Widths 16, 32 and 256 give 48, 96 and 768 bytes a row, all multiples of 4, so no padding is
    // needed. Mask rows are rounded up to 32 bits: 4, 4 and 32 bytes.
    e->colour.assign(size_t(e->width) * e->height * 3, 0x40);
    e->mask.assign(size_t((e->width + 31) / 32 * 4) * e->height, 0);
  }
  Bytes file = Container(1, {small, mid, big});
  Result r;
  r.params.SetICO_ImageIndex(2);
  Read(file, r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.ImageCount(), 3);
  EXPECT_EQ(r.bmp.Width(), 256);
  EXPECT_EQ(r.bmp.Height(), 256);
  EXPECT_EQ(r.params.ICO_Sizes[0], (std::pair<int, int>{16, 16}));
  // The directory byte for this entry is 0, so this checks that it is read back as 256.
  EXPECT_EQ(r.params.ICO_Sizes[2], (std::pair<int, int>{256, 256}));
  EXPECT_EQ(r.params.ICO_BitCount[1], 24);

  Result past;
  // Indices count from 0, so 3 is the first one outside a directory of three.
  past.params.SetICO_ImageIndex(3);
  Read(file, past);
  EXPECT_TRUE(past.aborted);
  EXPECT_EQ(past.status.Message, "The icon holds 3 images; image 3 is not among them");
  EXPECT_TRUE(past.bmp.IsEmpty());
}

TEST(ICO, DamagedEntriesAreBounded) {
  // Truncated colour data: decodes what is there, never reads past the end.
  Bytes file = Container(1, {FourBit()});
  // The file ends with 8 colour bytes and 8 mask bytes. Dropping 10 removes the whole mask and
  // leaves 6 colour bytes: one full 4-byte row and half of the next, hence 1 row of 2 decoded.
  Bytes cut(file.begin(), file.end() - 10);
  Result r;
  Read(cut, r);
  EXPECT_EQ(r.bmp.Width(), 2);
  EXPECT_EQ(r.status.Result, lvlrIncomplete);
  EXPECT_EQ(r.status.RowsDecoded, 1);
  EXPECT_EQ(r.status.RowsTotal, 2);
  ASSERT_FALSE(r.status.Warnings.empty());
  EXPECT_EQ(r.status.Warnings[0], "The icon's transparency mask ends early");

  // An offset past the end.
  Bytes bad = file;
  // Bytes 18 to 21 hold the first entry's data offset. It changes from 22 to 65535, far beyond
  // this 142-byte file.
  bad[18] = 0xFF;
  bad[19] = 0xFF;
  Result o;
  Read(bad, o);
  EXPECT_TRUE(o.aborted);
  EXPECT_EQ(o.status.Result, lvlrInvalidData);

  // An info header whose width no data can fill: refused before anything is allocated.
  Entry wide{200, 1, 24};
  wide.colour.assign(600, 0x40);
  Bytes huge = Container(1, {wide});
  const size_t info = 6 + 16;
  // The width field sits 4 bytes into the info header and becomes 0x3FFFFFFF, over a billion
  // pixels, while the directory still says 200.
  huge[info + 4] = 0xFF, huge[info + 5] = 0xFF, huge[info + 6] = 0xFF, huge[info + 7] = 0x3F;
  huge[info + 8] = 0x00, huge[info + 9] = 0x10;  // height 4096 (twice 2048)
  Result h;
  Read(huge, h);
  EXPECT_EQ(h.status.Result, lvlrTooLarge) << h.status.Text();
  EXPECT_TRUE(h.bmp.IsEmpty());

  // A bit count the reader does not decode.
  Entry sixteen{2, 1, 16};
  sixteen.colour = {1, 2, 3, 4};
  sixteen.mask = {0, 0, 0, 0};
  Result u;
  Read(Container(1, {sixteen}), u);
  EXPECT_EQ(u.status.Result, lvlrUnsupported);
  EXPECT_EQ(u.status.Message, "Icon images of 16 bits a pixel are not supported");
  EXPECT_TRUE(u.bmp.IsEmpty());

  // Native delivery of a 2-bit entry is refused with a message.
  Entry two{4, 1, 2};
  two.palette = {0, 0xFFFFFF, 0xFF, 0xFF00};
  // 0x1B is 00 01 10 11 in binary, so the four pixels use indices 0, 1, 2 and 3.
  two.colour = {0x1B, 0, 0, 0};
  two.mask = {0, 0, 0, 0};
  Result n;
  n.params.NativePixelFormat = true;
  // Unlike the failures above, this one leaves the reader as an exception, yet the status must
  // already be filled in when it does.
  EXPECT_THROW(Read(Container(1, {two}), n), ELvException);
  EXPECT_EQ(n.status.Result, lvlrUnsupported);
}

TEST(CUR, HotSpotAndContainerByBitCount) {
  // Colour count 2 with 32-bit data must not get a 1-bit container.
  Entry e{2, 1, 32};
  e.colors = 2;
  e.hotX = 5;
  e.hotY = 7;
  // Alphas 255 and 128: the second must reach the mask unchanged rather than be cut to on or off.
  e.colour = {1, 2, 3, 255, 4, 5, 6, 128};
  e.mask = {0, 0, 0, 0};
  Result r;
  Read(Container(2, {e}), r, true);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.CUR_XHotSpot, 5);
  EXPECT_EQ(r.params.CUR_YHotSpot, 7);
  EXPECT_EQ(r.params.SamplesPerPixel, 1);
  EXPECT_EQ(r.params.BitsPerSample, 32);
  ASSERT_EQ(r.bmp.PixelFormat(), lv24RGB);
  EXPECT_EQ(r.bmp.PixelRGB(1, 0), (TRGB{4, 5, 6}));
  ASSERT_TRUE(r.mask) << "a cursor always comes back with its mask";
  EXPECT_EQ(r.mask->GetScanline(0)[1], 128);
}

// A one-entry directory has only index 0. The failure must be reported, not answered with the
// nearest image.
TEST(CUR, IndexOutsideTheDirectoryIsAFailure) {
  Entry e{1, 1, 24};
  e.colour = {1, 2, 3, 0};
  e.mask = {0, 0, 0, 0};
  Result r;
  r.params.SetCUR_ImageIndex(1);
  Read(Container(2, {e}), r, true);
  EXPECT_TRUE(r.aborted);
  EXPECT_TRUE(r.bmp.IsEmpty());
}

TEST(ICO, ResourcesHaveNoDirectory) {
  // The image data of a one-entry container start after its 6 + 16 bytes of directory.
  const Bytes file = Container(1, {FourBit()});
  const Bytes data(file.begin() + 22, file.end());
  Result icon;
  icon.params.IsResource = true;
  // A resource holds a single image, so the requested index must be reset to 0 rather than
  // refused, and sizes left in params must be cleared.
  icon.params.SetICO_ImageIndex(3);
  icon.params.ICO_Sizes[1] = {48, 48};  // left by an earlier read
  Read(data, icon);
  ASSERT_FALSE(icon.aborted);
  EXPECT_EQ(icon.params.ICO_ImageIndex(), 0);
  EXPECT_EQ(icon.params.ICO_Sizes[0], (std::pair<int, int>{2, 2}));
  EXPECT_EQ(icon.params.ICO_Sizes[1], (std::pair<int, int>{0, 0}));
  EXPECT_EQ(icon.bmp.PixelRGB(1, 0), (TRGB{0, 255, 0}));

  Bytes cursorData;
  // A cursor resource has no directory to hold the hot spot; it comes as two 16-bit values ahead
  // of the info header.
  Put16(cursorData, 9);
  Put16(cursorData, 4);
  cursorData.insert(cursorData.end(), data.begin(), data.end());
  Result cursor;
  cursor.params.IsResource = true;
  Read(cursorData, cursor, true);
  ASSERT_FALSE(cursor.aborted);
  EXPECT_EQ(cursor.params.CUR_XHotSpot, 9);
  EXPECT_EQ(cursor.params.CUR_YHotSpot, 4);
  EXPECT_EQ(cursor.bmp.Width(), 2);
  EXPECT_EQ(cursor.bmp.PixelRGB(0, 1), (TRGB{255, 0, 0}));

  // The checks above have already run by now; without the tool only the PNG part is left out.
  if (!lvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  Result png;
  png.params.IsResource = true;
  Read(lvtest::ReadFileBytes(lvtest::MagickMake("-size 3x2 xc:'#0000ff80'", "res.png")), png);
  ASSERT_FALSE(png.aborted);
  EXPECT_EQ(png.params.ICO_Format, lvifPNG);
  EXPECT_EQ(png.bmp.Width(), 3);
  EXPECT_EQ(png.bmp.PixelRGB(2, 1), (TRGB{255, 0, 0}));
  ASSERT_TRUE(png.bmp.HasAlphaChannel());
  // A PNG image brings its alpha in the bitmap's own channel, not in the separate mask. 0x80 is
  // 128, with 1 allowed for rounding.
  EXPECT_NEAR(png.bmp.AlphaChannel()->GetScanline(1)[2], 128, 1);
}

// Each case has convert write a file, reads it with our reader, and compares the pixels with what
// ImageMagick decodes from the same path. A failed ASSERT ends the whole test, so later cases then
// do not run.
TEST(ICO, AgreesWithImageMagick) {
  if (!lvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  // Alpha grows from 0 at the left edge to 47/48 at the right, so the cases that keep it exercise
  // partial transparency.
  std::string src = lvtest::MagickMake("-size 48x48 plasma:fractal -seed 2 -alpha set -channel A -fx 'i/w' +channel", "src.png");
  struct Case {
    const char* args;
    const char* name;
    int index;
    bool png;
    bool blackAndWhite = false;  // set the 1-bit palette to black, white: lv1g applies no palette
    bool cursor = false;         // read as a cursor (ImageMagick writes the icon type)
  } cases[] = {
      {"-define icon:auto-resize=16,32", "two.ico", 1, false},
      {"-colors 16 -define icon:auto-resize=32", "c16.ico", 0, false},
      {"-define icon:auto-resize=256,16", "png.ico", 0, true},
      // Palette entries, written straight (auto-resize would make them 32-bit): 1 bit, 4 bits
      // with an odd width and with transparent pixels, 8 bits with an odd width.
      {"-resize 32x32 -alpha off -colors 2 -type palette", "c2.ico", 0, false, true},
      {"-resize 17x17 -alpha off -colors 16 -type palette", "c16odd.ico", 0, false},
      {"-resize 32x32 -channel A -threshold 50% +channel -colors 16 -type palettealpha", "c16a.ico", 0, false},
      {"-resize 33x33 -alpha off -colors 200 -type palette", "c200.ico", 0, false},
      {"-resize 20x20", "a.cur", 0, false, false, true},
      {"-resize 21x21 -channel A -threshold 50% +channel -colors 16 -type palettealpha", "p.cur", 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = lvtest::MagickMake("'" + src + "' " + c.args, c.name);
    Bytes file = lvtest::ReadFileBytes(path);
    if (c.blackAndWhite) {
      // Bytes 18 to 21 are the first entry's data offset, and the palette follows the 40-byte info
      // header found there. Byte 14 of that header is the bit count, checked next.
      const size_t palette = 40 + (file[18] | file[19] << 8 | file[20] << 16 | size_t(file[21]) << 24);
      ASSERT_EQ(file[palette - 40 + 14], 1) << "ImageMagick wrote no 1-bit entry";
      // Writes 0 0 0 0 for black and 255 255 255 0 for white. The file is then saved again so that
      // both decoders see the same palette.
      for (int i = 0; i < 8; ++i) file[palette + i] = i < 4 ? 0 : (i == 7 ? 0 : 255);
      lvtest::WriteFileBytes(path, file);
    }
    Result r;
    r.params.SetICO_ImageIndex(c.index);
    // Changes the type only in memory, after any rewrite, so ImageMagick still opens the file on
    // disk as an icon.
    if (c.cursor) file[2] = 2;
    Read(file, r, c.cursor);
    ASSERT_FALSE(r.aborted);
    // ImageMagick's releases differ on whether a 256-pixel entry is stored as PNG: the
    // entry's own bytes say which it wrote.
    const size_t entry = 6 + 16 * size_t(c.index);
    const size_t data = file[entry + 12] | file[entry + 13] << 8 | file[entry + 14] << 16 | size_t(file[entry + 15]) << 24;
    const bool png = data + 4 <= file.size() && file[data] == 0x89 && file[data + 1] == 'P';
    if (c.png && !png) std::printf("note: ImageMagick wrote %s without a PNG entry\n", c.name);
    EXPECT_EQ(r.params.ICO_Format, png ? lvifPNG : lvifICO);
    EXPECT_EQ(r.params.ImageCount(), file[4] | file[5] << 8) << "the directory's count, PNG entries included";
    // The reader returns transparency apart from the bitmap; it has to be merged before the
    // conversion to RGBA or the alpha comparison would miss it.
    if (r.mask) r.bmp.AlphaChannel()->CopyFromTLvMask(r.mask.get());
    lvtest::RGBA ours = lvtest::FromBitmap(r.bmp), theirs = lvtest::DecodeWithMagick(path, c.index);
    // Compare colour where the pixel is visible, and alpha everywhere.
    ASSERT_EQ(ours.width, theirs.width);
    int worst = 0;
    for (size_t i = 0; i < ours.px.size(); i += 4) {
      worst = std::max(worst, std::abs(ours.px[i + 3] - theirs.px[i + 3]));
      // Colour under a fully transparent pixel is arbitrary: our reader may have put the
      // background there.
      if (theirs.px[i + 3] == 0) continue;
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(ours.px[i + k] - theirs.px[i + k]));
    }
    EXPECT_LE(worst, 1);
  }
}

}  // namespace

#include "imageio/imageio.h"

namespace {

// TImageIO has no separate mask to hand back, so the icon's mask must end up in the bitmap: 0 for
// the masked top-left pixel, 255 for the one below it.
TEST(ICO, LoadOperationPutsTheMaskIntoTheAlphaChannel) {
  std::string path = lvtest::TempPath("four.ico");
  lvtest::WriteFileBytes(path, Container(1, {FourBit()}));
  TLvBitmap bmp;
  TImageIO io(&bmp);
  ASSERT_TRUE(io.LoadFromFile(path, true));
  EXPECT_EQ(io.Params.FileType, ioICO);
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.AlphaChannel()->GetScanline(0)[0], 0);
  EXPECT_EQ(bmp.AlphaChannel()->GetScanline(1)[0], 255);
}

// The content decides the format, not the extension. The bottom-right pixel is checked because it
// is red only if the size and rows were read as a bitmap's.
TEST(ICO, ABitmapNamedAsAnIconIsReadAsABitmap) {
  if (!lvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string bmpPath = lvtest::MagickMake("-size 5x3 xc:red", "red.bmp");
  std::string path = lvtest::TempPath("red.ico");
  lvtest::WriteFileBytes(path, lvtest::ReadFileBytes(bmpPath));
  TLvBitmap bmp;
  TImageIO io(&bmp);
  ASSERT_TRUE(io.LoadFromFile(path, true));
  EXPECT_EQ(bmp.Width(), 5);
  EXPECT_EQ(bmp.PixelRGB(4, 2), (TRGB{0, 0, 255}));
}

}  // namespace
