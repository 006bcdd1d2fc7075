#pragma once
// Headerless raw pixel dumps: the caller describes the layout by the container it has
// allocated and by the BMPRAW_ fields of the parameter record.
#include "imageio/bitmap.h"
#include "imageio/loadcontext.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

void ReadBMPRAWStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);
void LoadBMPRAW(TLvLoadContext& ctx);
