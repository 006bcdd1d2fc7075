#pragma once
// Parameter-record fields of DICOM files (DICOM_).
#include "common.h"

struct TIOParamsDICOM {
  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor&) const {}
};
