#pragma once
// Parameter-record fields of TIFF files (TIFF_).
#include "common.h"

struct TIOParamsTIFF {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
