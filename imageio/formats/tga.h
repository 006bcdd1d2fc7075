#pragma once
// Targa images.
#include <memory>

#include "../bitmap.h"
#include "../params.h"
#include "../progress.h"
#include "../stream.h"

// Decodes the Targa image at the stream position. Transparency comes back in AlphaMask (an
// 8-bit mask of the image size) unless IgnoreAlpha; a mask with no visible pixel is dropped.
// Failures set the progress record's abort flag.
void ReadTGAStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask,
                   bool IgnoreAlpha);

struct TLvLoadContext;
// The load operation's reader step: a returned mask becomes the alpha channel.
void LoadTGA(TLvLoadContext& ctx);
