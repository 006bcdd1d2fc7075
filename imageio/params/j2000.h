#pragma once
// Parameter-record fields of JPEG 2000 files (J2000_).
#include "common.h"

struct TIOParamsJ2000 {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
