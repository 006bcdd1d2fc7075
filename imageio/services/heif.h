#pragma once
// HEIF and AVIF (HEIC photos, AVIF pictures) through libheif.
#include "../loadcontext.h"
#include "../stream.h"

// An ISO base-media file whose brands name a HEIF or AVIF picture; the position is unchanged.
bool IsHEIFStream(TLvStream& Stream);

// Top-level image ImageIndex (0 is the file's primary image, then the others in file order),
// turned and mirrored as the file says; ImageCount is the number of top-level images.
void LoadHEIF(TLvLoadContext& ctx);
