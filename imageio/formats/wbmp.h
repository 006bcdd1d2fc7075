#pragma once
// Wireless bitmaps (type 0: uncompressed black and white).
#include "imageio/bitmap.h"
#include "imageio/loadcontext.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

void ReadWBMPStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                    TProgressRec& Progress);
void LoadWBMP(TLvLoadContext& ctx);
