// The PNG load: metadata scan, decode of every colour type, transparency and the
// after-steps' inputs. The low bit of the last byte picks native delivery, so one corpus
// covers both paths.
#include <cstddef>
#include <cstdint>

#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/png.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvReadOnlyMemoryStream stream(data, static_cast<int64_t>(size));
  TLvBitmap bitmap;
  TIOParams params;
  params.NativePixelFormat = size > 0 && (data[size - 1] & 1);
  bool aborting = false;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, nullptr);
  try {
    ReadPNGStream(stream, &bitmap, params, progress, false);
  } catch (const ELvException&) {
  }
  if (!bitmap.IsEmpty()) {
    // Touch what a view would show.
    unsigned sum = 0;
    for (int y = 0; y < bitmap.Height(); y += 7) sum += bitmap.PixelRGB(bitmap.Width() - 1, y).g;
    asm volatile("" : : "r"(sum));
  }
  return 0;
}
