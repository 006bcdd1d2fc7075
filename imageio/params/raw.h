#pragma once
// Parameter-record fields of camera RAW files (RAW_).
#include "common.h"

struct TIOParamsRAW {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
