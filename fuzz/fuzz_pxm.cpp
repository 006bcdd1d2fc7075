// Feeds arbitrary bytes to the PXM reader.
#include <cstddef>
#include <cstdint>

#include "imageio/errors.h"
#include "imageio/formats/pxm.h"
#include "imageio/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4000000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
  TLvBitmap bmp;
  TIOParams params;
  params.NativePixelFormat = size > 0 && (data[size - 1] & 1);
  bool aborted = false;
  TProgressRec progress;
  // The reasons are built too, so that their words are fuzzed with the rest.
  TLvLoadStatus status;
  InitProgress(progress, nullptr, &aborted, nullptr, &status);
  try {
    ReadPXMStream(s, &bmp, params, false, progress);
  } catch (const ELvException&) {
  }
  return 0;
}
