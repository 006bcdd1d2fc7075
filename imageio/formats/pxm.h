#pragma once
// Portable bitmaps, greymaps and pixmaps ("P1" to "P6"), plain and raw, up to 16 bits.
#include "imageio/bitmap.h"
#include "imageio/loadcontext.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

void ReadPXMStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress);
void LoadPXM(TLvLoadContext& ctx);
