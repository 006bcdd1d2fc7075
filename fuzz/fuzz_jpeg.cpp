// The JPEG load as the program runs it (framing block, reader, after-steps), with the
// options varied by the input's length so that one corpus reaches every path.
#include <cstddef>
#include <cstdint>

#include "imageio/formats/jpeg.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t v = size;
  LvGlobalSettings().EnableCMS = (v >> 3) & 1;
  LvGlobalSettings().UseCMYKProfile = !((v >> 4) & 1);
  TLvBitmap bmp;
  TImageIO io(&bmp);
  io.Params.JPEG_Scale = static_cast<TIOJPEGScale>(v % 5);
  io.Params.LoadToWidth = io.Params.LoadToHeight = 64;
  io.Params.NativePixelFormat = (v >> 2) & 1;
  io.Params.JPEG_EnableAdjustOrientation = true;
  io.Params.JPEG_DCTMethod = static_cast<TIOJPEGDctMethod>((v >> 5) % 3);
  try {
    TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
    io.LoadFromStreamJpeg(s);
    TLvReadOnlyMemoryStream t(data, static_cast<int64_t>(size));
    io.ParamsFromStream(t, ioJPEG);
    TLvReadOnlyMemoryStream u(data, static_cast<int64_t>(size));
    JPEGStreamLength(u);
  } catch (const ELvException&) {
  }
  return 0;
}
