// The thumbnail of an EXIF block, decoded as the page it is.
#include "../../metadata/exifthumbnail.h"

#include <memory>

#include "../../orientation.h"
#include "tiff.h"

bool LvDecodeEXIFThumbnail(TLvStream& Stream, int Page, TLvBitmap& Thumbnail) {
  TIOParams params;
  params.SetTIFF_ImageIndex(Page);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TLvMask> alpha;
  int pages = 0;
  ReadTIFFStream(&Thumbnail, Stream, pages, nullptr, false, true, true, true, alpha, false, progress, params);
  if (aborting || Thumbnail.IsEmpty()) return false;
  ApplyOrientation(Thumbnail, params.TIFF_Orientation);
  return true;
}
