#pragma once
// Parameter-record fields of layer files (LYR_), and the layer summary that the readers of
// layered formats leave in the record.
#include <string>
#include <vector>

#include "common.h"

// One layer as a file describes it: enough to list a document's layers without its pixels.
struct TLvLayerInfo {
  std::string Name;
  int PosX = 0, PosY = 0;
  int Width = 0, Height = 0;
  int Operation = 0;  // TLvRenderOperation
  double Opacity = 1;
  bool Visible = true;
  bool IsMask = false;
  bool operator==(const TLvLayerInfo&) const = default;
};

struct TIOParamsLYR {
  int LYR_Compression = 0;
  int LYR_Version = 0;  // the file version
  int LYR_LayerCount = 0;
  std::string LYR_Description;
  // Read the thumbnail the header carries instead of the layers.
  bool LYR_GetThumbnail = false;
  // The layers of the last file, in file order.
  std::vector<TLvLayerInfo> LYR_Layers;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrOtherTextMeta)) LYR_Description.clear();
  }
  void VisitFields(TLvFieldVisitor& v) const {
    v.Field("LYR_Compression", LYR_Compression);
    v.Field("LYR_Version", LYR_Version);
    v.Field("LYR_LayerCount", LYR_LayerCount);
    v.Field("LYR_Description", LYR_Description);
    v.Field("LYR_GetThumbnail", LYR_GetThumbnail);
  }
};
