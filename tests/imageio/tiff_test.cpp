/*
 * Builds small TIFF and EXIF images in memory, damages some of them on purpose, and checks what
 * the reader reports. The TIFF chain, header, tag and damage tests go through one helper, which
 * runs the reader context over the bytes and returns its flags and page count, while the decoded
 * tags land in a parameter record and, on request, in the caller's context. The EXIF tests hand a
 * complete block to LoadEXIFBlock and look at the record's EXIF fields and thumbnail. One further
 * test writes files to disk and goes through TImageIO instead. Expected values follow from how
 * each builder numbers its pages, pixels and palette entries, so builders and expectations must
 * change together.
 */
#include "imageio/formats/tiff/tiff.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imageio/metadata/exif.h"
#include "support/tiffbuild.h"

namespace {

using lvtest::TiffBuild;

// The two flags are separate because a missing page leaves both false, whereas a malformed header
// sets aborted. The count starts at -1 so that a reader that never stores one cannot be mistaken
// for a file with 0 pages.
struct ReadResult {
  bool readDirectory = false;
  bool aborted = false;
  int numi = -1;
};

// Runs the reader in parameters-only mode over the bytes, page `page`.
ReadResult ReadParams(const std::vector<uint8_t>& bytes, TIOParams& p, int page = 0,
                      TTIFFReaderContext* ctxOut = nullptr, bool isExif = false) {
  TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  // The page travels inside the record, so this must be set before ReadStream is called. It is
  // zero-based: page 2 of a three-page file is the last one.
  p.SetTIFF_ImageIndex(page);
  bool aborting = false;
  TProgressRec pr;
  // The reader signals failure by writing through this pointer, so the flag has to outlive the
  // call and is read only after ReadStream has returned.
  pr.Aborting = &aborting;
  std::unique_ptr<TLvMask> alpha;
  ReadResult r;
  TTIFFReaderContext local;
  // A caller that wants to inspect decoded tags such as ColorMap or RowsPerStrip passes its own
  // context, which survives this function. Otherwise a local one is used and dropped on return.
  TTIFFReaderContext& ctx = ctxOut ? *ctxOut : local;
  r.readDirectory = ctx.ReadStream(nullptr, s, r.numi, nullptr, isExif, false, true, true, alpha, true, pr, p);
  r.aborted = aborting;
  return r;
}

// A chain of `n` picture pages, page i being (i + 1) pixels wide.
TiffBuild Pages(int n, bool bigEndian = false, bool bigTiff = false) {
  TiffBuild b(bigEndian, bigTiff);
  for (int i = 0; i < n; ++i) {
    int d = b.AddIfd();
    // The width identifies the page: Pages(3) gives widths 1, 2 and 3, all 2 high, so a test can
    // tell from Width alone which directory was read.
    b.Picture(d, i + 1, 2);
  }
  return b;
}

// Every case must end normally, without an abort: a broken or circular link just closes the chain,
// and the pages found before it still count.
TEST(TIFFChain, CountsPagesAndEndsOnLoopsAndBadPointers) {
  struct Case {
    const char* name;
    std::function<TiffBuild()> make;
    int pages;
  };
  const Case cases[] = {
      {"three pages", [] { return Pages(3); }, 3},
      {"big-endian", [] { return Pages(3, true); }, 3},
      {"BigTIFF", [] { return Pages(3, false, true); }, 3},
      {"BigTIFF big-endian", [] { return Pages(2, true, true); }, 2},
      {"last points back to the first",
       [] {
         auto b = Pages(3);
         // The next field takes a directory index as returned by AddIfd, not a file offset. Here
         // the third directory links to the first, and the walk has to notice that it was there
         // before.
         b.At(2).next = 0;
         return b;
       },
       3},
      {"points to itself",
       [] {
         auto b = Pages(2);
         b.At(1).next = 1;
         return b;
       },
       2},
      {"empty directory is skipped, not counted",
       [] {
         TiffBuild b;
         int a = b.AddIfd();
         b.Picture(a, 1, 2);
         // The chain is picture, empty, picture. The walk has to pass through the empty directory
         // to reach the last one, so the count is 2 rather than 1 or 3.
         b.AddIfd();  // no entries
         int c = b.AddIfd();
         b.Picture(c, 3, 2);
         return b;
       },
       2},
      {"cycle of empty directories ends",
       [] {
         TiffBuild b;
         int a = b.AddIfd();
         b.Picture(a, 1, 2);
         int e1 = b.AddIfd();
         b.AddIfd();
         // The links run a, e1, e1 + 1, e1 and so on. No directory in the loop counts as a page,
         // so loop detection must also remember empty directories; watching only counted pages
         // would never end the walk.
         b.At(e1 + 1).next = e1;
         return b;
       },
       1},
      {"next pointer below the header",
       [] {
         auto b = Pages(2);
         // Unlike next, nextRaw is written as a plain offset. Offset 4 lies inside the 8-byte
         // classic header, where no directory can start.
         b.At(0).nextRaw = 4;
         return b;
       },
       1},
      {"next pointer past the end",
       [] {
         auto b = Pages(2);
         // This is close to 2 GiB, far beyond a file of this size, yet still positive as a signed
         // 32-bit number, so a sign check alone would not reject it.
         b.At(0).nextRaw = 0x7FFFFFF0;
         return b;
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.make().Build();
    TIOParams p;
    auto r = ReadParams(bytes, p);
    EXPECT_TRUE(r.readDirectory);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.numi, c.pages);
    EXPECT_EQ(p.ImageCount(), c.pages);
    // Page 0 was requested, so the width must stay 1 even though the reader walks on through the
    // later pages to count them.
    EXPECT_EQ(p.Width, 1);
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    // The standalone counter must agree with the count from the full reader on every chain, the
    // damaged ones included. It gets a new stream, so it does not depend on where the first read
    // stopped.
    EXPECT_EQ(CountTIFFPages(s), c.pages);
  }
}

TEST(TIFFChain, SelectsThePageAndAnswersForMissingOnes) {
  for (bool be : {false, true}) {
    auto bytes = Pages(3, be).Build();
    TIOParams p;
    auto r = ReadParams(bytes, p, 2);
    EXPECT_EQ(p.Width, 3);
    EXPECT_EQ(r.numi, 3);
    TIOParams q;
    // A value no page has, since the widths are 1 to 3. If it survives, the reader stored no width
    // for the missing page.
    q.Width = 77;
    r = ReadParams(bytes, q, 5);
    // Asking for page index 5 of 3 is an answerable question rather than a damaged file: no
    // directory is read, nothing aborts, and the count still comes back as 3.
    EXPECT_FALSE(r.readDirectory);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.numi, 3);
    EXPECT_EQ(q.Width, 77);  // untouched
  }
}

TEST(TIFFHeader, AcceptsAndRejects) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    bool ok;
  };
  // Takes the bytes by value, so each case alters its own copy. The index is not checked, so the
  // patch has to lie within the built file.
  auto patch = [](std::vector<uint8_t> v, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) v[at++] = b;
    return v;
  };
  // The patches assume little-endian files. In BigTIFF, bytes 4 and 5 hold the offset size, which
  // must be 8, and bytes 6 and 7 must be 0. In a classic file, bytes 4 to 7 hold the first
  // directory's offset, so {0, 0, 0, 0x70} reads as 0x70000000.
  const Case cases[] = {
      {"version 41 reads as classic",
       [] {
         auto b = Pages(1);
         b.versionOverride = 41;
         return b.Build();
       },
       true},
      {"BigTIFF offset size 4", [&] { return patch(Pages(1, false, true).Build(), 4, {4, 0}); }, false},
      {"BigTIFF reserved not 0", [&] { return patch(Pages(1, false, true).Build(), 6, {1, 0}); }, false},
      {"bad byte order mark", [&] { return patch(Pages(1).Build(), 0, {'I', 'M'}); }, false},
      {"first directory at 0", [&] { return patch(Pages(1).Build(), 4, {0, 0, 0, 0}); }, false},
      {"first directory past the end", [&] { return patch(Pages(1).Build(), 4, {0, 0, 0, 0x70}); }, false},
      {"four bytes only", [] { return std::vector<uint8_t>{'I', 'I', 42, 0}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams p;
    // The vector from make is a temporary that lives until the end of this statement, which covers
    // the whole read. The result holds only flags and a number, so nothing points back into it.
    auto r = ReadParams(c.make(), p);
    EXPECT_EQ(r.readDirectory, c.ok);
    // A rejected header must raise the abort flag as well as return false, which sets it apart
    // from a page that does not exist.
    EXPECT_EQ(r.aborted, !c.ok);
  }
}

TEST(TIFFValues, ReadInBothByteOrders) {
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    TiffBuild b(be);
    int d = b.AddIfd();
    b.Picture(d, 5, 4);
    // A SHORT sits at the front of the 4-byte value field in either byte order. In a big-endian
    // file 6 is stored as 00 06 00 00, so reading the field as one LONG would give 393216.
    b.Short(d, 274, {6});                 // in-line SHORT
    // This does not fit a signed 32-bit integer. The expected value below is 4294967295, so the
    // reader must not let it turn into -1.
    b.Long(d, 254, {4294967295u});        // the largest LONG
    // Two SHORTs take exactly 4 bytes, the most a classic entry holds in place. The second value
    // must come from the field's upper half, not from an offset.
    b.Short(d, 297, {2, 9});              // page number and count, in-line pair
    // The explicit length of 12 keeps the embedded NUL and the four letters after it (7 + 1 + 4).
    // The reader must end the text at the NUL and drop "tail".
    b.Ascii(d, 270, std::string("caption\0tail", 12));
    b.Ascii(d, 285, "pg");                // in-line text
    b.Rational(d, 282, {{11811, 100}});
    b.Rational(d, 283, {{72, 1}});
    // Unit 3 means centimetres, so resolutions are multiplied by 2.54: 11811 / 100 = 118.11
    // becomes 299.9994, which DpiX rounds to 300, and 72 becomes 182.88, rounded to 183.
    b.Short(d, 296, {3});
    b.Rational(d, 286, {{10, 1}});
    TIOParams p;
    auto r = ReadParams(b.Build(), p);
    ASSERT_TRUE(r.readDirectory);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(p.TIFF_Orientation, 6);
    // The one orientation tag fills both the TIFF and the EXIF field of the record.
    EXPECT_EQ(p.EXIF_Orientation, 6);
    EXPECT_EQ(p.TIFF_NewSubfileType, 4294967295LL);
    EXPECT_EQ(p.TIFF_PageNumber, 2);
    EXPECT_EQ(p.TIFF_PageCount, 9);
    EXPECT_EQ(p.TIFF_ImageDescription, "caption");
    EXPECT_EQ(p.TIFF_PageName, "pg");
    EXPECT_EQ(p.TIFF_ByteOrder, be ? ioBigEndian : ioLittleEndian);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.Width, 5);
    EXPECT_EQ(p.Height, 4);
    // 118.11 dots per centimetre
    EXPECT_NEAR(p.EXIF_XResolution, 299.9994, 1e-9);
    EXPECT_EQ(p.DpiX(), 300);
    EXPECT_NEAR(p.EXIF_YResolution, 182.88, 1e-9);
    EXPECT_EQ(p.DpiY(), 183);
    EXPECT_EQ(p.TIFF_XPos, 25);
  }
}

TEST(TIFFDecodingTags, BitsRowsPerStripAndColourMaps) {
  // The bits and rowsPerStrip members are compared only when aborted is false; the aborting case
  // carries zeros as fillers.
  struct Case {
    const char* name;
    std::function<void(TiffBuild&, int)> add;
    bool aborted;
    int bits, rowsPerStrip;
  };
  // The base directory has width, height and bits as entries 0, 1 and 2. The 8,8,16 case appends a
  // second bits entry, copies it over entry 2 and pops the surplus one, so the tag still occurs
  // once. A rows-per-strip value that is 0 or above the height of 10 becomes 10. As a signed
  // 32-bit number 0x80000000 would be negative, so the comparison must not be fooled by the sign.
  const Case cases[] = {
      {"8,8,8", [](TiffBuild&, int) {}, false, 8, 10},
      {"8,8,16", [](TiffBuild& b, int d) { b.At(d).entries[2] = b.Short(d, 258, {8, 8, 16}); b.At(d).entries.pop_back(); }, true, 0, 0},
      {"rows per strip 0", [](TiffBuild& b, int d) { b.Long(d, 278, {0}); }, false, 8, 10},
      {"rows per strip 4294967295", [](TiffBuild& b, int d) { b.Long(d, 278, {4294967295u}); }, false, 8, 10},
      {"rows per strip 0x80000000", [](TiffBuild& b, int d) { b.Long(d, 278, {0x80000000u}); }, false, 8, 10},
      {"rows per strip above the height", [](TiffBuild& b, int d) { b.Long(d, 278, {1000}); }, false, 8, 10},
      {"rows per strip 3", [](TiffBuild& b, int d) { b.Long(d, 278, {3}); }, false, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuild b;
    int d = b.AddIfd();
    b.Long(d, 256, {4});
    b.Long(d, 257, {10});
    b.Short(d, 258, {8, 8, 8});
    // Runs after the three base tags are in place, because one case replaces an entry by its
    // index.
    c.add(b, d);
    TIOParams p;
    TTIFFReaderContext ctx;
    auto r = ReadParams(b.Build(), p, 0, &ctx);
    EXPECT_EQ(r.aborted, c.aborted);
    if (c.aborted) continue;
    EXPECT_EQ(ctx.BitsPerSample, c.bits);
    EXPECT_EQ(ctx.RowsPerStrip, c.rowsPerStrip);
  }
}

TEST(TIFFDecodingTags, ColourMapScaleAndBounds) {
  auto make = [](int bits, uint32_t scale, bool bilevelRGB = false) {
    TiffBuild b;
    int d = b.AddIfd();
    b.Long(d, 256, {4});
    b.Long(d, 257, {4});
    b.Short(d, 258, {uint32_t(bits)});
    b.Short(d, 262, {bilevelRGB ? 2u : 3u});
    // A palette has 2^bits entries per channel, for example 16 for 4 bits. Above 16 bits the size
    // is fixed at 16, which keeps the shift in range and still gives the file a colour map that
    // the reader must turn down.
    const int n = bits <= 16 ? 1 << bits : 16;
    std::vector<uint8_t> v;
    for (int ch = 0; ch < 3; ++ch)
      for (int i = 0; i < n; ++i) {
        // Entry i of channel ch is i * 16 + ch, so entry 3 is 48, 49, 50. A scale of 257 repeats
        // the byte in both halves: 48 * 257 = 0x3030, whose high byte is 48 again. The table
        // stores all reds, then all greens, then all blues, with the low byte first because the
        // file is little-endian.
        uint32_t x = (i * 16 + ch) * scale;
        v.push_back(uint8_t(x));
        v.push_back(uint8_t(x >> 8));
      }
    b.Raw(d, 320, 3, 3 * n, v);
    return b.Build();
  };
  {
    TIOParams p;
    TTIFFReaderContext ctx;
    ReadParams(make(4, 1), p, 0, &ctx);
    ASSERT_EQ(ctx.ColorMap_Num, 16);
    EXPECT_EQ(ctx.ColorMap[3].r, 48);  // all values below 256: used as they are
    EXPECT_EQ(ctx.ColorMap[3].g, 49);
    EXPECT_EQ(ctx.ColorMap[3].b, 50);
    EXPECT_EQ(p.ColorMapCount(), 16);
  }
  {
    TIOParams p;
    TTIFFReaderContext ctx;
    ReadParams(make(4, 257), p, 0, &ctx);
    EXPECT_EQ(ctx.ColorMap[3].r, 48);  // 16-bit values: their high bytes
    EXPECT_EQ(ctx.ColorMap[15].b, 242);
  }
  // Each of these files does contain a colour map, so a count of 0 shows that it was refused
  // because of the sample size, not because it was absent.
  for (int bits : {0, 17, 32, 255}) {
    SCOPED_TRACE(bits);
    TIOParams p;
    TTIFFReaderContext ctx;
    ReadParams(make(bits, 1), p, 0, &ctx);
    EXPECT_EQ(ctx.ColorMap_Num, 0);  // no table for sample sizes outside 1..16
    EXPECT_EQ(p.ColorMapCount(), 0);
  }
  // One bit per sample cannot be RGB, so the contradictory photometric value 2 is reported as
  // white-is-zero.
  TIOParams p;
  ReadParams(make(1, 1, true), p);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_WHITEISZERO);  // bilevel "RGB"
}

TEST(TIFFDamaged, HugeCountsStayWithinTheData) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
  };
  const Case cases[] = {
      {"strip offsets claiming 2^31-1 values",
       [] {
         TiffBuild b;
         int d = b.AddIfd();
         b.Picture(d, 2, 2);
         // The entry is picked by position, so this depends on the order in which Picture adds its
         // tags. A different order would make the case damage some other tag without any sign of
         // it.
         b.At(d).entries[7].count = 0x7FFFFFFF;
         return b.Build();
       }},
      {"entry count 65535 in a small file",
       [] {
         auto b = Pages(1);
         // At 12 bytes an entry, 65535 entries would need 786420 bytes, far more than the file
         // has.
         b.At(0).declaredCount = 65535;
         return b.Build();
       }},
      {"BigTIFF entry count 2^62",
       [] {
         auto b = Pages(1, false, true);
         // BigTIFF entries are 20 bytes, and 20 * 2^62 is a multiple of 2^64. A size computed in
         // 64 bits therefore wraps to 0 and would pass a simple bounds check.
         b.At(0).declaredCount = int64_t(1) << 62;
         return b.Build();
       }},
      {"BigTIFF value count 2^63 with in-line test overflow",
       [] {
         TiffBuild b(false, true);
         int d = b.AddIfd();
         b.Picture(d, 2, 2);
         // SHORTs are 2 bytes, so 2^63 of them wrap to a byte size of 0, which looks small enough
         // to be stored in the entry itself. The count has to be limited before it is multiplied.
         b.At(d).entries[2].count = uint64_t(1) << 63;  // BitsPerSample
         b.Raw(d, 270, 2, uint64_t(1) << 62, {'a', 0});
         // The largest 64-bit count, which turns into -1 if it is moved to a signed type.
         b.Raw(d, 34675, 7, ~uint64_t(0), {1});
         return b.Build();
       }},
      {"values at offsets past the end",
       [] {
         TiffBuild b;
         int d = b.AddIfd();
         b.Picture(d, 2, 2);
         auto& e = b.Raw(d, 34377, 7, 100, std::vector<uint8_t>(100, 1));
         (void)e;
         auto bytes = b.Build();
         // Drops 150 bytes, more than the 100-byte value added above, so an offset that was valid
         // when the file was built now leads beyond its end.
         bytes.resize(bytes.size() - 150);
         return bytes;
       }},
      {"wide string of 1 byte", [] {
         TiffBuild b;
         int d = b.AddIfd();
         b.Picture(d, 2, 2);
         // This title is made of two-byte characters, so a single byte cannot supply even one and
         // the field must stay empty.
         b.Raw(d, 40091, 1, 1, {'x'});
         return b.Build();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams p;
    ReadParams(c.make(), p);  // must neither crash nor allocate what the file does not hold
    // Only the wide-string case carries this tag. For the others the real check is that the call
    // above returns at all, and its result is deliberately not examined.
    EXPECT_TRUE(p.EXIF_XPTitle.empty());
  }
}

// ---- EXIF blocks

// An EXIF block as cameras write it: IFD0 with EXIF and GPS pointers, the EXIF directory
// with an interoperability pointer, and IFD1 holding a small uncompressed thumbnail.
std::vector<uint8_t> ExifBlock(bool bigEndian, const std::vector<uint8_t>& userComment) {
  TiffBuild b(bigEndian);
  int ifd0 = b.AddIfd();
  int ifd1 = b.AddIfd();
  // Passing false keeps a directory out of the main chain, so IFD0 is followed by IFD1 and then
  // the chain ends. The EXIF, GPS and interoperability directories can be reached only through the
  // pointer tags below.
  int exif = b.AddIfd(false);
  int gps = b.AddIfd(false);
  int interop = b.AddIfd(false);
  b.Ascii(ifd0, 271, "Maker");
  b.Ascii(ifd0, 272, "Model 7");
  b.Short(ifd0, 274, {8});
  b.Rational(ifd0, 282, {{72, 1}});
  b.Rational(ifd0, 283, {{72, 1}});
  b.Short(ifd0, 296, {2});
  b.Ascii(ifd0, 306, "2024:05:06 07:08:09");
  b.IfdPointer(ifd0, 34665, exif);
  b.IfdPointer(ifd0, 34853, gps);
  b.Rational(exif, 33434, {{1, 250}});
  b.Rational(exif, 33437, {{28, 10}});
  b.Short(exif, 34855, {400});
  b.Raw(exif, 36864, 7, 4, {'0', '2', '3', '1'});
  b.Ascii(exif, 36867, "2024:05:06 07:08:09");
  // The numerator is passed as the unsigned pattern of -2, and the last argument marks the
  // rational as signed. Read as unsigned it would come out near 1.4 billion instead of -2/3.
  b.Rational(exif, 37380, {{uint32_t(-2), 3}}, true);
  b.Short(exif, 37385, {16});
  b.Raw(exif, 37510, 7, userComment.size(), userComment);
  b.Long(exif, 40962, {640});
  b.Long(exif, 40963, {480});
  b.Ascii(exif, 42036, "Lens 50");
  b.IfdPointer(exif, 40965, interop);
  b.Ascii(interop, 1, "R98");
  b.Raw(interop, 2, 7, 4, {'0', '1', '0', '0'});
  b.Raw(gps, 0, 1, 4, {2, 3, 0, 0});
  b.Ascii(gps, 1, "N");
  b.Rational(gps, 2, {{48, 1}, {51, 1}, {2955, 100}});
  b.Ascii(gps, 3, "E");
  b.Rational(gps, 4, {{2, 1}, {17, 1}, {4000, 100}});
  b.Raw(gps, 5, 1, 1, {1});
  b.Rational(gps, 6, {{355, 10}});
  b.Ascii(gps, 29, "2024:05:06");
  // 4 x 2 RGB thumbnail
  std::vector<uint8_t> px;
  // Pixel i is (10 * i, 100 + i, 200 + i), so each pixel and channel can be recognised. Eight
  // pixels of 3 bytes give the 24 written as the strip's byte count.
  for (int i = 0; i < 8; ++i) px.insert(px.end(), {uint8_t(10 * i), uint8_t(100 + i), uint8_t(200 + i)});
  int blob = b.AddBlob(px);
  b.Short(ifd1, 256, {4});
  b.Short(ifd1, 257, {2});
  b.Short(ifd1, 258, {8, 8, 8});
  b.Short(ifd1, 259, {1});
  b.Short(ifd1, 262, {2});
  b.Short(ifd1, 277, {3});
  // No rows-per-strip tag is written, so the reader has to treat the whole thumbnail as a single
  // strip.
  b.BlobPointer(ifd1, 273, blob);
  b.Long(ifd1, 279, {24});
  return b.Build();
}

// The code must be exactly 8 bytes, because the reader takes the first 8 as the character code and
// the rest as text. Codes with NUL padding therefore need a std::string built with an explicit
// length.
std::vector<uint8_t> Comment(const std::string& code8, const std::string& text) {
  std::vector<uint8_t> v(code8.begin(), code8.end());
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

TEST(EXIFBlock, FillsFieldsAndDecodesTheThumbnail) {
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    auto block = ExifBlock(be, Comment(std::string("ASCII\0\0\0", 8), "hello"));
    TIOParams p;
    p.Width = 123;  // not an EXIF field: left alone
    ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.Width, 123);
    EXPECT_EQ(p.EXIF_Make, "Maker");
    EXPECT_EQ(p.EXIF_Model, "Model 7");
    EXPECT_EQ(p.EXIF_Orientation, 8);
    EXPECT_EQ(p.EXIF_DateTime, "2024:05:06 07:08:09");
    EXPECT_DOUBLE_EQ(p.EXIF_XResolution, 72);
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 1.0 / 250);
    EXPECT_DOUBLE_EQ(p.EXIF_FNumber, 2.8);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 400);
    EXPECT_EQ(p.EXIF_ExifVersion, "0231");
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureBiasValue, -2.0 / 3);
    // The marker for "not given" is -1000, since 0 is a possible brightness. Flash and metering
    // mode use -1 in the same way.
    EXPECT_DOUBLE_EQ(p.EXIF_BrightnessValue, -1000);  // absent
    EXPECT_EQ(p.EXIF_Flash, 16);
    EXPECT_EQ(p.EXIF_MeteringMode, -1);
    EXPECT_EQ(p.EXIF_ExifImageWidth, 640);
    EXPECT_EQ(p.EXIF_LensModel, "Lens 50");
    EXPECT_EQ(p.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
    EXPECT_EQ(p.EXIF_UserComment, u"hello");
    EXPECT_EQ(p.EXIF_InteropIndex, "R98");
    EXPECT_EQ(p.EXIF_InteropVersion, "0100");
    // The four version bytes 2, 3, 0, 0 become dotted text, whereas the EXIF version is already
    // stored as characters and is taken as it is.
    EXPECT_EQ(p.EXIF_GPSVersionID, "2.3.0.0");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees, 48);
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeMinutes, 51);
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeSeconds, 29.55);
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLongitudeSeconds, 40);
    EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");
    EXPECT_DOUBLE_EQ(p.EXIF_GPSAltitude, 35.5);
    EXPECT_EQ(p.EXIF_GPSDateStamp, "2024:05:06");
    ASSERT_TRUE(p.EXIF_Bitmap);
    ASSERT_EQ(p.EXIF_Bitmap->Width(), 4);
    ASSERT_EQ(p.EXIF_Bitmap->Height(), 2);
    // Column 1 of row 1 in a picture 4 wide is pixel 1 * 4 + 1 = 5, hence (50, 105, 205).
    TRGB px = p.EXIF_Bitmap->PixelRGB(1, 1);  // pixel 5
    EXPECT_EQ(px.r, 50);
    EXPECT_EQ(px.g, 105);
    EXPECT_EQ(px.b, 205);
    // The record's copy is independent.
    TIOParams q;
    q.Assign(p);
    ASSERT_TRUE(q.EXIF_Bitmap);
    // Assign must clone the bitmap. With a shared object, resetting or editing one record could
    // affect the other.
    EXPECT_NE(q.EXIF_Bitmap.get(), p.EXIF_Bitmap.get());
    // Resetting has to restore each field's own "not given" value: -1000, -1, 0 or an empty
    // string, and not zero throughout.
    q.ResetInfo();
    EXPECT_FALSE(q.EXIF_Bitmap);
    EXPECT_TRUE(q.EXIF_Make.empty());
    EXPECT_EQ(q.EXIF_XResolution, 0);
    EXPECT_EQ(q.EXIF_BrightnessValue, -1000);
    EXPECT_EQ(q.EXIF_Flash, -1);
    EXPECT_EQ(q.EXIF_GPSAltitude, 0);
    EXPECT_FALSE(q.EXIF_HasEXIFData);
  }
}

TEST(EXIFBlock, UserCommentCodes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    std::string code;
    std::u16string text;
  };
  const std::string uni("UNICODE\0", 8);
  // The block is little-endian, so "h\0i\0" is two UTF-16 characters. Text under the undefined
  // code is decoded as UTF-8. An unrecognised code is taken to be part of the text: "FOOBAR12" is
  // put back in front of "zz" and the code is reported as eight NULs.
  const Case cases[] = {
      {"8 bytes only", Comment(uni, ""), uni, u""},
      {"unicode", Comment(uni, std::string("h\0i\0", 4)), uni, u"hi"},
      // An odd count: the last character holds the last byte and nothing after it.
      {"unicode of odd length", Comment(uni, std::string("h\0i", 3)), uni, u"hi"},
      {"undefined code", Comment(std::string(8, '\0'), "abc"), std::string(8, '\0'), u"abc"},
      {"JIS", Comment(std::string("JIS\0\0\0\0\0", 8), "x"), std::string("JIS\0\0\0\0\0", 8), u"x"},
      {"unknown code", Comment("FOOBAR12", "zz"), std::string(8, '\0'), u"FOOBAR12zz"},
      {"UTF-8 text", Comment(std::string(8, '\0'), "caf\xc3\xa9"), std::string(8, '\0'), u"caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = ExifBlock(false, c.value);
    TIOParams p;
    ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
    EXPECT_EQ(p.EXIF_UserCommentCode, c.code);
    EXPECT_EQ(p.EXIF_UserComment, c.text);
  }
}

TEST(EXIFBlock, TagsInIFD0AndUnreadableBlocks) {
  // Some writers put the EXIF tags straight into IFD0.
  TiffBuild b;
  // There is no EXIF pointer here, so the exposure and metering tags must be recognised while
  // reading IFD0 itself.
  int d = b.AddIfd();
  b.Rational(d, 33434, {{1, 60}});
  b.Short(d, 37383, {5});
  auto block = b.Build();
  TIOParams p;
  ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 1.0 / 60);
  EXPECT_EQ(p.EXIF_MeteringMode, 5);
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_FALSE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "");  // no GPS directory: untouched

  // The three blocks are an empty one, one that breaks off after the byte order mark, and one
  // whose 10 bytes point to a directory at offset 200. All must fail before anything in the record
  // changes.
  for (auto bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{'E', 'x', 'i', 'f', 0, 0, 'I', 'I'},
                   std::vector<uint8_t>{'I', 'I', 42, 0, 200, 0, 0, 0, 0, 0}}) {
    TIOParams q;
    q.EXIF_Make = "kept";
    EXPECT_FALSE(LoadEXIFBlock(bad.data(), bad.size(), q));
    EXPECT_EQ(q.EXIF_Make, "kept");
    EXPECT_FALSE(q.EXIF_HasEXIFData);
  }
}

TEST(EXIFBlock, EmptyGpsDirectoryLeavesGpsFieldsAlone) {
  TiffBuild b;
  int d = b.AddIfd();
  int gps = b.AddIfd(false);
  b.IfdPointer(d, 34853, gps);
  b.Short(d, 274, {1});
  auto block = b.Build();
  TIOParams p;
  // This preset value must not survive. A readable block clears the EXIF group before filling it,
  // so data from an earlier picture cannot leak into this one, while an unreadable block leaves
  // the record as it was.
  p.EXIF_GPSLatitudeRef = "S";
  ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
  // The whole EXIF group comes from the block; an empty GPS directory sets nothing.
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "");
  EXPECT_EQ(p.EXIF_GPSVersionID, "");
}

}  // namespace

#include "imageio/imageio.h"
#include "support/testutil.h"

namespace {

TEST(TIFFLoad, ProbeFillsTheRecordAndLoadsThePage) {
  // Big-endian is chosen so that the byte order and the sizes checked below cannot come out right
  // by assuming little-endian data.
  auto bytes = Pages(3, true).Build();
  std::string path = lvtest::TempPath("three.tif");
  lvtest::WriteFileBytes(path, bytes);
  TLvBitmap bmp;
  TImageIO io(&bmp);
  ASSERT_TRUE(io.ParamsFromFile(path, ioTIFF));
  EXPECT_EQ(io.Params.FileType, ioTIFF);
  EXPECT_EQ(io.Params.ImageCount(), 3);
  EXPECT_EQ(io.Params.Width, 1);
  EXPECT_EQ(io.Params.TIFF_ByteOrder, ioBigEndian);
  EXPECT_TRUE(io.LoadFromFile(path, false)) << io.LoadStatus().Text();
  EXPECT_EQ(bmp.Width(), 1);
  EXPECT_EQ(bmp.Height(), 2);
  // The return value is the number of pages in the file, not a success flag.
  EXPECT_EQ(io.LoadFromFileTIFF(path), 3);
  // Not TIFF at all.
  std::string junk = lvtest::TempPath("junk.tif");
  lvtest::WriteFileBytes(junk, {'n', 'o', 't', ' ', 't', 'i', 'f', 'f'});
  EXPECT_FALSE(io.ParamsFromFile(junk, ioTIFF));
}

}  // namespace

namespace {

// An EXIF block whose IFD1 points at a JPEG thumbnail, the way cameras store it.
std::vector<uint8_t> ExifWithJpegThumb(const std::vector<uint8_t>& jpeg, bool bigEndian, int orientation,
                                       int64_t declaredLength = -1, int cut = 0) {
  TiffBuild b(bigEndian);
  int ifd0 = b.AddIfd();
  int ifd1 = b.AddIfd();
  b.Ascii(ifd0, 271, "Maker");
  int blob = b.AddBlob(jpeg);
  b.Short(ifd1, 259, {6});
  // The orientation goes into IFD1, next to the thumbnail, and not into IFD0, which describes the
  // main picture.
  b.Short(ifd1, 274, {uint32_t(orientation)});
  b.BlobPointer(ifd1, 513, blob);
  // A negative declaredLength means the real size of the JPEG data.
  b.Long(ifd1, 514, {uint64_t(declaredLength >= 0 ? declaredLength : int64_t(jpeg.size()))});
  auto bytes = b.Build();
  // Cutting happens after the build, so the length tag still promises the full JPEG while the
  // block ends too early. This relies on the blob lying at the end; otherwise the cut would hit
  // the directories.
  bytes.resize(bytes.size() - cut);
  return bytes;
}

TEST(EXIFBlock, JpegThumbnailIsDecodedAndTurnedUpright) {
  std::string jpgPath = lvtest::MagickMake("-size 16x8 xc:'#2060C0' -fill '#FF0000' -draw 'rectangle 0,0 3,7'",
                                           "thumb.jpg");
  auto jpeg = lvtest::ReadFileBytes(jpgPath);
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    auto block = ExifWithJpegThumb(jpeg, be, 1);
    TIOParams p;
    ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
    ASSERT_TRUE(p.EXIF_Bitmap);
    ASSERT_EQ(p.EXIF_Bitmap->Width(), 16);
    ASSERT_EQ(p.EXIF_Bitmap->Height(), 8);
    // JPEG is lossy, so the samples are taken away from the colour edge at column 4 and compared
    // with some tolerance instead of exactly.
    TRGB left = p.EXIF_Bitmap->PixelRGB(1, 4), right = p.EXIF_Bitmap->PixelRGB(12, 4);
    EXPECT_GT(left.r, 200);
    EXPECT_LT(left.b, 60);
    EXPECT_NEAR(right.b, 0xC0, 12);
    EXPECT_EQ(p.EXIF_Make, "Maker");
  }
  // Orientation 6: turned 90 degrees clockwise, the red band ends up on top.
  auto block = ExifWithJpegThumb(jpeg, false, 6);
  TIOParams p;
  ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 8);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 16);
  EXPECT_GT(p.EXIF_Bitmap->PixelRGB(4, 1).r, 200);
  // The blue ground has a red value of 0x20 = 32, so below 80 means the bottom is ground and above
  // 200 at the top means the band. Together they rule out a turn in the wrong direction.
  EXPECT_LT(p.EXIF_Bitmap->PixelRGB(4, 14).r, 80);
  // A thumbnail cut short by the end of the block is not decoded; the fields still are.
  auto cut = ExifWithJpegThumb(jpeg, false, 1, -1, 40);
  TIOParams q;
  ASSERT_TRUE(LoadEXIFBlock(cut.data(), cut.size(), q));
  EXPECT_FALSE(q.EXIF_Bitmap);
  EXPECT_EQ(q.EXIF_Make, "Maker");
}

}  // namespace

namespace {

TEST(EXIFBlock, OversizedThumbnailsAreRefused) {
  // Thumbnails are small; a large picture in IFD1 is not decoded as one.
  auto jpeg = lvtest::ReadFileBytes(lvtest::MagickMake("-size 1100x10 xc:gray", "wide.jpg"));
  auto block = ExifWithJpegThumb(jpeg, false, 1);
  TIOParams p;
  // Refusing the thumbnail must not fail the block as a whole.
  ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
  EXPECT_FALSE(p.EXIF_Bitmap);
}

}  // namespace
