#pragma once
// Windows icons and cursors: one image of the container, its colour bitmap and its
// transparency mask (or the alpha bytes of 32-bit entries) as an 8-bit alpha mask.
#include <memory>

#include "imageio/bitmap.h"
#include "imageio/loadcontext.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

void ReadICOStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha);
void ReadCURStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha);
void LoadICO(TLvLoadContext& ctx);
void LoadCUR(TLvLoadContext& ctx);
