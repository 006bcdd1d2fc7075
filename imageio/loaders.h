#pragma once
// The per-format part of a load operation: the reader call and its after-steps. The
// dispatcher's worker does the common steps around it.
#include <string>

#include "imageio.h"

struct TLvLoadContext {
  TImageIO& IO;
  TLvStream& Stream;    // for TIFF, a buffered read stream of 8192 bytes over the input
  TLvBitmap* Bitmap;     // null in the parameter probe
  TIOParams& Params;
  TProgressRec& Progress;
  bool ParamsOnly;
  const std::string& FileName;  // empty for a stream load
  // The format's count result where its success test uses one: TIFF sets the page count
  // (a load succeeds unless Aborting is set), GIF the frame count (a file load succeeds
  // when it is above 0).
  int Result = 0;
  // Target size for formats that are drawn rather than decoded (metafiles, PDF, SVG);
  // -1 when the picture keeps its own size.
  int TargetWidth = -1;
  int TargetHeight = -1;
  // The code being loaded (a loader may serve several, e.g. the media files).
  TIOFileType FileType = 0;
};

using TLvFormatLoad = void (*)(TLvLoadContext& ctx);

struct TLvFormatLoader {
  TIOFileType FileType;
  TLvFormatLoad Load;
};

// The loader of a code, or null when no reader for it is built.
const TLvFormatLoader* FindFormatLoader(TIOFileType code);
