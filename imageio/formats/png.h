#pragma once
// PNG reader: libpng decodes; the reader picks the transformations that bring every PNG
// into one of the container's formats, with transparency in the alpha channel.
#include "../bitmap.h"
#include "../loadcontext.h"
#include "../params.h"
#include "../progress.h"
#include "../stream.h"

// Stream is positioned at the PNG signature. Failures set the abort flag; what was decoded
// stays in Bitmap. Raises ELvException when Bitmap is an alpha channel and the image has
// alpha of its own, and when the picture is larger than the global limit.
void ReadPNGStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly);

// The PNG load operation's reader call and after-steps (resolution, background colour).
void LoadPNG(TLvLoadContext& ctx);
