/*
 * Resets, copies and lists the record of what a file says about its image. Common fields are
 * handled one by one, so a new one needs its own line in SetDefaultParams and Assign; the format
 * groups are reached through LV_PARAM_GROUPS. Resolution changes pass through the two-value
 * UpdateDpi, which also maintains the EXIF resolution.
 */
#include "params.h"

#include <cmath>

#include "settings.h"

TIOParams::TIOParams(TLvBitmap* owner) : owner_(owner) { SetDefaultParams(); }

void TIOParams::SetDefaultParams() {
  Dict.clear();
  ColorMap.clear();
  Filename.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  NativePixelFormat = false;
  Width = owner_ ? owner_->Width() : 0;
  Height = owner_ ? owner_->Height() : 0;
  // The EXIF resolution this writes is cleared again by ResetEXIF below, so it ends at 0 until the
  // next UpdateDpi.
  UpdateDpi(dpiResetToDefault);
  LoadToWidth = LoadToHeight = 0;
  AutoScaleImport = false;
  fImageIndex = 0;
  fImageCount = 0;
  GetThumbnail = false;
  GetMetaData = true;
  IsResource = false;
  EnableAdjustOrientation = LvGlobalSettings().EnableAdjustOrientation;
  OriginalWidth = OriginalHeight = 0;
  ImageQuality = LvGlobalSettings().DefaultJPEGQuality / 100.0;
  Lossless = false;
  IPTC_Info.Clear();
  ImagingAnnot.clear();
  ImageAnnot.clear();
  InputICCProfile.clear();
  OutputICCProfile.clear();
  DefaultICCProfile.clear();
  XMP_Info.clear();
  ResetEXIF();
  // Each group's defaults are its member initialisers.
#define LV_RESET_GROUP(G) static_cast<G&>(*this) = G{};
  LV_PARAM_GROUPS(LV_RESET_GROUP)
#undef LV_RESET_GROUP
}

void TIOParams::ResetInfo(const TLvMetaInfoItems& ResetItems) {
  // Groups get the expanded set, so they need not treat an empty one specially.
  TLvMetaInfoItems items = ResetItems.Empty() ? TLvMetaInfoItems::All() : ResetItems;
  if (items.Has(lvrIPTC)) IPTC_Info.Clear();
  if (items.Has(lvrAnnotations)) {
    ImagingAnnot.clear();
    ImageAnnot.clear();
  }
  if (items.Has(lvrXMP)) XMP_Info.clear();
  if (items.Has(lvrICC)) InputICCProfile.clear();
// The call is qualified because every group has a GroupResetInfo, and the bare name would be
// ambiguous.
#define LV_RESETINFO_GROUP(G) G::GroupResetInfo(items);
  LV_PARAM_GROUPS(LV_RESETINFO_GROUP)
#undef LV_RESETINFO_GROUP
}

void TIOParams::Assign(const TIOParams& Source) {
  if (&Source == this) return;
  Filename = Source.Filename;
  FileType = Source.FileType;
  BitsPerSample = Source.BitsPerSample;
  SamplesPerPixel = Source.SamplesPerPixel;
  Width = Source.Width;
  Height = Source.Height;
  OriginalWidth = Source.OriginalWidth;
  OriginalHeight = Source.OriginalHeight;
  LoadToWidth = Source.LoadToWidth;
  LoadToHeight = Source.LoadToHeight;
  AutoScaleImport = Source.AutoScaleImport;
  GetThumbnail = Source.GetThumbnail;
  GetMetaData = Source.GetMetaData;
  IsResource = Source.IsResource;
  EnableAdjustOrientation = Source.EnableAdjustOrientation;
  NativePixelFormat = Source.NativePixelFormat;
  ColorMap = Source.ColorMap;
  ImageQuality = Source.ImageQuality;
  Lossless = Source.Lossless;
  Dict = Source.Dict;
  IPTC_Info.Assign(Source.IPTC_Info);
  XMP_Info = Source.XMP_Info;
  InputICCProfile = Source.InputICCProfile;
  OutputICCProfile = Source.OutputICCProfile;
  DefaultICCProfile = Source.DefaultICCProfile;
  ImagingAnnot = Source.ImagingAnnot;
  ImageAnnot = Source.ImageAnnot;
  fImageIndex = Source.fImageIndex;
  fImageCount = Source.fImageCount;
#define LV_ASSIGN_GROUP(G) static_cast<G&>(*this) = static_cast<const G&>(Source);
  LV_PARAM_GROUPS(LV_ASSIGN_GROUP)
#undef LV_ASSIGN_GROUP
  // Through the setters, so values below 2 become the defaults. The setters also write the
  // EXIF resolution; the copy keeps the source's, which may differ from the header's.
  SetDpiX(Source.fDpiX);
  SetDpiY(Source.fDpiY);
  // Must follow both setters: SetDpiX also fills an EXIF_YResolution of 0 or less, which would
  // overwrite a 0 copied from the source.
  EXIF_XResolution = Source.EXIF_XResolution;
  EXIF_YResolution = Source.EXIF_YResolution;
}

// A value of -1 or less, or NaN, leaves that axis alone. Others are rounded, and a result below 2
// becomes the default: 1.4 gives 1 and is replaced, 1.6 gives 2 and stays.
void TIOParams::UpdateDpi(double XRes, double YRes) {
  const TLvGlobalSettings& g = LvGlobalSettings();
  // Values from files can be anything: keep them inside int before converting.
  auto toDpi = [](double r) { return r >= 2147483647.0 ? 2147483647 : static_cast<int>(std::nearbyint(r)); };
  if (XRes > -1) fDpiX = toDpi(XRes);
  if (YRes > -1) fDpiY = toDpi(YRes);
  if (fDpiX < 2) fDpiX = g.DefaultDpiX;
  if (fDpiY < 2) fDpiY = g.DefaultDpiY;
  // An axis left alone still gets an EXIF value if it had none above 0.
  if (XRes > -1 || EXIF_XResolution <= 0) EXIF_XResolution = fDpiX;
  if (YRes > -1 || EXIF_YResolution <= 0) EXIF_YResolution = fDpiY;
}

void TIOParams::UpdateDpi(TLvDpiUpdate what) {
  // Zeros pass the -1 test but fall below 2, so both axes take the defaults; the -1 pair only
  // repairs values already held.
  if (what == dpiResetToDefault) UpdateDpi(0, 0);
  else UpdateDpi(-1, -1);
}

// Reports fields in the order of the group list; common fields such as Width are not passed to the
// visitor.
void TIOParams::VisitFields(TLvFieldVisitor& v) const {
#define LV_VISIT_GROUP(G) G::VisitFields(v);
  LV_PARAM_GROUPS(LV_VISIT_GROUP)
#undef LV_VISIT_GROUP
}
