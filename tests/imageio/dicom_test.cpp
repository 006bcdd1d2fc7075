// The DICOM reader against DCMTK: dump2dcm and the dcmtk converters write the files, dcmdump
// and dcmj2pnm say what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "imageio/formats/dicom/dicom.h"
#include "imageio/formats/dicom/palette.h"
#include "imageio/settings.h"
#include "support/dicomutil.h"
#include "support/testutil.h"

namespace {

using namespace lvtest;

// A 12-bit ramp of 7 x 5 pixels in two frames, with values that reach past 8 bits.
std::vector<uint8_t> Ramp16(int w, int h, int frames, int mod = 4096, int mul = 37) {
  // Writes 16-bit words, low byte first. With the default factors and 7 x 5 x 2 pixels the last
  // value is 69 * 37 = 2553, so the ramp rises through both frames without wrapping at 4096.
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h * frames; ++i) {
    const int v = (i * mul) % mod;
    px.push_back(uint8_t(v));
    px.push_back(uint8_t(v >> 8));
  }
  return px;
}

// Matches Ramp16(7, 5, 2): 5 rows, 7 columns, 2 frames, 12 bits stored in 16. It carries no
// window, so tests can append their own elements or rely on the range of the samples.
const char kGrey12[] =
    "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [2]\n(0028,0010) US 5\n"
    "(0028,0011) US 7\n(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n(0028,0103) US 0\n";

TEST(DICOMRead, EveryEncodingOfTheDataSetGivesTheOraclePixels) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const auto px = Ramp16(7, 5, 2);
  // The flags are dump2dcm options. -F leaves out the preamble and meta header, so the reader has
  // to recognise the encoding from the data set itself.
  struct Case {
    const char* name;
    const char* flags;
  } cases[] = {
      {"explicit-le", "+te"}, {"explicit-be", "+tb"}, {"implicit", "+ti"},
      {"deflated", "+td"},    {"bare-data-set", "-F +ti"}, {"undefined-lengths", "+te -e"},
  };
  const std::string base = MakeDicom("ramp", kGrey12, px, "+te");
  // One picture, made from the explicit little-endian file, serves as reference for all the
  // encodings. dcmj2pnm counts frames from 1, so its frame 2 is index 1 in LoadDicom.
  const RGBA want = Dcmj2pnm(base, "+F 2 +Wm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = MakeDicom(std::string("ramp-") + c.name, kGrey12, px, c.flags);
    auto got = LoadDicom(f, 1);
    ASSERT_FALSE(got->status.Failed()) << got->status.Text();
    EXPECT_EQ(got->bmp.PixelFormat(), lv16g);
    EXPECT_EQ(got->params.ImageCount(), 2);
    EXPECT_LE(MaxDiff(FromBitmap(got->bmp), want), 1);
    // The darkest sample becomes 0 and the brightest 65535.
    uint16_t lo = 65535, hi = 0;
    // The second frame holds 1295 to 2553. Without a window these two ends are stretched to 0 and
    // 65535, which also shows that the full 16-bit output range is used.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const uint16_t v = reinterpret_cast<const uint16_t*>(got->bmp.GetScanline(y))[x];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 65535);
  }
}

TEST(DICOMRead, TagListMatchesDcmdump) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  // The window has two values in each element. The checks below expect the first pair, 40 and 350.
  // The sequence holds one item with one nested element.
  const std::string dump = std::string(kGrey12) +
                           "(0010,0010) PN [Doe^Jane]\n(0028,0106) US 10\n(0028,1050) DS [40\\400]\n"
                           "(0028,1051) DS [350\\1500]\n(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n"
                           "(0018,9346) SQ (Sequence with explicit length #=1)\n(fffe,e000) na (Item)\n"
                           "(0008,0100) SH [T-D1100]\n(fffe,e00d) na (ItemDelimitationItem)\n"
                           "(fffe,e0dd) na (SequenceDelimitationItem)\n";
  for (const char* flags : {"+te", "+ti", "+tb"}) {
    SCOPED_TRACE(flags);
    const std::string f = MakeDicom(std::string("tags") + flags, dump, Ramp16(7, 5, 2), flags);
    auto got = LoadDicom(f, 0, true);
    ASSERT_FALSE(got->status.Failed()) << got->status.Text();
    const TLvDicomTags& t = got->params.DICOM_Tags;
    for (const auto& [tag, value] : Dcmdump(f)) {
      if (tag.first == 0x7FE0) continue;  // the pixel data end the tag reading
      // IndexOf gives a negative number for a missing tag, so this must be asserted before the
      // index is used.
      const int i = t.IndexOf(tag.first, tag.second);
      ASSERT_GE(i, 0) << std::hex << tag.first << "," << tag.second;
      // For a sequence or an empty value, being present in the list is enough.
      if (!t[i].Children.empty() || value.empty()) continue;
      const std::string ours = t.GetTagString(i);
      // Our string is cut at the first backslash, so "40\400" is compared as "40". Trimming
      // removes the padding that brings a value to even length.
      EXPECT_EQ(TrimValue(ours.substr(0, ours.find('\\'))), value) << std::hex << tag.first << "," << tag.second;
    }
    // The smallest pixel value is US or SS in the dictionary: in implicit VR it is still 10.
    EXPECT_EQ(t.GetTagString(t.IndexOf(0x0028, 0x0106)), "10");
    EXPECT_EQ(got->params.DICOM_WindowCenter, 40);
    EXPECT_EQ(got->params.DICOM_WindowWidth, 350);
    EXPECT_EQ(got->params.DICOM_RescaleIntercept, -1024);
    const auto* items = t.GetTagChildren(0x0018, 0x9346);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 1u);
    int k;
    // The search returns the tag list of the item that holds the element and puts its index there
    // into k, so k may be read once item is known not to be null.
    const TLvDicomTags* item = TLvDicomTags::FindNestedTag(0x0008, 0x0100, *items, k);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(TrimValue(item->GetTagString(k)), "T-D1100");
    EXPECT_FALSE(got->params.DICOM_ContainsImage == false);
  }
}

TEST(DICOMRead, FrameIndexIsClampedToTheFile) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const auto px = Ramp16(7, 5, 2);
  const std::string f = MakeDicom("frames", kGrey12, px, "+te");
  // The oracle's frames 1 and 2 stand for our indexes 0 and 1.
  const RGBA first = Dcmj2pnm(f, "+F 1 +Wm"), last = Dcmj2pnm(f, "+F 2 +Wm");
  struct Case {
    // An index outside the file is moved to the nearest frame: with two frames, -3 reads 0 and 10
    // reads 1. The index actually read is what ImageIndex() reports afterwards.
    int asked, read;
  } cases[] = {{-3, 0}, {0, 0}, {1, 1}, {10, 1}};
  for (const auto& c : cases) {
    auto got = LoadDicom(f, c.asked);
    ASSERT_FALSE(got->status.Failed()) << got->status.Text();
    EXPECT_EQ(got->params.ImageIndex(), c.read);
    EXPECT_LE(MaxDiff(FromBitmap(got->bmp), c.read ? last : first), 1) << c.asked;
  }
}

TEST(DICOMRead, WindowAndRescaleMatchTheOracle) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  // Signed CT-like values with a rescale to units and a soft-tissue window.
  std::vector<uint8_t> px;
  // The 128 values run from -1000 to 1921. After the intercept of -24 they are -1024 to 1897, so
  // samples fall below, inside and above the window around 40.
  for (int i = 0; i < 16 * 8; ++i) {
    const int16_t v = int16_t(-1000 + i * 23);
    px.push_back(uint8_t(v));
    // The cast to uint16_t takes the two's complement bits before the shift: -1000 is FC18 and is
    // stored as 18 FC.
    px.push_back(uint8_t(uint16_t(v) >> 8));
  }
  const std::string dump =
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 8\n(0028,0011) US 16\n"
      "(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 1\n"
      "(0028,1050) DS [40]\n(0028,1051) DS [400]\n(0028,1052) DS [-24]\n(0028,1053) DS [1]\n";
  const std::string f = MakeDicom("ct", dump, px, "+te");
  auto got = LoadDicom(f, 0);
  ASSERT_FALSE(got->status.Failed()) << got->status.Text();
  EXPECT_TRUE(got->params.DICOM_RangeAdjusted);
  // +Wi 1 makes the oracle use the first window stored in the file, the same one our reader has to
  // pick.
  EXPECT_LE(MaxDiff(FromBitmap(got->bmp), Dcmj2pnm(f, "+Wi 1")), 1);
  // The same file without a window: the smallest and largest samples span the range.
  const std::string g = MakeDicom("ct-nowin", dump.substr(0, dump.find("(0028,1050)")) +
                                                  "(0028,1052) DS [-24]\n(0028,1053) DS [2]\n", px, "+te");
  got = LoadDicom(g, 0);
  EXPECT_LE(MaxDiff(FromBitmap(got->bmp), Dcmj2pnm(g, "+Wm")), 1);
}

TEST(DICOMRead, WindowingStrategiesAndMonochrome1) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const std::string f = MakeDicom("strategy", kGrey12, Ramp16(7, 5, 2), "+te");
  TLvGlobalSettings& g = LvGlobalSettings();
  const auto saved = g.DICOMWindowingStrategy;
  // The centre and width follow from the 12 stored bits alone, whatever the samples hold: 2 to the
  // 12th is 4096, and half of it is 2048.
  g.DICOMWindowingStrategy = lvwsCalculateFromBitsStored;  // centre 2048, width 4096
  auto got = LoadDicom(f, 0);
  // The settings are shared by the whole process. They are put back straight after the load and
  // before any check, so no failing check can leave the strategy on for later tests.
  g.DICOMWindowingStrategy = saved;
  EXPECT_LE(MaxDiff(FromBitmap(got->bmp), Dcmj2pnm(f, "+Ww 2048 4096")), 1);

  // An 8-bit MONOCHROME1 image is turned over after its window.
  std::vector<uint8_t> px8;
  // The values run from 20 to 195 and fit a byte. The smallest, 20, becomes 0 in the window and
  // then 255 when the image is inverted.
  for (int i = 0; i < 9 * 4; ++i) px8.push_back(uint8_t(20 + i * 5));
  const std::string m1 = MakeDicom(
      "mono1",
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME1]\n(0028,0010) US 4\n(0028,0011) US 9\n"
      "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n",
      px8, "+te", "OB");
  got = LoadDicom(m1, 0);
  ASSERT_FALSE(got->status.Failed()) << got->status.Text();
  EXPECT_EQ(got->bmp.PixelFormat(), lv8g);
  EXPECT_EQ(got->bmp.GetScanline(0)[0], 255);  // the smallest value shows white
  EXPECT_LE(MaxDiff(FromBitmap(got->bmp), Dcmj2pnm(m1, "+Wm")), 1);
}

// Damaged and hostile data sets: each is refused or read with its reason, never past a buffer.
TEST(DICOMRead, DamagedDataSetsAreReadSafely) {
  // A stream shorter than the preamble is a bare data set.
  std::vector<uint8_t> tiny = {0x28, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00};
  // The ten bytes are one implicit-VR element: tag (0028,0010), a 32-bit length of 2 and the value
  // 5, which is Rows.
  auto got = LoadDicomBytes(tiny, 0, true);
  EXPECT_EQ(got->params.Height, 5);

  // A value longer than what is left is kept without data; the elements after its header
  // are still read.
  std::vector<uint8_t> overlong = {0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x01,  // (0010,0010) length 0x01000010
                                   0x28, 0x00, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00};
  // Skipping by the claimed length would jump past the end and lose the columns element. Reading
  // on directly after the 8-byte header finds it and gives the width 7.
  got = LoadDicomBytes(overlong, 0, true);
  EXPECT_GE(got->params.DICOM_Tags.IndexOf(0x0010, 0x0010), 0);
  EXPECT_EQ(got->params.Width, 7);

  // Sequences nested ten thousand deep (undefined lengths) end in a warning, not a crash.
  std::vector<uint8_t> deep;
  // No sequence or item is ever closed, so each 16-byte round goes one level deeper. A reader that
  // recursed without a limit could run out of stack here.
  for (int i = 0; i < 10000; ++i) {
    const uint8_t sq[] = {0x08, 0x00, 0x15, 0x11, 0xFF, 0xFF, 0xFF, 0xFF,   // (0008,1115) SQ undefined
                          0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF};  // item, undefined
    deep.insert(deep.end(), sq, sq + sizeof sq);
  }
  got = LoadDicomBytes(deep, 0, true);
  EXPECT_FALSE(got->status.Warnings.empty());

  // A palette descriptor of fewer than three values is passed over with a warning.
  const uint8_t shortDescriptor[] = {0x28, 0x00, 0x01, 0x11, 0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
  // The descriptor is 4 bytes long and so has two 16-bit values, 16 and 0. The third, the bits per
  // entry, is absent, and code that read it regardless would go past the value.
  got = LoadDicomBytes(std::vector<uint8_t>(shortDescriptor, shortDescriptor + sizeof shortDescriptor), 0, true);
  EXPECT_FALSE(got->status.Warnings.empty());

  // A data set without pixel data has no image to show.
  const uint8_t rows[] = {0x28, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00};
  // The bytes are those of the first case, where the height could be read. Here a picture is asked
  // for, so the missing pixel data have to turn into a failure with no frames counted.
  got = LoadDicomBytes(std::vector<uint8_t>(rows, rows + sizeof rows), 0);
  EXPECT_EQ(got->params.ImageCount(), 0);
  EXPECT_FALSE(got->params.DICOM_ContainsImage);
  EXPECT_EQ(got->status.Result, lvlrUnsupported);
}

TEST(DICOMRead, NumberOfFramesBelowOneIsOneFrame) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  std::string dump = kGrey12;
  // The replacement has the same length, and the frame count is the only IS element in the text,
  // so find cannot land elsewhere. The pixels passed below are those of one frame.
  dump.replace(dump.find("IS [2]"), 6, "IS [0]");
  auto got = LoadDicom(MakeDicom("frames0", dump, Ramp16(7, 5, 1), "+te"), 0);
  ASSERT_FALSE(got->status.Failed()) << got->status.Text();
  EXPECT_EQ(got->params.ImageCount(), 1);
  EXPECT_EQ(got->bmp.Height(), 5);
}

TEST(DICOMRead, CutFramesDeliverTheirRows) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const std::string f = MakeDicom("cut", kGrey12, Ramp16(7, 5, 2), "+te");
  std::vector<uint8_t> bytes = ReadFileBytes(f);
  // A row is 7 samples of 2 bytes, so two rows are 28 bytes. The pixel data are the last element,
  // so cutting the end of the file touches nothing else.
  bytes.resize(bytes.size() - 7 * 2 * 2);  // frame 1 whole, frame 2 without its last 2 rows
  // Damage in the second frame must not affect the first, which is still complete.
  auto got = LoadDicomBytes(bytes, 0);
  EXPECT_FALSE(got->status.Failed()) << got->status.Text();
  got = LoadDicomBytes(bytes, 1);
  EXPECT_EQ(got->status.Result, lvlrIncomplete);
  // Five rows less the two that were cut.
  EXPECT_EQ(got->status.RowsDecoded, 3);
  // A claim far beyond the bytes is refused before anything is allocated.
  std::vector<uint8_t> huge = ReadFileBytes(MakeDicom(
      "huge", "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 65500\n(0028,0011) US 65500\n"
              "(0028,0100) US 16\n(0028,0101) US 16\n",
      std::vector<uint8_t>(64, 1), "+te"));
  // 65500 x 65500 samples of 2 bytes claim 8,580,500,000 bytes, while the file holds 64. The
  // product does not fit 32 bits, so the size check has to be done in a wider type.
  got = LoadDicomBytes(huge, 0);
  EXPECT_EQ(got->status.Result, lvlrTooLarge) << got->status.Text();
}

}  // namespace

namespace {

// Joins the words with backslashes in the form dump2dcm reads: {0, 4096} becomes 0000\1000. The
// mask keeps a word to four digits, so separator, digits and terminator need 6 of the 8 bytes in
// buf.
std::string Hex16(const std::vector<int>& words) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < words.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%04x", i ? "\\" : "", words[i] & 0xFFFF);
    s += buf;
  }
  return s;
}

// Samples are unsigned and the high bit is always one below the stored bits: 16 allocated with 8
// stored gives high bit 7, the low byte of the word. Planar configuration is written just for
// three samples per pixel, where it has a meaning.
std::string Layout(int w, int h, int frames, int spp, const char* pi, int ba, int bs, int planar = 0) {
  std::string d = "(0028,0002) US " + std::to_string(spp) + "\n(0028,0004) CS [" + pi + "]\n";
  if (spp == 3) d += "(0028,0006) US " + std::to_string(planar) + "\n";
  d += "(0028,0008) IS [" + std::to_string(frames) + "]\n(0028,0010) US " + std::to_string(h) +
       "\n(0028,0011) US " + std::to_string(w) + "\n(0028,0100) US " + std::to_string(ba) + "\n(0028,0101) US " +
       std::to_string(bs) + "\n(0028,0102) US " + std::to_string(bs - 1) + "\n(0028,0103) US 0\n";
  return d;
}

// For each of red, green and blue, writes a descriptor (entry count, first mapped pixel value, 16
// bits) and the table that belongs to it.
std::string PaletteTags(int entries, int first) {
  std::string d;
  for (int k = 0; k < 3; ++k) {
    d += "(0028,110" + std::to_string(k + 1) + ") US " + std::to_string(entries) + "\\" + std::to_string(first) + "\\16\n";
    std::vector<int> lut;
    // Multiplying by 257 puts the same byte in both halves of the word, so reducing to 8 bits is
    // exact: entry 1 of green is 5 + 40 = 45, stored as 2D2D. The slopes 3, 5 and 7 keep the
    // channels apart.
    for (int i = 0; i < entries; ++i) lut.push_back(((i * (3 + 2 * k) + 40 * k) % 256) * 257);
    d += "(0028,120" + std::to_string(k + 1) + ") OW " + Hex16(lut) + "\n";
  }
  return d;
}

// A repeatable pattern with values from 0 to 250. With mul 1 and 64 bytes it is simply 0 to 63,
// which uses each palette index once.
std::vector<uint8_t> Bytes(size_t n, int mul, int add = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * size_t(mul) + size_t(add)) % 251);
  return v;
}

struct LayoutCase {
  const char* name;
  std::string dump;
  std::vector<uint8_t> pixels;
  const char* flags;
  // Counted from 0 as LoadDicom does; the oracle is given this number plus 1.
  int frame;
  TLvPixelFormat format;
  const char* oracle;  // dcmj2pnm options
};

}  // namespace

// Every photometric interpretation and packing the uncompressed path reads, frame by frame,
// against dcmj2pnm's picture of the same file.
TEST(DICOMRead, LayoutsMatchTheOracle) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  // 1-bit data: the first pixel is the lowest bit, and rows are not padded to bytes.
  std::vector<uint8_t> bits((11 * 5 * 2 + 7) / 8 + 1);
  // Bits are numbered across rows and frames without a gap. A frame has 55 pixels, so the second
  // one starts at bit 7 of byte 6, and a reader that began it on a byte boundary would be shifted.
  for (int i = 0; i < 11 * 5 * 2; ++i)
    if ((i * 3 + i / 11 * 5) % 3 == 0 || i % 7 == 0) bits[size_t(i / 8)] |= uint8_t(1 << (i % 8));
  // A palette that starts at 10 sends pixel values 0 to 9 to its first entry. YBR_FULL_422 shares
  // chroma between two pixels and so needs 2 bytes per pixel, 30 for a 5 x 3 frame. In the last
  // case the upper byte of each word also holds pattern data, which must not reach the 8-bit
  // result.
  const LayoutCase cases[] = {
      {"palette", Layout(16, 4, 1, 1, "PALETTE COLOR", 8, 8) + PaletteTags(64, 0), Bytes(64, 1), "+te", 0, lv24RGB, ""},
      {"palette-first-mapped", Layout(16, 4, 1, 1, "PALETTE COLOR", 8, 8) + PaletteTags(64, 10), Bytes(64, 1), "+te", 0,
       lv24RGB, ""},
      {"palette-big-endian", Layout(16, 4, 1, 1, "PALETTE COLOR", 8, 8) + PaletteTags(64, 3), Bytes(64, 1), "+tb", 0,
       lv24RGB, ""},
      {"one-bit", Layout(11, 5, 2, 1, "MONOCHROME2", 1, 1), bits, "+te", 1, lv1g, ""},
      {"ybr-full-422-odd", Layout(5, 3, 2, 3, "YBR_FULL_422", 8, 8), Bytes(5 * 3 * 2 * 2, 37, 9), "+te", 1, lv24RGB,
       ""},
      {"ybr-full", Layout(6, 3, 1, 3, "YBR_FULL", 8, 8), Bytes(6 * 3 * 3, 29), "+te", 0, lv24RGB, ""},
      {"rgb-planes", Layout(7, 3, 2, 3, "RGB", 8, 8, 1), Bytes(7 * 3 * 3 * 2, 13), "+te", 1, lv24RGB, ""},
      {"rgb-pixels-implicit", Layout(7, 3, 1, 3, "RGB", 8, 8), Bytes(7 * 3 * 3, 17), "+ti", 0, lv24RGB, ""},
      {"eight-in-sixteen", Layout(9, 4, 1, 1, "MONOCHROME2", 16, 8), Bytes(9 * 4 * 2, 11), "+tb", 0, lv8g, "+Wm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one case with 16 bits allocated is written as words, the others as bytes. This matters
    // for the big-endian files, where words are swapped and bytes are not.
    const std::string f = MakeDicom(std::string("layout-") + c.name, c.dump, c.pixels, c.flags,
                                    std::string(c.name) == "eight-in-sixteen" ? "OW" : "OB");
    ASSERT_FALSE(f.empty());
    auto got = LoadDicom(f, c.frame);
    ASSERT_FALSE(got->status.Failed()) << got->status.Text();
    EXPECT_EQ(got->bmp.PixelFormat(), c.format);
    RGBA ours = FromBitmap(got->bmp);
    RGBA want = Dcmj2pnm(f, std::string(c.oracle) + " +F " + std::to_string(c.frame + 1));
    if (c.format == lv1g)  // dcmj2pnm shows a set bit as 128 without a window
      for (size_t i = 0; i < want.px.size(); ++i)
        if (i % 4 != 3 && want.px[i]) want.px[i] = 255;
    // The YCbCr conversions round differently by up to two.
    EXPECT_LE(MaxDiff(ours, want), std::string(c.name).rfind("ybr", 0) == 0 ? 2 : 1);
  }
}

TEST(DICOMRead, SegmentedPalettesExpandByTheirSegments) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  // Red: one discrete entry, then a linear run to 65535. Green: discrete, linear, then an
  // indirect segment that repeats the first two. Blue: discrete entries from value 5 on.
  const std::vector<int> red = {0, 1, 0, 1, 15, 65535};
  // Type 2 repeats 2 segments starting at word offset 0, given as a low and a high word. The
  // segments give 2 + 4 + 2 + 4 = 12 entries out of 16.
  const std::vector<int> green = {0, 2, 1000, 2000, 1, 4, 6000, 2, 2, 0, 0};
  const std::vector<int> blue = {0, 3, 0x1000, 0x8000, 0xFF00};
  std::string dump = Layout(16, 1, 1, 1, "PALETTE COLOR", 8, 8);
  // The blue map begins at pixel value 5, unlike red and green. Lower pixel values take its first
  // entry.
  dump += "(0028,1101) US 16\\0\\16\n(0028,1102) US 16\\0\\16\n(0028,1103) US 16\\5\\16\n";
  dump += "(0028,1221) OW " + Hex16(red) + "\n(0028,1222) OW " + Hex16(green) + "\n(0028,1223) OW " + Hex16(blue) + "\n";
  std::vector<uint8_t> px(16);
  for (int i = 0; i < 16; ++i) px[size_t(i)] = uint8_t(i);
  auto got = LoadDicom(MakeDicom("segmented", dump, px, "+te", "OB"), 0);
  ASSERT_FALSE(got->status.Failed()) << got->status.Text();
  const uint8_t* row = got->bmp.GetScanline(0);
  for (int x = 0; x < 16; ++x) {
    SCOPED_TRACE(x);
    // Linear: trunc(y0 + (y1 - y0) * k / n) from the entry before.
    const int r = x == 0 ? 0 : int(65535.0 * x / 15);
    // Green entries 0..1 discrete, 2..5 linear from 2000 to 6000, 6..7 the first two again,
    // 8 the linear run once more from 2000, past the data the last entry.
    const int g[16] = {1000, 2000, 3000, 4000, 5000, 6000, 1000, 2000, 3000, 4000, 5000, 6000, 6000, 6000, 6000, 6000};
    // Pixel values up to 5 give the first blue entry, 6 the second, and 7 and above the last.
    const int b = x < 5 ? 0x1000 : x == 5 ? 0x1000 : x == 6 ? 0x8000 : 0xFF00;
    // Pixels are stored blue, green, red. The division by 257 is not the same as taking the high
    // byte: 0x8000 gives 127 here, not 128.
    EXPECT_EQ(row[3 * x + 2], r / 257);
    EXPECT_EQ(row[3 * x + 1], g[x] / 257);
    EXPECT_EQ(row[3 * x], b / 257);
  }
}

// The file's bytes with the transfer syntax element of its meta group rewritten.
std::vector<uint8_t> WithTransferSyntax(std::vector<uint8_t> b, const std::string& ts) {
  // Tag (0002,0010) with VR UI as it stands in the meta group, which is always explicit little
  // endian. The first match is taken.
  const uint8_t head[] = {0x02, 0x00, 0x10, 0x00, 'U', 'I'};
  auto at = std::search(b.begin(), b.end(), head, head + 6);
  // Returns an empty vector when the element is not found, which callers can test for.
  if (at == b.end()) return {};
  // The 16-bit length sits 6 bytes after the tag and the value 8 bytes after it.
  const size_t pos = size_t(at - b.begin()), old = b[pos + 6] | b[pos + 7] << 8;
  std::string v = ts;
  // DICOM values have even length, and a UID is filled up with a zero byte: the 23 characters of
  // "1.2.840.10008.1.2.4.100" are stored as 24.
  if (v.size() % 2) v.push_back('\0');
  b.erase(b.begin() + long(pos + 8), b.begin() + long(pos + 8 + old));
  b.insert(b.begin() + long(pos + 8), v.begin(), v.end());
  // The high length byte is set to 0 below, so the new value has to be shorter than 256 bytes.
  b[pos + 6] = uint8_t(v.size());
  b[pos + 7] = 0;
  return b;
}

TEST(DICOMRead, SyntaxesWithoutADecoderFailWithTheirReason) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const std::string src = MakeDicom("syntax-src", kGrey12, Ramp16(7, 5, 2), "+te");
  // RLE compression puts the pixel data into fragments, the form a compressed syntax calls for, so
  // just the syntax name has to be replaced.
  const std::string rle = DcmConvert("dcmcrle", "", src, "rle");
  for (const char* ts : {"1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.201", "1.2.3.4.5"}) {
    SCOPED_TRACE(ts);
    std::vector<uint8_t> b = WithTransferSyntax(ReadFileBytes(rle), ts);
    ASSERT_FALSE(b.empty());
    auto got = LoadDicomBytes(b, 0);
    EXPECT_EQ(got->status.Result, lvlrUnsupported) << got->status.Text();
    // The message must quote the UID, so that a user can tell which syntax was refused.
    EXPECT_NE(got->status.Message.find(ts), std::string::npos) << got->status.Message;
  }
}

TEST(DICOMRead, BlackAndWhiteRangeKeepsTheUnits) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  std::vector<uint8_t> px;
  for (int i = 0; i < 8 * 4; ++i) {
    const int16_t v = int16_t(-1000 + i * 100);
    px.push_back(uint8_t(v));
    px.push_back(uint8_t(uint16_t(v) >> 8));
  }
  const std::string f = MakeDicom(
      "blackwhite",
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 4\n(0028,0011) US 8\n(0028,0100) US 16\n"
      "(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 1\n(0028,1050) DS [40]\n(0028,1051) DS [400]\n"
      "(0028,1052) DS [-24]\n(0028,1053) DS [1]\n",
      px, "+te");
  // LoadDicom offers no way to set the range mode, so the stream is read directly with the mode
  // placed in the parameters beforehand.
  auto r = std::make_unique<DicomLoad>();
  r->params.DICOM_Range = lvdrSetBlackWhite;
  bool aborting = false;
  TProgressRec prog;
  // Progress is set up with the addresses of aborting and r->status and is used for both reads
  // below, so both must live until the second has finished.
  InitProgress(prog, nullptr, &aborting, nullptr, &r->status);
  TLvFileStream s(f);
  ReadDICOMStream(s, r->params, &r->bmp, false, prog);
  ASSERT_FALSE(r->status.Failed()) << r->status.Text();
  // Signed samples move up by half their range; the window follows them.
  const std::vector<int> v = GreySamples(r->bmp);
  // The file's values run from -1000 to 2100, so the samples become 31768 to 34868.
  EXPECT_EQ(v[0], 32768 - 1000);
  EXPECT_EQ(v[31], 32768 - 1000 + 3100);
  // A unit is the stored value minus 24 and a sample is the stored value plus 32768, so going from
  // units to samples adds 32792.
  EXPECT_EQ(r->params.DICOM_WindowCenterOffset, 32768 + 24);
  // The centre of 40 units lies at sample 32832. Half the width of 400 on either side gives black
  // at 32632 and white at 33031; the minus 1 makes the range hold exactly 400 values with both
  // ends included.
  EXPECT_EQ(r->bmp.BlackValue, 40 + 32792 - 200);
  EXPECT_EQ(r->bmp.WhiteValue, 40 + 32792 + 200 - 1);
  EXPECT_TRUE(r->params.DICOM_RangeAdjusted);

  // A slope that takes the moved samples past 16 bits stops at the top instead of wrapping.
  const std::string steep = MakeDicom(
      "blackwhite-steep",
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 4\n(0028,0011) US 8\n(0028,0100) US 16\n"
      "(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 1\n(0028,1052) DS [0]\n(0028,1053) DS [2]\n",
      px, "+te");
  auto r2 = std::make_unique<DicomLoad>();
  r2->params.DICOM_Range = lvdrSetBlackWhite;
  TLvFileStream s2(steep);
  aborting = false;
  ReadDICOMStream(s2, r2->params, &r2->bmp, false, prog);
  const std::vector<int> v2 = GreySamples(r2->bmp);
  // The first sample doubles to 63536 and still fits. The last would be 34868 * 2 = 69736 and is
  // held at 65535; wrapping would have made it 4200, a dark pixel in place of the brightest.
  EXPECT_EQ(v2[0], (32768 - 1000) * 2 > 65535 ? 65535 : (32768 - 1000) * 2);
  EXPECT_EQ(v2[31], 65535);
}

TEST(DICOMRead, WindowValuesThatAreNoNumbersAreNoWindow) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  // "1e999" is beyond the range of a double and "abc" is no number at all. In both cases the valid
  // width of 100 must not be used alone; the picture falls back to the range of the samples.
  for (const char* centre : {"1e999", "abc"}) {
    SCOPED_TRACE(centre);
    const std::string f = MakeDicom(std::string("nanwindow") + (centre[0] == 'a' ? "a" : "e"),
                                    std::string(kGrey12) + "(0028,1050) DS [" + centre + "]\n(0028,1051) DS [100]\n",
                                    Ramp16(7, 5, 2), "+te +E");
    ASSERT_FALSE(f.empty());
    auto got = LoadDicom(f, 0);
    ASSERT_FALSE(got->status.Failed()) << got->status.Text();
    EXPECT_LE(MaxDiff(FromBitmap(got->bmp), Dcmj2pnm(f, "+F 1 +Wm")), 1);
  }
}

TEST(DICOMRead, WindowOfTheVOISequenceWins) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  // The two windows differ clearly, 1000/3000 in the data set and 1500/800 inside the sequence, so
  // the picture shows which one was applied.
  const std::string dump = std::string(kGrey12) +
                           "(0028,1050) DS [1000]\n(0028,1051) DS [3000]\n"
                           "(0028,3110) SQ (Sequence with explicit length #=1)\n(fffe,e000) na (Item)\n"
                           "(0028,1050) DS [1500]\n(0028,1051) DS [800]\n(fffe,e00d) na (ItemDelimitationItem)\n"
                           "(fffe,e0dd) na (SequenceDelimitationItem)\n";
  const std::string f = MakeDicom("voi", dump, Ramp16(7, 5, 2), "+te");
  auto got = LoadDicom(f, 0);
  ASSERT_FALSE(got->status.Failed()) << got->status.Text();
  EXPECT_EQ(got->params.DICOM_WindowCenter, 1000);  // the data set's value as found
  EXPECT_LE(MaxDiff(FromBitmap(got->bmp), Dcmj2pnm(f, "+F 1 +Ww 1500 800")), 1);
}

TEST(DICOMRead, FrameCounterKeptPixelDataAndTheInfoTool) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const std::string f = MakeDicom("count", kGrey12, Ramp16(7, 5, 2), "+te");
  {
    // The block closes the stream before the file is loaded again.
    TLvFileStream s(f);
    EXPECT_EQ(DICOMFrameCount(s), 2);
    // Counting the frames has to leave the stream at its start, as the format check that follows
    // reads from the same stream.
    EXPECT_EQ(s.Position(), 0);
    EXPECT_TRUE(IsDICOMStream(s));
  }
  TLvGlobalSettings& g = LvGlobalSettings();
  // With this setting the pixel data element itself stays in the tag list. The setting is global,
  // so it is switched off again right after the load.
  g.DICOMKeepMainImageTag = true;
  auto got = LoadDicom(f, 0, true);
  g.DICOMKeepMainImageTag = false;
  const int i = got->params.DICOM_Tags.IndexOf(0x7FE0, 0x0010);
  ASSERT_GE(i, 0);
  // 35 pixels of 2 bytes in 2 frames make 140 bytes.
  EXPECT_EQ(got->params.DICOM_Tags[i].DataLen, 7u * 5 * 2 * 2);
#ifdef LORVANE_INFO
  // The macro can be defined as an empty string, in which case there is no tool to run and the
  // test ends here.
  if (std::string(LORVANE_INFO).empty()) return;
  const std::string json = Capture(std::string(LORVANE_INFO) + " --params " + f);
  EXPECT_NE(json.find("\"DICOM_Tags\": ["), std::string::npos) << json;
  EXPECT_NE(json.find("(0028,0010) US Rows: 5"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ImageCount\": 2"), std::string::npos) << json;
#endif
}

// A JPEG stream stored straight in the pixel data element (no items) is decoded from there.
TEST(DICOMRead, JPEGInThePixelDataElementItself) {
  if (!HaveDcmtk() || !HaveTool("convert")) GTEST_SKIP() << "dcmtk or ImageMagick missing";
  const std::string jpg = MagickMake("-size 24x16 gradient: -depth 8 -quality 95", "plain.jpg");
  const std::vector<uint8_t> jpeg = ReadFileBytes(jpg);
  // dump2dcm takes the JPEG bytes for raw pixel data and writes them with a plain length and no
  // fragments.
  const std::string f = MakeDicom("jpeg-element",
                                  "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 16\n"
                                  "(0028,0011) US 24\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n",
                                  jpeg, "+te", "OB");
  // Compressed syntaxes also use explicit little endian for the data set, so after changing the
  // UID the rest of the file can stay as it was written.
  auto got = LoadDicomBytes(WithTransferSyntax(ReadFileBytes(f), "1.2.840.10008.1.2.4.50"), 0);
  ASSERT_FALSE(got->status.Failed()) << got->status.Text();
  EXPECT_EQ(got->bmp.PixelFormat(), lv8g);
  // Two different JPEG decoders are compared, hence the allowance of 2.
  EXPECT_LE(MaxDiff(FromBitmap(got->bmp), DecodeWithMagick(jpg)), 2);
}

// The long-form VRs (a 32-bit length after two reserved bytes), also those added to the
// standard after the first ones: a long UT and UC, a UR, OD and OL values, then the image.
TEST(DICOMRead, LongFormVRsKeepTheElementsAfterThem) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  // 70001 characters exceed what a 16-bit length can express, and the odd count also forces a
  // padding byte.
  const std::string longText(70001, 'x');
  const std::string dump = std::string(kGrey12) + "(0008,0119) UC [" + std::string(300, 'c') +
                           "]\n(0008,0120) UR [urn:lorvane:test]\n(0016,0017) UT [" + longText +
                           "]\n(0066,0022) OD 1.5\\-2.25\n(0066,0040) OL 7\\70000\n";
  // +l raises the longest line dump2dcm accepts, which the UT line with its 70001 characters
  // needs.
  const std::string f = MakeDicom("longvr", dump, Ramp16(7, 5, 2), "+te +l 80000");
  ASSERT_FALSE(f.empty());
  for (const char* ts : {"", "1.2.840.10008.1.2.2"}) {
    SCOPED_TRACE(ts);
    std::string path = f;
    // A non-empty entry means big endian; the conversion is done by dcmconv, and the UID itself
    // serves just to label the trace.
    if (*ts) path = DcmConvert("dcmconv", "+tb", f, "be");
    auto got = LoadDicom(path, 0, true);
    ASSERT_FALSE(got->status.Failed()) << got->status.Text();
    const TLvDicomTags& t = got->params.DICOM_Tags;
    EXPECT_EQ(t[t.IndexOf(0x0016, 0x0017)].DataLen, 70002u);  // padded to even
    EXPECT_EQ(t.GetTagString(t.IndexOf(0x0008, 0x0120)).substr(0, 16), "urn:lorvane:test");
    // Two 32-bit values.
    EXPECT_EQ(t[t.IndexOf(0x0066, 0x0040)].DataLen, 8u);
    EXPECT_EQ(t.DescribeValue(t.IndexOf(0x0066, 0x0022)), "16 bytes");
    // Rows, columns and frame count follow the long UC, UR and UT elements in the file, so correct
    // values show that the reader was still in step after their 32-bit lengths.
    EXPECT_EQ(got->params.Width, 7);
    EXPECT_EQ(got->params.ImageCount(), 2);
  }
}

// Segmented palette data that break the rules: each stops with its reason in bounded time,
// with the map whole.
TEST(DICOMPalette, BrokenSegmentsStopWithTheirReason) {
  // Writes the words low byte first, the order in which the palette data are handed over below.
  auto words = [](std::vector<uint16_t> w) {
    std::vector<uint8_t> b;
    for (uint16_t v : w) {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    }
    return b;
  };
  // The indirect segment at itself points to offset 0, its own start, and asks for 65535 repeats,
  // so following it would never end. A linear segment of no entries must not divide by its count.
  // The last case asks for 3 + 65535 entries, two more than the map holds; the surplus is dropped
  // and the data are accepted.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int depth;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"entries of no bits", words({0, 1, 5}), 0, "bits"},
      {"indirect at itself", words({2, 65535, 0, 0}), 16, "another"},
      {"indirect past the data", words({2, 1, 0x1000, 0}), 16, "past the data"},
      {"discrete past the data", words({0, 60000, 1, 2}), 16, "runs past"},
      {"unknown opcode", words({7, 1, 1}), 16, "unknown segment type 7"},
      {"linear of no entries", words({0, 1, 100, 1, 0, 5000}), 16, ""},
      {"more entries than the map", words({0, 3, 1, 2, 3, 1, 65535, 9}), 16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> map;
    std::string err;
    const bool ok = DicomExpandSegmentedPalette(c.data.data(), c.data.size(), c.depth, false, 65536, 0, map, err);
    // The size is checked on failure too: any 16-bit index must find an entry, however early the
    // expansion stopped.
    EXPECT_EQ(map.size(), 65536u);
    EXPECT_EQ(ok, std::string(c.reason).empty()) << err;
    if (!ok) {
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
  }
}
