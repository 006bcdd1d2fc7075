#pragma once
// The GIF reader: the frame reader, and the load operation that composes animations.
#include <memory>
#include <string>
#include <vector>

#include "../../bitmap.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"

struct TLvLoadContext;

// Walks the whole block sequence (Count answers the number of images in it), fills IOParams
// from the header and from image GIF_ImageIndex, and decodes that image into Bitmap at its
// own size. AlphaMask receives the transparent pixels (0) unless IgnoreAlpha; it is created
// when null and handed back null when no pixel is transparent. ParamsOnly reads no pixels
// and leaves Bitmap alone. Failures set the abort flag; nothing is raised.
void ReadGIFStream(TLvStream& Stream, TLvBitmap* Bitmap, int& Count, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask,
                   bool IgnoreAlpha);

// Composes frames 0 to GIF_ImageIndex of an animation into Bitmap (a single image is
// delivered at its own size), using and refreshing the canvas cache of IOParams.GIFMerge;
// with GIF_RAWLoad reads the selected frame alone. Answers the image count, -1 on failure.
int LoadGIFFrames(TLvStream& Stream, TLvBitmap& Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress, const std::string& FileName);

// What one walk over a GIF stream found, so that later walks over the same bytes can go
// straight to the image they want.
struct TLvGIFWalk {
  struct Image {
    int64_t descriptor;  // after the image introducer, from the start of the GIF
    uint8_t gcFlags;     // the graphic control block read for the image (zero if none)
    uint16_t delay;
    uint8_t transparent;
  };
  bool valid = false;
  std::vector<Image> images;
  std::vector<std::string> comments;
  int64_t end = 0;  // where the walk stopped, from the start of the GIF
};

// The frame reader that records the walk into Walk, or takes it from there when Walk holds
// a valid one of the same stream.
void ReadGIFStream(TLvStream& Stream, TLvBitmap* Bitmap, int& Count, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask,
                   bool IgnoreAlpha, TLvGIFWalk* Walk);

// The dispatcher's GIF load: composes the animation up to GIF_ImageIndex (or reads the one
// frame with GIF_RAWLoad). ctx.Result is the image count, -1 when the read failed.
void LoadGIF(TLvLoadContext& ctx);
