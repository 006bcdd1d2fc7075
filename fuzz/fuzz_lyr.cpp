// Layer files: the layers and their merge, the thumbnail, and the header-only probe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "imageio/bitmap.h"
#include "imageio/formats/layers.h"
#include "imageio/layerlist.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Four million pixels, for example 2000 by 2000, keeps a few header bytes from demanding a huge
  // picture.
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned sum = 0;
  // The pointers passed choose the work: layers in pass 0, the thumbnail in pass 1, neither in
  // pass 2. Stream, params and header are new each time, so no pass sees another's state.
  for (int pass = 0; pass < 3; ++pass) {
    TLvReadOnlyMemoryStream s(data, int64_t(size));
    TIOParams params;
    TLvFuzzProgress fp;
    TProgressRec& prog = fp.Rec;
    std::vector<std::unique_ptr<TLvImageLayer>> layers;
    TLvLayerFileHeader header;
    TLvBitmap thumb;
    thumb.SetLocation(lvMemory);
    if (pass == 0) {
      ReadLayerFileStream(s, params, prog, &layers, nullptr, header);
      TLvLayerList list(false);
      TLvLayerPlacement how;
      how.Kind = TLvLayerPlacement::lvlpLayerFile;
      // A file that gave no layers skips the merge, since list[0] below needs an entry.
      if (!layers.empty()) {
        LvPlaceLayers(list, layers, how);
        list.MergeAll();
        sum += LvFuzzTouch(list[0].Bitmap());
      }
    } else if (pass == 1) {
      ReadLayerFileStream(s, params, prog, nullptr, &thumb, header);
    } else {
      ReadLayerFileStream(s, params, prog, nullptr, nullptr, header);
    }
    // Only pass 1 hands thumb to the reader; the other passes touch it as constructed.
    sum += LvFuzzTouch(thumb);
  }
  // Using the sum keeps the compiler from dropping the pixel reads.
  return sum == 0xFFFFFFFF ? 1 : 0;
}
