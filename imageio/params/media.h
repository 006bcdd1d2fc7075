#pragma once
// Parameter-record fields of formats handed to services (AVI_, MEDIAFILE_, PDF_, LYR_, WIC_, HDP_).
#include "common.h"

struct TIOParamsMedia {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
