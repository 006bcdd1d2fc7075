/*
 * Flattens a layer list into one picture by blending rows of floats from 0 to 1. LvMergeLayers
 * first gathers what it needs of the layers into Source records, then hands bands of rows to a
 * work pool. Within a row the first source is written straight into the row buffers; later ones
 * are fetched into scratch buffers, shaped by their mask and laid over by ComposeRow. The
 * separable formulas stand once, in LV_SEPARABLE, which generates the functors, the row dispatch
 * and LvBlendChannel. Bands write separate output rows and share one atomic flag, which decides at
 * the end whether the alpha channel stays.
 */
#include "layermerge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "settings.h"
#include "workpool.h"

namespace {

inline float Clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

inline float Multiply(float b, float s) { return b * s; }
inline float Screen(float b, float s) { return b + s - b * s; }
// The two halves meet at s = 0.5, where Multiply(b, 1) and Screen(b, 0) both give b, so a mid-grey
// layer changes nothing.
inline float HardLight(float b, float s) { return s <= 0.5f ? Multiply(b, 2 * s) : Screen(b, 2 * s - 1); }
// The test on b comes first, so a black backdrop stays black even under a white layer; the test on
// s keeps the divisor above 0. With b = 0.2 and s = 0.5 the result is 0.4.
inline float ColorDodge(float b, float s) {
  if (b <= 0) return 0;
  if (s >= 1) return 1;
  return std::min(1.0f, b / (1 - s));
}
// The mirror image of ColorDodge: a white backdrop stays white even under a black layer, and s = 0
// never reaches the division. With b = 0.8 and s = 0.5 the result is 1 - 0.4 = 0.6.
inline float ColorBurn(float b, float s) {
  if (b >= 1) return 1;
  if (s <= 0) return 0;
  return 1 - std::min(1.0f, (1 - b) / s);
}
// Both halves give b at s = 0.5. In the upper half the polynomial and the square root meet at b =
// 0.25, where each is 0.5, so there is no jump.
inline float SoftLight(float b, float s) {
  if (s <= 0.5f) return b - (1 - 2 * s) * b * (1 - b);
  float d = b <= 0.25f ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
  return b + (2 * s - 1) * (d - b);
}

// Separable operations as functors, so that the row loop is compiled once per operation.
#define LV_SEPARABLE(X)                                                                      \
  X(lvlNormal, s)                                                                            \
  X(lvlSub, std::fabs(b - s))                                                                \
  X(lvlDiv, s <= 0 ? (b <= 0 ? 0.0f : 1.0f) : std::min(1.0f, b / s))                         \
  X(lvlMul, b * s)                                                                           \
  X(lvlMAX, std::max(b, s))                                                                  \
  X(lvlMIN, std::min(b, s))                                                                  \
  X(lvlScreen, Screen(b, s))                                                                 \
  X(lvlExclusion, b + s - 2 * b * s)                                                         \
  X(lvlOverlay, HardLight(s, b))                                                             \
  X(lvlHardLight, HardLight(b, s))                                                           \
  X(lvlXFader, SoftLight(b, s))                                                              \
  X(lvlColorEdge, ColorDodge(b, s))                                                          \
  X(lvlColorBurn, ColorBurn(b, s))                                                           \
  X(lvlGlow, s <= 0.5f ? ColorBurn(b, 2 * s) : ColorDodge(b, 2 * s - 1))                     \
  X(lvlEat, s <= 0.5f ? std::min(b, 2 * s) : std::max(b, 2 * s - 1))                         \
  X(lvlStamp, Clamp01(b + 2 * s - 1))                                                        \
  X(lvlAdd, std::min(1.0f, b + s))                                                           \
  X(lvlLinearBurn, std::max(0.0f, b + s - 1))                                                \
  X(lvlSubtract, std::max(0.0f, b - s))                                                      \
  X(lvlHardMix, b + s >= 1 ? 1.0f : 0.0f)

// Apply is static and its operation is a type, so ComposeSeparable can inline the formula in its
// pixel loop. The backdrop is marked maybe_unused because lvlNormal ignores it.
#define LV_FUNCTOR(OP, EXPR) \
  struct F_##OP {            \
    static float Apply([[maybe_unused]] float b, float s) { return EXPR; } \
  };
LV_SEPARABLE(LV_FUNCTOR)
#undef LV_FUNCTOR

inline float Lum(TLvBlendRGB c) { return 0.3f * c.r + 0.59f * c.g + 0.11f * c.b; }

// Brings channels outside 0 to 1 back by pulling the colour toward its luminosity l; one factor
// for the three channels leaves l unchanged. {1.2, 0.5, 0.5} has l = 0.71 and k = 0.29 / 0.49,
// which gives about {1, 0.586, 0.586}.
TLvBlendRGB ClipColor(TLvBlendRGB c) {
  float l = Lum(c);
  float n = std::min({c.r, c.g, c.b}), x = std::max({c.r, c.g, c.b});
  // In a grey colour l can equal n, so the second test keeps the division from a zero divisor; the
  // clamp at the end still brings such a colour into range.
  if (n < 0 && l - n > 0) {
    float k = l / (l - n);
    c = {l + (c.r - l) * k, l + (c.g - l) * k, l + (c.b - l) * k};
  }
  if (x > 1 && x - l > 0) {
    float k = (1 - l) / (x - l);
    c = {l + (c.r - l) * k, l + (c.g - l) * k, l + (c.b - l) * k};
  }
  return {Clamp01(c.r), Clamp01(c.g), Clamp01(c.b)};
}

// The weights in Lum add up to 1, so adding d to each channel moves the luminosity by exactly d.
// The shift can push channels out of range, hence ClipColor.
TLvBlendRGB SetLum(TLvBlendRGB c, float l) {
  float d = l - Lum(c);
  return ClipColor({c.r + d, c.g + d, c.b + d});
}

inline float Sat(TLvBlendRGB c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }

// Stretches the channels so that the lowest becomes 0 and the highest s, with the middle one in
// proportion. The pointers are sorted, not the values, so results land in the right channels:
// {0.2, 0.6, 0.4} with s = 0.8 gives {0, 0.8, 0.4}. A grey colour has no hue to stretch and
// becomes black.
TLvBlendRGB SetSat(TLvBlendRGB c, float s) {
  float* v[3] = {&c.r, &c.g, &c.b};
  // Order the channels: lo <= mid <= hi.
  if (*v[0] > *v[1]) std::swap(v[0], v[1]);
  if (*v[1] > *v[2]) std::swap(v[1], v[2]);
  if (*v[0] > *v[1]) std::swap(v[0], v[1]);
  // Copied before the writes below, which go through the same pointers into c.
  float lo = *v[0], hi = *v[2];
  if (hi > lo) {
    *v[1] = (*v[1] - lo) * s / (hi - lo);
    *v[2] = s;
  } else {
    *v[1] = *v[2] = 0;
  }
  *v[0] = 0;
  return c;
}

// SetLum is applied last because SetSat shifts the luminosity. In the hue, colour and saturation
// cases the backdrop's luminosity survives; in the luminosity case the layer's does.
TLvBlendRGB NonSeparable(TLvRenderOperation op, TLvBlendRGB b, TLvBlendRGB s) {
  switch (op) {
    case lvlHue: return SetLum(SetSat(s, Sat(b)), Lum(b));
    case lvlSaturation: return SetLum(SetSat(b, Sat(s)), Lum(b));
    case lvlColor: return SetLum(s, Lum(b));
    case lvlLuminosity: return SetLum(b, Lum(s));
    default: return s;
  }
}

// ---- one row of the merge

struct Row {
  // Four planes of equal length. The colours are not multiplied by the coverage in a, and the
  // struct owns nothing: the buffers belong to the band that is being worked on.
  float* r;
  float* g;
  float* b;
  float* a;
};

// Lays n pixels of the layer (colour cs, coverage as) over the row.
// Normal blending needs no blend term: the layer's colour moves the row toward itself.
void ComposeNormal(Row d, const float* sr, const float* sg, const float* sb, const float* as, int n) {
  for (int i = 0; i < n; ++i) {
    const float s = as[i];
    // Besides saving work, this keeps ar above 0 for the division: with both coverages at 0 it
    // would be 0 / 0.
    if (s <= 0) continue;
    const float ab = d.a[i];
    const float ar = ab + s - ab * s;
    // The layer's share of the united coverage. Over a bare backdrop it is 1 and the layer's
    // colour replaces the old one; with ab = 0.5 and s = 0.5, ar is 0.75 and t is 2/3.
    const float t = s / ar;
    d.r[i] += t * (sr[i] - d.r[i]);
    d.g[i] += t * (sg[i] - d.g[i]);
    d.b[i] += t * (sb[i] - d.b[i]);
    d.a[i] = ar;
  }
}

template <class F>
void ComposeSeparable(Row d, const float* sr, const float* sg, const float* sb, const float* as, int n) {
  for (int i = 0; i < n; ++i) {
    const float s = as[i];
    if (s <= 0) continue;
    const float ab = d.a[i];
    const float ar = ab + s - ab * s;
    const float t = s / ar, u = 1 - ab;
    float& r = d.r[i];
    float& g = d.g[i];
    float& b = d.b[i];
    // Multiply with r = 0.4, sr = 0.5 and both coverages 0.5: the source term is 0.5 * 0.5 + 0.5 *
    // 0.2 = 0.35, and the result is 0.4 / 3 + 0.35 * 2 / 3, about 0.367.
    r = (1 - t) * r + t * (u * sr[i] + ab * F::Apply(r, sr[i]));
    g = (1 - t) * g + t * (u * sg[i] + ab * F::Apply(g, sg[i]));
    b = (1 - t) * b + t * (u * sb[i] + ab * F::Apply(b, sb[i]));
    d.a[i] = ar;
  }
}

void ComposeNonSeparable(TLvRenderOperation op, Row d, const float* sr, const float* sg, const float* sb,
                         const float* as, int n) {
  for (int i = 0; i < n; ++i) {
    TLvBlendRGB cb{d.r[i], d.g[i], d.b[i]};
    // The coverage goes in by reference and is updated in place, so only the colour has to be
    // copied back.
    LvCompose(op, cb, d.a[i], TLvBlendRGB{sr[i], sg[i], sb[i]}, as[i]);
    d.r[i] = cb.r;
    d.g[i] = cb.g;
    d.b[i] = cb.b;
  }
}

void ComposeRow(TLvRenderOperation op, Row d, const float* sr, const float* sg, const float* sb, const float* as,
                int n) {
  // Normal is also in the list below, but ComposeNormal reaches the same result with less
  // arithmetic. Choosing the operation here, once a span, keeps the switch out of the pixel loops.
  if (op == lvlNormal) return ComposeNormal(d, sr, sg, sb, as, n);
  switch (op) {
#define LV_CASE(OP, EXPR) \
  case OP:                \
    ComposeSeparable<F_##OP>(d, sr, sg, sb, as, n); \
    return;
    LV_SEPARABLE(LV_CASE)
#undef LV_CASE
    default:
      // The four whole-colour operations come here, and so do values out of range, which end up
      // blending like lvlNormal.
      ComposeNonSeparable(op, d, sr, sg, sb, as, n);
  }
}

float ToUnit(uint8_t v) { return v * (1.0f / 255); }
// Clamping comes before the cast, since converting a float that does not fit the byte is
// undefined. Adding 0.5 rounds to nearest: 0.5 becomes 128.
uint8_t ToByte(float v) { return static_cast<uint8_t>(Clamp01(v) * 255 + 0.5f); }

// What the merge needs of one layer, fetched before the rows are shared out.
struct Source {
  // Read through the const rows only: the rows of a copied bitmap are shared until written,
  // and a write access from several threads would unshare them at once.
  TLvImageLayer* layer = nullptr;
  const TLvBitmap* bitmap = nullptr;
  // Null when the layer has no alpha channel; its pixels then count as opaque.
  const TLvBitmap* alpha = nullptr;
  TLvImageLayer* mask = nullptr;
  const TLvBitmap* maskBitmap = nullptr;
  float opacity = 1;
  int64_t x = 0, y = 0;  // position relative to layer 0: positions may lie far apart
  int64_t w = 0, h = 0;  // shown size
};

// Both factors are clamped first, so the result stays within 0 to 1. Opacity 0.5 with Transparency
// 128 gives 64 / 255, about 0.25.
float LayerOpacity(const TLvImageLayer& l) {
  return float(std::clamp(l.Opacity, 0.0, 1.0) * std::clamp(l.Transparency, 0, 255) / 255.0);
}

}  // namespace

bool LvIsSeparable(TLvRenderOperation op) {
  return !(op == lvlHue || op == lvlSaturation || op == lvlColor || op == lvlLuminosity);
}

float LvBlendChannel(TLvRenderOperation op, float b, float s) {
  switch (op) {
#define LV_CASE(OP, EXPR) \
  case OP:                \
    return F_##OP::Apply(b, s);
    LV_SEPARABLE(LV_CASE)
#undef LV_CASE
    default:
      return s;
  }
}

TLvBlendRGB LvBlendColor(TLvRenderOperation op, TLvBlendRGB b, TLvBlendRGB s) {
  if (!LvIsSeparable(op)) return NonSeparable(op, b, s);
  return {LvBlendChannel(op, b.r, s.r), LvBlendChannel(op, b.g, s.g), LvBlendChannel(op, b.b, s.b)};
}

void LvCompose(TLvRenderOperation op, TLvBlendRGB& cb, float& ab, TLvBlendRGB cs, float as) {
  if (as <= 0) return;
  const float ar = ab + as - ab * as;
  const float t = as / ar, u = 1 - ab;
  // Must come before cb is changed: the three channels of the blend are taken from the old
  // backdrop.
  TLvBlendRGB m = LvBlendColor(op, cb, cs);
  cb.r = (1 - t) * cb.r + t * (u * cs.r + ab * m.r);
  cb.g = (1 - t) * cb.g + t * (u * cs.g + ab * m.g);
  cb.b = (1 - t) * cb.b + t * (u * cs.b + ab * m.b);
  ab = ar;
}

// The layers are only read. `out` must not be a bitmap of the list, because it is allocated before
// the rows are fetched. An empty layer 0 also answers false.
bool LvMergeLayers(TLvLayerList& list, TLvBitmap& out) {
  TLvImageLayer& base = list[0];
  TLvBitmap& dst = base.Bitmap();
  const int w = dst.Width(), h = dst.Height();
  if (w <= 0 || h <= 0) return false;

  // Layer 0 first, then every layer that shows; a mask goes with the layer before it.
  std::vector<Source> sources;
  for (int i = 0; i < list.Count(); ++i) {
    TLvImageLayer& l = list[i];
    if (l.IsMask) {
      // A mask binds only when the entry directly before it is the source just added. After a
      // hidden layer it is dropped instead of falling on an earlier layer, and a mask that follows
      // another mask is ignored.
      if (!sources.empty() && !sources.back().mask && sources.back().layer == &list[i - 1] &&
          l.MaskEnabled && l.Width() > 0 && l.Height() > 0) {
        sources.back().mask = &l;
        sources.back().maskBitmap = &l.Bitmap();
      }
      continue;
    }
    // Layer 0 is kept even when hidden, because it sets the frame; its opacity of 0 below makes it
    // a bare backdrop.
    if (i > 0 && (!l.Visible || l.Width() <= 0 || l.Height() <= 0)) continue;
    Source s;
    s.layer = &l;
    s.bitmap = &l.Bitmap();
    s.alpha = l.Bitmap().HasAlphaChannel() ? l.Bitmap().AlphaChannel() : nullptr;
    s.opacity = (i == 0 && !l.Visible) ? 0.0f : LayerOpacity(l);
    // Widened before subtracting, since the difference of two int positions may not fit an int.
    s.x = i == 0 ? 0 : int64_t(l.PosX) - base.PosX;
    s.y = i == 0 ? 0 : int64_t(l.PosY) - base.PosY;
    s.w = i == 0 ? w : l.ShownWidth();
    s.h = i == 0 ? h : l.ShownHeight();
    sources.push_back(s);
  }

  if (!out.Allocate(w, h, lv24RGB)) return false;
  TLvBitmap* outAlpha = out.AlphaChannel();
  // Several bands may set it at the same time, but it only ever goes from false to true.
  std::atomic<bool> translucent{false};

  auto rows = [&](int64_t y0, int64_t y1) {
    // The scratch buffers belong to one call, so bands do not touch each other's. The four planes
    // lie one after another: with w = 100 they start at 0, 100, 200 and 300.
    std::vector<float> work(size_t(w) * 4);
    Row d{work.data(), work.data() + w, work.data() + 2 * w, work.data() + 3 * w};
    std::vector<float> sr(w), sg(w), sb(w), sa(w);
    std::vector<TRGB> rgb;
    std::vector<uint8_t> maskRow;
    std::vector<int> xmap;
    bool seeThrough = false;
    for (int64_t y = y0; y < y1; ++y) {
      // Coverage 0 marks the row as bare. The colours need no clearing, because composing over
      // coverage 0 takes the layer's own colour.
      std::fill(d.a, d.a + w, 0.0f);
      for (size_t k = 0; k < sources.size(); ++k) {
        const Source& s = sources[k];
        const int64_t ly = y - s.y;
        if (ly < 0 || ly >= s.h) continue;
        // Cuts the layer to the picture. A layer at x = -20, 50 wide, over a picture 100 wide
        // covers columns 0 to 29, and its first visible column sx0 is 20.
        const int x0 = int(std::clamp<int64_t>(s.x, 0, w)), x1 = int(std::clamp<int64_t>(s.x + s.w, 0, w));
        if (x0 >= x1) continue;
        const int bw = s.bitmap->Width(), bh = s.bitmap->Height();
        const bool stretched = bw != s.w || bh != s.h;
        // Nearest row, rounded down. Since ly is below s.h, sy stays below bh: 100 rows shown at
        // 50 map row 49 to 98.
        const int sy = int(stretched ? ly * bh / s.h : ly);
        const uint8_t* a = s.alpha ? s.alpha->GetScanline(sy) : nullptr;
        const int n = x1 - x0;
        const int64_t sx0 = x0 - s.x;  // the span's first column in the layer, unstretched
        // The layer's colours and coverage along the span: at the base into the row itself.
        float* cr = k == 0 ? d.r + x0 : sr.data();
        float* cg = k == 0 ? d.g + x0 : sg.data();
        float* cb = k == 0 ? d.b + x0 : sb.data();
        float* ca = k == 0 ? d.a + x0 : sa.data();
        // The direct path reads the bytes in the order blue, green, red; other formats and
        // stretched layers go through RowRGB.
        if (!stretched && s.bitmap->PixelFormat() == lv24RGB) {
          const uint8_t* p = s.bitmap->GetScanline(sy) + 3 * sx0;
          for (int i = 0; i < n; ++i, p += 3) {
            cb[i] = ToUnit(p[0]);
            cg[i] = ToUnit(p[1]);
            cr[i] = ToUnit(p[2]);
          }
          if (a)
            for (int i = 0; i < n; ++i) ca[i] = s.opacity * ToUnit(a[sx0 + i]);
          else
            std::fill(ca, ca + n, s.opacity);
        } else {
          rgb.resize(size_t(bw));
          s.bitmap->RowRGB(sy, rgb.data());
          xmap.resize(size_t(n));
          for (int i = 0; i < n; ++i) {
            const int64_t lx = sx0 + i;
            // A bitmap 10 wide shown at 20 maps column 7 to 3. The alpha below uses the same map,
            // so colour and coverage come from the same pixel.
            xmap[i] = int(stretched ? lx * bw / s.w : lx);
          }
          for (int i = 0; i < n; ++i) {
            const TRGB c = rgb[size_t(xmap[i])];
            cr[i] = ToUnit(c.r);
            cg[i] = ToUnit(c.g);
            cb[i] = ToUnit(c.b);
            ca[i] = s.opacity * (a ? ToUnit(a[xmap[i]]) : 1.0f);
          }
        }
        // The mask's levels along the span, in picture coordinates.
        if (s.mask) {
          const TLvImageLayer& ml = *s.mask;
          // Starts with the outside level and lets the mask's own pixels overwrite it where they
          // exist.
          maskRow.assign(size_t(n), uint8_t(std::clamp(ml.MaskOutside, 0, 255)));
          const int64_t my = y - (int64_t(ml.PosY) - base.PosY);
          if (my >= 0 && my < ml.Height()) {
            const TLvBitmap& mb = *s.maskBitmap;
            const int64_t mx = int64_t(ml.PosX) - base.PosX;
            const uint8_t* mrow = mb.GetScanline(int(my));
            const bool grey8 = mb.PixelFormat() == lv8g;
            for (int i = 0; i < n; ++i) {
              const int64_t px = x0 + i - mx;
              if (px < 0 || px >= ml.Width()) continue;
              // Formats other than lv8g give the green channel as the level.
              maskRow[i] = grey8 ? mrow[px] : mb.PixelRGB(int(px), int(my)).g;
            }
          }
          // Runs after the filling, so MaskOutside is inverted too: an outside level of 0 then
          // leaves the layer fully shown there.
          if (ml.MaskInverted)
            for (auto& v : maskRow) v = uint8_t(255 - v);
          for (int i = 0; i < n; ++i) ca[i] *= ToUnit(maskRow[i]);
        }
        // The first source already lies in the row, mask included, so its Operation is not used.
        if (k == 0) continue;
        Row at{d.r + x0, d.g + x0, d.b + x0, d.a + x0};
        ComposeRow(s.layer->Operation, at, sr.data(), sg.data(), sb.data(), sa.data(), n);
      }
      uint8_t* o = out.GetScanline(int(y));
      uint8_t* oa = outAlpha->GetScanline(int(y));
      for (int x = 0; x < w; ++x) {
        o[3 * x] = ToByte(d.b[x]);
        o[3 * x + 1] = ToByte(d.g[x]);
        o[3 * x + 2] = ToByte(d.r[x]);
        oa[x] = ToByte(d.a[x]);
        // Tests the rounded byte, not the float, so a coverage of 0.999 still counts as opaque.
        seeThrough |= oa[x] != 255;
      }
    }
    if (seeThrough) translucent = true;
  };
  // Rows are independent: bands of them go to the pool.
  const int64_t band = std::max<int64_t>(1, (int64_t(1) << 16) / std::max(1, w));
  // A band holds about 65536 pixels. A picture of 1000 x 600 gives bands of 65 rows and so 10
  // bands, the last with 15 rows.
  const int64_t bands = (h + band - 1) / band;
  TLvWorkPool pool(bands > 1 ? LvGlobalSettings().LayerThreads : 1);
  pool.ParallelFor(bands, [&](int64_t i) { rows(i * band, std::min<int64_t>(h, (i + 1) * band)); });
  if (!translucent) out.RemoveAlphaChannel();
  return true;
}
