// JPEG-compressed EXIF thumbnails go through the JPEG reader.
#include <cstring>

#include "../../orientation.h"
#include "../jpeg.h"
#include "tiff.h"

bool TTIFFReaderContext::DecodeJPEGThumbnail(TLvBitmap& Bitmap, TLvStream& Stream) {
  const TLvTIFFIFDReader& m = *MainIFD;
  int64_t rel = JPEGInterchangeFormat != 0 ? JPEGInterchangeFormat : StripOffsets_Num > 0 ? StripOffsets[0] : -1;
  int64_t start;
  if (rel <= 0 || __builtin_add_overflow(m.StreamBase, rel, &start)) return false;
  const int64_t size = Stream.Size();
  if (start >= size) return false;
  Stream.Seek(start, soBeginning);
  const int64_t len = JPEGStreamLength(Stream);
  // A stream that claims more bytes than exist is not decoded.
  if (len <= 0 || len > size - start) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  Stream.Seek(start, soBeginning);
  if (Stream.Read(bytes.data(), len) != len) return false;
  TLvReadOnlyMemoryStream jpeg(bytes.data(), len);
  TIOParams jp;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TLvJPEGReadOptions opt;
  opt.ReadMetadata = false;
  opt.ReleaseICC = true;
  // A thumbnail is small: look at the header before decoding anything large.
  opt.ParamsOnly = true;
  ReadJPEGStream(jpeg, nullptr, nullptr, false, nullptr, jp, progress, opt);
  if (aborting || jp.Width < 1 || jp.Height < 1 || jp.Width > 1024 || jp.Height > 1024) return false;
  opt.ParamsOnly = false;
  jpeg.Seek(0, soBeginning);
  ReadJPEGStream(jpeg, nullptr, &Bitmap, false, nullptr, jp, progress, opt);
  return !aborting && !Bitmap.IsEmpty() && Bitmap.Width() <= 1024 && Bitmap.Height() <= 1024;
}
