#pragma once
// PCX images and DCX page files.
#include <cstdint>

#include "../bitmap.h"
#include "../params.h"
#include "../progress.h"
#include "../stream.h"

// Decodes the PCX image of Size bytes (header included) at the stream position. Failures set
// the progress record's abort flag; rows decoded before a failure stay.
void ReadPCXStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, int64_t Size,
                   TProgressRec& Progress, bool ParamsOnly);

// Reads page IOParams.ImageIndex (clamped into the page range and stored back) of the DCX
// file at the stream position; ImageCount becomes the number of pages.
void ReadDCXStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly);

struct TLvLoadContext;
// The load operations' reader steps: the PCX one honours the IO's stream headers.
void LoadPCX(TLvLoadContext& ctx);
void LoadDCX(TLvLoadContext& ctx);
