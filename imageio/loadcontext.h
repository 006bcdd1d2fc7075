#pragma once
// What one format's load step is given and what it hands back. The loading front builds the
// context, runs the step and applies what the step found; a reader never sees the front or
// the view.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap.h"
#include "filetypes.h"
#include "layerlist.h"
#include "params.h"
#include "progress.h"
#include "stream.h"

struct TLvLoadContext {
  TLvStream& Stream;     // for TIFF, a buffered read stream of 8192 bytes over the input
  TLvBitmap* Bitmap;     // null in the parameter probe
  TIOParams& Params;
  TProgressRec& Progress;  // the abort flag and the place for the reason of a failure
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

  // ---- what the front tells the step
  bool StreamHeaders = false;  // stream loads carry the short tag our stream writer puts first
  bool HasView = false;        // a view is bound to the loading front
  bool AppendLayers = false;   // layer files: add to the view's layers instead of replacing them
  // ---- in and out: the front's background colour (0xBBGGRR) on entry; a step that finds
  // the file's own background colour sets it here with BackgroundFound.
  uint32_t Background = 0xFFFFFF;
  bool BackgroundFound = false;
  // ---- layers: the bound view keeps a layer list (a step that delivers layers gives them
  // to the view instead of a picture when it may); a step that does sets LayersFound and
  // says in LayersPlace how they go into the list.
  bool ViewLayers = false;
  bool LayersFound = false;
  TLvLayerPlacement LayersPlace{};
  std::vector<std::unique_ptr<TLvImageLayer>> Layers{};
};

using TLvFormatLoad = void (*)(TLvLoadContext& ctx);
