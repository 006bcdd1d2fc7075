// Windows metafiles: files written here with the sizes the size rule cares about, drawn
// through the service module and checked against rsvg-convert of the same drawing; the
// header checks and the size rule on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/services/metafile.h"
#include "imageio/registry.h"
#include "imageio/settings.h"
#include "support/bytes.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

using lvtest::Bytes;
using lvtest::Put16;
using lvtest::Put32;

std::string Q(const std::string& s) { return "'" + s + "'"; }


struct Rect {
  int l, t, r, b;
  uint32_t colour;  // 0x00BBGGRR
};

// An EMF of w x h pixels (frame in hundredths of a millimetre on a 96 dpi reference
// device) that fills the rectangles with a null pen.
Bytes EMF(int w, int h, const std::vector<Rect>& rects) {
  std::vector<Bytes> recs;
  auto rec = [&](uint32_t type, std::initializer_list<uint32_t> words) {
    Bytes r;
    Put32(r, type);
    Put32(r, uint32_t(8 + 4 * words.size()));
    for (uint32_t v : words) Put32(r, v);
    recs.push_back(r);
  };
  rec(37, {0x80000008u});  // select the null pen
  uint32_t handle = 1;
  for (const Rect& q : rects) {
    rec(39, {handle, 0, q.colour, 0});  // a solid brush
    rec(37, {handle});
    rec(43, {uint32_t(q.l), uint32_t(q.t), uint32_t(q.r), uint32_t(q.b)});
    rec(40, {handle});  // delete it
  }
  rec(14, {0, 16, 20});
  const int fw = int((int64_t(w) * 2540 + 48) / 96), fh = int((int64_t(h) * 2540 + 48) / 96);
  Bytes body;
  for (auto& r : recs) body.insert(body.end(), r.begin(), r.end());
  Bytes f;
  Put32(f, 1);
  Put32(f, 108);
  for (int v : {0, 0, w - 1, h - 1, 0, 0, fw, fh}) Put32(f, uint32_t(v));
  Put32(f, 0x464D4520u);
  Put32(f, 0x10000);
  Put32(f, uint32_t(108 + body.size()));
  Put32(f, uint32_t(recs.size() + 1));
  Put16(f, 2);
  Put16(f, 0);
  for (uint32_t v : {0u, 0u, 0u, 1920u, 1080u, 508u, 286u, 0u, 0u, 0u, 508000u, 285750u}) Put32(f, v);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A placeable WMF of w x h pixels (96 units an inch) with the same kind of drawing.
Bytes WMF(int w, int h, const std::vector<Rect>& rects) {
  std::vector<Bytes> recs;
  auto rec = [&](uint32_t function, std::initializer_list<uint16_t> params) {
    Bytes r;
    Put32(r, uint32_t(3 + params.size()));
    Put16(r, function);
    for (uint16_t v : params) Put16(r, v);
    recs.push_back(r);
  };
  rec(0x020B, {0, 0});                         // window origin
  rec(0x020C, {uint16_t(h), uint16_t(w)});      // window extent
  rec(0x02FA, {5, 0, 0, 0, 0});                 // a null pen, object 0
  rec(0x012D, {0});
  uint16_t index = 1;
  for (const Rect& q : rects) {
    rec(0x02FC, {0, uint16_t(q.colour & 0xFFFF), uint16_t(q.colour >> 16), 0});  // brush
    rec(0x012D, {index});
    rec(0x041B, {uint16_t(q.b), uint16_t(q.r), uint16_t(q.t), uint16_t(q.l)});  // rectangle
    ++index;
  }
  rec(0, {});
  Bytes body;
  size_t maxRec = 0;
  for (auto& r : recs) {
    body.insert(body.end(), r.begin(), r.end());
    maxRec = std::max(maxRec, r.size() / 2);
  }
  Bytes f;
  Put32(f, 0x9AC6CDD7u);
  Put16(f, 0);
  for (int v : {0, 0, w, h}) Put16(f, uint16_t(v));
  Put16(f, 96);
  Put32(f, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) sum ^= uint16_t(f[i] | f[i + 1] << 8);
  Put16(f, sum);
  Put16(f, 1);
  Put16(f, 9);
  Put16(f, 0x300);
  Put32(f, uint32_t(9 + body.size() / 2));
  Put16(f, uint16_t(index));
  Put32(f, uint32_t(maxRec));
  Put16(f, 0);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The same drawing as SVG, rendered by rsvg-convert at the picture's size.
RGBA SVGOracle(int w, int h, const std::vector<Rect>& rects) {
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) + "' height='" +
                    std::to_string(h) + "'>";
  for (const Rect& q : rects) {
    char fill[16];
    std::snprintf(fill, sizeof fill, "#%02X%02X%02X", q.colour & 0xFF, (q.colour >> 8) & 0xFF, (q.colour >> 16) & 0xFF);
    svg += "<rect x='" + std::to_string(q.l) + "' y='" + std::to_string(q.t) + "' width='" + std::to_string(q.r - q.l) +
           "' height='" + std::to_string(q.b - q.t) + "' fill='" + fill + "'/>";
  }
  svg += "</svg>";
  std::string in = TempPath("drawing.svg"), out = TempPath("drawing.png");
  WriteFileBytes(in, Bytes(svg.begin(), svg.end()));
  if (lvtest::Run("rsvg-convert -o " + Q(out) + " " + Q(in)) != 0) throw std::runtime_error("rsvg-convert failed");
  return DecodeWithMagick(out);
}

struct Loaded {
  TLvBitmap bmp;
  TImageIO io{&bmp};
  bool ok = false;
};

std::unique_ptr<Loaded> Load(const std::string& path) {
  auto l = std::make_unique<Loaded>();
  l->ok = l->io.LoadFromFile(path, true);
  return l;
}

const std::vector<Rect> kDrawing = {{100, 50, 900, 450, 0x0000FF}, {1200, 300, 1900, 950, 0x00FF00}};

}  // namespace

TEST(Metafile, PicturesAreDrawnAtTheirOwnSizeOnATransparentBackground) {
  if (!HaveTool("rsvg-convert")) GTEST_SKIP() << "rsvg-convert missing";
  RGBA want = SVGOracle(2000, 1000, kDrawing);
  struct Case {
    const char* name;
    Bytes file;
    TIOFileType type;
  } cases[] = {
      {"drawing.emf", EMF(2000, 1000, kDrawing), ioEMF},
      {"drawing.wmf", WMF(2000, 1000, kDrawing), ioWMF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempPath(c.name);
    WriteFileBytes(path, c.file);
    auto l = Load(path);
    ASSERT_TRUE(l->ok) << l->io.LoadStatus().Text();
    EXPECT_EQ(l->io.Params.FileType, c.type);
    EXPECT_EQ(l->io.Params.ImageCount(), 1);
    ASSERT_EQ(l->bmp.Width(), 2000);
    ASSERT_EQ(l->bmp.Height(), 1000);
    ASSERT_TRUE(l->bmp.HasAlphaChannel());
    RGBA got = FromBitmap(l->bmp);
    // Where nothing was painted the picture is transparent; the boxes are opaque and of
    // their colour, as rsvg-convert draws them.
    EXPECT_EQ(got.at(10, 10)[3], 0);
    EXPECT_EQ(got.at(500, 200)[3], 255);
    // The libraries place edges to a fraction of a pixel (a stroke of half a pixel, a box
    // mapped through logical units): the pixels on the edges are smoothed either way; all
    // others must be exact, transparent ones included.
    int worst = 0, compared = 0;
    for (int y = 0; y < got.height; ++y)
      for (int x = 0; x < got.width; ++x) {
        bool edge = false;
        for (const Rect& q : kDrawing)
          for (int e : {q.l, q.r})
            if (std::abs(x - e) <= 1 && y >= q.t - 1 && y <= q.b + 1) edge = true;
        for (const Rect& q : kDrawing)
          for (int e : {q.t, q.b})
            if (std::abs(y - e) <= 1 && x >= q.l - 1 && x <= q.r + 1) edge = true;
        if (edge) continue;
        ++compared;
        const uint8_t *a = got.at(x, y), *b = want.at(x, y);
        if (a[3] != b[3]) worst = 255;
        else if (a[3] != 0)
          for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
      }
    EXPECT_GT(compared, 1900000);
    EXPECT_EQ(worst, 0);
  }
}

TEST(Metafile, TheSizeRuleReducesLargePicturesInProportion) {
  struct Case {
    int w, h;
    int wantW, wantH;
  } cases[] = {
      {10000, 10000, 8000, 8000},  // the area limit first; 8000 is also the side limit
      {12000, 3000, 8000, 2000},   // the side limit
      {3000, 12000, 2000, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::string path = TempPath("big.emf");
    WriteFileBytes(path, EMF(c.w, c.h, {{0, 0, 10, 10, 0xFF}}));
    // The parameter probe runs the same rule without drawing 64 million pixels.
    TLvBitmap bmp;
    TImageIO io(&bmp);
    ASSERT_TRUE(io.ParamsFromFile(path)) << io.LoadStatus().Text();
    EXPECT_EQ(io.Params.Width, c.wantW);
    EXPECT_EQ(io.Params.Height, c.wantH);
  }
  // The rule itself, with the target size and the faults of 32-bit arithmetic.
  struct Rule {
    int64_t w, h, W, H;
    int64_t wantW, wantH;
  } rules[] = {
      {2000, 1000, -1, -1, 2000, 1000},
      {2000, 1000, 500, 500, 500, 250},     // fitted, proportions kept
      {2000, 1000, -1, 300, 600, 300},      // width from the height
      {2000, 1000, 300, -1, 300, 150},      // height from the width
      {2000, 1000, 0, 300, 2000, 1000},     // a side of 0 is not a request
      {60000, 1, -1, -1, 8000, 1},          // a side reduced to 0 becomes 1
      {1, 60000, 40, -1, 1, 8000},
      {70000, 70000, -1, -1, 8000, 8000},   // 4.9e9 pixels: no 32-bit overflow
      {1, 1, 2000000000, 2000000000, 8000, 8000},
  };
  for (const Rule& r : rules) {
    TLvMetafileSize s = LvMetafileOutputSize(r.w, r.h, r.W, r.H, true, 8000, 64000000);
    EXPECT_EQ(s.Width, r.wantW) << r.w << "x" << r.h << " for " << r.W << "x" << r.H;
    EXPECT_EQ(s.Height, r.wantH) << r.w << "x" << r.h << " for " << r.W << "x" << r.H;
  }
}

TEST(Metafile, DamagedHeadersAndRecordsFailWithTheirReasons) {
  Bytes emf = EMF(200, 100, kDrawing);
  Bytes wmf = WMF(200, 100, kDrawing);
  auto with = [](Bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"zero.emf", EMF(0, 100, kDrawing), "width or height of 0"},
      {"cut.emf", Bytes(emf.begin(), emf.end() - 20), "end record"},
      {"huge-record.emf", with(emf, 108 + 4, 0x7FFFFFF0u), "does not fit"},
      {"odd-record.emf", with(emf, 108 + 4, 10), "does not fit"},
      {"header-size.emf", with(emf, 4, 1u << 30), "header size"},
      // The drawing library reads the description where the header says, up to its zero.
      {"description-past.emf", with(with(emf, 60, 40), 64, 100), "description"},
      {"description-unended.emf", with(emf, 64, 100), "description"},
      {"zero-inch.wmf", [&] { Bytes b = wmf; b[14] = b[15] = 0; return b; }(), "units per inch"},
      {"cut.wmf", Bytes(wmf.begin(), wmf.end() - 6), "end record"},
      {"huge-record.wmf", with(wmf, 22 + 18, 0x40000000u), "does not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempPath(c.name);
    WriteFileBytes(path, c.file);
    TLvBitmap bmp;
    TImageIO io(&bmp);
    EXPECT_FALSE(io.LoadFromFile(path, ExtensionOf(path) == "emf" ? ioEMF : ioWMF));
    EXPECT_EQ(io.LoadStatus().Result, lvlrInvalidData);
    EXPECT_NE(io.LoadStatus().Message.find(c.reason), std::string::npos) << io.LoadStatus().Message;
  }
}
