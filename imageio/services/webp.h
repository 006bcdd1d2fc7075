#pragma once
// WebP, still and animated, through libwebp and its demuxer.
#include "../loadcontext.h"
#include "../stream.h"

// RIFF with the WEBP form type; the position is unchanged.
bool IsWEBPStream(TLvStream& Stream);

// Frame ImageIndex of the file (an animation's frames composed on its canvas, as shown);
// ImageCount is the number of frames.
void LoadWEBP(TLvLoadContext& ctx);
