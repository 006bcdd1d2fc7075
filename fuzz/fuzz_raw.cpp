// The camera RAW glue: the copy handed to LibRaw, the settings, the claim check, previews
// through the JPEG reader and the fall-back to them. Bits of the last byte choose the
// preview settings, so one corpus reaches every path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/cameraraw.h"
#include "imageio/loadcontext.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t last = size > 0 ? data[size - 1] : 0;
  TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
  TLvBitmap bitmap;
  TIOParams params;
  params.GetThumbnail = last & 1;
  params.RAW_GetEmbeddedJpeg = last & 2;
  params.RAW_GetExifThumbnail = last & 4;
  params.RAW_HalfSize = last & 8;
  params.NativePixelFormat = last & 16;
  params.RAW_EmbeddedJpegLoading = (last & 32) ? lvrlScaled : lvrlDefault;
  params.RAW_EmbeddedJpegMinWidth = params.RAW_EmbeddedJpegMinHeight = (last & 64) ? 16 : 800;
  params.EnableAdjustOrientation = last & 128;
  bool aborting = false;
  TProgressRec progress;
  TLvLoadStatus status;
  InitProgress(progress, nullptr, &aborting, nullptr, &status);
  const std::string name;
  TLvLoadContext ctx{s, &bitmap, params, progress, false, name};
  ctx.FileType = ioRAW;
  try {
    LoadRAW(ctx);
  } catch (const ELvException&) {
  }
  if (!bitmap.IsEmpty()) {
    unsigned sum = LvFuzzTouchShown(bitmap);
    asm volatile("" : : "r"(sum));
  }
  return 0;
}
