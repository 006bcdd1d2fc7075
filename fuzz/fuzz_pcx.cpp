// PCX images and DCX page files, through both readers.
#include <cstddef>
#include <cstdint>

#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/pcx.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool dcx = size >= 4 && data[0] == 0xB1 && data[1] == 0x68;
  for (int pass = 0; pass < 2; ++pass) {
    TLvReadOnlyMemoryStream s(data, int64_t(size));
    TLvBitmap bmp;
    TIOParams params;
    params.SetImageIndex(size > 5 ? data[size - 1] % 4 : 0);
    bool aborting = false;
    TProgressRec prog;
    // The reasons are built too, so that their words are fuzzed with the rest.
    TLvLoadStatus status;
    InitProgress(prog, nullptr, &aborting, nullptr, &status);
    try {
      if (dcx)
        ReadDCXStream(s, &bmp, params, prog, pass == 0);
      else
        ReadPCXStream(s, &bmp, params, int64_t(size), prog, pass == 0);
    } catch (const ELvException&) {
    }
    // Touch every delivered row so that the sanitizers see what was written.
    unsigned sum = 0;
    for (int y = 0; y < bmp.Height(); ++y) {
      const uint8_t* r = bmp.GetScanline(y);
      for (int64_t i = 0; i < (bmp.Width() * int64_t(bmp.BitCount()) + 7) / 8; ++i) sum += r[i];
    }
    if (sum == 0xFFFFFFFF) return 1;
  }
  return 0;
}
