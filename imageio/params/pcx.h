#pragma once
// Parameter-record fields of PCX and DCX files (PCX_).
#include "common.h"

enum TIOPCXCompression { ioPCX_UNCOMPRESSED, ioPCX_RLE };

struct TIOParamsPCX {
  // The header's version byte: 0 (2.5), 2 (2.8 with palette), 3 (2.8 without), 4, 5 (3.0).
  int PCX_Version = 5;
  // How a writer would code the lines; the reader leaves it as the reset gave it.
  TIOPCXCompression PCX_Compression = ioPCX_RLE;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor& v) const {
    v.Field("PCX_Version", PCX_Version);
    v.Enum("PCX_Compression", PCX_Compression,
           PCX_Compression == ioPCX_UNCOMPRESSED ? "ioPCX_UNCOMPRESSED" : "ioPCX_RLE");
  }
};
