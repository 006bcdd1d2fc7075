// JPEG-compressed EXIF thumbnails go through the JPEG reader.
#include "tiff.h"

bool TTIFFReaderContext::DecodeJPEGThumbnail(TLvBitmap&, TLvStream&) {
  // The JPEG reader is not part of the library yet: no thumbnail.
  return false;
}
