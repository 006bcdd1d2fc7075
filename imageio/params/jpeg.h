#pragma once
// Parameter-record fields of JPEG files (JPEG_).
#include "common.h"

struct TIOParamsJPEG {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
