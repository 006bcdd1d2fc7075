#pragma once
// Parameter-record fields of PCX and DCX files (PCX_).
#include "common.h"

struct TIOParamsPCX {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
