#pragma once
// Layer files: the program's own format for a stack of view layers.
#include <memory>
#include <vector>

#include "../layerlist.h"
#include "../params.h"
#include "../progress.h"
#include "../stream.h"

// What a layer file's header says.
struct TLvLayerFileHeader {
  int Version = 0;
  int Compression = 0;
  int LayerCount = 0;
  int Width = 0, Height = 0;  // from version 7000 on
  std::string Description;
  bool Background = true;     // the first layer goes into the view's existing first layer
};

// Reads the layer file at the stream position into new layer objects, in file order, and
// fills the LYR_ fields. `Thumbnail`, when given, receives the header's thumbnail instead and
// no layer is read. `Layers` null lists the layers in the record without their pixels.
// Failures are recorded through Progress. `Depth` counts layer files embedded in layers.
bool ReadLayerFileStream(TLvStream& Stream, TIOParams& Params, TProgressRec& Progress,
                         std::vector<std::unique_ptr<TLvImageLayer>>* Layers, TLvBitmap* Thumbnail,
                         TLvLayerFileHeader& Header, int Depth = 0);

struct TLvLoadContext;
// The load step: the layers into the bound view, or, without one, merged into one picture.
void LoadLYR(TLvLoadContext& ctx);
