#pragma once
// The blend operations of the layer merge, on colour values from 0 to 1. The separable ones
// act on each channel alone (the PDF blend-mode formulas, and the usual definitions of the
// light and dodge modes the PDF set lacks); hue, saturation, colour and luminosity act on the
// whole colour, through the PDF luminosity and saturation functions.
#include "layerlist.h"

struct TLvBlendRGB {
  float r, g, b;
};

// True for the operations that act on each channel alone.
bool LvIsSeparable(TLvRenderOperation op);
// One channel of a separable operation: backdrop cb, layer cs.
float LvBlendChannel(TLvRenderOperation op, float cb, float cs);
// Any operation on whole colours.
TLvBlendRGB LvBlendColor(TLvRenderOperation op, TLvBlendRGB cb, TLvBlendRGB cs);

// The backdrop after a layer of colour cs and coverage as is laid over it (colour cb,
// coverage ab), by the PDF compositing rule: where the backdrop is bare the layer's own
// colour shows, where it is covered the blend result does, and the coverages unite.
void LvCompose(TLvRenderOperation op, TLvBlendRGB& cb, float& ab, TLvBlendRGB cs, float as);

// Merges the layers of a list as TLvLayerList::MergeAll describes, into `out` (allocated
// here, lv24RGB, with an alpha channel when not opaque). Answers false when memory is short.
bool LvMergeLayers(TLvLayerList& layers, TLvBitmap& out);
