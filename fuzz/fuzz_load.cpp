// The whole road of a load from arbitrary bytes: content detection picks the reader, the
// dispatcher runs it, and the parameter probe reads the same bytes once more. Covers what
// the per-reader targets cannot: the hand-overs between readers and the load operations.
#include <cstdint>

#include "imageio/errors.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    TLvBitmap bmp;
    TImageIO io(&bmp);
    TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
    try {
      io.LoadFromStream(s, 0);
    } catch (const ELvException&) {
    }
  }
  {
    TImageIO io;
    TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
    try {
      io.ParamsFromStream(s, 0);
    } catch (const ELvException&) {
    }
  }
  return 0;
}
