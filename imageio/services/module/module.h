#pragma once
// The decoders of the service module. The loading frame reaches them only through the
// table the module hands out (../seam.h); their names live apart from the frame's own
// entry points so that neither can stand in for the other.
#include "../../loadcontext.h"
#include "../../stream.h"

namespace lvservice {

void LoadWEBP(TLvLoadContext& ctx);
bool IsHEIFStream(TLvStream& Stream);
void LoadHEIF(TLvLoadContext& ctx);
bool IsJXLStream(TLvStream& Stream);
void LoadJXL(TLvLoadContext& ctx);
void LoadHDP(TLvLoadContext& ctx);
void LoadPDF(TLvLoadContext& ctx);
void LoadVideoFrame(TLvLoadContext& ctx);
void LoadWMF(TLvLoadContext& ctx);
void LoadEMF(TLvLoadContext& ctx);

}  // namespace lvservice
