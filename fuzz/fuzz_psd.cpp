// Photoshop documents: the merged picture, the layers, and the header-only probe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "imageio/bitmap.h"
#include "imageio/formats/psd/psd.h"
#include "imageio/layerlist.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

// Decodes the same bytes three times through ReadPSDStream, each pass with a fresh stream, bitmap,
// parameters and layer list so nothing carries over. What a pass delivers is then read byte by
// byte into one running sum.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 1'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned sum = 0;
  for (int pass = 0; pass < 3; ++pass) {
    TLvReadOnlyMemoryStream s(data, int64_t(size));
    TLvBitmap bmp;
    bmp.SetLocation(lvMemory);
    TIOParams params;
    TLvFuzzProgress fp;
    TProgressRec& prog = fp.Rec;
    std::vector<std::unique_ptr<TLvImageLayer>> layers;
    if (pass == 0) {
      ReadPSDStream(s, &bmp, params, &layers, false, prog);  // the merged picture
    } else if (pass == 1) {
      ReadPSDStream(s, &bmp, params, &layers, true, prog);  // the layers, then their merge
      TLvLayerList list(false);
      TLvLayerPlacement how;
      how.DocWidth = params.Width;
      how.DocHeight = params.Height;
      // The product is taken in 64 bits so large sides cannot wrap: 1000 x 1000 is merged, 1001 x
      // 1000 is skipped.
      if (!layers.empty() && int64_t(how.DocWidth) * how.DocHeight <= 1'000'000) {
        LvPlaceLayers(list, layers, how);
        list.MergeAll();
        sum += LvFuzzTouch(list[0].Bitmap());
      }
    } else {
      // With no bitmap passed in, bmp stays empty and the walk below finds no rows.
      ReadPSDStream(s, nullptr, params, nullptr, false, prog);
    }
    sum += LvFuzzTouch(bmp);
    for (auto& l : layers) sum += LvFuzzTouch(l->Bitmap());
  }
  return sum == 0xFFFFFFFF ? 1 : 0;
}
