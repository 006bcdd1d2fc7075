// The JPEG 2000 glue: the header check before OpenJPEG, the stream adapter, the colour plan
// and the conversion of components to rows (in parallel). The two low bits of the last byte
// pick the file reader, its header-only form, or the in-memory decode with stored values or
// with the display rule.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/jpeg2000.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  LvGlobalSettings().JPEG2000Threads = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t last = size > 0 ? data[size - 1] : 0;
  TLvBitmap bitmap;
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  TLvLoadStatus status;
  InitProgress(progress, nullptr, &aborting, nullptr, &status);
  try {
    switch (last & 3) {
      case 0:
      case 1: {
        TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
        ReadJ2000Stream(s, &bitmap, params, (last & 3) == 1, progress);
        break;
      }
      default: {
        TLvJ2000DecodeOptions o;
        o.StoredValues = (last & 3) == 2;
        o.RawComponents = last & 4;
        TLvJ2000DecodeResult r;
        DecodeJ2000Memory(data, size, bitmap, progress, o, &r);
        break;
      }
    }
  } catch (const ELvException&) {
  }
  if (!bitmap.IsEmpty()) {
    unsigned sum = LvFuzzTouchShown(bitmap);
    if (bitmap.HasAlphaChannel()) sum += bitmap.AlphaChannel()->GetScanline(bitmap.Height() - 1)[0];
    asm volatile("" : : "r"(sum));
  }
  return 0;
}
