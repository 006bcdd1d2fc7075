// DICOM files: the data set reader, then the frame it names decoded (every decoder the
// transfer syntax picks), with the header probe first.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/dicom/dicom.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int pass = 0; pass < 3; ++pass) {
    TLvReadOnlyMemoryStream s(data, int64_t(size));
    TLvBitmap bmp;
    TIOParams params;
    params.SetImageIndex(pass == 2 ? 1 : 0);
    if (pass == 2) params.DICOM_Range = lvdrSetBlackWhite;
    bool aborting = false;
    TProgressRec prog;
    InitProgress(prog, nullptr, &aborting, nullptr);
    try {
      ReadDICOMStream(s, params, &bmp, pass == 0, prog);
    } catch (const ELvException&) {
    }
    unsigned sum = LvFuzzTouchRows(bmp);
    for (int i = 0; i < params.DICOM_Tags.Count(); ++i) sum += unsigned(params.DICOM_Tags.DescribeValue(i).size());
    if (sum == 0xFFFFFFFF) return 1;
  }
  return 0;
}
