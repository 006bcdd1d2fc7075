#pragma once
// Camera RAW reader: LibRaw develops the raw data with the RAW_ settings of the parameter
// record, or hands out the embedded preview, which our JPEG reader decodes.
#include "../bitmap.h"
#include "../params.h"
#include "../progress.h"
#include "../settings.h"
#include "../stream.h"

// The camera RAW engine in force: the setting, with lvenNative taken as automatic (there is no
// built-in RAW decoder) and automatic as LibRaw (lvenDLL), which is always linked in.
TLvImagingEngine ActiveCameraRAWEngine();

// Reads the RAW file from the stream's position to its end. Failures and their reasons go
// through Progress.
void ReadRAWStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress);

struct TLvLoadContext;
// The RAW load operation: the reader, the fall-back to the embedded preview, the resolution.
void LoadRAW(TLvLoadContext& ctx);
