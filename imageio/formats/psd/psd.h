#pragma once
// Photoshop documents (PSD) and large documents (PSB): the merged picture, or the layers.
#include <memory>
#include <vector>

#include "../../bitmap.h"
#include "../../layerlist.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"

// Reads the document at the stream position. Bitmap receives the merged picture (may be
// null); Layers (may be null) receives the layers when LoadLayers is set, or when the file
// holds no real merged picture. With neither it reads the header, the colour table and the
// resources only. Failures are recorded through Progress; nothing is raised.
void ReadPSDStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   std::vector<std::unique_ptr<TLvImageLayer>>* Layers, bool LoadLayers,
                   TProgressRec& Progress);

struct TLvLoadContext;
// The load operation's reader step: the merged picture, or the layers handed to the view,
// or, for a document saved without a merged picture, the picture composed from its layers.
void LoadPSD(TLvLoadContext& ctx);
