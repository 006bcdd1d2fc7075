#pragma once
// Parameter-record fields of GIF files (GIF_), and the composition state of animations
// that the load operation keeps between loads.
#include <memory>
#include <string>
#include <vector>

#include "../bitmap.h"
#include "common.h"

// Disposal method of a frame; values other than these four are kept as the file has them.
enum TIOGIFAction : int {
  ioGIF_None = 0,
  ioGIF_DontRemove = 1,
  ioGIF_DrawBackground = 2,
  ioGIF_RestorePrev = 3
};

enum TLvGIFFrameCaching { lvfcNever, lvfcAuto, lvfcAlways, lvfcAllFrames };

struct TLvGIFRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct TLvGIFAllFrames;  // every composed frame of a file (lvfcAllFrames)

// The composed canvas of the last animation load, so that the next frame is drawn on it
// instead of composing from the first frame again. It belongs to the IO whose record this
// is: copying or resetting the record leaves it alone.
struct TLvGIFMergeCache {
  TLvGIFMergeCache() = default;
  TLvGIFMergeCache(const TLvGIFMergeCache&) {}
  TLvGIFMergeCache& operator=(const TLvGIFMergeCache&) { return *this; }

  TLvGIFFrameCaching GIFFrameCaching = lvfcAuto;
  // Set by whoever steps through an animation; lvfcAuto caches only then.
  bool Seeking = false;

  std::unique_ptr<TLvBitmap> fMergedGifBmp;
  // The canvas as it was before the last frame was drawn, when that frame is to be undone.
  std::unique_ptr<TLvBitmap> fMergedGifSaved;
  std::string fMergedGifName;
  int fMergedGifIndex = -1;
  int fMergedGifAction = ioGIF_None;
  TLvGIFRect fMergedGifBG;
  TLvPixelFormat fMergedGifPF = lvNull;
  std::shared_ptr<TLvGIFAllFrames> fAllFrames;

  void Free() {
    fMergedGifBmp.reset();
    fMergedGifSaved.reset();
    fMergedGifName.clear();
    fMergedGifIndex = -1;
  }
};

struct TIOParamsGIF {
  std::string GIF_Version;
  int GIF_WinWidth = 0;
  int GIF_WinHeight = 0;
  int GIF_Ratio = 0;
  TRGB GIF_Background{0, 0, 0};
  TRGB GIF_TranspColor{0, 0, 0};
  int GIF_XPos = 0;
  int GIF_YPos = 0;
  int GIF_DelayTime = 0;  // hundredths of a second
  bool GIF_FlagTranspColor = false;
  bool GIF_Interlaced = false;
  TIOGIFAction GIF_Action = ioGIF_None;
  std::vector<std::string> GIF_Comments;
  // Deliver the selected frame alone, at its own size, instead of the composed picture.
  bool GIF_RAWLoad = false;

  TLvGIFMergeCache GIFMerge;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrOtherTextMeta)) GIF_Comments.clear();
  }
  void VisitFields(TLvFieldVisitor& v) const {
    auto colour = [](TRGB c) { return int64_t(c.r) | int64_t(c.g) << 8 | int64_t(c.b) << 16; };
    static const char* kActions[] = {"ioGIF_None", "ioGIF_DontRemove", "ioGIF_DrawBackground",
                                     "ioGIF_RestorePrev"};
    v.Field("GIF_Version", GIF_Version);
    v.Field("GIF_WinWidth", GIF_WinWidth);
    v.Field("GIF_WinHeight", GIF_WinHeight);
    v.Field("GIF_Ratio", GIF_Ratio);
    v.Field("GIF_Background", colour(GIF_Background));
    v.Field("GIF_TranspColor", colour(GIF_TranspColor));
    v.Field("GIF_XPos", GIF_XPos);
    v.Field("GIF_YPos", GIF_YPos);
    v.Field("GIF_DelayTime", GIF_DelayTime);
    v.Field("GIF_FlagTranspColor", GIF_FlagTranspColor);
    v.Field("GIF_Interlaced", GIF_Interlaced);
    int a = GIF_Action;
    if (a >= 0 && a <= 3) v.Enum("GIF_Action", a, kActions[a]);
    else v.Field("GIF_Action", a);
    v.Field("GIF_Comments", GIF_Comments);
    v.Field("GIF_RAWLoad", GIF_RAWLoad);
  }
};
