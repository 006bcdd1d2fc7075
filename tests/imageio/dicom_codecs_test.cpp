// Compressed DICOM frames against the oracles: DCMTK and GDCM compress a file, their own
// decoders (dcmdjpeg, dcmdrle, dcmdjpls, gdcmconv --raw) decompress it, and our picture of the
// compressed file must equal our picture of theirs sample for sample (lossy JPEG: within 1).
#include <gtest/gtest.h>

#include "support/dicomutil.h"
#include "support/testutil.h"

namespace {

using namespace lvtest;

// Samples over 8 bits take a 16-bit cell and sit at its low end: 12 bits give 16 allocated, 12
// stored and high bit 11.
std::string GreyDump(int w, int h, int frames, int bits, bool isSigned) {
  return "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [" + std::to_string(frames) +
         "]\n(0028,0010) US " + std::to_string(h) + "\n(0028,0011) US " + std::to_string(w) +
         "\n(0028,0100) US " + std::to_string(bits > 8 ? 16 : 8) + "\n(0028,0101) US " + std::to_string(bits) +
         "\n(0028,0102) US " + std::to_string(bits - 1) + "\n(0028,0103) US " + (isSigned ? "1" : "0") + "\n";
}

// Smooth with some texture, so that every predictor and category is exercised.
std::vector<uint8_t> GreyPixels(int w, int h, int frames, int bits, bool isSigned) {
  std::vector<uint8_t> px;
  const int range = 1 << bits;
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The sum is never negative, so the remainder stays within 0 to range - 1. With the 45 x
        // 23 frames used below it stays under 65536, so 16-bit data do not wrap.
        int v = ((x * x + y * 37 + f * 1001) * 13 + (x ^ y) * 7) % range;
        // Centres the values on zero: 12 bits run from -2048 to 2047.
        if (isSigned) v -= range / 2;
        if (bits > 8) {
          px.push_back(uint8_t(v));
          // The conversion to unsigned keeps the sign bits, so a negative value also fills the
          // cell above its stored bits: -2048 is written as 00 F8, low byte first.
          px.push_back(uint8_t(unsigned(v) >> 8));
        } else {
          px.push_back(uint8_t(v));
        }
      }
  return px;
}

// Planar configuration 0 means the three samples of a pixel lie together, which is the order
// RGBPixels writes. There is no frame count, so a colour case holds one frame.
std::string RGBDump(int w, int h, const char* photometric = "RGB") {
  return std::string("(0028,0002) US 3\n(0028,0004) CS [") + photometric + "]\n(0028,0006) US 0\n(0028,0010) US " +
         std::to_string(h) + "\n(0028,0011) US " + std::to_string(w) +
         "\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n";
}

// The channels differ by 250 modulo 256, so a swap of channels shows: the first pixel is 0, 250,
// 244.
std::vector<uint8_t> RGBPixels(int w, int h) {
  std::vector<uint8_t> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) px.push_back(uint8_t(((x * 7 + y * 3 + c * 50) * 5) % 256));
  return px;
}

// Our samples of a file's frame, as 16-bit numbers for grey and the colour bytes otherwise.
struct Picture {
  TLvPixelFormat format = lvNull;
  std::vector<int> samples;
  std::string reason;
};
// A load that fails still returns a Picture, with the status text in reason. Callers look at
// reason first or rely on MaxSampleDiff rejecting empty samples.
Picture Ours(const std::string& path, int frame) {
  auto got = LoadDicom(path, frame);
  Picture p;
  p.format = got->bmp.PixelFormat();
  p.reason = got->status.Failed() ? got->status.Text() : "";
  if (p.format == lv8g || p.format == lv16g) {
    p.samples = GreySamples(got->bmp);
  } else {
    for (int y = 0; y < got->bmp.Height(); ++y) {
      const uint8_t* r = got->bmp.GetScanline(y);
      // Copies just the bytes of the pixels, so padding at the end of a scanline never enters the
      // comparison.
      p.samples.insert(p.samples.end(), r, r + got->bmp.Width() * (got->bmp.BitCount() / 8));
    }
  }
  return p;
}

int MaxSampleDiff(const Picture& a, const Picture& b) {
  // Pictures of different size, or with no samples, count as 1048576 apart. That is beyond any
  // 16-bit difference, so two failed loads cannot pass as equal.
  if (a.samples.size() != b.samples.size() || a.samples.empty()) return 1 << 20;
  int m = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) m = std::max(m, std::abs(a.samples[i] - b.samples[i]));
  return m;
}

// One row of the table below. For colour cases the test ignores bits and isSigned, and frames has
// to be 1 because RGBDump describes a single frame.
struct CodecCase {
  const char* name;
  bool colour;
  int bits;
  bool isSigned;
  int frames;
  const char* encode;  // tool and options, run as TOOL OPTIONS IN OUT
  const char* decode;
  int tolerance;       // in 16-bit display units for grey, 8-bit for colour
};

class DICOMCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(DICOMCodec, MatchesTheOracleDecoder) {
  const CodecCase& c = GetParam();
  // The tool is the text up to the first space. Without a space find gives npos and the whole
  // string is the tool, leaving empty options: "dcmcjpeg +el +sv 2" splits into "dcmcjpeg" and "
  // +el +sv 2".
  const std::string enc = std::string(c.encode).substr(0, std::string(c.encode).find(' '));
  const std::string dec = std::string(c.decode).substr(0, std::string(c.decode).find(' '));
  if (!HaveDcmtk() || !HaveTool(enc) || !HaveTool(dec)) GTEST_SKIP() << "oracle missing";
  // Neither side is a multiple of 8, so block-based JPEG has to crop partial blocks at the right
  // and bottom edges.
  const int w = 45, h = 23;
  const std::string src =
      c.colour ? MakeDicom(std::string("src-") + c.name, RGBDump(w, h), RGBPixels(w, h), "+te", "OB")
               : MakeDicom(std::string("src-") + c.name, GreyDump(w, h, c.frames, c.bits, c.isSigned),
                           GreyPixels(w, h, c.frames, c.bits, c.isSigned), "+te", c.bits > 8 ? "OW" : "OB");
  // A file that could not be made or converted ends the case here, before it could be mistaken for
  // a decoding difference.
  ASSERT_FALSE(src.empty());
  const std::string packed = DcmConvert(enc, std::string(c.encode).substr(enc.size()), src, "packed");
  ASSERT_FALSE(packed.empty());
  const std::string unpacked = DcmConvert(dec, std::string(c.decode).substr(dec.size()), packed, "unpacked");
  ASSERT_FALSE(unpacked.empty());
  for (int f = 0; f < c.frames; ++f) {
    SCOPED_TRACE(f);
    // Both files go through our reader, including its mapping to display values, so a difference
    // comes from the decompression or from how the compressed file is described.
    const Picture mine = Ours(packed, f), theirs = Ours(unpacked, f);
    ASSERT_TRUE(mine.reason.empty()) << mine.reason;
    ASSERT_TRUE(theirs.reason.empty()) << theirs.reason;
    EXPECT_EQ(mine.format, theirs.format);
    EXPECT_LE(MaxSampleDiff(mine, theirs), c.tolerance);
  }
}

// The oracle decodes the same compressed file, so even modes that lose data, such as the point
// transform (+pt 2) and near-lossless JPEG-LS (+en), can demand a difference of 0. With +fs 1
// fragments are limited to 1 kB and a frame can span several; -ot leaves the offset table empty,
// so frame starts must be found without it.
INSTANTIATE_TEST_SUITE_P(
    Oracles, DICOMCodec,
    ::testing::Values(
        CodecCase{"rle8", false, 8, false, 1, "dcmcrle", "dcmdrle", 0},
        CodecCase{"rle16signed", false, 12, true, 2, "dcmcrle", "dcmdrle", 0},
        CodecCase{"rle-rgb", true, 8, false, 1, "dcmcrle", "dcmdrle", 0},
        CodecCase{"lossless-sv1", false, 16, false, 1, "dcmcjpeg +e1", "dcmdjpeg", 0},
        CodecCase{"lossless-sv2", false, 16, false, 1, "dcmcjpeg +el +sv 2", "dcmdjpeg", 0},
        CodecCase{"lossless-sv3", false, 12, false, 1, "dcmcjpeg +el +sv 3", "dcmdjpeg", 0},
        CodecCase{"lossless-sv4", false, 16, false, 1, "dcmcjpeg +el +sv 4", "dcmdjpeg", 0},
        CodecCase{"lossless-sv5", false, 10, false, 1, "dcmcjpeg +el +sv 5", "dcmdjpeg", 0},
        CodecCase{"lossless-sv6-pt2", false, 16, false, 1, "dcmcjpeg +el +sv 6 +pt 2", "dcmdjpeg", 0},
        CodecCase{"lossless-sv7-signed", false, 12, true, 1, "dcmcjpeg +el +sv 7", "dcmdjpeg", 0},
        CodecCase{"lossless-8bit", false, 8, false, 1, "dcmcjpeg +e1", "dcmdjpeg", 0},
        CodecCase{"lossless-rgb", true, 8, false, 1, "dcmcjpeg +e1", "dcmdjpeg", 0},
        CodecCase{"lossless-frames-fragments", false, 16, false, 3, "dcmcjpeg +e1 +fs 1", "dcmdjpeg", 0},
        CodecCase{"lossless-frames-no-table", false, 16, false, 3, "dcmcjpeg +e1 -ot +fs 1", "dcmdjpeg", 0},
        CodecCase{"baseline-grey", false, 8, false, 2, "dcmcjpeg +eb", "dcmdjpeg", 1},
        CodecCase{"baseline-rgb", true, 8, false, 1, "dcmcjpeg +eb", "dcmdjpeg", 1},
        CodecCase{"extended-12bit", false, 12, false, 2, "dcmcjpeg +ee", "dcmdjpeg", 0},
        CodecCase{"jpegls-lossless", false, 16, false, 1, "dcmcjpls", "dcmdjpls", 0},
        CodecCase{"jpegls-near", false, 12, false, 1, "dcmcjpls +en", "dcmdjpls", 0},
        CodecCase{"jpegls-rgb-planes", true, 8, false, 1, "dcmcjpls +in", "dcmdjpls", 0},
        CodecCase{"jpegls-rgb-pixels", true, 8, false, 1, "dcmcjpls +is", "dcmdjpls", 0},
        CodecCase{"j2k-lossless", false, 16, false, 2, "gdcmconv --j2k", "gdcmconv --raw", 0},
        CodecCase{"j2k-signed", false, 12, true, 1, "gdcmconv --j2k", "gdcmconv --raw", 0},
        CodecCase{"j2k-rgb", true, 8, false, 1, "gdcmconv --j2k", "gdcmconv --raw", 0}),
    [](const auto& info) {
      // GoogleTest does not accept a hyphen in a parameter name, so "lossless-rgb" becomes
      // "lossless_rgb".
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// Lossless data give back exactly the samples they were made from.
TEST(DICOMCodecs, LosslessFramesEqualTheUncompressedOnes) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const std::string src = MakeDicom("exact", GreyDump(31, 17, 1, 16, false), GreyPixels(31, 17, 1, 16, false), "+te");
  // The reference is our reading of the uncompressed file, so this test needs no oracle decoder,
  // just the encoders.
  const Picture want = Ours(src, 0);
  for (const char* tool : {"dcmcjpeg +e1", "dcmcrle", "dcmcjpls"}) {
    const std::string t(tool);
    const std::string enc = t.substr(0, t.find(' '));
    const std::string packed = DcmConvert(enc, t.substr(enc.size()), src, enc);
    // A failed load has no samples and yields 1048576 here, so it is reported without a separate
    // status check, and the loop goes on to the next tool.
    EXPECT_EQ(MaxSampleDiff(Ours(packed, 0), want), 0) << tool;
  }
}

// Damaged code streams stop with a reason, and rows decoded before the damage are kept.
TEST(DICOMCodecs, DamagedFramesFailWithTheirReason) {
  if (!HaveDcmtk()) GTEST_SKIP() << "dcmtk missing";
  const std::string src = MakeDicom("damage", GreyDump(40, 30, 1, 16, false), GreyPixels(40, 30, 1, 16, false), "+te");
  for (const char* tool : {"dcmcjpeg", "dcmcrle"}) {
    SCOPED_TRACE(tool);
    const std::string packed = DcmConvert(tool, "", src, std::string(tool) + "-cut");
    std::vector<uint8_t> bytes = ReadFileBytes(packed);
    // Cut the end of the last fragment off (its item length stays as written).
    bytes.resize(bytes.size() - 300);
    auto got = LoadDicomBytes(bytes, 0);
    // Either result is accepted, because a decoder may keep the rows it finished or reject the
    // stream as a whole. Rows are required just for the incomplete result.
    EXPECT_TRUE(got->status.Result == lvlrIncomplete || got->status.Result == lvlrInvalidData)
        << got->status.Text();
    if (got->status.Result == lvlrIncomplete) {
      EXPECT_GT(got->status.RowsDecoded, 0);
    }
  }
}

}  // namespace
