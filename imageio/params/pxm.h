#pragma once
// Parameter-record fields of portable pixmaps (PXM_).
#include "common.h"

struct TIOParamsPXM {
  // Header comments in file order, without the "#" and trimmed.
  std::vector<std::string> PXM_Comments;

  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrOtherTextMeta)) PXM_Comments.clear();
  }
  void VisitFields(TLvFieldVisitor& v) const { v.Field("PXM_Comments", PXM_Comments); }
};
