// Photoshop layers: against ImageMagick's decode of each layer, the hand-off to a view, the
// composition of documents saved without a merged picture, and the layer section's damage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include "imageio/formats/psd/psd.h"
#include "imageio/imageio.h"
#include "imageio/layermerge.h"
#include "support/layerview.h"
#include "support/psdbuild.h"
#include "support/testutil.h"

namespace {

using lvtest::PsdChannel;
using lvtest::PsdDoc;
using lvtest::PsdLayer;
using lvtest::RGBA;

// Collects what the layer reader delivers for one stream. The constructor hands InitProgress the
// addresses of aborting and status, so the object should stay where it was built. Read resets
// neither the flag nor the list itself, which is why the tests build a fresh Layers for each
// stream.
struct Layers {
  TIOParams params;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec prog;
  std::vector<std::unique_ptr<TLvImageLayer>> list;
  Layers() { InitProgress(prog, nullptr, &aborting, nullptr, &status); }
  bool Read(const std::vector<uint8_t>& b) {
    TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
    ReadPSDStream(s, nullptr, params, &list, true, prog);
    // Success is judged by the abort flag alone; the reason for a failure is then found in status.
    return !aborting;
  }
};

// Row-major samples, so pixel (x, y) sits at index y * w + x. The cast wraps modulo 256, and the
// seed keeps neighbouring channels apart: Plane(4, 4, 2)[15] is 33 + 87 + 74 = 194.
std::vector<uint8_t> Plane(int w, int h, int seed) {
  std::vector<uint8_t> p;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.push_back(uint8_t(x * 11 + y * 29 + seed * 37));
  return p;
}

// The colour channels use seed, seed + 1 and seed + 2, and the alpha seed + 5, so a test can
// rebuild the expected samples with Plane alone. The alpha, when asked for, is the channel at
// index 3; the composition test relies on that. The name carries the seed, as in "layer 1".
PsdLayer Layer(int left, int top, int w, int h, int compression, bool alpha, int seed) {
  PsdLayer l;
  l.left = left, l.top = top, l.right = left + w, l.bottom = top + h;
  for (int c = 0; c < 3; ++c) l.channels.push_back({c, Plane(w, h, seed + c), compression});
  if (alpha) l.channels.push_back({-1, Plane(w, h, seed + 5), compression});
  l.name = "layer " + std::to_string(seed);
  return l;
}

TEST(PSDLayers, EachLayerAgreesWithImageMagick) {
  // Fixed seeds make the plasma repeatable. The three pictures differ in size and place so that
  // mixed-up layers show; the third also has a horizontal alpha ramp and a negative X, which puts
  // part of it outside the document.
  const std::string layers =
      "\\( -seed 1 -size 30x20 plasma:fractal \\) "
      "\\( -seed 2 -size 12x9 plasma:fractal -set page +5+6 -set label Second \\) "
      "\\( -seed 3 -size 10x10 plasma:fractal -alpha set -channel A -fx 'i/w' +channel -set page -3+14 \\) ";
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"rle", layers + "\\( -clone 0--1 -background none -flatten \\) -insert 0 -depth 8 -compress RLE"},
      {"raw", layers + "\\( -clone 0--1 -background none -flatten \\) -insert 0 -depth 8 -compress None"},
      {"grey", layers + "\\( -clone 0--1 -background none -flatten \\) -insert 0 -colorspace Gray -depth 8"},
      {"deep", layers + "\\( -clone 0--1 -background none -flatten \\) -insert 0 -depth 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = lvtest::MagickMake(c.args, std::string("layers-") + c.name + ".psd");
    Layers l;
    ASSERT_TRUE(l.Read(lvtest::ReadFileBytes(path))) << l.status.Text();
    ASSERT_EQ(l.list.size(), 3u);
    // identify prints a line per picture, and the first belongs to the flattened one that -insert
    // 0 put in front. That pair is read and dropped before the loop, or the places would be off by
    // one layer.
    std::string pages = lvtest::Capture("identify -format '%X %Y\\n' " + path);
    std::istringstream in(pages);
    std::string x, y;
    in >> x >> y;  // the merged picture's
    for (size_t i = 0; i < l.list.size(); ++i) {
      SCOPED_TRACE(i);
      TLvImageLayer& layer = *l.list[i];
      in >> x >> y;
      // The offsets come with an explicit sign, as in +5 or -3, which std::stoi accepts.
      EXPECT_EQ(layer.PosX, std::stoi(x));
      EXPECT_EQ(layer.PosY, std::stoi(y));
      // Index 0 in the file is the merged picture, so layer i is picture i + 1.
      RGBA want = lvtest::DecodeWithMagick(path, int(i) + 1);
      // ImageMagick rounds 16-bit samples to 8 bits; the high byte is taken here.
      EXPECT_LE(lvtest::MaxDiff(lvtest::FromBitmap(layer.Bitmap()), want), std::string(c.name) == "deep" ? 1 : 0);
      // The command gives an alpha to the third layer alone; the two opaque ones must not gain a
      // channel.
      EXPECT_EQ(layer.Bitmap().HasAlphaChannel(), i == 2);
    }
    EXPECT_EQ(l.list[1]->Name, "Second");
    ASSERT_EQ(l.params.PSD_Layers.size(), 3u);
    EXPECT_EQ(l.params.PSD_Layers[2].PosX, -3);
    // The width stays the full 10 although three columns lie left of the document: the layer is
    // not clipped.
    EXPECT_EQ(l.params.PSD_Layers[2].Width, 10);
  }
}

TEST(PSDLayers, TheViewReceivesTheLayersOverADocumentSizedBackground) {
  PsdDoc d;
  d.cols = 8, d.rows = 6;
  d.layers.push_back(Layer(2, 1, 4, 3, lvtest::kPsdRLE, true, 1));
  d.layers.push_back(Layer(-2, 3, 5, 5, lvtest::kPsdRaw, false, 2));
  d.layers[1].key = "mul ";
  d.layers[1].opacity = 128;
  d.layers[1].flags = 2;
  // The merged planes use seeds 0 to 2, unlike both layers, so a view filled from the wrong source
  // would show different samples.
  for (int c = 0; c < 3; ++c) d.merged.push_back(Plane(8, 6, c));
  std::vector<uint8_t> b = lvtest::BuildPsd(d);

  lvtest::TLayerListView view;
  // The view starts with a 3x3 layer, so that the later width of 8 proves this one was replaced
  // and not kept beside the new ones.
  view.layers[0].Bitmap().Allocate(3, 3, lv24RGB);
  TImageIO io(&view);
  io.Params.PSD_LoadLayers = true;
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io.LoadFromStreamPSD(s)) << io.LoadStatus().Text();
  TLvLayerList& l = view.layers;
  // Two layers from the file plus the background at index 0, which is why the file's layers are
  // checked at 1 and 2.
  ASSERT_EQ(l.Count(), 3);
  EXPECT_TRUE(l[0].Locked);
  EXPECT_EQ(l[0].Width(), 8);
  // Transparent at its first pixel: the background is an empty sheet and not the merged picture.
  EXPECT_EQ(l[0].Bitmap().AlphaChannel()->GetScanline(0)[0], 0);
  EXPECT_EQ(l[1].PosX, 2);
  EXPECT_EQ(l[1].Name, "layer 1");
  EXPECT_EQ(l[1].Bitmap().Location(), lvTBitmap);
  EXPECT_EQ(l[2].PosX, -2);
  EXPECT_EQ(l[2].Operation, lvlMul);
  EXPECT_NEAR(l[2].Opacity, 128 / 255.0, 1e-9);
  EXPECT_FALSE(l[2].Visible);
  // Pixel (0, 0) of this layer lies at (-2, 3) in the document, so its value, 74, also shows that
  // the columns off the canvas are kept.
  EXPECT_EQ(l[2].Bitmap().PixelRGB(0, 0).r, Plane(5, 5, 2)[0]);

  // Without the option the view gets the merged picture, and keeps its layer list.
  lvtest::TLayerListView plain;
  TImageIO io2(&plain);
  TLvReadOnlyMemoryStream s2(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io2.LoadFromStreamPSD(s2));
  EXPECT_EQ(plain.layers.Count(), 1);
  EXPECT_EQ(plain.layers[0].Width(), 8);
}

// The composition of a document, computed here with the blend formulas in doubles.
struct Canvas {
  // The sides must be declared before the vectors, whose initialisers multiply the members w and
  // h. Colours are not premultiplied and run from 0 to 1 like the alpha; the canvas starts as
  // transparent black.
  int w, h;
  std::vector<double> r, g, b, a;
  Canvas(int w_, int h_) : w(w_), h(h_), r(size_t(w * h)), g(size_t(w * h)), b(size_t(w * h)), a(size_t(w * h)) {}
  void Lay(int x, int y, double cr, double cg, double cb, double cover, double (*blend)(double, double)) {
    // Parts of a layer outside the canvas are dropped here. Stopping at zero cover also avoids 0 /
    // 0 in t when the canvas is still transparent at that pixel.
    if (x < 0 || y < 0 || x >= w || y >= h || cover <= 0) return;
    size_t i = size_t(y * w + x);
    // ar is the united coverage and t the share the source takes in it. With ab and cover both
    // 0.5, ar is 0.75 and t is 2/3; a normal source of 0.9 over 0.3 then gives 0.1 + 0.6 = 0.7.
    double ab = a[i], ar = ab + cover - ab * cover, t = cover / ar;
    double* ch[3] = {&r[i], &g[i], &b[i]};
    double s[3] = {cr, cg, cb};
    // The blend counts only as far as there is a backdrop: with ab at 0 the source colour goes in
    // unchanged. The backdrop is the first argument of blend, and the order matters for overlay.
    for (int k = 0; k < 3; ++k) *ch[k] = (1 - t) * *ch[k] + t * ((1 - ab) * s[k] + ab * blend(*ch[k], s[k]));
    a[i] = ar;
  }
};

TEST(PSDLayers, ADocumentWithoutMergedPictureIsComposedFromItsLayers) {
  PsdDoc d;
  d.cols = 9, d.rows = 7;
  // This resource carries the flag that sends the loader to the layers; the check of
  // PSD_HasMergedImage below confirms it was read.
  d.resources.push_back(lvtest::VersionInfo(false));
  d.layers.push_back(Layer(0, 0, 9, 7, lvtest::kPsdRLE, false, 1));
  d.layers.push_back(Layer(-3, 2, 7, 4, lvtest::kPsdZip, true, 2));  // crosses the left edge
  d.layers[1].key = "scrn";
  d.layers[1].opacity = 200;
  PsdLayer masked = Layer(4, -1, 5, 5, lvtest::kPsdZipPredicted, false, 3);
  masked.key = "over";
  masked.mask = true;
  // The mask covers columns 5 to 7 and rows 0 to 2, less than the layer does. Outside it the
  // default of 255 applies, so the layer shows there in full.
  masked.mleft = 5, masked.mtop = 0, masked.mright = 8, masked.mbottom = 3;
  masked.mdefault = 255;
  masked.channels.push_back({-2, Plane(3, 3, 9), lvtest::kPsdRLE});
  d.layers.push_back(masked);
  PsdLayer hidden = Layer(0, 0, 9, 7, lvtest::kPsdRaw, false, 4);
  // A hidden layer on top covering the whole document would change all pixels if it were composed;
  // the loop for the expected picture stops before it.
  hidden.flags = 2;
  d.layers.push_back(hidden);
  d.merged = {Plane(9, 7, 0), Plane(9, 7, 0), Plane(9, 7, 0)};  // ignored: the flag says none
  std::vector<uint8_t> b = lvtest::BuildPsd(d);

  TLvBitmap bmp;
  TImageIO io(&bmp);
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io.LoadFromStreamPSD(s)) << io.LoadStatus().Text();
  EXPECT_FALSE(io.Params.PSD_HasMergedImage);

  Canvas want(9, 7);
  auto normal = [](double, double s) { return s; };
  auto screen = [](double b, double s) { return b + s - b * s; };
  auto overlay = [](double b, double s) { return b <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s); };
  for (size_t li = 0; li < 3; ++li) {
    const PsdLayer& l = d.layers[li];
    const int lw = l.right - l.left, lh = l.bottom - l.top;
    for (int y = 0; y < lh; ++y)
      for (int x = 0; x < lw; ++x) {
        size_t i = size_t(y * lw + x);
        // Channel 3 can be an alpha or, in the masked layer, the mask, so its id is checked before
        // it counts as coverage.
        double cover = l.opacity / 255.0 * (l.channels.size() > 3 && l.channels[3].id == -1 ? l.channels[3].samples[i] / 255.0 : 1);
        if (l.mask) {
          // The mask's rectangle is in document coordinates. Layer pixel (1, 1) lies at (5, 0),
          // which is mask sample (0, 0).
          int mx = l.left + x - l.mleft, my = l.top + y - l.mtop;
          bool in = mx >= 0 && my >= 0 && mx < l.mright - l.mleft && my < l.mbottom - l.mtop;
          cover *= (in ? l.channels[3].samples[size_t(my * (l.mright - l.mleft) + mx)] : l.mdefault) / 255.0;
        }
        // The unary plus turns the lambdas into plain function pointers; their distinct closure
        // types could not otherwise share one conditional expression.
        want.Lay(l.left + x, l.top + y, l.channels[0].samples[i] / 255.0, l.channels[1].samples[i] / 255.0,
                 l.channels[2].samples[i] / 255.0, cover, li == 0 ? +normal : li == 1 ? +screen : +overlay);
      }
  }
  RGBA got = lvtest::FromBitmap(bmp);
  ASSERT_EQ(got.width, 9);
  int worst = 0;
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      size_t i = size_t(y * 9 + x);
      const uint8_t* p = got.at(x, y);
      worst = std::max({worst, std::abs(p[0] - int(std::lround(want.r[i] * 255))),
                        std::abs(p[1] - int(std::lround(want.g[i] * 255))),
                        std::abs(p[2] - int(std::lround(want.b[i] * 255))),
                        std::abs(p[3] - int(std::lround(want.a[i] * 255)))});
    }
  EXPECT_LE(worst, 1);
}

TEST(PSDLayers, DeepFloatAndLargeDocumentsDecodeEveryCompression) {
  struct Case {
    int version, depth, compression;
  } cases[] = {{1, 16, lvtest::kPsdZip}, {1, 16, lvtest::kPsdZipPredicted}, {2, 16, lvtest::kPsdRLE},
               {1, 32, lvtest::kPsdZipPredicted}, {2, 32, lvtest::kPsdRaw}, {2, 8, lvtest::kPsdZipPredicted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.depth) + "/" + std::to_string(c.compression));
    PsdDoc d;
    d.version = c.version, d.depth = c.depth, d.cols = 13, d.rows = 5;
    PsdLayer l;
    l.left = 1, l.top = 1, l.right = 12, l.bottom = 4;
    std::vector<uint8_t> v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = Plane(11, 3, k);
      // The fourth plane becomes the alpha, id -1. Samples widens the bytes to the depth, so v
      // keeps the 8-bit values the checks start from.
      l.channels.push_back({k == 3 ? -1 : k, lvtest::Samples(v[k], c.depth), c.compression});
    }
    d.layers.push_back(l);
    d.layers.push_back(l);  // two layers: both are read
    Layers r;
    r.params.NativePixelFormat = true;
    ASSERT_TRUE(r.Read(lvtest::BuildPsd(d))) << r.status.Text();
    ASSERT_EQ(r.list.size(), 2u);
    TLvBitmap& b = r.list[1]->Bitmap();
    const bool deep = c.depth > 8;
    ASSERT_EQ(b.PixelFormat(), deep ? lv48RGB : lv24RGB);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 11; ++x) {
        const uint8_t* p = b.GetScanline(y) + (deep ? 6 : 3) * x;
        const size_t i = size_t(y * 11 + x);
        for (int k = 0; k < 3; ++k) {
          // Deep pixels are read as red, green, blue with the low byte first; 8-bit pixels are
          // stored blue first, hence p[2 - k].
          unsigned got = deep ? unsigned(p[2 * k] | p[2 * k + 1] << 8) : p[2 - k];
          // Times 257 spreads a byte over 16 bits: 0x80 becomes 0x8080, and 255 becomes 65535.
          // Float samples are linear and expected with a gamma of 2.2, where the tolerance of 2
          // absorbs float rounding.
          unsigned want = c.depth == 8 ? v[k][i] : c.depth == 16 ? v[k][i] * 257u
                                        : unsigned(std::trunc(std::pow(v[k][i] / 255.0f, 1 / 2.2f) * 65535.0f));
          ASSERT_NEAR(double(got), double(want), c.depth == 32 ? 2 : 0) << x << "," << y << "," << k;
        }
        // Coverage is linear: no gamma for the alpha.
        ASSERT_EQ(b.AlphaChannel()->GetScanline(y)[x], v[3][i]);
      }
  }
}

TEST(PSDLayers, FloatSamplesOutsideTheRangeAreClamped) {
  PsdDoc d;
  d.depth = 32, d.cols = 4, d.rows = 1, d.channels = 3;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> vals = {nan, inf, -inf, 2.5f};
  d.merged = {lvtest::Floats(vals), lvtest::Floats({0, 0, 0, 0}), lvtest::Floats({1, 1, 1, 1})};
  TLvBitmap bmp;
  TImageIO io(&bmp);
  io.Params.NativePixelFormat = true;
  std::vector<uint8_t> b = lvtest::BuildPsd(d);
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io.LoadFromStreamPSD(s)) << io.LoadStatus().Text();
  const uint8_t* p = bmp.GetScanline(0);
  // Not-a-number and minus infinity end at 0, infinity and 2.5 at the maximum. These values sit in
  // the red plane, the one compared.
  const unsigned want[4] = {0, 65535, 0, 65535};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(unsigned(p[6 * x] | p[6 * x + 1] << 8), want[x]) << x;
}

TEST(PSDLayers, NamesMasksAndBlendKeysAreKeptAsTheRecordsSayThem) {
  PsdDoc d;
  d.cols = 6, d.rows = 6;
  d.negativeCount = true;
  PsdLayer a = Layer(0, 0, 2, 2, lvtest::kPsdRaw, false, 1);
  // 255 characters are the most a name with a one-byte length can hold.
  a.name = std::string(255, 'n');
  a.key = "lum ";
  PsdLayer u = Layer(1, 1, 2, 2, lvtest::kPsdRaw, false, 2);
  u.name = "plain";
  // The Unicode name must win over "plain" and arrive as UTF-8: two bytes for the umlaut, three
  // for the euro sign.
  u.unicodeName = u"Ebene \u00e4\u20ac";
  u.key = "lddg";
  u.mask = true;
  u.mleft = 0, u.mtop = 0, u.mright = 3, u.mbottom = 2;
  u.mflags = 2;  // disabled
  u.channels.push_back({-2, Plane(3, 2, 4), lvtest::kPsdRLE});
  d.layers = {a, u};
  Layers r;
  ASSERT_TRUE(r.Read(lvtest::BuildPsd(d))) << r.status.Text();
  // Two records give three entries, since a mask follows its layer as an entry of its own, even
  // when disabled.
  ASSERT_EQ(r.list.size(), 3u);
  EXPECT_EQ(r.list[0]->Name, std::string(255, 'n'));
  EXPECT_EQ(r.list[0]->Operation, lvlLuminosity);
  EXPECT_EQ(r.list[1]->Name, "Ebene \xc3\xa4\xe2\x82\xac");
  EXPECT_EQ(r.list[1]->Operation, lvlAdd);
  EXPECT_TRUE(r.list[2]->IsMask);
  EXPECT_FALSE(r.list[2]->MaskEnabled);
  EXPECT_EQ(r.list[2]->Width(), 3);
  EXPECT_EQ(r.list[2]->Bitmap().GetScanline(1)[2], Plane(3, 2, 4)[5]);
  // Follows from negativeCount above: the sign of the layer count is reported here and must not be
  // taken as part of the number.
  EXPECT_TRUE(r.params.PSD_HasPremultipliedAlpha);
}

TEST(PSDLayers, DamagedRecordsAreLeftOutOrRefusedWithTheirReason) {
  auto base = [] {
    PsdDoc d;
    d.cols = 6, d.rows = 6;
    d.layers = {Layer(0, 0, 3, 3, lvtest::kPsdRLE, false, 1), Layer(1, 1, 4, 4, lvtest::kPsdRLE, true, 2)};
    return d;
  };
  {
    // A layer whose right edge lies left of its left one goes, with its mask; the next stays.
    PsdDoc d = base();
    PsdLayer bad = Layer(0, 0, 2, 2, lvtest::kPsdRaw, false, 3);
    std::swap(bad.left, bad.right);
    bad.mask = true;
    bad.mright = 2, bad.mbottom = 2;
    bad.channels.push_back({-2, Plane(2, 2, 1), lvtest::kPsdRaw});
    // Placed between the good layers, so that the layer after it decodes properly only if the bad
    // one's channel data is stepped over by its exact length.
    d.layers.insert(d.layers.begin() + 1, bad);
    Layers r;
    ASSERT_TRUE(r.Read(lvtest::BuildPsd(d))) << r.status.Text();
    ASSERT_EQ(r.list.size(), 2u);
    EXPECT_EQ(r.list[1]->Name, "layer 2");
    EXPECT_FALSE(r.list[1]->IsMask);
    // The last pixel, 194, would differ if the reader had lost its place in the channel data.
    EXPECT_EQ(r.list[1]->Bitmap().PixelRGB(3, 3).r, Plane(4, 4, 2)[15]);
    EXPECT_FALSE(r.status.Warnings.empty());
  }
  {
    // PackBits rows whose runs pass the row's count are cut at the row's end.
    PsdDoc d = base();
    std::vector<uint8_t> b = lvtest::BuildPsd(d);
    Layers whole;
    ASSERT_TRUE(whole.Read(b));
    // Cut the file inside the second layer's channels: its rows end early, blank.
    b.resize(b.size() - 40);
    Layers cut;
    // The result is left unchecked on purpose of the test's scope: what counts is that the first
    // layer comes out as it does from the whole file.
    cut.Read(b);
    ASSERT_GE(cut.list.size(), 1u);
    EXPECT_EQ(cut.list[0]->Bitmap().PixelRGB(2, 2), whole.list[0]->Bitmap().PixelRGB(2, 2));
  }
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&, size_t records)> apply;
    bool refused;
  } damage[] = {
      // The first record starts after the count: 16 rect bytes, 2 for the channel count.
      {"channel count past the section", [](std::vector<uint8_t>& b, size_t at) { b[at + 16] = 0x7F; }, true},
      {"extra data past the section", [](std::vector<uint8_t>& b, size_t at) {
         // Skips the rectangle and channel count (18), three channel entries of 6 bytes and 12
         // bytes of blend data, 48 in all, to reach the extra data's length. Numbers are
         // big-endian, so changing the first byte makes it huge. The 3 holds because the first
         // layer of base() has no alpha.
         size_t extra = at + 18 + 3 * 6 + 12;
         b[extra] = 0x7F;
       }, true},
      {"layer count past the section", [](std::vector<uint8_t>& b, size_t at) { b[at - 2] = 0x7F; }, true},
  };
  {
    // Mask data too short for a rectangle: the mask is left out, the layer stays.
    PsdDoc d = base();
    // Eight bytes, where the four sides of a rectangle need sixteen. The mask's samples are still
    // in the file and must be passed over.
    d.layers[1].rawMask = {0, 0, 0, 0, 0, 0, 0, 2};
    d.layers[1].channels.push_back({-2, Plane(4, 4, 1), lvtest::kPsdRaw});
    Layers r;
    ASSERT_TRUE(r.Read(lvtest::BuildPsd(d))) << r.status.Text();
    ASSERT_EQ(r.list.size(), 2u);
    EXPECT_FALSE(r.list[1]->IsMask);
    EXPECT_FALSE(r.status.Warnings.empty());
  }
  for (const auto& dmg : damage) {
    SCOPED_TRACE(dmg.name);
    PsdDoc d = base();
    std::vector<uint8_t> b = lvtest::BuildPsd(d);
    // Header 26, colour data 4, resources 4, section length 4, info length 4, count 2.
    const size_t records = 26 + 4 + 4 + 4 + 4 + 2;
    dmg.apply(b, records);
    Layers r;
    bool ok = r.Read(b);
    EXPECT_EQ(ok, !dmg.refused) << r.status.Text();
    if (dmg.refused) EXPECT_EQ(r.status.Result, lvlrInvalidData) << r.status.Text();
  }
}

TEST(PSDLayers, AOneLayerDocumentTakesItsLayersTransparencyAtItsPlace) {
  PsdDoc d;
  d.cols = 6, d.rows = 4;
  d.layers = {Layer(2, 1, 3, 2, lvtest::kPsdRLE, true, 1)};
  for (int c = 0; c < 3; ++c) d.merged.push_back(Plane(6, 4, c));
  std::vector<uint8_t> b = lvtest::BuildPsd(d);
  TLvBitmap bmp;
  TImageIO io(&bmp);
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io.LoadFromStreamPSD(s)) << io.LoadStatus().Text();
  ASSERT_TRUE(bmp.HasAlphaChannel());
  // Layer gives its alpha seed + 5, so seed 1 leads to plane 6.
  const std::vector<uint8_t> alpha = Plane(3, 2, 6);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      bool in = x >= 2 && x < 5 && y >= 1 && y < 3;
      // Document coordinates are moved back into the layer: (3, 2) gives index 1 * 3 + 1 = 4.
      // Outside the layer the alpha must be 0, though the merged picture has colours there.
      EXPECT_EQ(bmp.AlphaChannel()->GetScanline(y)[x], in ? alpha[size_t((y - 1) * 3 + x - 2)] : 0) << x << "," << y;
    }
  EXPECT_EQ(bmp.PixelRGB(0, 0).r, Plane(6, 4, 0)[0]);  // the colours stay the merged picture's

  // A chosen layer alone, at its size.
  TLvBitmap one;
  TImageIO io2(&one);
  io2.Params.PSD_SelectLayer = "layer 1";
  TLvReadOnlyMemoryStream s2(b.data(), int64_t(b.size()));
  ASSERT_TRUE(io2.LoadFromStreamPSD(s2)) << io2.LoadStatus().Text();
  EXPECT_EQ(one.Width(), 3);
  // An unknown name must fail the load and not fall back to the merged picture.
  io2.Params.PSD_SelectLayer = "none such";
  TLvReadOnlyMemoryStream s3(b.data(), int64_t(b.size()));
  EXPECT_FALSE(io2.LoadFromStreamPSD(s3));
}

}  // namespace
