// TIFF pages decoded to pixels, against libtiff (tiffcp writes the variants, tiff2rgba decodes
// them) and ImageMagick, with the libtiff-API writer for what the tools do not write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "imageio/byteorder.h"
#include "imageio/colorconv.h"
#include "imageio/formats/tiff/tiff.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "imageio/stream.h"
#include "support/libtiffwrite.h"
#include "support/testutil.h"
#include "support/tiffbuild.h"

namespace {

using namespace lvtest;

// What one load left behind, copied out of the bitmap so it outlives it. A failed load can still
// fill px, so ok and px are judged separately.
struct Loaded {
  bool ok = false;
  TLvLoadStatus status;
  RGBA px;
  TLvPixelFormat format = lvNull;
};

// From the file, or from its bytes in memory (where compressed blocks are read in place).
Loaded LoadOurs(const std::string& path, int page = 0, bool native = false, bool orient = false,
                bool fromMemory = false) {
  // Each call uses a fresh bitmap and TImageIO, so no setting or page carries over from one load
  // to the next.
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  TImageIO io(&bmp);
  io.Params.SetTIFF_ImageIndex(page);
  io.Params.NativePixelFormat = native;
  io.Params.TIFF_EnableAdjustOrientation = orient;
  Loaded l;
  // Declared before the stream that points into it, so the bytes outlive the load. When reading
  // from the path it stays empty and the stream goes unused.
  const std::vector<uint8_t> bytes = fromMemory ? ReadFileBytes(path) : std::vector<uint8_t>();
  TLvReadOnlyMemoryStream mem(bytes.data(), int64_t(bytes.size()));
  l.ok = fromMemory ? io.LoadFromStream(mem, ioTIFF) : io.LoadFromFile(path, ioTIFF);
  l.status = io.LoadStatus();
  l.format = bmp.PixelFormat();
  // Does not depend on ok: an incomplete load keeps the rows it decoded, and the damaged-file test
  // measures them. An empty bitmap leaves px as it was built.
  if (!bmp.IsEmpty()) l.px = FromBitmap(bmp);
  return l;
}

// libtiff's own reading of a page: tiff2rgba (on the page split off by tiffsplit), then its
// plain RGBA output through ImageMagick.
RGBA Tiff2Rgba(const std::string& path, int page = 0) {
  // Page 0 goes to tiff2rgba as it is. Later pages are split off first, and a failing tool throws,
  // so a stale or absent output is never taken for the reference.
  std::string in = path;
  if (page > 0) {
    const std::string prefix = path + ".page";
    if (Run("tiffsplit '" + path + "' '" + prefix + "' >/dev/null 2>&1") != 0)
      throw std::runtime_error("tiffsplit failed on " + path);
    std::string suffix = "aaa";
    // Counts in tiffsplit's three-letter names, last letter fastest: page 1 is "aab", page 25 is
    // "aaz", and page 26 carries over to "aba".
    for (int i = 0; i < page; ++i)
      for (int k = 2; k >= 0 && ++suffix[size_t(k)] > 'z'; --k) suffix[size_t(k)] = 'a';
    in = prefix + suffix + ".tif";
  }
  // The name depends on the path alone, so a second call for another page of the same file
  // overwrites this output. It is decoded before returning, so nothing needs it afterwards.
  const std::string out = path + ".rgba.tif";
  if (Run("tiff2rgba -c none '" + in + "' '" + out + "' 2>/dev/null") != 0)
    throw std::runtime_error("tiff2rgba failed on " + path);
  return DecodeWithMagick(out);
}

// Re-encodes a TIFF with tiffcp. The options go to the shell unquoted, so one string can carry
// several of them; the paths are quoted. Two calls with the same name write the same file.
std::string Tiffcp(const std::string& in, const std::string& opts, const std::string& name) {
  const std::string out = TempPath(name);
  if (Run("tiffcp " + opts + " '" + in + "' '" + out + "' 2>/dev/null") != 0)
    throw std::runtime_error("tiffcp " + opts + " failed");
  return out;
}

// Made once, on the first call, and shared by the tests. The fixed seed keeps the picture the
// same, and 37x23 is no multiple of 16 or 8, so tiles stick out at the right and bottom and
// bilevel rows end inside a byte. The tile test counts on this size.
const std::string& BaseRGB() {
  static const std::string p = MagickMake("-seed 7 -size 37x23 plasma: -depth 8 -compress none", "base-rgb.tif");
  return p;
}

TEST(TIFFPixels, CompressionsAndLayoutsMatchLibtiff) {
  if (!HaveTool("tiffcp") || !HaveTool("tiff2rgba")) GTEST_SKIP() << "libtiff tools missing";
  // The sources are stored uncompressed, so the coding under test comes from tiffcp alone.
  // Together they cover 1, 4, 8 and 16 bits, grey, RGB and palette.
  const std::string gray = MagickMake("'" + BaseRGB() + "' -colorspace Gray -depth 8 -compress none", "base-gray.tif");
  const std::string gray16 = MagickMake("'" + BaseRGB() + "' -colorspace Gray -depth 16 -compress none", "base-g16.tif");
  const std::string rgb16 = MagickMake("'" + BaseRGB() + "' -depth 16 -compress none", "base-rgb16.tif");
  const std::string pal = MagickMake("'" + BaseRGB() + "' -colors 200 -type Palette -compress none", "base-pal.tif");
  const std::string pal4 = MagickMake("'" + BaseRGB() + "' -colors 12 -depth 4 -type Palette -compress none", "base-pal4.tif");
  const std::string gray4 = MagickMake("'" + BaseRGB() + "' -colorspace Gray -depth 4 -compress none", "base-g4.tif");
  const std::string bilevel = MagickMake("'" + BaseRGB() + "' -type Bilevel -compress none", "base-bw.tif");
  // Points at the source instead of copying its path; the same pointer serves as the key of the
  // oracle map below.
  struct Case {
    const std::string* src;
    const char* opts;
  };
  // In the options, ":2" adds the horizontal predictor, -r sets the rows per strip, "-p separate"
  // splits the colour planes, -t with -w and -l makes tiles, -B writes big-endian and -f sets the
  // bit order.
  const Case cases[] = {
      {&BaseRGB(), "-c none"},
      {&BaseRGB(), "-c lzw -r 5"},
      {&BaseRGB(), "-c lzw:2 -r 4"},
      {&BaseRGB(), "-c zip -r 3"},
      {&BaseRGB(), "-c zip:2"},
      {&BaseRGB(), "-c packbits -r 2"},
      {&BaseRGB(), "-c lzw:2 -p separate -r 6"},
      {&BaseRGB(), "-c none -p separate"},
      {&BaseRGB(), "-c zip:2 -t -w 16 -l 16"},
      {&BaseRGB(), "-c lzw -t -w 16 -l 32 -p separate"},
      {&BaseRGB(), "-c none -t -w 32 -l 16"},
      {&BaseRGB(), "-c lzw:2 -B -r 7"},
      {&BaseRGB(), "-c packbits -f lsb2msb"},
      {&BaseRGB(), "-c zip -f lsb2msb"},
      {&gray, "-c lzw:2"},
      {&gray, "-c zip:2 -B -t -w 16 -l 16"},
      {&gray16, "-c lzw:2 -B"},
      {&gray16, "-c zip:2"},
      {&rgb16, "-c lzw:2 -B -r 3"},
      {&rgb16, "-c zip:2"},
      {&pal, "-c lzw"},
      {&pal4, "-c packbits"},
      {&gray4, "-c lzw"},
      {&bilevel, "-c none"},
      {&bilevel, "-c packbits -f lsb2msb"},
      {&bilevel, "-c lzw -t -w 16 -l 16"},
  };
  // tiffcp is lossless: every variant decodes, in libtiff, to what its source does.
  std::map<const std::string*, RGBA> oracle;
  // Numbers the files, so each variant has its own and one that fails can be looked at afterwards.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.src + " " + c.opts);
    const std::string f = Tiffcp(*c.src, c.opts, "variant" + std::to_string(n++) + ".tif");
    // The same file takes both routes, since blocks read in place from memory need not go through
    // the code that handles a file.
    const Loaded ours = LoadOurs(f), fromMemory = LoadOurs(f, 0, false, false, true);
    ASSERT_TRUE(ours.ok) << ours.status.Text();
    ASSERT_TRUE(fromMemory.ok) << fromMemory.status.Text();
    // The source is decoded by libtiff once, at its first variant, and not the variant itself: a
    // tiffcp run that damaged pixels would show up here as a difference too.
    if (!oracle.count(c.src)) oracle[c.src] = Tiff2Rgba(*c.src);
    EXPECT_EQ(MaxDiff(ours.px, oracle[c.src]), 0);
    EXPECT_EQ(MaxDiff(fromMemory.px, oracle[c.src]), 0);
  }
}

// A page larger than the caches has its rows written past them, in aligned lines with the
// pixels before and after them done another way: every pixel of an odd-width page must
// come out, from the file and from memory.
TEST(TIFFPixels, LargeRGBPagesComeOutWhole) {
  // A row is 4099 * 3 = 12297 bytes, an odd number, so the start of each row shifts against any
  // aligned line.
  const int w = 4099, h = 2731;  // 33.6 MB of pixels
  TiffRawSpec spec;
  spec.width = w;
  spec.height = h;
  spec.samples = 3;
  spec.photometric = 2;
  // 2731 rows in strips of 5 make 546 full strips and a last one of a single row.
  spec.rowsPerStrip = 5;
  spec.data.resize(size_t(w) * h * 3);
  // A fixed linear congruential sequence. The top byte is taken because the low bits of such a
  // sequence repeat after short periods, and noise without a pattern lets a shifted or repeated
  // pixel show.
  uint32_t seed = 12345;
  for (uint8_t& b : spec.data) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  // 1 is uncompressed and 32773 is PackBits; both passes rewrite the same file from the same
  // samples.
  for (int compression : {1, 32773}) {
    SCOPED_TRACE(compression);
    spec.compression = compression;
    const std::string f = TempPath("large.tif");
    ASSERT_TRUE(WriteTiffRaw(f, spec));
    const std::vector<uint8_t> bytes = ReadFileBytes(f);
    for (bool memory : {false, true}) {
      SCOPED_TRACE(memory ? "memory" : "file");
      TLvBitmap bmp;
      bmp.SetLocation(lvMemory);
      TImageIO io(&bmp);
      TLvReadOnlyMemoryStream mem(bytes.data(), int64_t(bytes.size()));
      ASSERT_TRUE(memory ? io.LoadFromStream(mem, ioTIFF) : io.LoadFromFile(f, ioTIFF)) << io.LoadStatus().Text();
      // The sizes are asserted before the rows are walked, since the loops below index by w and h
      // and not by the bitmap's own size.
      ASSERT_EQ(bmp.Width(), w);
      ASSERT_EQ(bmp.Height(), h);
      int wrong = 0;
      for (int y = 0; y < h && wrong < 5; ++y) {
        const uint8_t* row = bmp.GetScanline(y);
        // Widened before multiplying, to keep the offset out of int arithmetic.
        const uint8_t* want = spec.data.data() + size_t(y) * w * 3;
        // The file holds red, green, blue and the bitmap row blue, green, red, so byte 0 of a
        // pixel is compared with sample 2. Padding after the last pixel is not looked at.
        for (int x = 0; x < w; ++x)
          if (row[3 * x] != want[3 * x + 2] || row[3 * x + 1] != want[3 * x + 1] || row[3 * x + 2] != want[3 * x]) {
            ADD_FAILURE() << "pixel " << x << ", " << y;
            // Five wrong pixels end the row here and the page through the loop condition above, so
            // a broken copy does not report millions of failures.
            if (++wrong == 5) break;
          }
      }
    }
  }
}

TEST(TIFFPixels, FaxCodingsMatchLibtiff) {
  if (!HaveTool("tiffcp") || !HaveTool("tiff2rgba")) GTEST_SKIP() << "libtiff tools missing";
  // A fax-width page of lines, blocks and noise; an odd width; runs past 2560 pixels.
  const std::string page = MagickMake(
      "-size 1728x48 xc:white -fill black -draw 'rectangle 10,3 1700,5' -draw 'circle 400,24 430,40' "
      "-draw 'rectangle 1727,0 1727,47' \\( -seed 3 -size 600x20 plasma: -threshold 50% \\) -geometry +900+20 "
      "-composite -type Bilevel -depth 1 -compress none",
      "fax-page.tif");
  const std::string odd = MagickMake("-seed 5 -size 997x31 plasma: -threshold 45% -type Bilevel -depth 1 -compress none", "fax-odd.tif");
  // Rows 1 and 2 hold a black run of 2646 pixels, which needs the 2560 make-up code and then 86
  // more. Row 4 is black from its first pixel, so its coding has to open with a white run of
  // length zero.
  const std::string wide = MagickMake("-size 2700x6 xc:white -fill black -draw 'rectangle 5,1 2650,2' "
                                      "-draw 'rectangle 0,4 2699,4' -type Bilevel -depth 1 -compress none",
                                      "fax-wide.tif");
  // Group 3 in one and two dimensions, with and without fill bits before the line ends, and Group
  // 4, in strips, in both bit orders and in tiles. Tiles of 256 leave a partial last column at
  // each of the three widths.
  const char* opts[] = {"-c g3",         "-c g3:2d",       "-c g3:fill",  "-c g3:2d:fill -r 7",
                        "-c g4",         "-c g4 -r 5",     "-c g4 -f lsb2msb", "-c g3:2d -f lsb2msb",
                        "-c g4 -t -w 256 -l 16"};
  int n = 0;
  for (const std::string* src : {&page, &odd, &wide}) {
    // Decoded from the uncompressed source, so libtiff's fax decoder plays no part in the
    // reference.
    const RGBA theirs = Tiff2Rgba(*src);  // the codings are lossless
    for (const char* o : opts) {
      SCOPED_TRACE(*src + " " + o);
      const std::string f = Tiffcp(*src, o, "fax" + std::to_string(n++) + ".tif");
      const Loaded ours = LoadOurs(f);
      ASSERT_TRUE(ours.ok) << ours.status.Text();
      EXPECT_EQ(MaxDiff(ours.px, theirs), 0);
    }
  }
  // Modified Huffman (compression 2), which the tools do not write, in both bit orders and
  // with photometric either way.
  const RGBA ref = Tiff2Rgba(odd);
  // Four files from one reference picture. Each must decode to the same pixels, so neither the bit
  // order nor the meaning of a set bit may leak into the result.
  for (int fill : {1, 2})
    for (int photometric : {0, 1}) {
      SCOPED_TRACE("MH fill order " + std::to_string(fill) + " photometric " + std::to_string(photometric));
      TiffRawSpec s;
      s.width = ref.width;
      s.height = ref.height;
      s.bits = 1;
      s.photometric = photometric;
      s.compression = 2;
      s.fillOrder = fill;
      // 31 rows make three strips of 8 and one of 7.
      s.rowsPerStrip = 8;
      // Rows are padded to whole bytes: 997 pixels take 125 bytes, with three unused bits at the
      // end.
      const size_t rb = size_t(s.width + 7) / 8;
      s.data.assign(rb * s.height, 0);
      // With photometric 0 a set bit means black, so dark pixels are set; with 1 the light ones
      // are. The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. The packing is the
      // same for both fill orders.
      for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
          if ((ref.at(x, y)[0] < 128) == (photometric == 0)) s.data[y * rb + x / 8] |= uint8_t(0x80 >> (x % 8));
      const std::string f = TempPath("mh.tif");
      ASSERT_TRUE(WriteTiffRaw(f, s));
      const Loaded ours = LoadOurs(f);
      ASSERT_TRUE(ours.ok) << ours.status.Text();
      EXPECT_EQ(MaxDiff(ours.px, ref), 0);
    }
}

// Old-style LZW is GIF's coding of 8-bit symbols: the code data of a 256-colour GIF, as a
// palette strip, decode to what the GIF shows.
TEST(TIFFPixels, OldStyleLZW) {
  const std::string gif = MagickMake("-seed 9 -size 40x20 plasma: -colors 256", "old-lzw.gif");
  const std::vector<uint8_t> d = ReadFileBytes(gif);
  // The walk below needs a global colour table, flagged by the top bit of this byte.
  ASSERT_TRUE(d[10] & 0x80);
  // The low three bits give the table size: 7 means 2 << 7 = 256 entries.
  const int entries = 2 << (d[10] & 7);
  // 13 bytes of header and screen descriptor, then three bytes for each colour; with 256 entries
  // the first block starts at 781.
  size_t p = 13 + 3 * size_t(entries);
  while (d[p] != 0x2C) {  // skip the extensions
    // Steps over the extension's introducer and label. Its sub-blocks follow, each led by its
    // length, until a length of zero.
    p += 2;
    while (d[p]) p += d[p] + 1;
    // Past the zero length that closes the sub-blocks, to the next block's first byte.
    ++p;
  }
  // The image descriptor is 10 bytes with its separator. The code size comes next as long as the
  // image has no colour table of its own.
  p += 10;
  // Code size 8 makes the first codes 9 bits wide, with 256 as clear and 257 as end, the same
  // numbering as TIFF's LZW. A smaller one would not give codes for 8-bit symbols.
  ASSERT_EQ(d[p], 8) << "the GIF needs 256 colours";
  ++p;
  std::vector<uint8_t> codes;
  // Joins the sub-blocks without their length bytes, because codes run on across the block
  // borders.
  for (; d[p]; p += d[p] + 1) codes.insert(codes.end(), d.begin() + p + 1, d.begin() + p + 1 + d[p]);
  // 1536 bytes: 256 reds, then the greens, then the blues, each 16 bits. Entries the GIF does not
  // have stay black.
  std::vector<uint8_t> map(3 * 256 * 2, 0);
  for (int i = 0; i < entries; ++i)
    for (int c = 0; c < 3; ++c) {
      // Multiplying by 257 repeats the byte, so 0xAB becomes 0xABAB and 255 becomes 65535, the
      // full 16-bit range.
      const uint16_t v = uint16_t(d[13 + 3 * i + c] * 257);
      // Low byte first. The green of entry 2 goes to bytes 516 and 517.
      map[2 * (c * 256 + i)] = uint8_t(v);
      map[2 * (c * 256 + i) + 1] = uint8_t(v >> 8);
    }
  TiffBuild b;
  const int ifd = b.AddIfd();
  b.Long(ifd, 256, {40});
  b.Long(ifd, 257, {20});
  b.Short(ifd, 258, {8});
  // Compression 5 stands for either LZW style and no tag here tells which, so the codes
  // themselves, packed from the lowest bit as in GIF, must give the old style away.
  b.Short(ifd, 259, {5});
  b.Short(ifd, 262, {3});
  b.Raw(ifd, 320, 3, 768, map);
  // One strip for the whole picture: without a rows-per-strip tag the strip covers all rows.
  b.BlobPointer(ifd, 273, b.AddBlob(codes));
  b.Long(ifd, 279, {codes.size()});
  const std::string f = TempPath("old-lzw.tif");
  WriteFileBytes(f, b.Build());
  const Loaded l = LoadOurs(f);
  ASSERT_TRUE(l.ok) << l.status.Text();
  EXPECT_EQ(MaxDiff(l.px, DecodeWithMagick(gif)), 0);
}

TEST(TIFFPixels, NativeFormatsKeepTheSamples) {
  const std::string rgb16 = MagickMake("'" + BaseRGB() + "' -depth 16 -compress lzw", "native-rgb16.tif");
  const std::string gray16 = MagickMake("'" + BaseRGB() + "' -colorspace Gray -depth 16 -compress zip", "native-g16.tif");
  const std::string gray8 = MagickMake("'" + BaseRGB() + "' -colorspace Gray -depth 8", "native-g8.tif");
  const std::string pal = MagickMake("'" + BaseRGB() + "' -colors 50 -type Palette", "native-pal.tif");
  struct Case {
    const std::string* path;
    TLvPixelFormat format;
  };
  // Native mode must keep 16-bit samples at 16 bits, grey as one channel and palette pixels as
  // indices, where a reader that converted would hand back another format.
  for (const Case& c : {Case{&rgb16, lv48RGB}, Case{&gray16, lv16g}, Case{&gray8, lv8g}, Case{&pal, lv8p}}) {
    SCOPED_TRACE(*c.path);
    const Loaded ours = LoadOurs(*c.path, 0, true);
    ASSERT_TRUE(ours.ok) << ours.status.Text();
    EXPECT_EQ(ours.format, c.format);
    // ImageMagick rounds where the container keeps high bytes.
    EXPECT_LE(MaxDiff(ours.px, DecodeWithMagick(*c.path)), 1);
  }
}

TEST(TIFFPixels, AlphaAssociatedAndUnassociated) {
  // Unassociated alpha is shown as ImageMagick shows it; associated alpha with four samples
  // keeps its multiplied colours, as libtiff hands them out.
  const std::string straight = MagickMake(
      "-size 19x9 gradient:'rgba(255,0,0,1)-rgba(0,0,255,0.2)' -depth 8 -compress lzw", "alpha-straight.tif");
  const std::string assoc = MagickMake("-size 19x9 gradient:'rgba(255,128,0,1)-rgba(0,0,255,0.2)' -depth 8 "
                                       "-define tiff:alpha=associated -compress zip",
                                       "alpha-assoc.tif");
  const Loaded a = LoadOurs(straight);
  ASSERT_TRUE(a.ok) << a.status.Text();
  EXPECT_EQ(MaxDiff(a.px, DecodeWithMagick(straight)), 0);
  const Loaded b = LoadOurs(assoc);
  ASSERT_TRUE(b.ok) << b.status.Text();
  if (HaveTool("tiff2rgba") && HaveTool("tiffset")) {
    // tiff2rgba hands out the multiplied colours; marked unassociated, ImageMagick shows them as stored.
    const std::string theirs = assoc + ".rgba.tif";
    // Tag 338 set to 2 marks the alpha as unassociated. Left as associated, ImageMagick would
    // divide the colours by alpha and no longer show the stored values. The && makes a failure of
    // either tool fail the check.
    ASSERT_EQ(lvtest::Run("tiff2rgba -c none '" + assoc + "' '" + theirs + "' && tiffset -s 338 1 2 '" + theirs + "'"), 0);
    EXPECT_EQ(MaxDiff(b.px, DecodeWithMagick(theirs)), 0);
  }

  // Five samples with associated alpha: the colours are divided out again, never past 255.
  TiffRawSpec s;
  s.width = 3;
  s.height = 1;
  s.samples = 5;
  s.photometric = 2;
  // 1 marks the fourth sample as associated alpha, 0 leaves the fifth unspecified; the fifth is 9
  // in each pixel and must not reach the result.
  s.extraSamples = {1, 0};
  s.data = {100, 50, 200, 128, 9, /**/ 255, 10, 0, 64, 9, /**/ 0, 0, 0, 0, 9};
  const std::string f = TempPath("assoc5.tif");
  ASSERT_TRUE(WriteTiffRaw(f, s));
  const Loaded c = LoadOurs(f);
  ASSERT_TRUE(c.ok) << c.status.Text();
  // Each colour is c * 255 / alpha, cut to a whole number and held at 255: 100 * 255 / 128 = 199,
  // 50 gives 99, and 200 would give 398 and so becomes 255. Alpha 0 stays black without a
  // division.
  const uint8_t want[3][4] = {{199, 99, 255, 128}, {255, 39, 0, 64}, {0, 0, 0, 0}};
  for (int x = 0; x < 3; ++x)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.px.at(x, 0)[k], want[x][k]) << x << "," << k;
}

TEST(TIFFPixels, CMYKLabAndFloat) {
  // Off for this load, so that CMYK is converted without a profile and can be compared with
  // tiff2rgba.
  LvGlobalSettings().UseCMYKProfile = false;
  const std::string cmyk = MagickMake("'" + BaseRGB() + "' -colorspace CMYK -compress lzw", "cmyk.tif");
  const Loaded k = LoadOurs(cmyk);
  // Switched on again before the first ASSERT: a failing one leaves the test at once, and the
  // setting is global, so later tests would run without the profile.
  LvGlobalSettings().UseCMYKProfile = true;
  ASSERT_TRUE(k.ok) << k.status.Text();
  if (HaveTool("tiff2rgba")) {
    EXPECT_LE(MaxDiff(k.px, Tiff2Rgba(cmyk)), 1);
  }
  // Native: the container holds 255 minus each ink.
  {
    TLvBitmap bmp;
    bmp.SetLocation(lvMemory);
    TImageIO io(&bmp);
    io.Params.NativePixelFormat = true;
    ASSERT_TRUE(io.LoadFromFile(cmyk, ioTIFF));
    ASSERT_EQ(bmp.PixelFormat(), lvCMYK);
    const std::string raw = Capture("convert '" + cmyk + "' -depth 8 cmyk:-");
    // Four bytes a pixel, 3404 in all; checked first because the loops index straight into raw.
    ASSERT_EQ(raw.size(), size_t(37 * 23 * 4));
    // A sparse grid is enough: rows 0, 11 and 22 with columns 0 to 36 in steps of 9 take in all
    // four corners.
    for (int y = 0; y < 23; y += 11)
      for (int x = 0; x < 37; x += 9)
        for (int c = 0; c < 4; ++c)
          EXPECT_EQ(bmp.GetScanline(y)[4 * x + c], 255 - uint8_t(raw[(size_t(y) * 37 + x) * 4 + c]));
  }

  // Colours inside every gamut, where the conversions agree.
  const std::string lab = MagickMake("'" + BaseRGB() + "' -modulate 100,40 -colorspace Lab -depth 8 -compress none", "lab.tif");
  const Loaded l = LoadOurs(lab);
  ASSERT_TRUE(l.ok) << l.status.Text();
  // libtiff's display model for Lab is a rougher one; ImageMagick's conversion is the oracle.
  const std::string labRGB = MagickMake("'" + lab + "' -colorspace sRGB -depth 8", "lab-srgb.tif");
  EXPECT_LE(MaxDiff(l.px, DecodeWithMagick(labRGB)), 4);

  const std::string fgray = MagickMake("'" + BaseRGB() + "' -colorspace Gray -define quantum:format=floating-point "
                                       "-depth 32 -compress zip",
                                       "float-gray.tif");
  const Loaded g = LoadOurs(fgray);
  ASSERT_TRUE(g.ok) << g.status.Text();
  EXPECT_LE(MaxDiff(g.px, DecodeWithMagick(fgray)), 1);
  // The same file once more in native mode, where the samples must stay 32-bit floats instead of
  // becoming 8-bit grey.
  const Loaded gn = LoadOurs(fgray, 0, true);
  EXPECT_EQ(gn.format, lv32f);

  // Float RGB is linear light: shown with a gamma of 2.2.
  TiffRawSpec s;
  s.width = 3;
  s.height = 1;
  s.samples = 3;
  s.bits = 32;
  s.photometric = 2;
  s.sampleFormat = 3;
  // Three pixels. -0.2 and 2.0 lie outside the displayable range, to be held at 0 and 255.
  const float v[9] = {1.0f, 0.5f, -0.2f, 0.5f, 0.5f, 0.5f, 0, 0, 2.0f};
  s.data.resize(sizeof v);
  std::memcpy(s.data.data(), v, sizeof v);
  for (bool be : {false, true})
    for (int predictor : {0, 3}) {
      SCOPED_TRACE(std::string(be ? "big-endian" : "little-endian") + " predictor " + std::to_string(predictor));
      s.predictor = predictor;
      // Predictor 3, the floating-point one, is tested together with Deflate (8); without a
      // predictor the samples are stored plain.
      s.compression = predictor ? 8 : 1;
      const std::string f = TempPath("float-rgb.tif");
      ASSERT_TRUE(WriteTiffRaw(f, s, be));
      const Loaded r = LoadOurs(f);
      ASSERT_TRUE(r.ok) << r.status.Text();
      EXPECT_EQ(r.px.at(0, 0)[0], 255);
      // 0.5 to the power 1/2.2 is 0.7297, times 255 is 186. Shown without the gamma it would be
      // about 128.
      EXPECT_EQ(r.px.at(0, 0)[1], 186);
      EXPECT_EQ(r.px.at(0, 0)[2], 0);
      EXPECT_EQ(r.px.at(2, 0)[2], 255);
    }
}

TEST(TIFFPixels, SmallSamplesAndOddLayouts) {
  struct Case {
    const char* name;
    TiffRawSpec spec;
    std::vector<uint8_t> gray;  // expected grey of each pixel, row by row
  };
  // Builds a spec from the four values the cases differ in; the remaining fields keep the defaults
  // of TiffRawSpec.
  auto spec = [](int w, int h, int bits, std::vector<uint8_t> data) {
    TiffRawSpec s;
    s.width = w;
    s.height = h;
    s.bits = bits;
    s.data = std::move(data);
    return s;
  };
  // Up to 4 bits, samples are scaled to the full range: 0x1F is 1 and 15, giving 17 and 255, and
  // the 3-bit 5, which straddles two bytes, gives 5 * 255 / 7 = 182. The 7-bit 127 is shifted up
  // to 254 instead. Of 12 bits the upper eight stay: 0xABC gives 0xAB.
  std::vector<Case> cases = {
      {"4-bit", spec(2, 1, 4, {0x1F}), {17, 255}},
      {"2-bit", spec(4, 1, 2, {0x1B}), {0, 85, 170, 255}},
      {"7-bit", spec(2, 1, 7, {0xFE, 0x00}), {254, 0}},
      {"3-bit", spec(3, 1, 3, {0b11100010, 0b10000000}), {255, 0, 182}},
      {"12-bit odd width", spec(3, 1, 12, {0xAB, 0xCD, 0xEF, 0x12, 0x30}), {0xAB, 0xDE, 0x12}},
  };
  {
    // With photometric 0 the samples are inverted: 255 - 10 = 245 and 255 - 200 = 55.
    TiffRawSpec s = spec(2, 1, 8, {10, 200});
    s.photometric = 0;
    cases.push_back({"white is zero", s, {245, 55}});
  }
  {
    // The samples are 0x0234 and 0x0FFF. Shifted up by 4 they become 0x2340 and 0xFFF0, whose high
    // bytes are expected; unshifted they would show as 0x02 and 0x0F. The software string is what
    // sets this file apart from ordinary 16-bit grey.
    TiffRawSpec s = spec(2, 1, 16, {0x34, 0x02, 0xFF, 0x0F});
    s.software = "Look@Molli v1.1 build";
    cases.push_back({"16-bit shifted by 4", s, {0x23, 0xFF}});
  }
  {
    // The differences start afresh on each row. Left unsummed, the two rows would read 1, 1, 1 and
    // 4, 1, 1.
    TiffRawSpec s = spec(3, 2, 8, {1, 2, 3, 4, 5, 6});
    s.compression = 5;
    s.predictor = 2;
    cases.push_back({"predictor on grey", s, {1, 2, 3, 4, 5, 6}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = TempPath("small.tif");
    ASSERT_TRUE(WriteTiffRaw(f, c.spec));
    const Loaded l = LoadOurs(f);
    ASSERT_TRUE(l.ok) << l.status.Text();
    // Keeps the index below inside the decoded pixels if the size came out wrong.
    ASSERT_EQ(size_t(l.px.width * l.px.height), c.gray.size());
    for (size_t i = 0; i < c.gray.size(); ++i) EXPECT_EQ(l.px.px[i * 4], c.gray[i]) << i;
  }
}

TEST(TIFFPixels, YCbCrSubsamplingMatchesLibtiff) {
  if (!HaveTool("tiff2rgba")) GTEST_SKIP() << "tiff2rgba missing";
  for (auto [h, v] : {std::pair{1, 1}, {2, 1}, {2, 2}, {4, 2}}) {
    SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(v));
    TiffRawSpec s;
    s.width = 7;  // a partial data unit at the right
    s.height = 4;
    s.samples = 3;
    s.photometric = 6;
    s.ycbcrH = h;
    s.ycbcrV = v;
    s.rowsPerStrip = 4;
    // The width is rounded up to whole units, the height divides evenly: at 2x2, 4 units across
    // and 2 down make 8; at 4x2 there are 2 * 2 = 4.
    const int units = (s.width + h - 1) / h * (s.height / v);
    for (int u = 0; u < units; ++u) {
      // A unit is its h * v luma samples followed by one Cb and one Cr, so 6 bytes at 2x2. Large
      // values wrap in the cast, which does not matter as both decoders read the same bytes.
      for (int k = 0; k < h * v; ++k) s.data.push_back(uint8_t(40 + 13 * u + 29 * k));
      s.data.push_back(uint8_t(100 + 7 * u));
      s.data.push_back(uint8_t(150 - 5 * u));
    }
    const std::string f = TempPath("ycbcr.tif");
    ASSERT_TRUE(WriteTiffRaw(f, s));
    const Loaded l = LoadOurs(f);
    ASSERT_TRUE(l.ok) << l.status.Text();
    EXPECT_LE(MaxDiff(l.px, Tiff2Rgba(f)), 1);
  }
}

TEST(TIFFPixels, OrientationTurnsThePictureAndItsMask) {
  // Three corners are marked differently and the sides are unequal, so each of the eight
  // orientations gives a different picture, and the four that swap the sides also change its size.
  const std::string src = MagickMake("-size 5x3 xc:white -fill red -draw 'point 0,0' -fill blue -draw 'point 4,0' "
                                     "-alpha set -fill 'rgba(0,255,0,0.5)' -draw 'point 0,2' -depth 8",
                                     "orient-src.tif");
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::string f = TempPath("orient" + std::to_string(o) + ".tif");
    // Just the orientation tag (274) changes; the stored pixels are the same in all eight files,
    // so any turning is the reader's work.
    ASSERT_EQ(lvtest::Run("cp '" + src + "' '" + f + "' && tiffset -s 274 " + std::to_string(o) + " '" + f + "'"), 0);
    const Loaded l = LoadOurs(f, 0, false, true);
    ASSERT_TRUE(l.ok) << l.status.Text();
    const std::string upright = MagickMake("'" + f + "' -auto-orient", "upright" + std::to_string(o) + ".tif");
    EXPECT_EQ(MaxDiff(l.px, DecodeWithMagick(upright)), 0);
  }
}

TEST(TIFFPixels, DamagedAndHostileFilesFailWithTheirReason) {
  // Strips cut short, in every coding: the rows that are there, the load incomplete.
  for (const char* coding : {"lzw", "zip", "packbits"}) {
    SCOPED_TRACE(coding);
    const std::string f = Tiffcp(BaseRGB(), std::string("-c ") + coding, std::string("cut-") + coding + ".tif");
    TLvFileStream fs(f);
    TIOParams pp;
    TTIFFReaderContext ctx;
    bool ab = false;
    TProgressRec pr;
    pr.Aborting = &ab;
    std::unique_ptr<TLvMask> alpha;
    int numi = 0;
    // Read without a bitmap, for the directory values that ctx holds afterwards.
    ASSERT_TRUE(ctx.ReadStream(nullptr, fs, numi, nullptr, false, false, true, true, alpha, true, pr, pp));
    // With a single strip, halving one count cuts the whole page short, and the count sits in the
    // directory entry itself, where it can be patched.
    ASSERT_EQ(ctx.StripByteCounts_Num, 1);
    // The byte count halved in place (tiffset will not write it).
    auto bytes = ReadFileBytes(f);
    // The loads and stores below are little-endian, so a big-endian file must stop here.
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "II");
    const uint32_t dir = LvLoadU32LE(&bytes[4]);
    bool patched = false;
    // A directory is a 16-bit entry count followed by 12-byte entries: tag at 0, type at 2, value
    // at 8. Tag 279 is the strip's byte count.
    for (uint32_t e = 0; e < LvLoadU16LE(&bytes[dir]); ++e) {
      uint8_t* t = &bytes[dir + 2 + 12 * e];
      if (LvLoadU16LE(t) != 279) continue;
      const uint32_t half = uint32_t(ctx.StripByteCounts[0] / 2);
      // Type 3 is a 16-bit value, so two bytes are written; otherwise the value takes four.
      if (LvLoadU16LE(t + 2) == 3) {
        t[8] = uint8_t(half);
        t[9] = uint8_t(half >> 8);
      } else {
        for (int k = 0; k < 4; ++k) t[8 + k] = uint8_t(half >> (8 * k));
      }
      patched = true;
    }
    // Without this, a file whose tag was not found would go on undamaged and fail further down for
    // a misleading reason.
    ASSERT_TRUE(patched);
    WriteFileBytes(f, bytes);
    const Loaded l = LoadOurs(f);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.status.Result, lvlrIncomplete) << l.status.Text();
    // Some rows must have come out, but not all 23, while the bitmap keeps the full width of the
    // page.
    EXPECT_GT(l.status.RowsDecoded, 0);
    EXPECT_LT(l.status.RowsDecoded, 23);
    EXPECT_EQ(l.px.width, 37);
  }
  {
    // Uncompressed rows past the end of the file read as zeros.
    TiffBuild b;
    const int d = b.AddIfd();
    b.Picture(d, 6, 4);
    auto bytes = b.Build();
    // Cuts 41 bytes: rows 2 and 3 of 18 bytes each and the last 5 of row 1, counting on the pixels
    // being last in the file. Row 1 keeps 13 bytes, so its first pixel still reads 0x80 and the
    // last pixel of row 3 reads 0.
    bytes.resize(bytes.size() - 6 * 3 * 2 - 5);
    const std::string f = TempPath("cut-none.tif");
    WriteFileBytes(f, bytes);
    const Loaded l = LoadOurs(f);
    EXPECT_EQ(l.status.Result, lvlrIncomplete) << l.status.Text();
    ASSERT_EQ(l.px.height, 4);
    EXPECT_EQ(l.px.at(0, 1)[0], 0x80);
    EXPECT_EQ(l.px.at(5, 3)[0], 0);
  }

  struct Case {
    const char* name;
    std::function<void(TiffBuild&, int)> make;
    TLvLoadResult result;
  };
  // The least of an 8-bit grey page: size, depth and photometric. Each case adds or spoils the
  // rest. Photometric has to stay the last entry, as the palette case changes it through
  // entries.back().
  auto picture = [](TiffBuild& b, int d, int w, int h) {
    b.Long(d, 256, {uint64_t(w)});
    b.Long(d, 257, {uint64_t(h)});
    b.Short(d, 258, {8});
    b.Short(d, 262, {1});
  };
  const std::vector<uint8_t> few(300, 7);
  const Case cases[] = {
      {"huge claim", [&](TiffBuild& b, int d) {
         // About 4.29 billion pixels claimed by 300 bytes of data.
         picture(b, d, 65500, 65500);
         b.Short(d, 259, {5});
         b.BlobPointer(d, 273, b.AddBlob(few));
         b.Long(d, 279, {300});
       }, lvlrTooLarge},
      {"no samples", [&](TiffBuild& b, int d) {
         picture(b, d, 4, 4);
         b.Short(d, 277, {0});
         b.BlobPointer(d, 273, b.AddBlob(few));
       }, lvlrInvalidData},
      {"palette without a map", [&](TiffBuild& b, int d) {
         picture(b, d, 4, 4);
         // Turns the photometric value from 1 into 3, palette, while no colour map (320) is
         // written.
         b.At(d).entries.back().data = {3, 0};
         b.BlobPointer(d, 273, b.AddBlob(few));
       }, lvlrInvalidData},
      {"tile asked beyond the tiles", [&](TiffBuild& b, int d) {
         // 32x32 in tiles of 16 makes four tiles, 0 to 3; the loop below asks for number 7.
         picture(b, d, 32, 32);
         b.Long(d, 322, {16});
         b.Long(d, 323, {16});
         b.BlobPointer(d, 324, b.AddBlob(few));
         b.Long(d, 325, {256});
       }, lvlrInvalidData},
      {"one tile size only", [&](TiffBuild& b, int d) {
         picture(b, d, 32, 32);
         b.Long(d, 322, {16});
         b.BlobPointer(d, 324, b.AddBlob(few));
       }, lvlrInvalidData},
      {"huge tiles", [&](TiffBuild& b, int d) {
         // The picture is just 2 pixels wide, but one tile would be 60000 * 60000 = 3.6 billion
         // bytes, so the tile size has to be checked apart from the picture size.
         picture(b, d, 2, 60000);
         b.Long(d, 322, {60000});
         b.Long(d, 323, {60000});
         b.Short(d, 259, {8});
         b.BlobPointer(d, 324, b.AddBlob(few));
         b.Long(d, 325, {300});
       }, lvlrTooLarge},
      {"unknown compression", [&](TiffBuild& b, int d) {
         picture(b, d, 4, 4);
         b.Short(d, 259, {12345});
         b.BlobPointer(d, 273, b.AddBlob(few));
       }, lvlrUnsupported},
      {"first LZW code names an entry", [&](TiffBuild& b, int d) {
         picture(b, d, 4, 4);
         // 0 to 255 are the literals, 256 clears and 257 ends, so 258 is the first entry the
         // decoder itself would add, and nothing has been added when it arrives first.
         b.Short(d, 259, {5});
         // 258 as a 9-bit code, most significant bit first.
         b.BlobPointer(d, 273, b.AddBlob({0x81, 0x00, 0x00}));
         b.Long(d, 279, {3});
       }, lvlrIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuild b;
    const int d = b.AddIfd();
    c.make(b, d);
    const std::string f = TempPath("hostile.tif");
    WriteFileBytes(f, b.Build());
    TIOParams p;
    // Picks the case by the start of its name; renaming it would drop the tile number and change
    // what is tested.
    if (std::string(c.name).rfind("tile asked", 0) == 0) p.TIFF_GetTile = 7;
    TLvBitmap bmp;
    TImageIO io(&bmp);
    io.Params.TIFF_GetTile = p.TIFF_GetTile;
    EXPECT_FALSE(io.LoadFromFile(f, ioTIFF));
    EXPECT_EQ(io.LoadStatus().Result, c.result) << io.LoadStatus().Text();
  }
}

TEST(TIFFPixels, PagesAndSingleTiles) {
  std::vector<TiffPageSpec> pages(3);
  for (int i = 0; i < 3; ++i) {
    // Widths 5, 6 and 7 tell the pages apart, and the middle one is LZW, so a reader that kept the
    // size or coding of another page would be caught.
    pages[i].width = 5 + i;
    pages[i].compression = i == 1 ? 5 : 1;
  }
  const std::string f = TempPath("pages3.tif");
  ASSERT_TRUE(WriteTiffPages(f, pages, false, false));
  for (int i = 0; i < 3; ++i) {
    const Loaded l = LoadOurs(f, i);
    ASSERT_TRUE(l.ok) << l.status.Text();
    EXPECT_EQ(l.px.width, 5 + i);
    if (HaveTool("tiff2rgba")) {
      EXPECT_EQ(MaxDiff(l.px, Tiff2Rgba(f, i)), 0);
    }
  }
  // Index 5 in a file of three: the load must fail, and its message must say how many pages there
  // are.
  const Loaded missing = LoadOurs(f, 5);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status.Result, lvlrInvalidData);
  EXPECT_NE(missing.status.Message.find("3 pages"), std::string::npos) << missing.status.Message;

  // One tile of a tiled page, alone.
  const std::string tiled = Tiffcp(BaseRGB(), "-c lzw -t -w 16 -l 16", "tiled.tif");
  const RGBA whole = Tiff2Rgba(tiled);
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  TImageIO io(&bmp);
  io.Params.TIFF_GetTile = 5;  // third column, second row of 3 x 2 tiles
  ASSERT_TRUE(io.LoadFromFile(tiled, ioTIFF)) << io.LoadStatus().Text();
  // A tile comes out at its full 16x16, though it reaches past the picture's right and bottom
  // edges.
  ASSERT_EQ(bmp.Width(), 16);
  ASSERT_EQ(bmp.Height(), 16);
  const RGBA tile = FromBitmap(bmp);
  // Just 37 - 32 = 5 columns and 23 - 16 = 7 rows of this tile lie on the picture; the rest is
  // padding and is not compared.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 5; ++x)
      for (int k = 0; k < 3; ++k) ASSERT_EQ(tile.at(x, y)[k], whole.at(32 + x, 16 + y)[k]) << x << "," << y;
}

}  // namespace
