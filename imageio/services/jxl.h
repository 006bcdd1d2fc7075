#pragma once
// JPEG XL through libjxl.
#include "../loadcontext.h"
#include "../stream.h"

// A JPEG XL code stream or container; the position is unchanged.
bool IsJXLStream(TLvStream& Stream);

// Frame ImageIndex (an animation's frames as shown), upright by the file's orientation;
// ImageCount is the number of frames.
void LoadJXL(TLvLoadContext& ctx);
