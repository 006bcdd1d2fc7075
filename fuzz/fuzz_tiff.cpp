// The TIFF directory reader in parameters-only mode, and the EXIF block loader.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imageio/metadata/exif.h"
#include "imageio/formats/tiff/tiff.h"
#include "imageio/settings.h"

// Walks each input twice without a bitmap, for image index 0 with sub-index -1 and for image index
// 1 with sub-index 0, then gives the same bytes to LoadEXIFBlock as a bare block.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvReadOnlyMemoryStream mem(data, static_cast<int64_t>(size));
  for (int page = 0; page < 2; ++page) {
    TLvBufferedReadStream s(mem, 8192, false);
    // Both passes share mem, whose position is wherever the last one left it.
    s.Seek(0, soBeginning);
    TIOParams p;
    p.SetTIFF_ImageIndex(page);
    p.TIFF_SubIndex = page - 1;
    bool aborting = false;
    TProgressRec pr;
    pr.Aborting = &aborting;
    std::unique_ptr<TLvMask> alpha;
    int numi = 0;
    ReadTIFFStream(nullptr, s, numi, nullptr, page == 1, false, true, true, alpha, true, pr, p);
  }
  TIOParams e;
  LoadEXIFBlock(data, size, e);
  return 0;
}
