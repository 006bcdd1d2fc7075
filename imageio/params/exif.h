#pragma once
// Parameter-record fields of EXIF blocks, whatever the format (EXIF_).
#include "common.h"

struct TIOParamsEXIF {
  double EXIF_XResolution = 0;
  double EXIF_YResolution = 0;
  int EXIF_ResolutionUnit = 0;

  // Marks every EXIF field as absent.
  void ResetEXIF() {
    EXIF_XResolution = 0;
    EXIF_YResolution = 0;
    EXIF_ResolutionUnit = 0;
  }
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrEXIF)) ResetEXIF();
  }
  void VisitFields(TLvFieldVisitor& v) const {
    v.Field("EXIF_XResolution", EXIF_XResolution);
    v.Field("EXIF_YResolution", EXIF_YResolution);
    v.Field("EXIF_ResolutionUnit", EXIF_ResolutionUnit);
  }
};
