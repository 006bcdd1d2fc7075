#pragma once
// Image assembly of one TIFF page: the pixel format, the walk over strips or tiles, the
// decompression of each block, the conversion of its rows into the container's layout and
// the final turn upright. Blocks are independent and decoded on the shared work pool.
#include <memory>

#include "../../bitmap.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"

class TTIFFReaderContext;

// Decodes the page the context has parsed into Bitmap (and the mask, created here when the
// page carries alpha). Failures are reported through Progress.
void AssembleTIFFPage(TTIFFReaderContext& ctx, TLvBitmap& Bitmap, TLvStream& Stream, bool IsExifThumb,
                      std::unique_ptr<TLvMask>& AlphaChannel, TProgressRec& Progress, TIOParams& Params);
