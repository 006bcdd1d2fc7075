#pragma once
// The BMP reader: Windows and OS/2 device-independent bitmaps (every info-header version,
// 1 to 32 bits, RLE4/RLE8, bit fields, top-down rows, 32-bit alpha).
#include <cstdint>
#include <memory>

#include "../bitmap.h"
#include "../loadcontext.h"
#include "../params.h"
#include "../progress.h"
#include "../stream.h"

// Reads one bitmap from Stream (at the file header, or at the info header when
// MissingFileHead or IOParams.IsResource). Size is the number of BMP bytes in the stream
// (<= 0: unknown). Failures set the progress record's abort flag; nothing is raised of its
// own. A 32-bit picture with real alpha, delivered as lv24RGB, hands the alpha back in
// AlphaMask (8 bits) unless IgnoreAlpha; otherwise AlphaMask is left null.
void ReadBMPStream(TLvStream& Stream, TLvBitmap* Bitmap, int64_t Size, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, bool MissingFileHead,
                   std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha);

// The BMP load: the reader plus its after-step (the alpha mask becomes the alpha channel).
void LoadBMP(TLvLoadContext& ctx);
