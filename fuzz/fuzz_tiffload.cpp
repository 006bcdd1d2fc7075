// The TIFF pixel load: every compression, layout and photometric the seeds reach, into the
// container's own formats and into RGB, turned upright, strips and tiles on two threads.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/formats/tiff/tiff.h"
#include "imageio/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  LvGlobalSettings().TIFFThreads = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvReadOnlyMemoryStream mem(data, static_cast<int64_t>(size));
  for (int pass = 0; pass < 2; ++pass) {
    TLvBufferedReadStream s(mem, 8192, false);
    s.Seek(0, soBeginning);
    TIOParams p;
    p.NativePixelFormat = pass == 1;
    p.TIFF_EnableAdjustOrientation = pass == 1;
    p.TIFF_Normalize32fImages = pass == 1;
    bool aborting = false;
    TLvLoadStatus status;
    TProgressRec pr;
    pr.Aborting = &aborting;
    pr.Status = &status;
    std::unique_ptr<TLvMask> alpha;
    TLvBitmap bmp;
    bmp.SetLocation(lvMemory);
    int numi = 0;
    ReadTIFFStream(&bmp, s, numi, nullptr, false, false, false, true, alpha, false, pr, p);
  }
  return 0;
}
