#pragma once
// Parameter-record fields of camera RAW files (RAW_).
#include <string>

#include "common.h"

enum TLvRAWInterpolation {
  lvRAWInterpolationLinear,  // bilinear
  lvRAWInterpolationVNG,     // variable number of gradients
  lvRAWInterpolationPPG,     // patterned pixel grouping
  lvRAWInterpolationAHD,     // adaptive homogeneity-directed
  lvRAWInterpolationDCB,
  lvRAWInterpolationDHT,
  lvRAWInterpolationAAHD,
};

enum TLvRAWOutputColorSpace { lvrcsRaw, lvrcsSRGB, lvrcsAdobe, lvrcsWideGamut, lvrcsProPhoto, lvrcsXYZ };

enum TLvRAWHighlight {
  lvRAWHighlightClip,     // clip to white
  lvRAWHighlightUnclip,   // keep the clipped values (tinted highlights)
  lvRAWHighlightBlend,    // blend towards white
  lvRAWHighlightRebuild,  // rebuild from the unclipped channels (mildest)
  lvRAWHighlightRebuild4,
  lvRAWHighlightRebuild5,
  lvRAWHighlightRebuild6,
  lvRAWHighlightRebuild7,
  lvRAWHighlightRebuild8,
  lvRAWHighlightRebuild9,  // strongest
};

// How an embedded preview is decoded.
enum TLvRAWEmbeddedJpegLoading { lvrlDefault, lvrlWIC, lvrlScaled };

struct TIOParamsRAW {
  // ---- development settings (inputs)
  bool RAW_HalfSize = false;
  TLvRAWInterpolation RAW_Interpolation = lvRAWInterpolationLinear;
  bool RAW_QuickInterpolate = true;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  double RAW_Bright = 1.0;
  bool RAW_AutoBright = true;
  double RAW_Gamma = 1 / 0.45;     // the power of the output curve (BT.709)
  double RAW_GammaToeSlope = 4.5;  // slope of its linear part near black
  double RAW_RedScale = 1.0;       // enlargement of the red layer (chromatic aberration)
  double RAW_BlueScale = 1.0;      // enlargement of the blue layer
  bool RAW_FourColorRGB = false;
  TLvRAWOutputColorSpace RAW_OutputColorSpace = lvrcsSRGB;
  TLvRAWHighlight RAW_Highlight = lvRAWHighlightClip;
  // Multipliers of the four colours; all 0: the white balance comes from the settings above.
  double RAW_UserWhiteBalance[4] = {0, 0, 0, 0};
  // ---- previews (inputs)
  bool RAW_GetExifThumbnail = false;
  bool RAW_GetEmbeddedJpeg = false;
  int RAW_EmbeddedJpegMinWidth = 800;
  int RAW_EmbeddedJpegMinHeight = 800;
  TLvRAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = lvrlDefault;
  bool RAW_FallbackToEmbeddedJpeg = true;
  // ---- output: make, model and further identification of the camera
  std::string RAW_Camera;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrOtherTextMeta)) RAW_Camera.clear();
  }
  void VisitFields(TLvFieldVisitor& v) const {
    static const char* const kInterp[] = {"lvRAWInterpolationLinear", "lvRAWInterpolationVNG",
                                          "lvRAWInterpolationPPG",    "lvRAWInterpolationAHD",
                                          "lvRAWInterpolationDCB",    "lvRAWInterpolationDHT",
                                          "lvRAWInterpolationAAHD"};
    static const char* const kCS[] = {"lvrcsRaw", "lvrcsSRGB", "lvrcsAdobe", "lvrcsWideGamut", "lvrcsProPhoto", "lvrcsXYZ"};
    static const char* const kHL[] = {"lvRAWHighlightClip",     "lvRAWHighlightUnclip",   "lvRAWHighlightBlend",
                                      "lvRAWHighlightRebuild",  "lvRAWHighlightRebuild4", "lvRAWHighlightRebuild5",
                                      "lvRAWHighlightRebuild6", "lvRAWHighlightRebuild7", "lvRAWHighlightRebuild8",
                                      "lvRAWHighlightRebuild9"};
    static const char* const kLoad[] = {"lvrlDefault", "lvrlWIC", "lvrlScaled"};
    v.Field("RAW_HalfSize", RAW_HalfSize);
    v.Enum("RAW_Interpolation", RAW_Interpolation, kInterp[RAW_Interpolation]);
    v.Field("RAW_QuickInterpolate", RAW_QuickInterpolate);
    v.Field("RAW_UseAutoWB", RAW_UseAutoWB);
    v.Field("RAW_UseCameraWB", RAW_UseCameraWB);
    v.Field("RAW_Bright", RAW_Bright);
    v.Field("RAW_AutoBright", RAW_AutoBright);
    v.Field("RAW_Gamma", RAW_Gamma);
    v.Field("RAW_GammaToeSlope", RAW_GammaToeSlope);
    v.Field("RAW_RedScale", RAW_RedScale);
    v.Field("RAW_BlueScale", RAW_BlueScale);
    v.Field("RAW_FourColorRGB", RAW_FourColorRGB);
    v.Enum("RAW_OutputColorSpace", RAW_OutputColorSpace, kCS[RAW_OutputColorSpace]);
    v.Enum("RAW_Highlight", RAW_Highlight, kHL[RAW_Highlight]);
    for (int i = 0; i < 4; ++i) {
      static const char* const kWB[] = {"RAW_UserWhiteBalance[0]", "RAW_UserWhiteBalance[1]",
                                        "RAW_UserWhiteBalance[2]", "RAW_UserWhiteBalance[3]"};
      v.Field(kWB[i], RAW_UserWhiteBalance[i]);
    }
    v.Field("RAW_GetExifThumbnail", RAW_GetExifThumbnail);
    v.Field("RAW_GetEmbeddedJpeg", RAW_GetEmbeddedJpeg);
    v.Field("RAW_EmbeddedJpegMinWidth", RAW_EmbeddedJpegMinWidth);
    v.Field("RAW_EmbeddedJpegMinHeight", RAW_EmbeddedJpegMinHeight);
    v.Enum("RAW_EmbeddedJpegLoading", RAW_EmbeddedJpegLoading, kLoad[RAW_EmbeddedJpegLoading]);
    v.Field("RAW_FallbackToEmbeddedJpeg", RAW_FallbackToEmbeddedJpeg);
    v.Field("RAW_Camera", RAW_Camera);
  }
};
