// Our TIFF directory reader against libtiff's tools and exiv2 on files libtiff and exiv2 write.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "imageio/formats/tiff/tiff.h"
#include "support/libtiffwrite.h"
#include "support/tiffbuild.h"
#include "support/testutil.h"

namespace {

using namespace lvtest;

// What a read hands back. aborted must live as long as the read, because the progress record holds
// its address.
struct OurPage {
  TIOParams p;
  int numi = 0;
  bool aborted = false;
};

// Passes no bitmap, so parameters and the page count come back without pixels. Nothing is
// returned: callers look at out.aborted to see whether the read gave up. The alpha mask is a
// required argument and is dropped.
void ReadPage(const std::string& path, int page, OurPage& out) {
  TLvFileStream f(path);
  TLvBufferedReadStream s(f, 8192, false);
  out.p.SetTIFF_ImageIndex(page);
  TProgressRec pr;
  pr.Aborting = &out.aborted;
  std::unique_ptr<TLvMask> alpha;
  ReadTIFFStream(nullptr, s, out.numi, nullptr, false, false, true, true, alpha, true, pr, out.p);
}

// tiffinfo's view of every directory: a map of its "Name: value" lines.
std::vector<std::map<std::string, std::string>> TiffInfo(const std::string& path) {
  std::istringstream in(Capture("tiffinfo " + path + " 2>/dev/null"));
  std::vector<std::map<std::string, std::string>> dirs;
  std::string line;
  // The name class has no colon, so the split falls at the first one: "  Compression Scheme: LZW"
  // gives the key "Compression Scheme" and the value "LZW". The slash is there for names such as
  // "Bits/Sample".
  const std::regex kv(R"(^\s+([A-Za-z/ ]+):\s*(.*)$)");
  // Width and length share one line, which the general pattern would take as a single pair with "3
  // Image Length: 2" as its value. That is why this one is tried first.
  const std::regex size(R"(Image Width: (\d+) Image Length: (\d+))");
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. Each such line opens a new map, so the index in the
    // vector is the page index.
    if (line.rfind("TIFF Directory at offset", 0) == 0) {
      dirs.emplace_back();
      continue;
    }
    // Skips output ahead of the first directory, where dirs.back() would have nothing to refer to.
    if (dirs.empty()) continue;
    std::smatch m;
    if (std::regex_search(line, m, size)) {
      dirs.back()["Width"] = m[1];
      dirs.back()["Height"] = m[2];
    } else if (std::regex_match(line, m, kv)) {
      dirs.back()[m[1]] = m[2];
    }
  }
  return dirs;
}

// Turns the reader's value into tiffinfo's wording. A compression outside the four written here
// gives "?", which matches none of tiffinfo's names and so fails the comparison.
const char* CompressionFor(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_UNCOMPRESSED: return "None";
    case ioTIFF_LZW: return "LZW";
    case ioTIFF_DEFLATE: return "AdobeDeflate";
    case ioTIFF_PACKBITS: return "PackBits";
    default: return "?";
  }
}

TEST(TIFFOracle, PagesAndTagsMatchTiffinfo) {
  if (!HaveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo missing";
  std::vector<TiffPageSpec> pages(4);
  // TIFF's numbers for none, LZW, Adobe deflate and PackBits, in page order.
  const int comp[4] = {1, 5, 8, 32773};
  for (int i = 0; i < 4; ++i) {
    // Sizes run 3x2, 4x4, 5x6, 6x8, so a reader landing on the wrong directory shows up in the
    // dimensions. Page 2 alone has one sample, which gives a grey page among the RGB ones.
    pages[i].width = 3 + i;
    pages[i].height = 2 + 2 * i;
    pages[i].compression = comp[i];
    pages[i].samples = i == 2 ? 1 : 3;
    pages[i].orientation = 1 + i;
    pages[i].description = "page " + std::to_string(i) + " description";
    // Even pages have an empty document name, to see that a missing value reads as an empty string
    // and that a name from another page does not leak in.
    pages[i].documentName = i % 2 ? "doc" : "";
    pages[i].pageName = "P" + std::to_string(i);
  }
  // Byte order and offset width vary independently, giving four files that must read the same.
  for (bool be : {false, true})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(be ? "big-endian" : "little-endian") + (big ? " BigTIFF" : " classic"));
      std::string path = TempPath(std::string("pages") + (be ? "B" : "L") + (big ? "8" : "4") + ".tif");
      ASSERT_TRUE(WriteTiffPages(path, pages, be, big));
      auto info = TiffInfo(path);
      // Asserted rather than expected, because the loop below indexes info by page.
      ASSERT_EQ(info.size(), 4u);
      {
        TLvFileStream f(path);
        EXPECT_EQ(CountTIFFPages(f), 4);
      }
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        OurPage o;
        ReadPage(path, i, o);
        // Not const: operator[] adds an empty string for a name tiffinfo did not print, so an
        // absent tag compares equal to an empty field.
        auto& d = info[i];
        EXPECT_FALSE(o.aborted);
        EXPECT_EQ(o.numi, 4);
        EXPECT_EQ(o.p.TIFF_BigTIFF, big);
        EXPECT_EQ(o.p.TIFF_ByteOrder, be ? ioBigEndian : ioLittleEndian);
        // Numbers are compared as text, the form tiffinfo's output was kept in.
        EXPECT_EQ(std::to_string(o.p.Width), d["Width"]);
        EXPECT_EQ(std::to_string(o.p.Height), d["Height"]);
        EXPECT_EQ(std::to_string(o.p.BitsPerSample), d["Bits/Sample"]);
        EXPECT_EQ(std::to_string(o.p.SamplesPerPixel), d["Samples/Pixel"]);
        EXPECT_EQ(CompressionFor(o.p.TIFF_Compression), d["Compression Scheme"]);
        EXPECT_EQ(o.p.TIFF_ImageDescription, d["ImageDescription"]);
        EXPECT_EQ(o.p.TIFF_DocumentName, d["DocumentName"]);
        EXPECT_EQ(o.p.TIFF_PageName, d["PageName"]);
        // Checked against what was written, since tiffinfo describes the orientation in words
        // rather than by number. The photometric check below also goes by the page specification.
        EXPECT_EQ(o.p.TIFF_Orientation, pages[i].orientation);
        EXPECT_EQ(o.p.TIFF_PhotometInterpret, pages[i].samples == 3 ? ioTIFF_RGB : ioTIFF_BLACKISZERO);
      }
    }
}

TEST(TIFFOracle, CycleInTheChainEndsLikeTiffinfo) {
  if (!HaveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo missing";
  for (bool be : {false, true}) {
    std::string path = TempPath(be ? "cycleB.tif" : "cycleL.tif");
    ASSERT_TRUE(WriteTiffPages(path, std::vector<TiffPageSpec>(3), be, false));
    // Point the last directory back at the second one.
    auto bytes = ReadFileBytes(path);
    // File position of the link that ends the chain, which is overwritten further down. Classic
    // TIFF is used, so this link is four bytes.
    int64_t at = LastNextPointerOffset(path);
    ASSERT_GT(at, 0);
    TLvReadOnlyMemoryStream probe(bytes.data(), int64_t(bytes.size()));
    TIOParams p;
    p.SetTIFF_ImageIndex(1);
    bool ab = false;
    TProgressRec pr;
    pr.Aborting = &ab;
    std::unique_ptr<TLvMask> alpha;
    int n = 0;
    TTIFFReaderContext ctx;
    // Page 1 must be readable while the chain is still straight; the bytes in memory are changed
    // after this.
    ASSERT_TRUE(ctx.ReadStream(nullptr, probe, n, nullptr, false, false, true, true, alpha, true, pr, p));
    // Offset of directory 1 = the first directory's next pointer.
    uint32_t second = 0;
    {
      // Bytes 4 to 7 of a classic header hold the first directory's offset, in the file's own byte
      // order.
      uint32_t first = be ? (bytes[4] << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7])
                          : (bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24);
      uint16_t cnt = be ? (bytes[first] << 8 | bytes[first + 1]) : (bytes[first] | bytes[first + 1] << 8);
      // A directory is a two-byte count, 12 bytes per entry, then the link. With first = 8 and 10
      // entries, the link is at 8 + 2 + 120 = 130.
      size_t q = first + 2 + cnt * 12;
      second = be ? (bytes[q] << 24 | bytes[q + 1] << 16 | bytes[q + 2] << 8 | bytes[q + 3])
                  : (bytes[q] | bytes[q + 1] << 8 | bytes[q + 2] << 16 | bytes[q + 3] << 24);
    }
    // Writes the offset in the file's order: for k = 0 that is the top byte when big-endian and
    // the low byte when little-endian.
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(be ? second >> (24 - 8 * k) : second >> (8 * k));
    WriteFileBytes(path, bytes);
    size_t theirs = TiffInfo(path).size();
    TLvFileStream f(path);
    // The chain now runs 0, 1, 2, 1, and so on. Each directory counts once and the walk must stop
    // on meeting the second one again, as tiffinfo does.
    EXPECT_EQ(CountTIFFPages(f), 3);
    EXPECT_EQ(theirs, 3u);
  }
}

// The file comes from the support writer, not from a command-line tool, so there is nothing to
// skip for. The expected values are those the writer is relied on to store; changing them there
// means changing them here.
TEST(TIFFOracle, ExifAndGpsDirectoriesWrittenByLibtiff) {
  for (bool be : {false, true})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(be ? "big-endian" : "little-endian") + (big ? " BigTIFF" : " classic"));
      std::string path = TempPath(std::string("exif") + (be ? "B" : "L") + (big ? "8" : "4") + ".tif");
      ASSERT_TRUE(WriteTiffWithExifAndGps(path, be, big));
      OurPage o;
      ReadPage(path, 0, o);
      EXPECT_FALSE(o.aborted);
      const TIOParams& p = o.p;
      EXPECT_TRUE(p.EXIF_HasEXIFData);
      EXPECT_EQ(p.EXIF_Make, "TestMake");
      EXPECT_EQ(p.TIFF_ImageDescription, "with exif");
      // EXIF stores these as fractions, so the doubles are compared within a tolerance.
      EXPECT_NEAR(p.EXIF_ExposureTime, 1.0 / 500, 1e-9);
      EXPECT_NEAR(p.EXIF_FNumber, 5.6, 1e-6);
      EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 200);
      EXPECT_EQ(p.EXIF_DateTimeOriginal, "2023:01:02 03:04:05");
      EXPECT_EQ(p.EXIF_Flash, 9);
      EXPECT_NEAR(p.EXIF_FocalLength, 35, 1e-6);
      EXPECT_EQ(p.EXIF_GPSVersionID, "2.2.0.0");
      EXPECT_EQ(p.EXIF_GPSLatitudeRef, "S");
      // Degrees, minutes and seconds stay apart and positive; the hemisphere is carried by the
      // reference letter alone, here "S".
      EXPECT_NEAR(p.EXIF_GPSLatitudeDegrees, 33, 1e-6);
      EXPECT_NEAR(p.EXIF_GPSLatitudeMinutes, 51, 1e-6);
      EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, 54.5, 1e-4);
      EXPECT_EQ(p.EXIF_GPSLongitudeRef, "E");
      EXPECT_NEAR(p.EXIF_GPSLongitudeDegrees, 151, 1e-6);
      EXPECT_NEAR(p.EXIF_GPSLongitudeSeconds, 30, 1e-4);
      EXPECT_EQ(p.EXIF_GPSMapDatum, "WGS-84");
    }
}

TEST(TIFFOracle, MetadataSetByExiv2) {
  if (!HaveTool("exiv2")) GTEST_SKIP() << "exiv2 missing";
  std::string path = TempPath("exiv2.tif");
  ASSERT_TRUE(WriteTiffPages(path, std::vector<TiffPageSpec>(1), false, false));
  // One run stores IPTC, EXIF and XMP data in the same file, so the reader has to find all three
  // from a single directory. The inner quotes keep values with spaces together in the shell.
  ASSERT_EQ(lvtest::Run("exiv2 -M'set Iptc.Application2.Caption Harbour at dawn' "
                "-M'set Iptc.Application2.Keywords boats' "
                "-M'set Exif.Photo.UserComment charset=Unicode Grüße' "
                "-M'set Exif.Photo.ExposureBiasValue -1/3' "
                "-M'set Exif.Image.Artist Someone' "
                "-M'set Xmp.dc.title Title here' " + path),
            0);
  OurPage o;
  ReadPage(path, 0, o);
  const TIOParams& p = o.p;
  // IPTC items are addressed by record and dataset: 2:120 is the caption and 2:25 a keyword. The
  // index is asserted before use because it goes straight into StringItem.
  int caption = p.IPTC_Info.IndexOf(2, 120);
  ASSERT_GE(caption, 0);
  EXPECT_EQ(p.IPTC_Info.StringItem(caption), "Harbour at dawn");
  int kw = p.IPTC_Info.IndexOf(2, 25);
  ASSERT_GE(kw, 0);
  EXPECT_EQ(p.IPTC_Info.StringItem(kw), "boats");
  // The length is given because the code is eight bytes including a NUL, at which a plain literal
  // would end after seven.
  EXPECT_EQ(p.EXIF_UserCommentCode, std::string("UNICODE\0", 8));
  EXPECT_EQ(p.EXIF_UserComment, u"Grüße");
  // Needs the signed fraction type: read as unsigned, -1 over 3 would come out near 1.43e9.
  EXPECT_NEAR(p.EXIF_ExposureBiasValue, -1.0 / 3, 1e-9);
  EXPECT_EQ(p.EXIF_Artist, "Someone");
  EXPECT_NE(p.XMP_Info.find("Title here"), std::string::npos);
  // exiv2 reads back what we read.
  std::string theirs = Capture("exiv2 -K Exif.Image.Artist -Pv " + path);
  // Cuts off the line end that follows the value in the tool's output.
  EXPECT_EQ(theirs.substr(0, 7), "Someone");
}

}  // namespace

#include "imageio/metadata/exif.h"

namespace {

using lvtest::TiffBuild;

// The TIFF-structured part of the first APP1 "Exif" segment of a JPEG file.
std::vector<uint8_t> ExifOfJpeg(const std::vector<uint8_t>& jpg) {
  // Starts after the SOI and steps from segment to segment. Returns the bytes behind the
  // identifier, beginning with the byte order mark, or an empty vector when no such segment comes
  // before the scan.
  for (size_t i = 2; i + 4 < jpg.size();) {
    if (jpg[i] != 0xFF) break;
    const uint8_t marker = jpg[i + 1];
    const size_t len = size_t(jpg[i + 2]) << 8 | jpg[i + 3];
    // APP1 is also used for XMP, so the identifier decides. The length must cover its own two
    // bytes and the six of the identifier, and the segment must end inside the file, before memcmp
    // looks at it.
    if (marker == 0xE1 && len >= 8 && i + 2 + len <= jpg.size() && std::memcmp(&jpg[i + 4], "Exif\0\0", 6) == 0)
      return std::vector<uint8_t>(jpg.begin() + i + 10, jpg.begin() + i + 2 + len);
    // Entropy-coded data follow the scan header, and the length steps no longer apply there.
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return {};
}

TEST(EXIFOracle, BlockWrittenByExiv2) {
  if (!HaveTool("exiv2")) GTEST_SKIP() << "exiv2 missing";
  for (const char* order : {"II", "MM"}) {
    SCOPED_TRACE(order);
    std::string path = MagickMake("-size 32x24 xc:#336699", std::string("exif") + order + ".jpg");
    if (order[0] == 'M') {
      // exiv2 keeps the byte order of the EXIF data it edits: start it with a big-endian one.
      TiffBuild b(true);
      // One entry is enough to make a valid directory for exiv2 to extend.
      b.Ascii(b.AddIfd(), 305, "seed");
      auto tiff = b.Build();
      std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
      app1.insert(app1.end(), tiff.begin(), tiff.end());
      // The length leaves out the marker but counts itself. For a 40-byte TIFF block app1 is 50
      // bytes long, so 48 is stored, high byte first.
      app1[2] = uint8_t((app1.size() - 2) >> 8);
      app1[3] = uint8_t(app1.size() - 2);
      auto jpg = ReadFileBytes(path);
      // Directly after the SOI, ahead of the segments the file already has.
      jpg.insert(jpg.begin() + 2, app1.begin(), app1.end());
      WriteFileBytes(path, jpg);
    }
    std::string cmd = std::string("exiv2 ") +
                      "-M'set Exif.Image.Make Acme' -M'set Exif.Image.Model X-1' "
                      "-M'set Exif.Image.Orientation 6' "
                      "-M'set Exif.Photo.ExposureTime 1/320' -M'set Exif.Photo.FNumber 56/10' "
                      "-M'set Exif.Photo.ISOSpeedRatings 800' "
                      "-M'set Exif.Photo.DateTimeOriginal 2022:12:24 18:00:01' "
                      "-M'set Exif.Photo.LensModel Zoom 24-70' "
                      "-M'set Exif.GPSInfo.GPSLatitudeRef N' -M'set Exif.GPSInfo.GPSLatitude 52/1 31/1 1234/100' "
                      "-M'set Exif.GPSInfo.GPSAltitude 1015/10' " +
                      path;
    ASSERT_EQ(lvtest::Run(cmd), 0);
    // exiv2 -it takes the thumbnail from NAME-thumb.jpg.
    std::string stem = path.substr(0, path.size() - 4);
    // The thumbnail goes in after the tags, by a second run on the same file. Its name is the
    // picture's without ".jpg", plus "-thumb.jpg".
    ASSERT_EQ(lvtest::Run("convert -size 20x12 xc:'#C08040' '" + stem + "-thumb.jpg' && exiv2 -it '" + path + "'"), 0);
    auto block = ExifOfJpeg(ReadFileBytes(path));
    ASSERT_FALSE(block.empty());
    // Shows that the big-endian seed took effect; otherwise the "MM" round would quietly test
    // little-endian data again.
    EXPECT_EQ(std::string(block.begin(), block.begin() + 2), order);
    TIOParams p;
    ASSERT_TRUE(LoadEXIFBlock(block.data(), block.size(), p));
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    // The expected make is exiv2's own reading, cut to the four letters of "Acme" to lose the line
    // end.
    EXPECT_EQ(p.EXIF_Make, Capture("exiv2 -K Exif.Image.Make -Pv " + path).substr(0, 4));
    EXPECT_EQ(p.EXIF_Model, "X-1");
    EXPECT_EQ(p.EXIF_Orientation, 6);
    EXPECT_NEAR(p.EXIF_ExposureTime, 1.0 / 320, 1e-12);
    EXPECT_NEAR(p.EXIF_FNumber, 5.6, 1e-12);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 800);
    EXPECT_EQ(p.EXIF_DateTimeOriginal, "2022:12:24 18:00:01");
    EXPECT_EQ(p.EXIF_LensModel, "Zoom 24-70");
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
    // 1234/100 and, below, 1015/10: fractions with a denominator other than 1 have to be divided
    // out.
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, 12.34, 1e-12);
    EXPECT_NEAR(p.EXIF_GPSAltitude, 101.5, 1e-12);
    ASSERT_TRUE(p.EXIF_Bitmap);  // IFD1's orientation is absent: kept as stored
    EXPECT_EQ(p.EXIF_Bitmap->Width(), 20);
    EXPECT_EQ(p.EXIF_Bitmap->Height(), 12);
    // The thumbnail is a JPEG, so its flat colour may be a little off.
    EXPECT_NEAR(p.EXIF_Bitmap->PixelRGB(5, 5).r, 0xC0, 10);
  }
}

}  // namespace
