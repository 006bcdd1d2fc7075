#pragma once
// Parameter-record fields of portable pixmaps (PXM_).
#include "common.h"

struct TIOParamsPXM {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
