#pragma once
// Parameter-record fields of icons and cursors (ICO_, CUR_).
#include "common.h"

struct TIOParamsICO {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
