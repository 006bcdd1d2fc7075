// The module's one exported symbol: the table of its decoders.
#include "../seam.h"
#include "module.h"

extern "C" __attribute__((visibility("default"))) const TLvServiceTable* LvServiceModule(int version) {
  // A version mismatch answers null before the table is built, so the caller must test the result
  // before calling through it.
  if (version != kLvServiceTableVersion) return nullptr;
  // Built once, on the first call with the matching version; later calls answer the same address.
  static const TLvServiceTable table = [] {
    TLvServiceTable t;
    t.LoadWEBP = &lvservice::LoadWEBP;
    t.LoadHEIF = &lvservice::LoadHEIF;
    t.LoadJXL = &lvservice::LoadJXL;
    t.LoadHDP = &lvservice::LoadHDP;
    t.LoadPDF = &lvservice::LoadPDF;
    t.LoadVideoFrame = &lvservice::LoadVideoFrame;
    t.LoadWMF = &lvservice::LoadWMF;
    t.LoadEMF = &lvservice::LoadEMF;
    t.IsHEIFStream = &lvservice::IsHEIFStream;
    t.IsJXLStream = &lvservice::IsJXLStream;
    return t;
  }();
  return &table;
}
