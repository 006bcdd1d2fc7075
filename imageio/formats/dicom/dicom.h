#pragma once
// DICOM files: part-10 files (preamble, "DICM", meta group, data set) and bare data sets.
#include "../../bitmap.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"

// Reads the data set into IOParams.DICOM_Tags and the image fields, then (unless
// ParamsOnly) decodes the frame IOParams.ImageIndex() names into Bitmap. Failures are
// recorded through Progress; errors of the caller's stream pass to the caller.
void ReadDICOMStream(TLvStream& Stream, TIOParams& IOParams, TLvBitmap* Bitmap, bool ParamsOnly,
                     TProgressRec& Progress);

// "DICM" at offset 128 from the position; the position is restored.
bool IsDICOMStream(TLvStream& Stream);

// The frame count of the file at the position (0 when it cannot be read); the position is
// restored.
int DICOMFrameCount(TLvStream& Stream);

struct TLvLoadContext;
void LoadDICOM(TLvLoadContext& ctx);
