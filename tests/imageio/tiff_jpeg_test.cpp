// JPEG data in TIFF pages: new-style blocks written by libtiff and ImageMagick, old-style pages
// built by hand from JPEG files, against libtiff's and ImageMagick's decoding.
#include <gtest/gtest.h>

#include <cstring>

#include "imageio/formats/tiff/tiff.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "imageio/stream.h"
#include "support/jpegwrite.h"
#include "support/testutil.h"
#include "support/tiffbuild.h"

namespace {

using namespace lvtest;

// Everything a test needs after the bitmap is gone. px can hold a picture even when ok is false,
// and stays empty when the loader left no bitmap.
struct Loaded {
  bool ok = false;
  TLvLoadStatus status;
  RGBA px;
  TLvPixelFormat format = lvNull;
};

// From the file, or from its bytes in memory (where blocks are read in place, with the
// file's own bytes after them).
Loaded LoadOurs(const std::string& path, bool native = false, bool fromMemory = false) {
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  TImageIO io(&bmp);
  io.Params.NativePixelFormat = native;
  Loaded l;
  const std::vector<uint8_t> bytes = fromMemory ? ReadFileBytes(path) : std::vector<uint8_t>();
  TLvReadOnlyMemoryStream mem(bytes.data(), int64_t(bytes.size()));
  l.ok = fromMemory ? io.LoadFromStream(mem, ioTIFF) : io.LoadFromFile(path, ioTIFF);
  l.status = io.LoadStatus();
  l.format = bmp.PixelFormat();
  if (!bmp.IsEmpty()) l.px = FromBitmap(bmp);
  return l;
}

// tiff2rgba does the decoding; ImageMagick merely reads its uncompressed RGBA output, so the JPEG
// data never meet a second decoder. A failing tool throws, which gtest reports as a failed test,
// so callers check HaveTool first.
RGBA Tiff2Rgba(const std::string& path) {
  const std::string out = path + ".rgba.tif";
  if (Run("tiff2rgba -c none '" + path + "' '" + out + "' 2>/dev/null") != 0)
    throw std::runtime_error("tiff2rgba failed on " + path);
  return DecodeWithMagick(out);
}

// Made on the first call and shared by the tests here. 61 = 3 * 16 + 13 and 45 = 2 * 16 + 13, so
// JPEG blocks, strips and tiles end in partial ones at the right and bottom.
const std::string& Base() {
  static const std::string p = MagickMake("-seed 11 -size 61x45 plasma: -blur 0x1 -depth 8 -compress none", "jbase.tif");
  return p;
}

TEST(TIFFJPEG, NewStyleBlocksMatchLibtiff) {
  if (!HaveTool("tiffcp") || !HaveTool("tiff2rgba")) GTEST_SKIP() << "libtiff tools missing";
  const std::string gray = MagickMake("'" + Base() + "' -colorspace Gray -compress none", "jgray.tif");
  // Sharp detail, and edge tiles whose part on the page ends on a block boundary.
  const std::string rough = MagickMake("-seed 4 -size 80x40 plasma: -depth 8 -compress none", "jrough.tif");
  struct Case {
    const std::string* src;
    const char* opts;
  };
  const Case cases[] = {
      {&Base(), "-c jpeg -r 16"},              // YCbCr, subsampled, tables shared
      {&Base(), "-c jpeg:r -r 8"},             // RGB components
      {&Base(), "-c jpeg -t -w 16 -l 16"},     // tiles crossing both edges
      {&Base(), "-c jpeg -t -w 48 -l 32"},     // edge tiles mostly off the page
      {&rough, "-c jpeg -t -w 64 -l 32"},
      {&Base(), "-c jpeg:r -t -w 32 -l 16"},
      {&gray, "-c jpeg -r 24"},
      {&gray, "-c jpeg -t -w 16 -l 32"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    const std::string f = TempPath("jpeg" + std::to_string(n++) + ".tif");
    ASSERT_EQ(lvtest::Run("tiffcp " + std::string(c.opts) + " '" + *c.src + "' '" + f + "'"), 0);
    const Loaded ours = LoadOurs(f), fromMemory = LoadOurs(f, false, true);
    ASSERT_TRUE(ours.ok) << ours.status.Text();
    EXPECT_LE(MaxDiff(ours.px, Tiff2Rgba(f)), 1);
    ASSERT_TRUE(fromMemory.ok) << fromMemory.status.Text();
    EXPECT_EQ(MaxDiff(fromMemory.px, ours.px), 0);
  }
  // Native grey stays grey.
  const std::string g = TempPath("jpeg-gray.tif");
  ASSERT_EQ(lvtest::Run("tiffcp -c jpeg -r 16 '" + gray + "' '" + g + "'"), 0);
  const Loaded native = LoadOurs(g, true);
  ASSERT_TRUE(native.ok);
  EXPECT_EQ(native.format, lv8g);
  EXPECT_LE(MaxDiff(native.px, Tiff2Rgba(g)), 1);
}

TEST(TIFFJPEG, SeparatedCMYKIsNotInverted) {
  const std::string cmyk = MagickMake("'" + Base() + "' -colorspace CMYK -compress jpeg -quality 95", "jcmyk.tif");
  // The inks as ImageMagick (through libtiff) decodes them.
  const std::string raw = Capture("convert '" + cmyk + "' -depth 8 cmyk:-");
  ASSERT_EQ(raw.size(), size_t(61 * 45 * 4));
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  TImageIO io(&bmp);
  io.Params.NativePixelFormat = true;
  ASSERT_TRUE(io.LoadFromFile(cmyk, ioTIFF)) << io.LoadStatus().Text();
  ASSERT_EQ(bmp.PixelFormat(), lvCMYK);
  // The largest error over all samples is gathered first, so a wrong decode gives one failure
  // instead of up to 10980.
  int worst = 0;
  // The bitmap holds 255 minus the ink while ImageMagick's raw output holds the ink itself: an ink
  // of 200 must appear as 55. A needless inversion would leave 200 there, an error of 145.
  for (int y = 0; y < 45; ++y)
    for (int x = 0; x < 61; ++x)
      for (int c = 0; c < 4; ++c)
        worst = std::max(worst, std::abs(bmp.GetScanline(y)[4 * x + c] -
                                         (255 - uint8_t(raw[(size_t(y) * 61 + x) * 4 + c]))));
  EXPECT_LE(worst, 1);
  // Shown as RGB, the same inks through the plain formula libtiff uses.
  LvGlobalSettings().UseCMYKProfile = false;
  const Loaded rgb = LoadOurs(cmyk);
  // The setting is process-wide. It goes back before the assertion, since a failed ASSERT returns
  // at once and later tests would run without the profile.
  LvGlobalSettings().UseCMYKProfile = true;
  ASSERT_TRUE(rgb.ok);
  if (HaveTool("tiff2rgba")) {
    EXPECT_LE(MaxDiff(rgb.px, Tiff2Rgba(cmyk)), 2);
  }
}

// The parts of a baseline JPEG file: its tables and the entropy-coded data of its scan.
struct JpegParts {
  std::vector<std::vector<uint8_t>> dqt;  // 64 bytes each, by table number
  std::vector<std::vector<uint8_t>> dc, ac;  // 16 counts and the values, by table number
  std::vector<uint8_t> scan;
};

// Walks the marker segments from just after the two-byte SOI until the scan. Expects segments that
// follow each other directly, 8-bit quantisation tables, and EOI as the last two bytes of the
// file.
JpegParts Split(const std::vector<uint8_t>& j) {
  JpegParts p;
  size_t i = 2;
  while (i + 4 <= j.size()) {
    const uint8_t m = j[i + 1];
    // The length counts its own two bytes but not the marker, so the payload at d is len - 2 bytes
    // long.
    const size_t len = size_t(j[i + 2]) << 8 | j[i + 3];
    const uint8_t* d = &j[i + 4];
    if (m == 0xDB) {
      // One segment may carry several tables of 1 + 64 bytes: length 67 holds one, length 132
      // holds two.
      for (size_t k = 0; k + 65 <= len - 2; k += 65) {
        const int id = d[k] & 15;
        if (int(p.dqt.size()) <= id) p.dqt.resize(id + 1);
        p.dqt[id].assign(d + k + 1, d + k + 65);
      }
    } else if (m == 0xC4) {
      // Huffman tables vary in size: a class and number byte, 16 counts, then as many values as
      // the counts add up to. With 12 values a table takes 17 + 12 = 29 bytes.
      for (size_t k = 0; k < len - 2;) {
        const int cls = d[k] >> 4, id = d[k] & 15;
        int total = 0;
        for (int q = 0; q < 16; ++q) total += d[k + 1 + q];
        auto& v = cls == 0 ? p.dc : p.ac;
        if (int(v.size()) <= id) v.resize(id + 1);
        // Drops the class and number byte but keeps counts and values together, the form the
        // old-style table tags point to.
        v[id].assign(d + k + 1, d + k + 17 + total);
        k += 17 + total;
      }
    } else if (m == 0xDA) {
      p.scan.assign(j.begin() + i + 2 + len, j.end() - 2);  // up to the EOI
      break;
    }
    i += 2 + len;
  }
  return p;
}

TEST(TIFFJPEG, OldStylePages) {
  const std::string jpg = MagickMake("'" + Base() + "' -colorspace Gray -crop 32x16+0+0 +repage -quality 90 "
                                     "-define jpeg:optimize-coding=false",
                                     "old.jpg");
  const std::vector<uint8_t> bytes = ReadFileBytes(jpg);
  const RGBA want = DecodeWithMagick(jpg);
  // The tags both old-style layouts share: compression 6 is old-style JPEG, and 512 set to 1
  // selects the baseline process. Where the data lie is left to the caller.
  auto gray = [](TiffBuild& b, int d, int w, int h) {
    b.Long(d, 256, {uint64_t(w)});
    b.Long(d, 257, {uint64_t(h)});
    b.Short(d, 258, {8});
    b.Short(d, 259, {6});
    b.Short(d, 262, {1});
    b.Short(d, 512, {1});
  };
  {
    SCOPED_TRACE("one stream through the interchange-format pointer");
    TiffBuild b;
    const int d = b.AddIfd();
    gray(b, d, 32, 16);
    // No strip or tile tags are given, so 513 and 514 are the reader's sole way to the stream.
    b.BlobPointer(d, 513, b.AddBlob(bytes));
    b.Long(d, 514, {uint64_t(bytes.size())});
    const std::string f = TempPath("old1.tif");
    WriteFileBytes(f, b.Build());
    const Loaded l = LoadOurs(f);
    ASSERT_TRUE(l.ok) << l.status.Text();
    EXPECT_LE(MaxDiff(l.px, want), 1);
    // A stream claiming more than the file holds is not decoded.
    TiffBuild cut;
    const int e = cut.AddIfd();
    gray(cut, e, 32, 16);
    cut.BlobPointer(e, 513, cut.AddBlob(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 200)));
    // Claims 1 GiB where 200 bytes were stored.
    cut.Long(e, 514, {1u << 30});
    const std::string g = TempPath("old1cut.tif");
    WriteFileBytes(g, cut.Build());
    EXPECT_FALSE(LoadOurs(g).ok);
  }
  {
    SCOPED_TRACE("tables tags and a tile a scan");
    // Two tiles, each its own scan with the same standard tables.
    const std::string right = MagickMake("'" + Base() + "' -colorspace Gray -crop 32x16+16+0 +repage -quality 90 "
                                         "-define jpeg:optimize-coding=false",
                                         "old-r.jpg");
    const JpegParts a = Split(bytes), c = Split(ReadFileBytes(right));
    ASSERT_FALSE(a.dqt.empty());
    ASSERT_FALSE(a.scan.empty());
    TiffBuild b;
    const int d = b.AddIfd();
    gray(b, d, 48, 16);
    b.Long(d, 322, {32});
    b.Long(d, 323, {16});
    const int s0 = b.AddBlob(a.scan), s1 = b.AddBlob(c.scan);
    // Taken before the next call, so it is the index the placeholder for tag 324 gets.
    const size_t slot = b.At(d).entries.size();
    // Two zeros take the same room as the two real offsets, which are unknown until the blobs have
    // been placed.
    b.Long(d, 324, {0, 0});
    b.Long(d, 325, {a.scan.size(), c.scan.size()});
    // Tables come from the left JPEG alone. That serves both tiles because quality and Huffman
    // tables are the same in the two files.
    b.BlobPointer(d, 519, b.AddBlob(a.dqt[0]));
    b.BlobPointer(d, 520, b.AddBlob(a.dc[0]));
    b.BlobPointer(d, 521, b.AddBlob(a.ac[0]));
    b.Build();
    // The blobs' places are known once built: the offsets go in, the layout stays.
    b.Long(d, 324, {b.BlobOffset(s0), b.BlobOffset(s1)});
    // The second 324 entry was appended at the end; moving it over the placeholder avoids a
    // duplicate tag and keeps the entry count, on which the offsets depend.
    b.At(d).entries[slot] = b.At(d).entries.back();
    b.At(d).entries.pop_back();
    const std::string f = TempPath("old2.tif");
    WriteFileBytes(f, b.Build());
    const Loaded l = LoadOurs(f);
    ASSERT_TRUE(l.ok) << l.status.Text();
    ASSERT_EQ(l.px.width, 48);
    const RGBA wr = DecodeWithMagick(right);
    int worst = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 48; ++x) {
        // Each half is checked against its own JPEG: page column 40 is column 8 of the right one.
        // The second tile's last 16 columns lie outside the page.
        const uint8_t theirs = x < 32 ? want.at(x, y)[0] : wr.at(x - 32, y)[0];
        worst = std::max(worst, std::abs(l.px.at(x, y)[0] - theirs));
      }
    EXPECT_LE(worst, 1);
  }
}

// An old-style YCbCr page of three strips (the last one short), each strip coded by libjpeg
// as a stream of its own, in the layouts old writers used: whole streams per strip, with or
// without the interchange-format tags pointing at the first, and the strips' scan data with
// their tables in the table tags.
TEST(TIFFJPEG, OldStyleStripsMatchIndependentDecoders) {
  constexpr int W = 40, H = 37, RPS = 16;
  const RGBA src = DecodeWithMagick(MagickMake("-seed 21 -size 40x37 plasma: -depth 8", "old-src.ppm"));
  std::vector<std::vector<uint8_t>> strips;
  RGBA want;  // every strip's stream decoded by ImageMagick, one under the other
  want.width = W;
  want.height = H;
  for (int y0 = 0; y0 < H; y0 += RPS) {
    TJpegWriteSpec spec;
    spec.Width = W;
    spec.Height = std::min(RPS, H - y0);
    spec.Quality = 85;
    strips.push_back(WriteJpeg(spec, [&](int y, uint8_t* row) {
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) row[3 * x + c] = src.at(x, y0 + y)[c];
    }));
    const std::string f = TempPath("old-strip" + std::to_string(y0) + ".jpg");
    WriteFileBytes(f, strips.back());
    const RGBA part = DecodeWithMagick(f);
    want.px.insert(want.px.end(), part.px.begin(), part.px.end());
  }
  ASSERT_EQ(want.px.size(), size_t(W) * H * 4);

  enum Layout { kStreams, kStreamsAndInterchangeTags, kTableTags };
  for (Layout layout : {kStreams, kStreamsAndInterchangeTags, kTableTags}) {
    SCOPED_TRACE("layout " + std::to_string(int(layout)));
    TiffBuild b;
    const int d = b.AddIfd();
    b.Long(d, 256, {W});
    b.Long(d, 257, {H});
    b.Short(d, 258, {8, 8, 8});
    b.Short(d, 259, {6});
    b.Short(d, 262, {6});
    b.Short(d, 277, {3});
    b.Long(d, 278, {RPS});
    b.Short(d, 512, {1});
    b.Short(d, 530, {2, 2});
    std::vector<std::vector<uint8_t>> data;
    JpegParts parts;
    for (const auto& j : strips) {
      if (layout != kTableTags) {
        data.push_back(j);
        continue;
      }
      const JpegParts sp = Split(j);
      data.push_back(sp.scan);
      parts = sp;  // one quality: the same tables in every strip
    }
    std::vector<int> blobs;
    for (const auto& v : data) blobs.push_back(b.AddBlob(v));
    b.Long(d, 279, {data[0].size(), data[1].size(), data[2].size()});
    if (layout == kStreamsAndInterchangeTags) {
      b.BlobPointer(d, 513, blobs[0]);
      b.Long(d, 514, {data[0].size()});
    }
    // Offsets are known once built; entries whose values change keep their size, so the
    // layout stays: (tag, blobs) filled in after the first build.
    std::vector<std::pair<uint16_t, std::vector<int>>> late = {{273, blobs}};
    if (layout == kTableTags) {
      ASSERT_EQ(parts.dqt.size(), 2u);
      ASSERT_EQ(parts.dc.size(), 2u);
      // One table a component: luminance, then the chrominance tables twice.
      const int q0 = b.AddBlob(parts.dqt[0]), q1 = b.AddBlob(parts.dqt[1]);
      const int dc0 = b.AddBlob(parts.dc[0]), dc1 = b.AddBlob(parts.dc[1]);
      const int ac0 = b.AddBlob(parts.ac[0]), ac1 = b.AddBlob(parts.ac[1]);
      late.push_back({519, {q0, q1, q1}});
      late.push_back({520, {dc0, dc1, dc1}});
      late.push_back({521, {ac0, ac1, ac1}});
    }
    for (const auto& [tag, ids] : late) b.Long(d, tag, {0, 0, 0});
    b.Build();
    for (const auto& [tag, ids] : late)
      for (auto& e : b.At(d).entries)
        if (e.tag == tag) {
          const uint64_t v[3] = {b.BlobOffset(ids[0]), b.BlobOffset(ids[1]), b.BlobOffset(ids[2])};
          for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 4; ++i) e.data[size_t(4 * k + i)] = uint8_t(v[k] >> (8 * i));
        }
    const std::string f = TempPath("old-strips" + std::to_string(int(layout)) + ".tif");
    WriteFileBytes(f, b.Build());
    const Loaded l = LoadOurs(f);
    ASSERT_TRUE(l.ok) << l.status.Text();
    // (tiff2rgba reads the table form too, but upsamples the chroma by repeating it.)
    EXPECT_LE(MaxDiff(l.px, want), 1);
  }
}

}  // namespace
