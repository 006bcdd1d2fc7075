#pragma once
// Parameter-record fields of Targa files (TGA_).
#include "common.h"

struct TIOParamsTGA {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
