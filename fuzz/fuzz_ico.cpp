// Feeds arbitrary bytes to the icon and cursor readers; the last byte picks the entry.
#include <cstddef>
#include <cstdint>

#include "imageio/errors.h"
#include "imageio/formats/ico.h"
#include "imageio/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4000000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[size - 1];
  for (int cursor = 0; cursor < 2; ++cursor) {
    TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size - 1));
    TLvBitmap bmp;
    TIOParams params;
    params.SetImageIndex(pick & 3);
    params.NativePixelFormat = pick & 4;
    params.IsResource = pick & 8;
    std::unique_ptr<TLvMask> mask;
    bool aborted = false;
    TProgressRec progress;
    // The reasons are built too, so that their words are fuzzed with the rest.
    TLvLoadStatus status;
    InitProgress(progress, nullptr, &aborted, nullptr, &status);
    try {
      if (cursor) ReadCURStream(s, &bmp, params, progress, false, mask, pick & 16);
      else ReadICOStream(s, &bmp, params, progress, false, mask, pick & 16);
    } catch (const ELvException&) {
    }
  }
  return 0;
}
