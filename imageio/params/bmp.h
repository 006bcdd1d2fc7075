#pragma once
// Parameter-record fields of BMP files (BMP_).
#include "common.h"

struct TIOParamsBMP {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
