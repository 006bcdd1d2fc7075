// PCX images and DCX page files, through both readers.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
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
  // Two bytes decide, so a file damaged after them still reaches the DCX reader. The size test
  // comes first to keep the reads inside the data.
  const bool dcx = size >= 4 && data[0] == 0xB1 && data[1] == 0x68;
  for (int pass = 0; pass < 2; ++pass) {
    TLvReadOnlyMemoryStream s(data, int64_t(size));
    TLvBitmap bmp;
    TIOParams params;
    // The last byte gives an index from 0 to 3: 7 gives 3. Five bytes or fewer use 0.
    params.SetImageIndex(size > 5 ? data[size - 1] % 4 : 0);
    TLvFuzzProgress fp;
    TProgressRec& prog = fp.Rec;
    try {
      if (dcx)
        ReadDCXStream(s, &bmp, params, prog, pass == 0);
      else
        ReadPCXStream(s, &bmp, params, int64_t(size), prog, pass == 0);
    } catch (const ELvException&) {
    }
    // Also runs after a caught exception, on whatever the reader left in the bitmap.
    unsigned sum = LvFuzzTouchRows(bmp);
    if (sum == 0xFFFFFFFF) return 1;
  }
  return 0;
}
