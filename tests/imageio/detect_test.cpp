// Content detection and the registry look-ups, on small byte fixtures built here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imageio/registry.h"
#include "imageio/stream.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Only lengthens: data already longer than `size` comes back uncut, so a size that is too small
// has no effect.
Bytes Pad(Bytes a, size_t size, uint8_t fill = 0) {
  if (a.size() < size) a.resize(size, fill);
  return a;
}
// Grows the buffer with zeros as far as the field reaches, so fields can be written in any order
// and gaps read as zero. Bits of v above the low 16 are dropped.
void Put16(Bytes& b, size_t at, uint32_t v, bool be = false) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(be ? v >> 8 : v);
  b[at + 1] = uint8_t(be ? v : v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v, bool be = false) {
  if (b.size() < at + 4) b.resize(at + 4);
  // Byte i takes shift 24, 16, 8, 0 in big-endian order and 0, 8, 16, 24 in little-endian order.
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (be ? 24 - 8 * i : 8 * i));
}

// One directory entry whose value is stored in the entry itself. Type 3 is a 16-bit number, type 4
// a 32-bit one and type 1 bytes.
struct Tag {
  uint16_t tag, type;
  uint32_t count, value;
};

// A classic TIFF header and one directory at offset 8, padded to `size`.
Bytes Tiff(const std::vector<Tag>& tags, bool be = false, size_t size = 256) {
  // The first two bytes announce the byte order, and the fields after them have to follow it,
  // which is why `be` is passed to each Put call.
  Bytes b = Text(be ? "MM" : "II");
  Put16(b, 2, 42, be);
  Put32(b, 4, 8, be);
  Put16(b, 8, uint32_t(tags.size()), be);
  size_t at = 10;
  for (const auto& t : tags) {
    Put16(b, at, t.tag, be);
    Put16(b, at + 2, t.type, be);
    Put32(b, at + 4, t.count, be);
    // A 16-bit value sits at the front of the four-byte field. In big-endian order 8 is stored as
    // 00 08 00 00; written as a 32-bit number it would be 00 00 00 08 and read back as 0.
    if (t.type == 3) {
      Put16(b, at + 8, t.value, be);
      Put16(b, at + 10, 0, be);
    } else {
      Put32(b, at + 8, t.value, be);
    }
    at += 12;
  }
  // Offset 0 ends the chain of directories. With two entries the structure takes 10 + 2 * 12 + 4 =
  // 38 bytes, and the rest is padding.
  Put32(b, at, 0, be);
  return Pad(b, size);
}

// 14 bytes of file header and 40 of picture header make 54, the offset of the pixels; one pixel of
// 3 bytes is padded to a row of 4, which gives 58.
Bytes TinyBMP() {  // 1 x 1, 24 bits: 58 bytes
  Bytes b = Text("BM");
  Put32(b, 2, 58);
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  Put32(b, 18, 1);
  Put32(b, 22, 1);
  Put16(b, 26, 1);
  Put16(b, 28, 24);
  return Pad(b, 58);
}

// The directory takes 6 bytes and its single entry 16, so picture data can start at 22 at the
// earliest. With the 40 bytes declared for the picture, the file is 62 long. An offset of 10
// points back into the directory itself.
Bytes IconDir(uint16_t type, uint32_t offset = 22) {
  Bytes b;
  Put16(b, 0, 0);
  Put16(b, 2, type);
  Put16(b, 4, 1);
  b.resize(22);
  b[6] = 16;
  b[7] = 16;
  Put32(b, 6 + 8, 40);
  Put32(b, 6 + 12, offset);
  return Pad(b, 62);
}

// The 18-byte header is followed by 12 bytes, enough for the default 2 x 2 pixels of 24 bits.
// Other sizes or depths change the header alone, so a test varies one field at a time.
Bytes TGA(uint8_t type = 2, uint8_t depth = 24, uint16_t w = 2, uint16_t h = 2) {
  Bytes b(18, 0);
  b[2] = type;
  Put16(b, 12, w);
  Put16(b, 14, h);
  b[16] = depth;
  return Pad(b, 18 + 12);
}

// PSD numbers are big-endian. The reserved bytes 6 to 11 are not set here; they become zero when
// the buffer grows to reach the channel count at 12. The picture is 2 x 2.
Bytes PSD(uint16_t version = 1, uint16_t channels = 3, uint16_t depth = 8, uint16_t mode = 3) {
  Bytes b = Text("8BPS");
  Put16(b, 4, version, true);
  Put16(b, 12, channels, true);
  Put32(b, 14, 2, true);
  Put32(b, 18, 2, true);
  Put16(b, 22, depth, true);
  Put16(b, 24, mode, true);
  return Pad(b, 40);
}

// The mark "DICM" follows a preamble of 128 bytes that may hold anything, here zeros.
Bytes Dicom() {
  Bytes b(128, 0);
  return Pad(Cat(b, Text("DICM")), 200);
}

// The stream is built over b's bytes and starts at position 0; b outlives it because both end with
// this call. The result 0 means that the content was not recognised.
TIOFileType Detect(const Bytes& b) {
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  return DetectStreamFormat(s);
}

struct Case {
  const char* what;
  Bytes bytes;
  TIOFileType expected;
};

TEST(Detection, SignaturesOfEveryFormat) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
  Bytes wmf(18, 0);
  Put16(wmf, 0, 1);
  // The header length is counted in 16-bit words: 9 words are the 18 bytes of this buffer.
  Put16(wmf, 2, 9);
  Bytes placeable(22, 0);
  Put32(placeable, 0, 0x9AC6CDD7u);
  // The placeable header of 22 bytes stands in front of a complete ordinary header.
  placeable = Cat(placeable, wmf);
  Bytes emf(44, 0);
  Put32(emf, 0, 1);
  Put32(emf, 40, 0x464D4520u);
  Bytes dcx;
  Put32(dcx, 0, 987654321u);
  // After the identifying number comes a list of page offsets ended by 0. Page 20 lies inside the
  // 40 bytes; the case "DCX page beyond the end" moves it to 4000.
  Put32(dcx, 4, 20);
  Put32(dcx, 8, 0);
  dcx = Pad(dcx, 40);
  Bytes lyr = Pad(Text("LORVANELAYERS"), 21);
  // The layer count follows at byte 21. The case "layer file with no layers" leaves it at zero and
  // must be turned down.
  Put32(lyr, 21, 1);
  Bytes bigTiff = Text("II");
  // In 64-bit TIFF the version is 43, the offset size 8, and the directory offset itself takes 8
  // bytes. Entries are 20 bytes long, so after the count at 16 the first starts at 24 and the
  // second at 44.
  Put16(bigTiff, 2, 43);
  Put16(bigTiff, 4, 8);
  Put16(bigTiff, 6, 0);
  Put32(bigTiff, 8, 16);
  Put32(bigTiff, 12, 0);
  Put32(bigTiff, 16, 2);  // entry count, 8 bytes
  Put32(bigTiff, 20, 0);
  Put16(bigTiff, 24, 256);
  Put16(bigTiff, 26, 3);
  Put32(bigTiff, 28, 1);
  Put16(bigTiff, 44, 257);
  Put16(bigTiff, 46, 3);
  Put32(bigTiff, 48, 1);
  bigTiff = Pad(bigTiff, 80);
  Bytes hdp = Tiff({{0xBC01, 1, 16, 0}, {0xBC80, 4, 1, 2}, {0xBC81, 4, 1, 2}, {0xBCC0, 4, 1, 0}, {0xBCC1, 4, 1, 0}});
  Bytes orf = Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}});
  // The directory stays that of an ordinary TIFF; just the two bytes after the byte-order mark
  // change, and that alone moves the answer from TIFF to camera RAW.
  orf[2] = 'R';
  orf[3] = 'O';

  // Many rows come in pairs around a limit: a PCX header passes with 129 bytes and fails with 128,
  // and a JPEG start is found after 100 foreign bytes but not after 150. A failing row often
  // differs from a valid fixture in one field, so it shows which check refused it.
  const std::vector<Case> cases = {
      {"stream tag JFIF", Pad(Text("JFIF"), 16), 3},
      {"GIF", Pad(Text("GIF89a"), 20), 2},
      {"stream tag PCX2", Pad(Text("PCX2"), 16), 4},
      {"stream tag PCX", Pad(Text("PCX"), 8), 4},
      {"PCX header", Pad(Bytes{10, 5, 1, 8}, 129), 4},
      {"PCX header needs more than 128 bytes", Pad(Bytes{10, 5, 1, 8}, 128), 0},
      {"PCX version above 5", Pad(Bytes{10, 6, 1, 8}, 200), 0},
      {"stream tag TIFF", Pad(Text("TIFF"), 16), 1},
      {"HD Photo directory", hdp, 29},
      {"TIFF little-endian", Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}}), 1},
      {"TIFF big-endian", Tiff({{256, 4, 1, 8}, {257, 4, 1, 8}}, true), 1},
      {"64-bit TIFF", bigTiff, 1},
      {"TIFF with a maker signature", orf, 20},
      {"TIFF without tag 257", Tiff({{256, 3, 1, 8}}), 0},
      {"TIFF with a directory beyond the end", [] { Bytes b = Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}}); Put32(b, 4, 5000); return b; }(), 0},
      {"PNG", Cat(Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, Bytes(8, 0)), 8},
      {"DICOM preamble", Dicom(), 28},
      {"icon directory", IconDir(1), 6},
      {"cursor directory", IconDir(2), 7},
      {"icon entry pointing into its own directory", IconDir(1, 10), 0},
      {"TGA true colour", TGA(), 11},
      {"TGA of width 0", TGA(2, 24, 0, 2), 0},
      {"TGA of depth 7", TGA(2, 7), 0},
      {"PXM with a comment", Text("P6\n# made by hand\n3 2\n255\n" + std::string(18, 'x')), 12},
      {"PXM plain bitmap", Text("P1 2 2 0 1 1 0"), 12},
      {"PXM header after a long comment", Text("P5\n#" + std::string(10000, 'c') + "\n3 2 255\n" + std::string(6, 'x')), 12},
      {"PXM of height 0", Text("P5 3 0 255 "), 0},
      {"PXM magic that is a longer token", Text("P5x 3 2 255 "), 0},
      {"JP2", [] { Bytes b; Put32(b, 0, 12, true); Put32(b, 4, 0x6A502020, true); Put32(b, 8, 0x0D0A870A, true); return Pad(b, 40); }(), 13},
      {"J2K", Pad(Bytes{0xFF, 0x4F, 0xFF, 0x51}, 40), 14},
      {"AVI", [] { Bytes b = Text("RIFF"); Put32(b, 4, 100); return Pad(Cat(b, Text("AVI LIST")), 40); }(), 15},
      {"DCX", dcx, 19},
      {"DCX page beyond the end", [&] { Bytes b = dcx; Put32(b, 4, 4000); return b; }(), 0},
      {"WMF", Pad(wmf, 40), 9},
      {"placeable WMF", Pad(placeable, 60), 9},
      {"EMF", Pad(emf, 100), 10},
      {"PSD", PSD(), 24},
      {"PSB", PSD(2), 24},
      {"PSD with 25 channels", PSD(1, 25), 0},
      {"PSD of colour mode 10", PSD(1, 3, 8, 10), 0},
      {"layer file", Pad(lyr, 40), 26},
      {"layer file with no layers", Pad(Pad(Text("LORVANELAYERS"), 25), 40), 0},
      {"JPEG", Pad(jpeg, 40), 3},
      {"JPEG after 100 bytes", Cat(Bytes(100, 0x20), Pad(jpeg, 40)), 3},
      {"JPEG after 150 bytes", Cat(Bytes(150, 0x20), Pad(jpeg, 40)), 0},
      {"maker signature keeps the JPEG scan away", Cat(Pad(Text("FUJIFILMCCD-RAW "), 16), Pad(jpeg, 40)), 0},
      {"BMP", Pad(Text("BM"), 30), 5},
      {"1 x 1 BMP of 58 bytes", TinyBMP(), 5},
      {"BMP needs more than 14 bytes", Pad(Text("BM"), 14), 0},
      {"PDF", Text("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), 18},
      {"SVG", Text("<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), 31},
      {"SVG tag after 500 bytes", Cat(Bytes(500, ' '), Text("<svg/>")), 0},
      {"empty", Bytes{}, 0},
      {"one byte", Bytes{0xFF}, 0},
      {"plain text", Text("hello, this is not a picture at all\n"), 0},
      {"PostScript", Text("%!PS-Adobe-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(c.bytes), c.expected) << c.what;
}

// Real files written by an independent tool, named without extension.
TEST(Detection, FilesWrittenByImageMagick) {
  if (!lvtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const std::vector<std::pair<std::string, TIOFileType>> cases = {
      {"png", 8},  {"gif", 2},  {"jpg", 3},   {"tif", 1},   {"bmp", 5},  {"bmp3", 5},
      {"pcx", 4},  {"dcx", 19}, {"tga", 11},  {"ppm", 12},  {"pgm", 12}, {"pbm", 12},
      {"psd", 24}, {"ico", 6},  {"jp2", 13},  {"j2k", 14},  {"dcm", 28}, {"ptif", 1},
  };
  int made = 0;
  for (const auto& [fmt, code] : cases) {
    // The name carries the format after a hyphen, not as an extension, so the answer has to come
    // from the content.
    std::string out = lvtest::TempPath("magick-" + fmt);
    std::string cmd = "convert -size 24x16 gradient:red-blue " + fmt + ":" + out + " 2>/dev/null";
    // A build without the coder skips the format rather than failing the test.
    if (lvtest::Run(cmd) != 0) continue;  // no coder for it in this build
    ++made;
    EXPECT_EQ(DetectFileFormat(out, 0), code) << fmt;
  }
  // Keeps the test from passing when nearly everything was skipped: at least 11 of the 18 formats
  // must have been written.
  EXPECT_GT(made, 10);
}

TEST(Detection, ShortTagsNeedMoreThanTwelveBytes) {
  // Four letters are weak evidence, so the data must be longer than the 12 bytes tried here; 13
  // are enough.
  EXPECT_EQ(Detect(Pad(Text("JFIF"), 12)), 0);
  EXPECT_EQ(Detect(Pad(Text("JFIF"), 13)), 3);
  EXPECT_EQ(Detect(Pad(Text("JFIFX"), 16)), 0);  // the tag is the text up to a zero byte
}

TEST(Detection, RawCameraLikeDirectoriesGoPastTheTiffAnswer) {
  // In this table `expected` holds the answer that must not come back: the loop below tests for
  // inequality with TIFF.
  const std::vector<Case> cases = {
      {"DNG version tag", Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}, {50706, 1, 4, 0x00000401}}), 1},
      {"CFA photometric", Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}, {262, 3, 1, 32803}}), 1},
      {"linear raw photometric", Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}, {262, 3, 1, 34892}}), 1},
      {"small preview with sub-directories and TIFF/EP", Tiff({{256, 3, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 0}, {37398, 1, 4, 0}}), 1},
      {"DICOM preamble", [] { Bytes b = Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}}); std::memcpy(&b[128], "DICM", 4); return b; }(), 1},
  };
  for (const auto& c : cases) EXPECT_NE(Detect(c.bytes), c.expected) << c.what;
  // Large pictures with the same tags stay TIFF.
  EXPECT_EQ(Detect(Tiff({{256, 3, 1, 640}, {257, 3, 1, 480}, {330, 4, 1, 0}, {37398, 1, 4, 0}})), 1);
  // The DICOM preamble wins once the TIFF answer is set aside.
  Bytes d = Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}});
  // Byte 128 lies in the padding behind the 38 bytes of directory, so the mark does not damage the
  // TIFF structure.
  std::memcpy(&d[128], "DICM", 4);
  EXPECT_EQ(Detect(d), 28);
}

TEST(Detection, CameraRawEngineNamesAMinimalDng) {
  // 64 x 64 colour-filter data with the DNG version tag: not TIFF by structure, and the
  // RAW engine recognises it, with or without the extension.
  Bytes dng = lvtest::ReadFileBytes(lvtest::FixturePath("detect/cfa64.dng"));
  EXPECT_EQ(Detect(dng), 20);
  TLvReadOnlyMemoryStream s(dng.data(), int64_t(dng.size()));
  EXPECT_TRUE(IsRAWStream(s));
  // The engine reads through the stream, and the test for RAW must put the position back before it
  // returns.
  EXPECT_EQ(s.Position(), 0);
  std::string named = lvtest::TempPath("cfa64");
  lvtest::WriteFileBytes(named, dng);
  EXPECT_EQ(DetectFileFormat(named, 0), 20);
  // Cut short, the engine no longer takes it.
  Bytes cut(dng.begin(), dng.begin() + 200);
  // 200 bytes keep the start of the file but not enough of it for the engine; which other answer
  // comes back is left open.
  EXPECT_NE(Detect(cut), 20);
}

TEST(Detection, StartsAtTheCurrentPositionAndLeavesItThere) {
  Bytes b = Cat(Text("garbage!"), TinyBMP());
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  // The picture starts behind 8 foreign bytes, so its offsets must be counted from the current
  // position and not from the start of the stream.
  s.SetPosition(8);
  EXPECT_EQ(DetectStreamFormat(s), 5);
  EXPECT_EQ(s.Position(), 8);
  // Every content test restores the position too.
  Bytes t = TGA();
  TLvReadOnlyMemoryStream ts(t.data(), int64_t(t.size()));
  ts.SetPosition(0);
  EXPECT_TRUE(IsTGAStream(ts));
  EXPECT_EQ(ts.Position(), 0);
  // A test that answers no has to restore the position as well, or the next one in the chain would
  // start in the wrong place.
  EXPECT_FALSE(IsPSDStream(ts));
  EXPECT_FALSE(IsRAWStream(ts));
  EXPECT_EQ(ts.Position(), 0);
}

// The order of the rows is part of what is tested, so a format inserted near the front changes the
// indexes used here.
TEST(Registry, RowOrderNamesAndWriteOnlyEntries) {
  ASSERT_GT(GetFileFormatCount(), 20);
  EXPECT_EQ(GetFileFormat(0)->FileType, 1);
  EXPECT_EQ(GetFileFormat(0)->SuitableExtension(), "tiff");
  EXPECT_EQ(GetFileFormat(5)->FileType, 21);  // raw bitmap sits after BMP
  // One past the last row gives null instead of a row.
  EXPECT_EQ(GetFileFormat(GetFileFormatCount()), nullptr);
  const TLvFileFormatInfo* ps = FileFormatInfoByType(ioPS);
  ASSERT_NE(ps, nullptr);
  // PostScript can be written but not read, and camera RAW further down is the reverse. A null
  // function pointer marks the missing direction, so callers must test it before use.
  EXPECT_EQ(ps->ReadFunction, nullptr);
  EXPECT_NE(ps->WriteFunction, nullptr);
  ASSERT_NE(FileFormatInfoByType(ioRAW), nullptr);
  EXPECT_EQ(FileFormatInfoByType(ioRAW)->FullName, "Camera Raw Image");
  EXPECT_EQ(FileFormatInfoByType(ioRAW)->WriteFunction, nullptr);
  EXPECT_EQ(FileFormatInfoByType(0), nullptr);
  // The imaging service does not exist here: its entries are not registered.
  // HEIF and HD Photo have libraries of their own here.
  for (TIOFileType c : {ioDDS, ioOTHERWIC}) EXPECT_EQ(FileFormatInfoByType(c), nullptr) << c;
  ASSERT_NE(FileFormatInfoByType(ioWEBP), nullptr);
  EXPECT_NE(FileFormatInfoByType(ioWEBP)->WriteFunction, nullptr);
}

TEST(Registry, FormatFromExtension) {
  // Upper and lower case are treated alike. A dot in a folder name does not start an extension,
  // and a name that ends in a dot has none; both give 0, as does an extension that is not
  // registered.
  const std::vector<std::pair<const char*, TIOFileType>> cases = {
      {"a.JPG", 3},        {"/x/y/photo.jfif", 3}, {"scan.G3N", 1},  {"c.tga", 11},
      {"d.v2", 28},        {"e.nef", 20},          {"f.lvv", 25},    {"g.psb", 24},
      {"movie.mp4", 23},   {"movie.MKV", 23},      {"movie.wmv", 22}, {"h.ps", 17},
      {"x.bmpraw", 0},     {"x.hdp", 29},           {"noext", 0},     {"dir.d/file", 0},
      {"trailing.", 0},    {"i.webp", 34},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(FormatFromExtension(name), code) << name;
  // This look-up is given the extension with its dot, where FormatFromExtension takes a whole
  // name.
  ASSERT_NE(FileFormatInfoByExtension(".pgm"), nullptr);
  EXPECT_EQ(FileFormatInfoByExtension(".pgm")->FileType, 12);
}

// Mode 0 judges by content, mode 1 also demands that the extension agrees, and mode 2 turns to the
// extension when the content says nothing. The fixtures are a BMP named as TGA, the same without
// extension, text named as TGA, and a TIFF named as DNG.
TEST(Registry, DetectFileFormatModes) {
  std::string bmpAsTga = lvtest::TempPath("pic.tga");
  lvtest::WriteFileBytes(bmpAsTga, TinyBMP());
  std::string bmpNoExt = lvtest::TempPath("pic");
  lvtest::WriteFileBytes(bmpNoExt, TinyBMP());
  std::string junkTga = lvtest::TempPath("junk.tga");
  lvtest::WriteFileBytes(junkTga, Text("not a picture"));
  std::string tiffAsDng = lvtest::TempPath("cam.dng");
  lvtest::WriteFileBytes(tiffAsDng, Tiff({{256, 3, 1, 8}, {257, 3, 1, 8}}));

  EXPECT_EQ(DetectFileFormat(bmpAsTga, 0), 5);   // content only
  EXPECT_EQ(DetectFileFormat(bmpAsTga, 1), 0);   // content disagrees with the extension
  EXPECT_EQ(DetectFileFormat(bmpNoExt, 1), 0);   // no extension to verify with
  EXPECT_EQ(DetectFileFormat(bmpAsTga, 2), 5);
  EXPECT_EQ(DetectFileFormat(junkTga, 0), 0);
  EXPECT_EQ(DetectFileFormat(junkTga, 2), 11);   // the extension as fallback
  EXPECT_EQ(DetectFileFormat(tiffAsDng, 0), 20); // a RAW extension claims TIFF content
  // The extension is a known one, yet mode 2 does not fall back to it when there is no file to
  // open.
  EXPECT_EQ(DetectFileFormat(lvtest::TempPath("missing.bmp"), 2), 0);
  EXPECT_EQ(DetectFileFormat(lvtest::TempDir(), 2), 0);  // a folder is no file
  EXPECT_EQ(DetectFileFormat("", 0), 0);
}

}  // namespace
