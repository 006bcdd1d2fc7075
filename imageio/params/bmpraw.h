#pragma once
// Parameter-record fields of raw pixel dumps (BMPRAW_).
#include "common.h"

struct TIOParamsBMPRAW {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
