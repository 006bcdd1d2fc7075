// JPEG 2000 reader: opj_compress writes the inputs, opj_decompress's samples are the oracle,
// and our display rule (top bits, signed samples moved up by half their range) is applied to
// them. Damage, limits and the engine choice on small hand-changed files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/formats/jpeg2000.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

using Bytes = std::vector<uint8_t>;

// GTEST_SKIP returns from the function it stands in, so the macro belongs in the test body itself;
// in a helper the test would run on. It expands to an unbraced if and takes its semicolon from the
// place of use.
#define NEED_OPJ()                                                      \
  if (!HaveTool("opj_compress") || !HaveTool("opj_decompress")) \
  GTEST_SKIP() << "OpenJPEG's tools are not installed"

// Describes one picture to compress. It is filled by position in the tables below, so the order of
// the fields matters. The name also becomes the file name in the temporary directory and must
// differ between specs whose files are used at the same time.
struct Spec {
  const char* name;
  int w, h, comps, bits;
  bool sgnd;
  const char* sampling;  // opj_compress's "@..." part, or ""
  const char* options;   // further opj_compress options
  const char* ext;       // ".j2k" or ".jp2"
};

// Component sizes on the reference grid of a picture without offsets.
int CompW(const Spec& s, int dx) { return (s.w + dx - 1) / dx; }
// Rounds up like the width: 9 rows at a step of 2 give (9 + 1) / 2 = 5.
int CompH(const Spec& s, int dy) { return (s.h + dy - 1) / dy; }

// The sampling steps of component c, from the "@1x1:2x2:..." text.
void Steps(const Spec& s, int c, int& dx, int& dy) {
  // Without a sampling text the steps are 1 x 1. Otherwise the '@' is dropped and one part is cut
  // off for each earlier component: for "@1x1:2x2:2x2" and c = 1 the rest is "2x2:2x2", and sscanf
  // reads the first pair. When there are fewer parts than components, find gives npos, npos + 1
  // wraps to 0, and the last part serves again.
  dx = dy = 1;
  std::string t = s.sampling;
  if (t.empty()) return;
  t = t.substr(1);
  for (int i = 0; i < c; ++i) t = t.substr(t.find(':') + 1);
  std::sscanf(t.c_str(), "%dx%d", &dx, &dy);
}

// Samples for the raw input: a pattern that reaches every bit of the precision.
std::vector<int32_t> Samples(const Spec& s, int c, int n) {
  std::vector<int32_t> v(n);
  // The start value depends on the component, so the planes differ and a mix-up of components
  // shows. The sequence is fixed, which keeps failures repeatable.
  uint32_t x = 12345u + c * 977u;
  const int64_t range = int64_t(1) << s.bits;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Each seventh sample is an end of the range: 0 at i = 0, range - 1 at i = 7, 0 again at i =
    // 14. The others come from the generator, without its weak lowest bits. Signed samples are
    // then moved down by half the range, so 8 bits run from -128 to 127.
    int64_t u = (i % 7 == 0) ? (i % 2 ? range - 1 : 0) : (x >> 8) % range;
    v[i] = static_cast<int32_t>(s.sgnd ? u - range / 2 : u);
  }
  return v;
}

// Writes the raw input, compresses it, and answers the compressed file's path.
std::string Make(const Spec& s) {
  Bytes raw;
  const int bytes = s.bits > 8 ? 2 : 1;
  for (int c = 0; c < s.comps; ++c) {
    int dx, dy;
    Steps(s, c, dx, dy);
    // Planes follow each other whole, each in its own size. A 34 x 22 picture with "2x2" chroma
    // gives planes of 17 x 11 = 187 samples.
    const int n = CompW(s, dx) * CompH(s, dy);
    for (int32_t v : Samples(s, c, n)) {
      // The tool takes samples from a .raw file with the high byte first; the oracle output below
      // is .rawl, low byte first.
      if (bytes == 2) raw.push_back(static_cast<uint8_t>(uint32_t(v) >> 8));
      raw.push_back(static_cast<uint8_t>(v));
    }
  }
  // J2000Memory and the legacy container test build the output path again from name and extension,
  // so this naming must stay in step with them.
  const std::string in = TempPath(std::string(s.name) + ".raw");
  const std::string out = TempPath(std::string(s.name) + s.ext);
  WriteFileBytes(in, raw);
  // Two resolution levels are asked for because the smallest pictures and the 16 x 16 tiles have
  // no room for the tool's default number.
  const std::string cmd = "opj_compress -i " + in + " -o " + out + " -F " + std::to_string(s.w) + "," +
                          std::to_string(s.h) + "," + std::to_string(s.comps) + "," + std::to_string(s.bits) +
                          "," + (s.sgnd ? "s" : "u") + s.sampling + " -n 2 " + s.options + " >/dev/null 2>&1";
  // An exception, since ASSERT can return only from void functions and this one answers a path.
  if (Run(cmd) != 0) throw std::runtime_error("opj_compress failed: " + cmd);
  return out;
}

// opj_decompress's decoded samples, component after component, little-endian.
Bytes Oracle(const std::string& file) {
  const std::string out = file + ".out.rawl";
  if (Run("opj_decompress -i " + file + " -o " + out + " >/dev/null 2>&1") != 0)
    throw std::runtime_error("opj_decompress failed on " + file);
  return ReadFileBytes(out);
}

// Oracle sample i of plane c (planes of n samples of `bytes` bytes), as coded. The tool
// writes signed samples in `bits` bits of two's complement.
int32_t OracleSample(const Bytes& o, int c, int64_t n, int64_t i, int bytes, bool sgnd, int bits) {
  // With n = 100 and two bytes a sample, sample 5 of plane 1 starts at (100 + 5) * 2 = 210.
  const size_t at = static_cast<size_t>((c * n + i) * bytes);
  int32_t v = bytes == 1 ? o[at] : (o[at] | o[at + 1] << 8);
  // The mask drops whatever the tool put above the coded bits, then the sign is restored by hand.
  // For 12 signed bits 0xFFF is 4095, not below 2048, and becomes 4095 - 4096 = -1.
  v &= int32_t((int64_t(1) << bits) - 1);
  if (sgnd && v >= (1 << (bits - 1))) v -= 1 << bits;
  return v;
}

// Our display rule for one coded sample of precision p.
uint32_t Shown(int32_t v, int p, bool sgnd, int targetBits) {
  // Signed samples move up first, so -128 of 8 bits shows as 0 and 127 as 255. Higher precision
  // loses its low bits: 4095 of 12 bits gives 4095 >> 4 = 255. Lower precision is shifted and not
  // stretched: 15 of 4 bits gives 240, not 255.
  uint32_t u = static_cast<uint32_t>(sgnd ? v + (1 << (p - 1)) : v);
  return p >= targetBits ? u >> (p - targetBits) : u << (targetBits - p);
}

// io works on the address of bmp. The order of the members destroys io before the bitmap, and Load
// keeps the pair on the heap so that the address does not change when the result is handed over.
struct Loaded {
  TLvBitmap bmp;
  std::unique_ptr<TImageIO> io;
  bool ok = false;
};

std::unique_ptr<Loaded> Load(const std::string& path) {
  auto l = std::make_unique<Loaded>();
  l->io = std::make_unique<TImageIO>(&l->bmp);
  l->ok = l->io->LoadFromFile(path, true);
  return l;
}

// The greys cover the pixel formats of the result, the signed ones the shift by half the range. In
// "offsets" the picture starts at 5,3 and the tile grid at 2,1, so the first 16 x 16 tile holds
// just 13 columns and 14 rows of picture. The lossy files can be compared exactly as well, because
// the oracle decodes the same compressed file and the raw input plays no part.
const Spec kCases[] = {
    {"rgb8", 40, 30, 3, 8, false, "", "", ".jp2"},
    {"grey8", 40, 30, 1, 8, false, "", "", ".j2k"},
    {"grey12", 33, 17, 1, 12, false, "", "", ".j2k"},
    {"grey16", 20, 20, 1, 16, false, "", "", ".jp2"},
    {"grey4", 31, 9, 1, 4, false, "", "", ".j2k"},
    {"grey1", 35, 12, 1, 1, false, "", "", ".j2k"},
    {"rgb16", 24, 18, 3, 16, false, "", "", ".jp2"},
    {"four", 24, 16, 4, 8, false, "", "", ".j2k"},
    {"signed8", 32, 16, 1, 8, true, "", "", ".j2k"},
    {"signed12rgb", 24, 16, 3, 12, true, "", "", ".jp2"},
    {"offsets", 37, 29, 3, 8, false, "", "-d 5,3 -T 2,1 -t 16,16", ".j2k"},
    {"tiles", 70, 50, 1, 8, false, "", "-t 16,16", ".jp2"},
    {"lossy", 64, 48, 3, 8, false, "", "-r 20", ".jp2"},
    {"lossy12", 64, 48, 1, 12, false, "", "-r 8,4", ".j2k"},
};

class J2000Oracle : public ::testing::TestWithParam<Spec> {};

TEST_P(J2000Oracle, MatchesOpjDecompress) {
  NEED_OPJ();
  const Spec& s = GetParam();
  const std::string file = Make(s);
  const Bytes o = Oracle(file);
  auto l = Load(file);
  ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
  TLvBitmap& b = l->bmp;
  ASSERT_EQ(b.Width(), s.w);
  ASSERT_EQ(b.Height(), s.h);
  const int64_t n = int64_t(s.w) * s.h;
  const int bytes = s.bits > 8 ? 2 : 1;
  // Checked before the samples are read, since OracleSample indexes without a range test.
  ASSERT_EQ(o.size(), size_t(n * s.comps * bytes));
  const bool grey = s.comps < 3;
  // Grey of 1 and 8 bits has its own format, more than 8 bits goes to lv16g, and 2 to 7 bits
  // become lv24RGB with three equal bytes. Colour ends as lv24RGB whatever its precision.
  const TLvPixelFormat want = grey ? (s.bits == 1 ? lv1g : s.bits == 8 ? lv8g : s.bits < 8 ? lv24RGB : lv16g) : lv24RGB;
  EXPECT_EQ(b.PixelFormat(), want);
  EXPECT_EQ(l->io->Params.BitsPerSample, s.bits);
  EXPECT_EQ(l->io->Params.SamplesPerPixel, grey ? 1 : 3);
  EXPECT_FALSE(b.HasAlphaChannel());  // a fourth component of a code stream is not opacity
  int bad = 0;
  // Both loops stop after five wrong pixels, so a broken decode does not flood the log.
  for (int y = 0; y < s.h && bad < 5; ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int x = 0; x < s.w && bad < 5; ++x) {
      const int64_t i = int64_t(y) * s.w + x;
      auto sample = [&](int c) { return OracleSample(o, c, n, i, bytes, s.sgnd, s.bits); };
      bool same = true;
      std::string got, exp;
      switch (want) {
        case lv1g:
          // The leftmost pixel is the highest bit: x = 10 is in byte 1 at bit 7 - 2 = 5.
          same = ((row[x >> 3] >> (7 - (x & 7))) & 1) == (sample(0) != 0 ? 1 : 0);
          break;
        case lv8g:
          same = row[x] == Shown(sample(0), s.bits, s.sgnd, 8);
          break;
        case lv16g: {
          uint16_t v;
          // Copied in the machine's own byte order; memcpy makes no demand on the alignment of the
          // row.
          std::memcpy(&v, row + 2 * x, 2);
          same = v == Shown(sample(0), s.bits, s.sgnd, 16);
          break;
        }
        default:
          // The bytes of a pixel lie blue, green, red, so component 0 is compared with offset 2.
          // Grey compares its one component with all three bytes. A fourth component is not looked
          // at.
          for (int c = 0; c < 3; ++c) {
            const uint32_t e = Shown(sample(grey ? 0 : c), s.bits, s.sgnd, 8);
            same = same && row[3 * x + 2 - c] == e;
          }
      }
      if (!same) {
        ++bad;
        ADD_FAILURE() << s.name << ": pixel " << x << "," << y << " differs";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, J2000Oracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Subsampled chroma is YCbCr by any reading; it is converted by our own tables, whose
// rounding may differ from the oracle's by one.
TEST(J2000Reader, SubsampledYCbCrIsConvertedAndUpsampled) {
  NEED_OPJ();
  for (const char* ext : {".j2k", ".jp2"}) {
    const Spec s{"ycc420", 34, 22, 3, 8, false, "@1x1:2x2:2x2", "", ext};
    const std::string file = Make(s);
    const Bytes o = Oracle(file);  // converted to full-size RGB planes by the tool
    auto l = Load(file);
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    // The chroma steps alone have to lead to this answer; opj_compress gets raw planes and no word
    // about their colour space.
    EXPECT_EQ(l->io->Params.J2000_ColorSpace, ioJ2000_YCbCr);
    const int64_t n = int64_t(s.w) * s.h;
    ASSERT_EQ(o.size(), size_t(3 * n));
    int worst = 0;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x)
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(int(l->bmp.GetScanline(y)[3 * x + 2 - c]) - o[c * n + y * s.w + x]));
    EXPECT_LE(worst, 1) << ext;
  }
}

TEST(J2000Reader, OpacityComponentOfAJP2GoesToTheAlphaChannel) {
  NEED_OPJ();
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  // Colour changes from top to bottom and opacity from left to right, so a colour plane taken for
  // the opacity plane cannot pass.
  const std::string png = MagickMake("-size 24x16 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel", "rgba.png");
  const std::string jp2 = TempPath("rgba.jp2");
  // Qualified because inside a test body the plain name Run finds the member of testing::Test
  // first.
  ASSERT_EQ(lvtest::Run("opj_compress -i " + png + " -o " + jp2 + " -n 2 >/dev/null 2>&1"), 0);
  const Bytes o = Oracle(jp2);
  auto l = Load(jp2);
  ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
  ASSERT_TRUE(l->bmp.HasAlphaChannel());
  const int n = 24 * 16;
  ASSERT_EQ(o.size(), size_t(4 * n));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      // Plane 3 of the oracle is the opacity. Plane 0 is compared as well, to show that the
      // colours were not multiplied by it or moved.
      ASSERT_EQ(l->bmp.AlphaChannel()->GetScanline(y)[x], o[3 * n + y * 24 + x]) << x << "," << y;
      ASSERT_EQ(l->bmp.GetScanline(y)[3 * x + 2], o[y * 24 + x]);
    }
}

// The in-memory decode keeps the coded values, as formats that carry JPEG 2000 data need.
TEST(J2000Memory, StoredValuesKeepSamplesAndSign) {
  NEED_OPJ();
  struct Case {
    Spec s;
    TLvPixelFormat format;
  } cases[] = {
      {{"mem12", 21, 13, 1, 12, false, "", "", ".j2k"}, lv16g},
      {{"mem16s", 21, 13, 1, 16, true, "", "", ".j2k"}, lv16g},
      {{"mem8s", 21, 13, 1, 8, true, "", "", ".jp2"}, lv8g},
      {{"mem4", 21, 13, 1, 4, false, "", "", ".j2k"}, lv8g},
      {{"mem12rgb", 21, 13, 3, 12, false, "", "", ".j2k"}, lv48RGB},
  };
  for (const auto& c : cases) {
    const Spec& s = c.s;
    // Make has to come first: it writes the file that the next line hands to the oracle through
    // the same path.
    const Bytes file = ReadFileBytes(Make(s));
    const Bytes o = Oracle(TempPath(std::string(s.name) + s.ext));
    TLvBitmap b;
    bool aborting = false;
    TLvLoadStatus status;
    TProgressRec rec;
    InitProgress(rec, nullptr, &aborting, nullptr, &status);
    TLvJ2000DecodeResult r;
    ASSERT_TRUE(DecodeJ2000Memory(file.data(), file.size(), b, rec, {}, &r)) << s.name << ": " << status.Text();
    EXPECT_EQ(b.PixelFormat(), c.format) << s.name;
    EXPECT_EQ(r.BitsPerSample, s.bits);
    EXPECT_EQ(r.Signed, s.sgnd);
    EXPECT_EQ(r.Components, s.comps);
    const int64_t n = int64_t(s.w) * s.h;
    const int bytes = s.bits > 8 ? 2 : 1;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x)
        for (int k = 0; k < s.comps; ++k) {
          const int32_t v = OracleSample(o, k, n, int64_t(y) * s.w + x, bytes, s.sgnd, s.bits);
          const uint8_t* row = b.GetScanline(y);
          if (c.format == lv8g) {
            // The coded value stays as it is: -1 of 8 signed bits is the byte 0xFF, where the
            // display rule would give 127, and 15 of 4 bits stays 15 instead of 240.
            ASSERT_EQ(row[x], uint8_t(v)) << s.name;
          } else {
            uint16_t got;
            // In lv48RGB the samples lie in component order, red first, unlike the bytes of
            // lv24RGB.
            std::memcpy(&got, row + 2 * (x * s.comps + k), 2);
            ASSERT_EQ(got, uint16_t(v)) << s.name << " " << x << "," << y;
          }
        }
  }
}

// Everything one call of the reader needs. rec reports through the addresses of this object's own
// aborting and status, so a copied Reading would still report into the original. Read clears
// neither of them; for this reason the tests take a new Reading for each input.
struct Reading {
  TLvBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec rec;
  Reading() { InitProgress(rec, nullptr, &aborting, nullptr, &status); }
  void Read(const Bytes& data, bool paramsOnly = false) {
    TLvReadOnlyMemoryStream s(data.data(), int64_t(data.size()));
    ReadJ2000Stream(s, &bmp, params, paramsOnly, rec);
  }
};

// A small lossless code stream to damage.
Bytes SmallCodeStream() {
  // The bare .j2k form is needed here: it starts with the code stream itself, so the header fields
  // sit at fixed offsets, which the boxes of a .jp2 file would move.
  return ReadFileBytes(Make({"small", 64, 48, 3, 8, false, "", "", ".j2k"}));
}

TEST(J2000Reader, HeaderClaimsAreCheckedBeforeDecoding) {
  NEED_OPJ();
  Bytes j = SmallCodeStream();
  // SIZ: Xsiz at offset 8, Ysiz at 12 (after SOC, SIZ marker, Lsiz and Rsiz).
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) j[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  // The claim is 65500 x 65500 pixels in three components, close to 12.9 billion samples, in a
  // file of 300 bytes. The time limit further down shows that the size is refused from the header,
  // without allocating or decoding first.
  put32(8, 65500);
  put32(12, 65500);
  put32(24, 65500);  // one tile
  put32(28, 65500);
  j.resize(300);
  Reading r;
  const auto t0 = std::chrono::steady_clock::now();
  r.Read(j);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.status.Result, lvlrTooLarge) << r.status.Text();
  EXPECT_TRUE(r.bmp.IsEmpty());
  EXPECT_LT(ms, 1000);

  // Precision beyond what is read, and a tile grid of absurd size.
  Bytes p = SmallCodeStream();
  // The field holds the precision less one, with the sign flag in its top bit: 0x25 is 37, hence
  // 38 unsigned bits. The components' entries start at 42, after the two-byte count at 40.
  p[41 + 1] = 0x25;  // first component's Ssiz: 38 bits
  Reading rp;
  rp.Read(p);
  EXPECT_EQ(rp.status.Result, lvlrUnsupported) << rp.status.Text();
  Bytes t = SmallCodeStream();
  // Writes 00 00 00 01 as tile width and as tile height, which cuts the 64 x 48 picture into 3072
  // tiles.
  for (int i = 0; i < 4; ++i) t[24 + i] = t[28 + i] = i == 3 ? 1 : 0;  // 1 x 1 tiles
  t.resize(300);
  Reading rt;
  rt.Read(t);
  EXPECT_EQ(rt.status.Result, lvlrTooLarge) << rt.status.Text();
}

TEST(J2000Reader, DamagedAndForeignDataFailWithAReason) {
  NEED_OPJ();
  const Bytes good = SmallCodeStream();
  struct Case {
    const char* name;
    Bytes data;
    TLvLoadResult want;
  };
  // The size segment of three components has length 47 and starts counting at byte 4, so it ends
  // at 51. The picture size is therefore readable and the break comes in a later segment.
  Bytes cut(good.begin(), good.begin() + 60);  // inside the main header
  Bytes foreign(200, 0x42);
  Bytes noComps = good;
  noComps[40] = noComps[41] = 0;  // Csiz 0
  const Case cases[] = {
      {"cut", cut, lvlrIncomplete},
      {"foreign", foreign, lvlrInvalidData},
      {"no components", noComps, lvlrInvalidData},
  };
  for (const auto& c : cases) {
    Reading r;
    r.Read(c.data);
    EXPECT_TRUE(r.aborting) << c.name;
    EXPECT_EQ(r.status.Result, c.want) << c.name << ": " << r.status.Text();
    EXPECT_FALSE(r.status.Message.empty()) << c.name;
  }
  // Cut inside the tile data: the library decodes what is there and says so.
  Bytes half(good.begin(), good.begin() + good.size() * 2 / 3);
  Reading r;
  r.Read(half);
  // Both outcomes are accepted: a full-size picture with a warning, or a failure with a reason.
  // What must not happen is a short file that reads as a plain success.
  if (!r.aborting) {
    EXPECT_EQ(r.bmp.Width(), 64);
    EXPECT_FALSE(r.status.Warnings.empty());
  } else {
    EXPECT_NE(r.status.Result, lvlrSuccess);
  }
}

TEST(J2000Reader, ParamsOnlyAndEngines) {
  NEED_OPJ();
  const Bytes good = SmallCodeStream();
  Reading h;
  // The second argument asks for the header alone: the sizes arrive in params and the bitmap stays
  // empty.
  h.Read(good, true);
  EXPECT_FALSE(h.aborting);
  EXPECT_TRUE(h.bmp.IsEmpty());
  EXPECT_EQ(h.params.Width, 64);
  EXPECT_EQ(h.params.Height, 48);
  EXPECT_EQ(h.params.SamplesPerPixel, 3);
  EXPECT_EQ(h.params.ImageCount(), 1);

  struct Engine {
    TLvImagingEngine e;
    TLvLoadResult want;
  } engines[] = {{lvenNone, lvlrUnsupported}, {lvenDLL, lvlrServiceFailed}, {lvenWIC, lvlrSuccess},
                 {lvenLegacy, lvlrSuccess}, {lvenNative, lvlrSuccess}};
  // The setting is global and put back by hand after the loop. The loop therefore uses EXPECT,
  // which carries on after a failure, so that the restoring line is reached.
  const TLvImagingEngine saved = LvGlobalSettings().JPEG2000Engine;
  for (const auto& e : engines) {
    LvGlobalSettings().JPEG2000Engine = e.e;
    Reading r;
    r.Read(good);
    EXPECT_EQ(r.status.Result, e.want) << int(e.e);
    EXPECT_EQ(r.aborting, e.want != lvlrSuccess);
  }
  LvGlobalSettings().JPEG2000Engine = saved;
}

TEST(J2000Reader, StopFromTheProgressHandlerEndsTheRows) {
  NEED_OPJ();
  const Bytes big = ReadFileBytes(Make({"stop", 64, 200, 1, 8, false, "", "", ".j2k"}));
  Reading r;
  std::vector<int> seen;
  // Set after the constructor has prepared rec. The handler stops through the same flag that the
  // reader reports failures with; status.Result tells a stop from a failure.
  r.rec.OnProgress = [&](void*, int per) {
    seen.push_back(per);
    if (per >= 30) r.aborting = true;
  };
  r.Read(big);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.status.Result, lvlrCancelled);
  ASSERT_FALSE(seen.empty());
  // The handler asks to stop at 30 percent or more. A last report of 40 or beyond would mean that
  // the reader went on for many of the 200 rows.
  EXPECT_LT(seen.back(), 40);
}

TEST(J2000Reader, ThreadCountDoesNotChangeThePixels) {
  NEED_OPJ();
  // 300 x 260 in tiles of 64 x 64 makes 5 x 5 = 25 tiles, enough to give four threads work at the
  // same time.
  const Bytes file = ReadFileBytes(Make({"threads", 300, 260, 3, 8, false, "", "-t 64,64", ".jp2"}));
  const int saved = LvGlobalSettings().JPEG2000Threads;
  std::vector<Bytes> out;
  for (int threads : {1, 4}) {
    LvGlobalSettings().JPEG2000Threads = threads;
    Reading r;
    r.Read(file);
    ASSERT_FALSE(r.aborting) << r.status.Text();
    Bytes px;
    for (int y = 0; y < r.bmp.Height(); ++y) px.insert(px.end(), r.bmp.GetScanline(y), r.bmp.GetScanline(y) + r.bmp.RowLen());
    out.push_back(std::move(px));
  }
  LvGlobalSettings().JPEG2000Threads = saved;
  EXPECT_EQ(out[0], out[1]);
}

}  // namespace

namespace {

// The views' legacy container holds neither 16-bit grey nor 8-bit grey from this reader: such
// pictures arrive as lv24RGB with the top eight bits of the sample.
TEST(J2000Reader, LegacyContainerTakesRGB) {
  NEED_OPJ();
  const Spec s{"legacy12", 19, 7, 1, 12, false, "", "", ".j2k"};
  const Bytes file = ReadFileBytes(Make(s));
  const Bytes o = Oracle(TempPath(std::string(s.name) + s.ext));
  Reading r;
  // Must come before the read, as the kind of container decides the pixel format. The same sort of
  // 12-bit grey arrives as lv16g in the oracle test, where no location is set.
  r.bmp.SetLocation(lvTBitmap);
  r.Read(file);
  ASSERT_FALSE(r.aborting) << r.status.Text();
  ASSERT_EQ(r.bmp.PixelFormat(), lv24RGB);
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x) {
      const uint32_t v = Shown(OracleSample(o, 0, int64_t(s.w) * s.h, int64_t(y) * s.w + x, 2, false, 12), 12, false, 8);
      // The middle byte, green, stands for the pixel: 4095 is expected as 4095 >> 4 = 255.
      ASSERT_EQ(r.bmp.GetScanline(y)[3 * x + 1], v) << x << "," << y;
    }
}

}  // namespace
