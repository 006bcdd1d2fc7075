#pragma once
// A view's side of the loading front that holds a layer list, as the real view's does, for
// the tests of readers that deliver layers.
#include "imageio/imageio.h"
#include "imageio/layerlist.h"

namespace lvtest {

struct TLayerListView : TLvIOView {
  TLvLayerList layers{true};
  TLvBitmap* IOCurrentBitmap() override { return &layers.Current().Bitmap(); }
  void IONotify(TLvIOWorkType) override {}
  void IOImageChanged() override {}
  void IOClearModified() override {}
  TLvLayerList* IOLayers() override { return &layers; }
};

}  // namespace lvtest
