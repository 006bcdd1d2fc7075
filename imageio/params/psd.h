#pragma once
// Parameter-record fields of Photoshop files (PSD_).
#include "common.h"

struct TIOParamsPSD {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
