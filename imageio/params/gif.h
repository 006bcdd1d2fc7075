#pragma once
// Parameter-record fields of GIF files (GIF_).
#include "common.h"

struct TIOParamsGIF {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
