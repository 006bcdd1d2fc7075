// The whole-format services through the loading front, as a stream load: the service
// module's glue (the frame index, the library's claimed size checked before it decodes, the
// rows copied into the container) and the libraries behind it. The first byte picks the
// code and the image index; the rest is the file. HD Photo (the top bit set) goes through our
// check of its container and code stream header first: jxrlib trusts both.
#include <cstddef>
#include <cstdint>

#include "imageio/bitmap.h"
#include "imageio/filetypes.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  LvGlobalSettings().MetafileMaxPixels = 1'000'000;
  LvGlobalSettings().MetafileMaxSide = 2000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const TIOFileType kCodes[] = {ioWEBP, ioHEIF, ioJXL, ioPDF, ioWMF, ioEMF, ioAVI, ioMPEG};
  const TIOFileType code = (data[0] & 0x80) ? ioHDP : kCodes[data[0] % 8];
  TLvReadOnlyMemoryStream s(data + 1, int64_t(size - 1));
  TLvBitmap bmp;
  TImageIO io(&bmp);
  io.Params.SetImageIndex((data[0] >> 3) % 4 - 1);
  try {
    io.LoadFromStream(s, code);
  } catch (...) {
  }
  return 0;
}
