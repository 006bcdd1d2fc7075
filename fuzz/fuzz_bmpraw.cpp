// Feeds arbitrary bytes to the raw-dump reader; the first bytes choose the layout.
#include <cstddef>
#include <cstdint>

#include "imageio/errors.h"
#include "imageio/formats/bmpraw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const TLvPixelFormat formats[] = {lv1g, lv8p, lv8g, lv16g, lv24RGB, lv32f, lvCMYK, lv48RGB, lv32RGB};
  TLvBitmap bmp;
  if (!bmp.Allocate(1 + data[0] % 64, 1 + data[1] % 64, formats[data[2] % 9])) return 0;
  TIOParams params;
  params.BMPRAW_HeaderSize = data[3] % 16;
  params.BMPRAW_RowAlign = data[4] % 70;
  params.BMPRAW_Planes = (data[5] & 1) ? plPlanar : plInterleaved;
  params.BMPRAW_ChannelOrder = (data[5] & 2) ? coBGR : coRGB;
  params.BMPRAW_DataFormat = static_cast<TIOBMPRAWDataFormat>((data[5] >> 2) % 3);
  TLvReadOnlyMemoryStream s(data + 6, static_cast<int64_t>(size - 6));
  bool aborted = false;
  TProgressRec progress;
  // The reasons are built too, so that their words are fuzzed with the rest.
  TLvLoadStatus status;
  InitProgress(progress, nullptr, &aborted, nullptr, &status);
  try {
    ReadBMPRAWStream(s, &bmp, params, progress);
  } catch (const ELvException&) {
  }
  return 0;
}
