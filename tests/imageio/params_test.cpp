// The common part of the parameter record: defaults, metadata reset, copy, resolution.
#include "imageio/params.h"

#include <gtest/gtest.h>

#include "imageio/settings.h"

namespace {

// A record built on a bitmap takes its size from it, while one without an owner starts at zero.
// The second half fills fields of many kinds and expects the full reset to return them to their
// starting values.
TEST(Params, DefaultsAndTheOwnersSize) {
  TLvBitmap bmp;
  ASSERT_TRUE(bmp.Allocate(64, 32, lv24RGB));
  TIOParams p(&bmp);
  EXPECT_EQ(p.Width, 64);
  EXPECT_EQ(p.Height, 32);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_TRUE(p.GetMetaData);
  EXPECT_DOUBLE_EQ(p.ImageQuality, 0.8);
  TIOParams orphan;
  EXPECT_EQ(orphan.Width, 0);

  // The full reset undoes everything a read and a caller set.
  p.Filename = "x.bmp";
  p.FileType = ioBMP;
  p.SetDpi(72);
  p.SetImageIndex(3);
  p.SetImageCount(9);
  p.GetMetaData = false;
  p.Dict["k"] = "v";
  p.ColorMap.assign(4, TRGB{1, 2, 3});
  p.IPTC_Info.AddStringItem(2, 25, "kw");
  p.XMP_Info = "<x/>";
  p.InputICCProfile = {1, 2};
  p.SetDefaultParams();
  EXPECT_EQ(p.Filename, "");
  EXPECT_EQ(p.FileType, 0);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.ImageIndex(), 0);
  EXPECT_EQ(p.GIF_ImageCount(), 0);
  EXPECT_TRUE(p.GetMetaData);
  EXPECT_TRUE(p.Dict.empty());
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_EQ(p.XMP_Info, "");
  EXPECT_TRUE(p.InputICCProfile.empty());
}

// The index and the count are each shared by the formats: a value set through the general setter
// or a format's own one is read back through the others. A reader for one format therefore sees an
// index that was set for another.
TEST(Params, SharedIndexAndCountSetters) {
  TIOParams p;
  p.SetImageIndex(4);
  EXPECT_EQ(p.TIFF_ImageIndex(), 4);
  EXPECT_EQ(p.GIF_ImageIndex(), 4);
  EXPECT_EQ(p.ICO_ImageIndex(), 4);
  EXPECT_EQ(p.CUR_ImageIndex(), 4);
  p.SetCUR_ImageIndex(2);
  EXPECT_EQ(p.ImageIndex(), 2);
  p.SetImageCount(7);
  EXPECT_EQ(p.TIFF_ImageCount(), 7);
  EXPECT_EQ(p.GIF_ImageCount(), 7);
  EXPECT_EQ(p.AVI_FrameCount(), 7);
  EXPECT_EQ(p.MEDIAFILE_FrameCount(), 7);
  p.SetAVI_FrameCount(5);
  EXPECT_EQ(p.ImageCount(), 5);
}

// Without arguments ResetInfo empties the metadata but keeps what describes the picture or the
// caller's request: size, resolution, index and the thumbnail flag.
TEST(Params, ResetInfoClearsMetadataOnly) {
  TIOParams p;
  p.SetImageIndex(2);
  p.Width = 640;
  p.Height = 480;
  p.SetDpi(150);
  p.GetThumbnail = true;
  p.IPTC_Info.AddStringItem(2, 120, "caption");
  p.XMP_Info = "<x/>";
  p.InputICCProfile = {1};
  p.ImagingAnnot = {1};
  p.ImageAnnot.push_back({2});
  p.EXIF_XResolution = 150;
  p.ResetInfo();
  EXPECT_EQ(p.ImageIndex(), 2);
  EXPECT_EQ(p.Width, 640);
  EXPECT_EQ(p.Height, 480);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_TRUE(p.GetThumbnail);
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_EQ(p.XMP_Info, "");
  EXPECT_TRUE(p.InputICCProfile.empty());
  EXPECT_TRUE(p.ImagingAnnot.empty());
  EXPECT_TRUE(p.ImageAnnot.empty());
  // The EXIF resolution is cleared as metadata even though DpiX above stays at 150; the two are
  // separate values.
  EXPECT_EQ(p.EXIF_XResolution, 0);

  // A chosen set touches only its items.
  p.IPTC_Info.AddStringItem(2, 120, "caption");
  p.XMP_Info = "<x/>";
  p.InputICCProfile = {1};
  // Only XMP is named, so the IPTC item and the profile filled in just above must survive this
  // call. The next call then clears those two.
  p.ResetInfo({lvrXMP});
  EXPECT_EQ(p.IPTC_Info.Count(), 1);
  EXPECT_EQ(p.XMP_Info, "");
  EXPECT_EQ(p.InputICCProfile.size(), 1u);
  p.ResetInfo({lvrIPTC, lvrICC});
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_TRUE(p.InputICCProfile.empty());
}

// The source gets values that differ between the axes and between header and EXIF, so a copy that
// derived one from another would be caught. 96 by 120 must arrive beside an EXIF pair of 72 and 0.
TEST(Params, AssignMakesAnIndependentCopy) {
  TLvBitmap owner;
  ASSERT_TRUE(owner.Allocate(5, 5, lv8g));
  TIOParams src(&owner);
  src.Filename = "/tmp/a.png";
  src.FileType = ioPNG;
  src.Width = 320;
  src.Height = 200;
  src.SetDpiX(96);
  src.SetDpiY(120);
  src.SetImageIndex(1);
  src.SetImageCount(3);
  src.ColorMap.assign(2, TRGB{9, 8, 7});
  src.IPTC_Info.AddStringItem(2, 25, "kw");
  src.Dict["a"] = "b";
  src.EXIF_ResolutionUnit = 2;
  src.EXIF_XResolution = 72;  // the EXIF block may disagree with the header's resolution
  src.EXIF_YResolution = 0;
  TIOParams dst;
  dst.Assign(src);
  EXPECT_EQ(dst.Filename, src.Filename);
  EXPECT_EQ(dst.FileType, ioPNG);
  EXPECT_EQ(dst.Width, 320);
  EXPECT_EQ(dst.Height, 200);
  EXPECT_EQ(dst.DpiX(), 96);
  EXPECT_EQ(dst.DpiY(), 120);
  EXPECT_EQ(dst.GIF_ImageIndex(), 1);
  EXPECT_EQ(dst.TIFF_ImageCount(), 3);
  EXPECT_EQ(dst.ColorMap, src.ColorMap);
  EXPECT_EQ(dst.EXIF_ResolutionUnit, 2);
  EXPECT_EQ(dst.EXIF_XResolution, 72);
  EXPECT_EQ(dst.EXIF_YResolution, 0);
  // Changing the copy's containers must leave the source with its one IPTC item and its old
  // dictionary value, which proves that they share no storage.
  dst.IPTC_Info.AddStringItem(2, 25, "more");
  dst.Dict["a"] = "c";
  EXPECT_EQ(src.IPTC_Info.Count(), 1);
  EXPECT_EQ(src.Dict["a"], "b");
  // The link to the owner is not copied: a full reset of the copy takes no owner's size.
  dst.SetDefaultParams();
  // Had the link been copied, the reset would have picked up the owner's width of 5.
  EXPECT_EQ(dst.Width, 0);
}

TEST(Params, UpdateDpi) {
  struct Case {
    double x, y;
    int dpiX, dpiY;
  };
  // Starting from 200 x 100 each time.
  const Case cases[] = {
      {72.5, -1, 72, 100},   // ties go to even; -1 keeps
      {73.5, -1, 74, 100},
      {-1, 0, 200, 300},     // below 2 becomes the default
      {1, 1.4, 300, 300},
      {2, -1, 2, 100},
      {1e12, -1, 2147483647, 100},  // no overflow on absurd values
      {-5, -7, 200, 100},
  };
  for (const auto& c : cases) {
    TIOParams p;
    // The starting pair differs from the default of 300 and between its axes, so a kept value, a
    // defaulted one and a swapped one all look different.
    p.UpdateDpi(200, 100);
    // Negative values keep the axis, as the -5, -7 row shows for numbers other than -1. Zero and
    // 1.4 fall below 2 and give 300, and 1e12 is held at the largest 32-bit int.
    p.UpdateDpi(c.x, c.y);
    EXPECT_EQ(p.DpiX(), c.dpiX) << c.x;
    EXPECT_EQ(p.DpiY(), c.dpiY) << c.y;
  }
  TIOParams p;
  p.UpdateDpi(96, 96);
  // Setting a pair also writes the EXIF resolution, so the test must overwrite the EXIF fields
  // afterwards to make them differ.
  EXPECT_EQ(p.EXIF_XResolution, 96);
  p.EXIF_XResolution = 0;
  p.EXIF_YResolution = 50;
  p.UpdateDpi(dpiCheckValidity);  // fills an empty EXIF resolution, keeps a set one
  EXPECT_EQ(p.EXIF_XResolution, 96);
  EXPECT_EQ(p.EXIF_YResolution, 50);
  p.UpdateDpi(dpiResetToDefault);
  EXPECT_EQ(p.DpiX(), LvGlobalSettings().DefaultDpiX);
  // Unlike the validity check, the reset to default replaces an EXIF value that was already set:
  // 50 becomes 300.
  EXPECT_EQ(p.EXIF_YResolution, 300);
  p.SetDpi(0);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
}

}  // namespace
