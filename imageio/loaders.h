#pragma once
// The per-format part of a load operation: the reader call and its after-steps. The
// dispatcher's worker does the common steps around it.
#include "loadcontext.h"

struct TLvFormatLoader {
  TIOFileType FileType;
  TLvFormatLoad Load;
};

// The loader of a code, or null when no reader for it is built.
const TLvFormatLoader* FindFormatLoader(TIOFileType code);
