// Fax pages as fax2tiff writes them: raw Group 3 and Group 4 data (cut from files tiffcp
// coded) wrapped in its layouts, read by us and by libtiff, pixel for pixel.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <iterator>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "support/testutil.h"

namespace {

using namespace lvtest;

RGBA LoadOurs(const std::string& path, TLvLoadStatus& status) {
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  TImageIO io(&bmp);
  io.LoadFromFile(path, ioTIFF);
  status = io.LoadStatus();
  return bmp.IsEmpty() ? RGBA{} : FromBitmap(bmp);
}

// libtiff's reading of a page (what tiff2rgba writes), in this process.
RGBA LibtiffRGBA(const std::string& path) {
  RGBA r;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return r;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> px(size_t(w) * h);
  if (TIFFReadRGBAImageOriented(t, w, h, px.data(), ORIENTATION_TOPLEFT, 0)) {
    r.width = int(w);
    r.height = int(h);
    for (uint32_t v : px)
      r.px.insert(r.px.end(), {uint8_t(TIFFGetR(v)), uint8_t(TIFFGetG(v)), uint8_t(TIFFGetB(v)), uint8_t(TIFFGetA(v))});
  }
  TIFFClose(t);
  return r;
}

RGBA Top(const RGBA& p, int rows) {
  RGBA t = p;
  if (rows < t.height) {
    t.height = rows;
    t.px.resize(size_t(t.width) * rows * 4);
  }
  return t;
}

// The coded bytes of a one-strip page, as a fax modem would have sent them.
std::vector<uint8_t> RawStrip(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return {};
  std::vector<uint8_t> d(size_t(TIFFRawStripSize(t, 0)));
  const tmsize_t n = TIFFNumberOfStrips(t) == 1 ? TIFFReadRawStrip(t, 0, d.data(), tmsize_t(d.size())) : -1;
  TIFFClose(t);
  d.resize(n > 0 ? size_t(n) : 0);
  return d;
}

TEST(TIFFFax, Fax2tiffLayoutsMatchLibtiff) {
  for (const char* tool : {"tiffcp", "fax2tiff", "tiffset"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  // A fax-width page of rules, a disc and noise touching the right edge; a narrow odd width.
  const std::string page = MagickMake(
      "-size 1728x40 xc:white -fill black -draw 'rectangle 10,3 1700,5' -draw 'circle 400,20 420,34' "
      "-draw 'rectangle 1727,0 1727,39' \\( -seed 8 -size 500x18 plasma: -threshold 50% \\) -geometry +1228+20 "
      "-composite -type Bilevel -depth 1 -compress none",
      "f2t-page.tif");
  const std::string odd =
      MagickMake("-seed 6 -size 333x21 plasma: -threshold 48% -type Bilevel -depth 1 -compress none", "f2t-odd.tif");
  // How the raw data are coded (tiffcp) and what fax2tiff is told about them.
  struct Raw {
    const char* tiffcp;
    const char* input;
  };
  const Raw raws[] = {
      {"-c g3", "-3 -1 -M -P"},
      {"-c g3:fill", "-3 -1 -M -A"},
      {"-c g3:2d", "-3 -2 -M -P"},
      {"-c g3:2d -f lsb2msb", "-3 -2 -L -P"},
      {"-c g4", "-4 -M"},
      {"-c g4 -f lsb2msb", "-4 -L"},
  };
  // fax2tiff's output layouts.
  const char* outputs[] = {"",     "-5 -p", "-6 -a", "-6 -p -m", "-8", "-8 -m -r 7",
                           "-u",   "-c",    "-s",    "-5 -a -r 3"};
  int n = 0;
  for (const std::string* made : {&page, &odd}) {
    // Fax data code white as 0: the page is made minimum-is-white (which also swaps its
    // colours), so that the raw strip holds what fax2tiff expects.
    const std::string white = *made + ".white.tif";
    ASSERT_EQ(lvtest::Run("cp '" + *made + "' '" + white + "' && tiffset -s 262 0 '" + white + "'"), 0);
    const std::string* src = &white;
    const RGBA source = LibtiffRGBA(*src);
    for (const Raw& raw : raws) {
      const std::string coded = TempPath("f2t-coded" + std::to_string(n) + ".tif");
      ASSERT_EQ(lvtest::Run("tiffcp -r 100000 " + std::string(raw.tiffcp) + " '" + *src + "' '" + coded + "' 2>/dev/null"), 0);
      const std::vector<uint8_t> bytes = RawStrip(coded);
      ASSERT_FALSE(bytes.empty());
      const std::string rawPath = TempPath("f2t" + std::to_string(n) + ".raw");
      WriteFileBytes(rawPath, bytes);
      // The input codings and the output layouts are independent: each coding is wrapped in
      // a few layouts in turn, so that every layout meets several codings.
      const int perRaw = made == &page ? 3 : 2;
      for (int k = 0; k < perRaw; ++k) {
        const char* out = outputs[size_t(n) % std::size(outputs)];
        SCOPED_TRACE(*src + ": " + raw.tiffcp + " | fax2tiff " + raw.input + " " + out);
        const std::string f = TempPath("f2t" + std::to_string(n++) + ".tif");
        ASSERT_EQ(lvtest::Run("fax2tiff " + std::string(raw.input) + " -X " + std::to_string(source.width) + " " + out +
                      " -o '" + f + "' '" + rawPath + "' 2>/dev/null"),
                  0);
        const RGBA theirs = LibtiffRGBA(f);
        // fax2tiff read the raw data as they were coded (twice each row with -s; raw Group 4
        // data, which have no end of line, give it one more row from the padding at the end).
        if (std::string(out) != "-s") {
          ASSERT_EQ(MaxDiff(Top(theirs, source.height), source), 0);
        }
        TLvLoadStatus status;
        const RGBA ours = LoadOurs(f, status);
        ASSERT_EQ(status.Result, lvlrSuccess) << status.Text();
        EXPECT_EQ(MaxDiff(ours, theirs), 0);
      }
    }
  }
}

}  // namespace
