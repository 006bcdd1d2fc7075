// Targa images, with and without their transparency.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzzsupport.h"
#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/tga.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

// Decodes the same bytes twice through ReadTGAStream, with both of its flags true and then both
// false, each time into a new bitmap and mask. The pixel limit set at start makes larger bitmap
// allocations raise.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int pass = 0; pass < 2; ++pass) {
    TLvReadOnlyMemoryStream s(data, int64_t(size));
    TLvBitmap bmp;
    TIOParams params;
    TLvFuzzProgress fp;
    TProgressRec& prog = fp.Rec;
    std::unique_ptr<TLvMask> mask;
    try {
      ReadTGAStream(s, &bmp, params, prog, pass == 0, mask, pass == 0);
    } catch (const ELvException&) {
    }
    // Reached after a caught error too, so rows of a partly read image are also walked.
    unsigned sum = LvFuzzTouchRows(bmp);
    if (mask)
      for (int y = 0; y < mask->Height(); ++y) sum += mask->GetScanline(y)[mask->Width() - 1];
    if (sum == 0xFFFFFFFF) return 1;
  }
  return 0;
}
