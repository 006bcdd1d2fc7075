#pragma once
// The per-format part of a load operation: the reader call and its after-steps. The
// dispatcher's worker does the common steps around it.
#include <string>

#include "imageio.h"

struct TLvLoadContext {
  TImageIO& IO;
  TLvStream& Stream;
  TLvBitmap* Bitmap;     // null in the parameter probe
  TIOParams& Params;
  TProgressRec& Progress;
  bool ParamsOnly;
  const std::string& FileName;  // empty for a stream load
  // The format's count result where its success test uses one (TIFF pages, GIF frames).
  int Result = 0;
};

using TLvFormatLoad = void (*)(TLvLoadContext& ctx);

struct TLvFormatLoader {
  TIOFileType FileType;
  TLvFormatLoad Load;
};

// The loader of a code, or null when no reader for it is built.
const TLvFormatLoader* FindFormatLoader(TIOFileType code);
