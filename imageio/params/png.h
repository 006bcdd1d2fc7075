#pragma once
// Parameter-record fields of PNG files (PNG_).
#include "common.h"

struct TIOParamsPNG {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
