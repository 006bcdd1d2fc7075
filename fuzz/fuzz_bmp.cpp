// The BMP reader on arbitrary bytes, in both pixel-format modes, with and without the
// file header, and through the alpha mask hand-back.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/errors.h"
#include "imageio/formats/bmp.h"
#include "imageio/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A reserved byte of the file header, which the reader ignores, picks the options, so
  // that plain files serve as seeds. Without the file header the stream starts after it.
  const uint8_t opts = size > 6 ? data[6] : 0;
  const size_t skip = (opts & 2) && size >= 14 ? 14 : 0;
  TLvReadOnlyMemoryStream stream(data + skip, static_cast<int64_t>(size - skip));
  TLvBitmap bitmap;
  TIOParams params;
  params.NativePixelFormat = opts & 1;
  if (opts & 32) bitmap.SetLocation(lvTBitmap);  // the views' storage, with its format rules
  bool aborting = false;
  TProgressRec progress;
  // The reasons are built too, so that their words are fuzzed with the rest.
  TLvLoadStatus status;
  InitProgress(progress, nullptr, &aborting, [](void*, int) {}, &status);
  std::unique_ptr<TLvMask> mask;
  try {
    ReadBMPStream(stream, &bitmap, (opts & 4) ? stream.Size() : 0, params, progress,
                  (opts & 16) != 0, (opts & 2) != 0, mask, (opts & 8) != 0);
  } catch (const ELvException&) {
    return 0;  // too large for the limit, or a stream error
  }
  if (mask && !bitmap.IsEmpty()) bitmap.AlphaChannel()->CopyFromTLvMask(mask.get());
  // Touch every row so that a wrong size shows.
  volatile uint32_t sum = 0;
  for (int y = 0; y < bitmap.Height(); ++y) sum = sum + bitmap.PixelRGB(bitmap.Width() - 1, y).g;
  return 0;
}
