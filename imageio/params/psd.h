#pragma once
// Parameter-record fields of Photoshop files (PSD_).
#include <string>
#include <vector>

#include "common.h"
#include "layers.h"

struct TIOParamsPSD {
  // Open the document as its layers in the view (without a view the merged picture is
  // delivered either way).
  bool PSD_LoadLayers = false;
  // Layers loaded into a view replace the view's layers instead of adding to them.
  bool PSD_ReplaceLayers = true;
  // When not empty, only the layer of this name is read.
  std::string PSD_SelectLayer;
  // The document holds a real merged picture (version-info resource).
  bool PSD_HasMergedImage = true;
  // The layer count was stored negative: the merged data's first extra channel is the
  // document's transparency.
  bool PSD_HasPremultipliedAlpha = false;
  // The layers of the last document, in file order, masks included.
  std::vector<TLvLayerInfo> PSD_Layers;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor& v) const {
    v.Field("PSD_LoadLayers", PSD_LoadLayers);
    v.Field("PSD_ReplaceLayers", PSD_ReplaceLayers);
    v.Field("PSD_SelectLayer", PSD_SelectLayer);
    v.Field("PSD_HasMergedImage", PSD_HasMergedImage);
    v.Field("PSD_HasPremultipliedAlpha", PSD_HasPremultipliedAlpha);
  }
};
