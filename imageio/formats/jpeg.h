#pragma once
// The JPEG reader (JFIF, EXIF and Adobe files) over libjpeg.
#include <cstdint>
#include <memory>
#include <string>

#include "../bitmap.h"
#include "../errors.h"
#include "../params.h"
#include "../progress.h"
#include "../stream.h"

// A libjpeg decompressor with its error manager and data source. Callers that decode a
// series of blocks sharing one set of tables (TIFF) keep one in a slot between calls.
struct TLvJPEGDecompressor;
struct TLvJPEGDecompressorDeleter {
  void operator()(TLvJPEGDecompressor* d) const;
};
using TLvJPEGDecompressorSlot = std::unique_ptr<TLvJPEGDecompressor, TLvJPEGDecompressorDeleter>;

struct TLvJPEGReadOptions {
  bool NativePixelFormat = false;  // grey stays lv8g and CMYK lvCMYK
  int MaxRows = -1;                // decode at most this many rows; negative: all
  // Positive: the rows and columns (from the top left) the caller needs; the rest are not
  // decoded (the picture may come out that much smaller) and the read is complete without them.
  int RowsWanted = 0, ColumnsWanted = 0;
  bool ReadICC = true;             // collect the APP2 colour profile before decoding
  bool ReleaseICC = true;          // drop a profile that has been applied to the pixels
  bool InvertCMYK = false;         // CMYK bytes are inks, not their complements
  bool ReadMetadata = true;        // IPTC, EXIF, XMP (also needs Params.GetMetaData)
  bool RawColor = false;           // keep YCbCr unconverted
  // Three components are red, green and blue whatever the markers suggest (TIFF pages whose
  // photometric says RGB).
  bool ComponentsAreRGB = false;
  bool ParamsOnly = false;         // header only
  // Rows go straight into DirectTarget, at DirectCol and DirectRow, when they come out in its
  // pixel format without a conversion and fit within DirectWidth x DirectHeight of it;
  // Bitmap is then left alone and *WroteDirect set. Decoders on several threads may so fill
  // different parts of one picture.
  TLvBitmap* DirectTarget = nullptr;
  int DirectCol = 0, DirectRow = 0, DirectWidth = 0, DirectHeight = 0;
  bool* WroteDirect = nullptr;
  // Receives the decoder's error message ("JPEG Corrupted (#n)" ...) when one stopped the read.
  std::string* ErrorMessage = nullptr;
};

// Decodes the JPEG stream that starts within the first 150 bytes of Stream's position.
// TablesStream, when given and different from Stream, holds a tables-only stream read first.
// Slot (may be null): a decompressor to reuse, and where it is kept when KeepDecompressor.
// Failures set Progress's abort flag; no exception leaves the reader.
void ReadJPEGStream(TLvStream& Stream, TLvStream* TablesStream, TLvBitmap* Bitmap,
                    bool KeepDecompressor, TLvJPEGDecompressorSlot* Slot, TIOParams& IOParams,
                    TProgressRec& Progress, const TLvJPEGReadOptions& Options);

// Bytes from the current position to just past the end-of-image marker of the JPEG data
// that starts there (or to the end of the stream); the position is left unchanged. A segment
// length that points past the end yields more than the bytes that exist.
int64_t JPEGStreamLength(TLvStream& Stream);

// True when 0xFF 0xD8 0xFF starts within the first 150 bytes; the position is left unchanged.
bool IsJPEGStream(TLvStream& Stream);

struct TLvLoadContext;
// The JPEG load operation: framing block (stream loads), the reader, resolution fall-backs.
void LoadJPEG(TLvLoadContext& ctx);
