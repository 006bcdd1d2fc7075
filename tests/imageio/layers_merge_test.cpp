// The layer merge: the blend formulas on a table of colour pairs, the compositing rule, and
// what a merge keeps of positions, opacity, hidden layers and masks.
#include "imageio/layermerge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

void Solid(TLvBitmap& b, int w, int h, TRGB c, int alpha = 255) {
  ASSERT_TRUE(b.Allocate(w, h, lv24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(b.GetScanline(y) + 3 * x, &c, 3);
  if (alpha != 255) b.AlphaChannel()->Fill(alpha);
}

TEST(LayerBlend, SeparableOperationsFollowTheirFormulas) {
  struct Case {
    TLvRenderOperation op;
    float b, s, want;
  } cases[] = {
      {lvlNormal, 0.2f, 0.7f, 0.7f},      {lvlMul, 0.5f, 0.5f, 0.25f},       {lvlScreen, 0.5f, 0.5f, 0.75f},
      {lvlOverlay, 0.25f, 0.5f, 0.25f},   {lvlOverlay, 0.75f, 0.5f, 0.75f},  {lvlHardLight, 0.5f, 0.25f, 0.25f},
      {lvlHardLight, 0.5f, 0.75f, 0.75f}, {lvlXFader, 0.25f, 0.75f, 0.375f}, {lvlXFader, 0.64f, 0.75f, 0.72f},
      {lvlXFader, 0.5f, 0.25f, 0.375f},   {lvlColorEdge, 0.25f, 0.5f, 0.5f}, {lvlColorEdge, 0.0f, 1.0f, 0.0f},
      {lvlColorEdge, 0.6f, 1.0f, 1.0f},   {lvlColorBurn, 0.75f, 0.5f, 0.5f}, {lvlColorBurn, 1.0f, 0.0f, 1.0f},
      {lvlColorBurn, 0.5f, 0.0f, 0.0f},   {lvlSub, 0.2f, 0.7f, 0.5f},        {lvlExclusion, 0.5f, 0.5f, 0.5f},
      {lvlExclusion, 0.2f, 0.5f, 0.5f},   {lvlMIN, 0.3f, 0.6f, 0.3f},        {lvlMAX, 0.3f, 0.6f, 0.6f},
      {lvlDiv, 0.25f, 0.5f, 0.5f},        {lvlDiv, 0.75f, 0.5f, 1.0f},       {lvlDiv, 0.3f, 0.0f, 1.0f},
      {lvlGlow, 0.5f, 0.25f, 0.0f},       {lvlGlow, 0.5f, 0.75f, 1.0f},      {lvlGlow, 0.75f, 0.375f, 0.666667f},
      {lvlEat, 0.8f, 0.25f, 0.5f},        {lvlEat, 0.2f, 0.75f, 0.5f},       {lvlEat, 0.4f, 0.6f, 0.4f},
      {lvlStamp, 0.5f, 0.75f, 1.0f},      {lvlStamp, 0.5f, 0.4f, 0.3f},      {lvlStamp, 0.2f, 0.1f, 0.0f},
      {lvlAdd, 0.5f, 0.75f, 1.0f},        {lvlAdd, 0.25f, 0.5f, 0.75f},      {lvlLinearBurn, 0.5f, 0.75f, 0.25f},
      {lvlLinearBurn, 0.25f, 0.5f, 0.0f}, {lvlSubtract, 0.75f, 0.5f, 0.25f}, {lvlSubtract, 0.25f, 0.5f, 0.0f},
      {lvlHardMix, 0.5f, 0.6f, 1.0f},     {lvlHardMix, 0.5f, 0.4f, 0.0f},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(LvBlendChannel(c.op, c.b, c.s), c.want, 1e-5) << RenderOperationName(c.op) << " " << c.b << " " << c.s;
}

TEST(LayerBlend, HueSaturationColourAndLuminosityWorkOnWholeColours) {
  const TLvBlendRGB red{1, 0, 0}, green{0, 1, 0}, grey{0.5f, 0.5f, 0.5f};
  struct Case {
    TLvRenderOperation op;
    TLvBlendRGB b, s, want;
  } cases[] = {
      {lvlLuminosity, red, green, {1, 0.414286f, 0.414286f}},
      {lvlColor, red, green, {0, 0.508475f, 0}},
      {lvlHue, red, green, {0, 0.508475f, 0}},
      {lvlSaturation, red, green, {1, 0, 0}},
      {lvlSaturation, grey, red, grey},
      {lvlHue, grey, red, grey},
      {lvlColor, grey, red, {1, 0.285714f, 0.285714f}},
      {lvlLuminosity, grey, grey, grey},
  };
  for (const auto& c : cases) {
    TLvBlendRGB r = LvBlendColor(c.op, c.b, c.s);
    EXPECT_NEAR(r.r, c.want.r, 1e-5) << RenderOperationName(c.op);
    EXPECT_NEAR(r.g, c.want.g, 1e-5) << RenderOperationName(c.op);
    EXPECT_NEAR(r.b, c.want.b, 1e-5) << RenderOperationName(c.op);
  }
}

TEST(LayerBlend, CompositingShowsTheLayerOverBareBackdropAndTheBlendOverCover) {
  // Multiply of 0.5 over 0.8: a half-covered backdrop takes half of each.
  TLvBlendRGB cb{0.8f, 0.8f, 0.8f};
  float ab = 0.5f;
  LvCompose(lvlMul, cb, ab, TLvBlendRGB{0.5f, 0.5f, 0.5f}, 0.5f);
  // ar = 0.75; Cr = (1 - 2/3) 0.8 + 2/3 (0.5 * 0.5 + 0.5 * 0.4)
  EXPECT_NEAR(ab, 0.75f, 1e-6);
  EXPECT_NEAR(cb.r, 0.8f / 3 + 2.0f / 3 * 0.45f, 1e-6);
  // Nothing laid down leaves everything as it was.
  TLvBlendRGB keep{0.3f, 0.2f, 0.1f};
  float ak = 0.4f;
  LvCompose(lvlScreen, keep, ak, TLvBlendRGB{1, 1, 1}, 0);
  EXPECT_EQ(ak, 0.4f);
  EXPECT_EQ(keep.r, 0.3f);
}

TEST(LayerMerge, OperationsMasksAndPositionsShapeTheMergedPicture) {
  TLvLayerList l(false);
  Solid(l[0].Bitmap(), 6, 2, TRGB{0, 0, 200});  // red 200
  // Multiply by grey 128 over columns 1..2, cut by the picture's left edge.
  l.Add("mul");
  Solid(l[1].Bitmap(), 3, 2, TRGB{128, 128, 128});
  l[1].PosX = -1;
  l[1].Operation = lvlMul;
  // Screen at half opacity, shaped by a mask that hides its second column; outside the mask
  // rectangle the mask's outside level (255) shows the layer.
  l.Add("screen");
  Solid(l[2].Bitmap(), 3, 1, TRGB{0, 255, 0});
  l[2].PosX = 3;
  l[2].Opacity = 0.5;
  l[2].Operation = lvlScreen;
  l.Add("mask");
  ASSERT_TRUE(l[3].Bitmap().Allocate(2, 1, lv8g));
  l[3].Bitmap().GetScanline(0)[0] = 255;
  l[3].Bitmap().GetScanline(0)[1] = 0;
  l[3].PosX = 3;
  l[3].IsMask = true;
  l[3].MaskOutside = 255;
  // Hidden: no effect; a disabled mask on it would not matter either.
  l.Add("hidden");
  Solid(l[4].Bitmap(), 6, 2, TRGB{9, 9, 9});
  l[4].Visible = false;
  ASSERT_TRUE(l.MergeAll());
  ASSERT_EQ(l.Count(), 1);
  TLvBitmap& b = l[0].Bitmap();
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{0, 0, 100}));  // 200 * 128 / 255 = 100.4
  EXPECT_EQ(b.PixelRGB(1, 1), (TRGB{0, 0, 100}));
  EXPECT_EQ(b.PixelRGB(2, 0), (TRGB{0, 0, 200}));
  EXPECT_EQ(b.PixelRGB(3, 0), (TRGB{0, 128, 200}));  // screen of green at half cover: 255 / 2
  EXPECT_EQ(b.PixelRGB(4, 0), (TRGB{0, 0, 200}));    // masked out
  EXPECT_EQ(b.PixelRGB(5, 0), (TRGB{0, 128, 200}));  // outside the mask
  EXPECT_EQ(b.PixelRGB(3, 1), (TRGB{0, 0, 200}));    // below the layer
}

TEST(LayerMerge, ResizedLayersAreStretchedAndTransparencyScalesTheCover) {
  TLvLayerList l(false);
  Solid(l[0].Bitmap(), 4, 2, TRGB{0, 0, 0}, 0);
  l.Add();
  ASSERT_TRUE(l[1].Bitmap().Allocate(2, 1, lv24RGB));
  uint8_t* r = l[1].Bitmap().GetScanline(0);
  r[0] = 10, r[1] = 20, r[2] = 30, r[3] = 40, r[4] = 50, r[5] = 60;
  l[1].ResizedWidth = 4;
  l[1].ResizedHeight = 2;
  l[1].Transparency = 102;  // 0.4
  ASSERT_TRUE(l.MergeAll());
  TLvBitmap& b = l[0].Bitmap();
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.PixelRGB(1, 1), (TRGB{10, 20, 30}));
  EXPECT_EQ(b.PixelRGB(2, 0), (TRGB{40, 50, 60}));
  EXPECT_EQ(b.AlphaChannel()->GetScanline(1)[3], 102);
}

TEST(LayerMerge, ACopiedListMergesOnSharedRowsAsTheOriginalDoes) {
  // Large enough for several bands of rows on the pool; the copy shares the source's rows.
  TLvLayerList source(false);
  Solid(source[0].Bitmap(), 640, 400, TRGB{10, 20, 30});
  for (int i = 1; i < 6; ++i) {
    source.Add();
    Solid(source[i].Bitmap(), 300, 250, TRGB{uint8_t(40 * i), 90, uint8_t(200 - 30 * i)}, 100 + 20 * i);
    source[i].PosX = 60 * i - 50;
    source[i].PosY = 30 * i;
    source[i].Operation = i % 2 ? lvlScreen : lvlMul;
  }
  TLvLayerList copy(false);
  copy.Assign(source);
  ASSERT_TRUE(copy.MergeAll());
  ASSERT_TRUE(source.MergeAll());
  TLvBitmap& a = source[0].Bitmap();
  TLvBitmap& b = copy[0].Bitmap();
  for (int y = 0; y < 400; ++y) ASSERT_EQ(0, std::memcmp(a.GetScanline(y), b.GetScanline(y), 640 * 3)) << y;
}

}  // namespace
