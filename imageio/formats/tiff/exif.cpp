#include "exif.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../../orientation.h"
#include "tiff.h"

bool LoadEXIFBlock(const uint8_t* data, size_t size, TIOParams& Params) {
  if (!data || size < 8) return false;
  TLvReadOnlyMemoryStream stream(data, static_cast<int64_t>(size));

  TIOParams exif;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TLvMask> alpha;
  int numi = 0;
  {
    TTIFFReaderContext ctx;
    // An EXIF IFD0 carries no picture, so the abort flag says nothing here: what counts is
    // whether the header and the first directory could be read.
    if (!ctx.ReadStream(nullptr, stream, numi, nullptr, true, false, true, true, alpha, true, progress, exif))
      return false;
  }
  static_cast<TIOParamsEXIF&>(Params) = std::move(static_cast<TIOParamsEXIF&>(exif));
  Params.EXIF_HasEXIFData = true;
  Params.EXIF_Bitmap.reset();

  // The thumbnail lives in IFD1 when there is one.
  TIOParams thumbParams;
  thumbParams.SetTIFF_ImageIndex(std::min(numi - 1, 1));
  bool thumbAborting = false;
  TProgressRec thumbProgress;
  thumbProgress.Aborting = &thumbAborting;
  TLvBitmap& thumb = Params.EXIF_Bitmap.Create();
  stream.Seek(0, soBeginning);
  int n2 = 0;
  ReadTIFFStream(&thumb, stream, n2, nullptr, false, true, true, true, alpha, false, thumbProgress, thumbParams);
  if (thumbAborting || thumb.IsEmpty()) Params.EXIF_Bitmap.reset();
  else ApplyOrientation(thumb, thumbParams.TIFF_Orientation);
  return true;
}
