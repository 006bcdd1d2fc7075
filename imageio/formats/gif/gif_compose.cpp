// The GIF load operation: animations are composed frame by frame on a canvas of the
// logical screen, following each frame's disposal method.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../loadcontext.h"
#include "gif.h"

namespace {

uint32_t ColourValue(TRGB c) { return c.r | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

// The part of a rectangle that lies on the canvas.
TLvGIFRect Clip(TLvGIFRect r, int width, int height) {
  int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  int x1 = static_cast<int>(std::min<int64_t>(int64_t(r.x) + r.width, width));
  int y1 = static_cast<int>(std::min<int64_t>(int64_t(r.y) + r.height, height));
  if (x1 <= x0 || y1 <= y0) return TLvGIFRect{};
  return TLvGIFRect{x0, y0, x1 - x0, y1 - y0};
}

void FillRect(TLvBitmap& canvas, TLvGIFRect r, TRGB colour, uint8_t alpha) {
  r = Clip(r, canvas.Width(), canvas.Height());
  if (r.width == 0) return;
  TLvBitmap* a = canvas.AlphaChannel();
  for (int y = r.y; y < r.y + r.height; ++y) {
    uint8_t* d = canvas.GetScanline(y) + 3 * r.x;
    for (int x = 0; x < r.width; ++x) std::memcpy(d + 3 * x, &colour, 3);
    std::memset(a->GetScanline(y) + r.x, alpha, static_cast<size_t>(r.width));
  }
}

// Enlarges the canvas at the top left; the new area is the background, opaque.
bool Enlarge(TLvBitmap& canvas, int width, int height, TRGB background) {
  TLvBitmap bigger;
  bigger.SetLocation(lvMemory);
  if (!bigger.Allocate(width, height, TLvColor{ColourValue(background)}, 255)) return false;
  TLvBitmap* a = bigger.AlphaChannel();
  TLvBitmap* oldA = canvas.AlphaChannel();
  for (int y = 0; y < canvas.Height(); ++y) {
    std::memcpy(bigger.GetScanline(y), canvas.GetScanline(y), size_t(canvas.Width()) * 3);
    std::memcpy(a->GetScanline(y), oldA->GetScanline(y), size_t(canvas.Width()));
  }
  canvas.Assign(bigger);
  return true;
}

// Draws the frame at (x0, y0) through its transparency mask (opaque without one), and keeps
// the larger alpha of the two.
void DrawFrame(TLvBitmap& canvas, TLvBitmap& frame, TLvMask* mask, int x0, int y0) {
  TLvGIFRect r = Clip(TLvGIFRect{x0, y0, frame.Width(), frame.Height()}, canvas.Width(), canvas.Height());
  if (r.width == 0) return;
  TLvBitmap* ca = canvas.AlphaChannel();
  if (mask && (mask->Width() != frame.Width() || mask->Height() != frame.Height())) mask = nullptr;
  const int fx = r.x - x0;
  const bool rgb = frame.PixelFormat() == lv24RGB;
  TRGB palette[256];
  const TRGB* pal = nullptr;
  if (frame.PixelFormat() == lv8p) {
    for (int i = 0; i < 256; ++i) palette[i] = frame.Palette(i);
    pal = palette;
  }
  for (int y = r.y; y < r.y + r.height; ++y) {
    const int fy = y - y0;
    uint8_t* d = canvas.GetScanline(y) + 3 * r.x;
    uint8_t* da = ca->GetScanline(y) + r.x;
    if (y + 1 < r.y + r.height) {
      // The canvas is large and mostly cold: ask for the next row while this one is drawn.
      uint8_t* nd = canvas.GetScanline(y + 1) + 3 * r.x;
      uint8_t* na = ca->GetScanline(y + 1) + r.x;
      for (int k = 0; k < 3 * r.width; k += 64) __builtin_prefetch(nd + k, 1);
      for (int k = 0; k < r.width; k += 64) __builtin_prefetch(na + k, 1);
    }
    const uint8_t* s = rgb ? frame.GetScanline(fy) + 3 * fx : nullptr;
    const uint8_t* sa = mask ? mask->GetScanline(fy) + fx : nullptr;
    if (!sa && rgb) {
      std::memcpy(d, s, size_t(r.width) * 3);
      std::memset(da, 255, size_t(r.width));
      continue;
    }
    if (pal) {
      const uint8_t* idx = frame.GetScanline(fy) + fx;
      for (int x = 0; x < r.width; ++x) {
        if (sa && sa[x] != 255) {
          if (sa[x] == 0) continue;
          const TRGB c = pal[idx[x]];
          const unsigned al = sa[x];
          uint8_t* p = d + 3 * x;
          p[0] = static_cast<uint8_t>((c.b * al + p[0] * (255 - al)) / 255);
          p[1] = static_cast<uint8_t>((c.g * al + p[1] * (255 - al)) / 255);
          p[2] = static_cast<uint8_t>((c.r * al + p[2] * (255 - al)) / 255);
          if (al > da[x]) da[x] = static_cast<uint8_t>(al);
          continue;
        }
        std::memcpy(d + 3 * x, &pal[idx[x]], 3);
        da[x] = 255;
      }
      continue;
    }
    if (rgb) {
      // GIF frames are opaque or transparent pixel by pixel; blend only what lies between.
      for (int x = 0; x < r.width; ++x) {
        const unsigned al = sa[x];
        if (al == 255) {
          d[3 * x] = s[3 * x];
          d[3 * x + 1] = s[3 * x + 1];
          d[3 * x + 2] = s[3 * x + 2];
          da[x] = 255;
        } else if (al != 0) {
          for (int c = 0; c < 3; ++c)
            d[3 * x + c] = static_cast<uint8_t>((s[3 * x + c] * al + d[3 * x + c] * (255 - al)) / 255);
          if (al > da[x]) da[x] = static_cast<uint8_t>(al);
        }
      }
      continue;
    }
    // Any other format: neither a palette nor colour rows, so pixel by pixel.
    for (int x = 0; x < r.width; ++x) {
      int al = sa ? sa[x] : 255;
      if (al == 0) continue;
      TRGB c = frame.PixelRGB(fx + x, fy);
      uint8_t* p = d + 3 * x;
      if (al == 255) {
        std::memcpy(p, &c, 3);
      } else {
        p[0] = static_cast<uint8_t>((c.b * al + p[0] * (255 - al)) / 255);
        p[1] = static_cast<uint8_t>((c.g * al + p[1] * (255 - al)) / 255);
        p[2] = static_cast<uint8_t>((c.r * al + p[2] * (255 - al)) / 255);
      }
      if (al > da[x]) da[x] = static_cast<uint8_t>(al);
    }
  }
  ca->Full = false;
}

// The composed picture as a palette picture. Frames of one animation share at most a few
// hundred colours; when the picture holds more than 256 it stays in colour rather than lose
// them.
void ToPalette(TLvBitmap& b) {
  std::vector<uint32_t> colours;
  std::vector<int> slot(1 << 24 >> 5, 0);  // a bit per colour: seen
  auto key = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; };
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanline(y);
    for (int x = 0; x < b.Width(); ++x) {
      uint32_t c = key(r + 3 * x);
      if (slot[c >> 5] & (1 << (c & 31))) continue;
      slot[c >> 5] |= 1 << (c & 31);
      colours.push_back(c);
      if (colours.size() > 256) return;
    }
  }
  std::sort(colours.begin(), colours.end());
  TLvBitmap pal;
  pal.SetLocation(lvMemory);
  if (!pal.Allocate(b.Width(), b.Height(), lv8p)) return;
  for (size_t i = 0; i < colours.size(); ++i)
    pal.SetPalette(static_cast<int>(i), TRGB{uint8_t(colours[i]), uint8_t(colours[i] >> 8), uint8_t(colours[i] >> 16)});
  pal.SetPaletteUsed(static_cast<int>(colours.size()));
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanline(y);
    uint8_t* d = pal.GetScanline(y);
    for (int x = 0; x < b.Width(); ++x)
      d[x] = static_cast<uint8_t>(std::lower_bound(colours.begin(), colours.end(), key(r + 3 * x)) - colours.begin());
  }
  std::unique_ptr<TLvBitmap> alpha;
  if (b.HasAlphaChannel()) {
    alpha = std::make_unique<TLvBitmap>();
    alpha->SetLocation(lvMemory);
    alpha->Assign(*b.AlphaChannel());
  }
  b.Assign(pal);
  if (alpha) b.AlphaChannel()->Assign(*alpha);
}

// A copy of b; an empty container when the memory for it cannot be had.
std::unique_ptr<TLvBitmap> CopyOf(const TLvBitmap* b) {
  if (!b) return nullptr;
  auto c = std::make_unique<TLvBitmap>();
  c->SetLocation(lvMemory);
  c->Assign(*b);
  return c;
}

bool CopyFailed(const std::unique_ptr<TLvBitmap>& copy, const TLvBitmap* of) {
  return of && !of->IsEmpty() && (!copy || copy->IsEmpty());
}

// The stream for the passes over it. The first pass reads through a buffer; an animation
// needs one pass a frame, each from the start, and those run on a copy in memory.
class PassStream {
 public:
  explicit PassStream(TLvStream& s) : outer_(s), start_(s.Position()) {
    if (dynamic_cast<TLvReadOnlyMemoryStream*>(&s) || dynamic_cast<TLvMemoryStream*>(&s)) return;
    buffered_ = std::make_unique<TLvBufferedReadStream>(s, 1 << 16, false);
  }
  TLvStream& Stream() {
    if (mem_) return *mem_;
    if (buffered_) return *buffered_;
    return outer_;
  }
  // Where the GIF starts in Stream().
  int64_t Start() const { return mem_ ? 0 : start_; }
  // Called before every pass after the first.
  void Again() {
    if (mem_ || !buffered_ || tried_) return;
    tried_ = true;
    int64_t n = buffered_->Size() - start_;
    if (n <= 0 || n > (int64_t(1) << 30)) return;  // larger files are read in place
    try {
      bytes_.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return;
    }
    buffered_->SetPosition(start_);
    int64_t got = buffered_->Read(bytes_.data(), n);
    mem_ = std::make_unique<TLvReadOnlyMemoryStream>(bytes_.data(), std::max<int64_t>(got, 0));
  }
  // Leaves the caller's stream where the reading ended.
  void Finish() {
    if (mem_) {
      int64_t end = start_ + mem_->Position();
      buffered_.reset();
      outer_.SetPosition(end);
    } else {
      buffered_.reset();  // puts the caller's stream where the buffered reading stands
    }
  }

 private:
  TLvStream& outer_;
  int64_t start_;
  std::unique_ptr<TLvBufferedReadStream> buffered_;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<TLvReadOnlyMemoryStream> mem_;
  bool tried_ = false;
};

}  // namespace

int LoadGIFFrames(TLvStream& Input, TLvBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                  const std::string& FileName) {
  int count = 0;
  std::unique_ptr<TLvMask> mask;
  if (Params.GIF_RAWLoad) {
    ReadGIFStream(Input, &Bitmap, count, Params, Progress, false, mask, false);
    if (mask) Bitmap.AlphaChannel()->CopyFromTLvMask(mask.get());
    return Progress.IsAborting() ? -1 : count;
  }

  PassStream input(Input);
  int passes = 0;
  TLvGIFMergeCache& cache = Params.GIFMerge;
  const bool caching = cache.GIFFrameCaching == lvfcAlways ||
                       (cache.GIFFrameCaching == lvfcAuto && cache.Seeking);
  const int requested = Params.GIF_ImageIndex();

  // Frames before the one asked for report no progress, but their reasons count.
  TProgressRec quiet;
  quiet.Aborting = Progress.Aborting;
  quiet.Status = Progress.Status;
  TProgressRec& frameProgress = requested <= 0 ? Progress : quiet;
  int lastPer = -1;

  std::unique_ptr<TLvBitmap> canvas;
  std::unique_ptr<TLvBitmap> saved;
  int prevAction = ioGIF_None;
  TLvGIFRect prevRect;
  TLvPixelFormat pf = lvNull;
  int first = 0;
  int lastDrawn = -1;
  if (caching && !FileName.empty() && FileName == cache.fMergedGifName && cache.fMergedGifBmp &&
      (cache.fMergedGifIndex == requested || cache.fMergedGifIndex == requested - 1)) {
    // The cache shows frame fMergedGifIndex: go on from the frame after it.
    canvas = CopyOf(cache.fMergedGifBmp.get());
    saved = CopyOf(cache.fMergedGifSaved.get());
    if (CopyFailed(canvas, cache.fMergedGifBmp.get()) || CopyFailed(saved, cache.fMergedGifSaved.get())) {
      cache.Free();
      Progress.Fail(lvlrOutOfMemory, "Not enough memory to compose the GIF animation");
      return -1;
    }
    prevAction = cache.fMergedGifAction;
    prevRect = cache.fMergedGifBG;
    pf = cache.fMergedGifPF;
    lastDrawn = cache.fMergedGifIndex;
    first = lastDrawn + 1;
  } else {
    cache.Free();
  }

  // Every pass walks the stream; the first one's walk serves the others, which read the
  // same bytes (the memory copy holds what the first pass read).
  TLvGIFWalk walk;
  auto pass = [&](int index, TLvBitmap* frame, bool paramsOnly) {
    if (passes++ > 0) input.Again();
    TLvStream& Stream = input.Stream();
    Stream.SetPosition(input.Start());
    Params.SetGIF_ImageIndex(index);
    // Every pass collects the comments of the whole file; keep one copy of them.
    Params.GIF_Comments.clear();
    mask.reset();
    // Frames after the first of an animation are only drawn on the canvas: their indices
    // are read as they are and looked up while drawing.
    const bool native = Params.NativePixelFormat;
    if (passes > 1 && count > 1) Params.NativePixelFormat = true;
    ReadGIFStream(Stream, frame, count, Params, frameProgress, paramsOnly, mask, paramsOnly, &walk);
    Params.NativePixelFormat = native;
  };

  bool aborted = false;
  bool drewNow = false;     // a frame was drawn by this load (not only taken from the cache)
  bool paramsOfLast = lastDrawn < 0;
  bool single = false;
  // The first frame read goes straight into the destination: a single image needs nothing
  // more, and an animation replaces it by the canvas at the end.
  bool inDestination = false;
  TLvBitmap scratch;
  scratch.SetLocation(lvMemory);
  // Starting past the requested frame means the cache shows it already.
  for (int a = first; a <= std::max(requested, 0); ++a) {
    TLvBitmap* frame = &scratch;
    if (a == first && !canvas) {
      frame = &Bitmap;
      inDestination = true;
    }
    frame->RemoveAlphaChannel();
    pass(a, frame, false);
    if (Progress.IsAborting()) {
      aborted = true;
      break;
    }
    if (a >= count) {
      paramsOfLast = false;
      break;
    }
    // The format the frame has when read with the caller's options.
    TLvPixelFormat framePF = frame->PixelFormat();
    if (framePF == lv8p && !Params.NativePixelFormat) framePF = lv24RGB;
    pf = a == 0 ? framePF : std::max(pf, framePF);
    if (count > 1) {
      const int cw = std::max(Params.GIF_WinWidth, frame->Width());
      const int ch = std::max(Params.GIF_WinHeight, frame->Height());
      const TRGB bg = Params.GIF_Background;
      // Undo the previous frame first: what a frame that restores finds is the canvas as
      // its predecessor left it after its own disposal.
      if (prevAction == ioGIF_RestorePrev && saved && canvas) {
        canvas->Assign(*saved);
        saved.reset();
      }
      if (prevAction == ioGIF_DrawBackground && canvas) FillRect(*canvas, prevRect, bg, 0);
      if (!canvas) {
        canvas = std::make_unique<TLvBitmap>();
        canvas->SetLocation(lvMemory);
        if (!canvas->Allocate(cw, ch, TLvColor{ColourValue(bg)}, 0)) {
          Progress.Fail(lvlrOutOfMemory, "Not enough memory to compose the GIF animation");
          aborted = true;
          break;
        }
      } else {
        if (canvas->PixelFormat() != lv24RGB) canvas->SetPixelFormat(lv24RGB);
        if ((canvas->Width() < cw || canvas->Height() < ch) &&
            !Enlarge(*canvas, std::max(cw, canvas->Width()), std::max(ch, canvas->Height()), bg)) {
          Progress.Fail(lvlrOutOfMemory, "Not enough memory to compose the GIF animation");
          aborted = true;
          break;
        }
      }
      if (Params.GIF_Action == ioGIF_RestorePrev) {
        saved = CopyOf(canvas.get());
        if (CopyFailed(saved, canvas.get())) {
          Progress.Fail(lvlrOutOfMemory, "Not enough memory to compose the GIF animation");
          aborted = true;
          break;
        }
      }
      DrawFrame(*canvas, *frame, mask.get(), Params.GIF_XPos, Params.GIF_YPos);
      prevRect = TLvGIFRect{Params.GIF_XPos, Params.GIF_YPos, frame->Width(), frame->Height()};
      prevAction = Params.GIF_Action;
    } else {
      if (mask) frame->AlphaChannel()->CopyFromTLvMask(mask.get());
      single = true;
    }
    lastDrawn = a;
    drewNow = true;
    paramsOfLast = true;
    ReportProgress(Progress, static_cast<int>(int64_t(a) * 100 / count), lastPer);
    if (a >= requested || a >= count - 1) break;
  }

  if (!aborted && !paramsOfLast && lastDrawn >= 0) {
    // The parameters describe the frame shown, as when it is loaded directly.
    pass(lastDrawn, nullptr, true);
    aborted = Progress.IsAborting();
  }
  if (!aborted || drewNow) {
    if (single) {
      if (!inDestination) Bitmap.Assign(scratch);
    } else if (canvas && count > 0) {
      Bitmap.Assign(*canvas);
      if (Bitmap.IsEmpty() && !canvas->IsEmpty()) {
        Progress.Fail(lvlrOutOfMemory, "Not enough memory to compose the GIF animation");
        aborted = true;
      }
      if (pf == lv8p) ToPalette(Bitmap);
      else if (pf != lvNull && pf != Bitmap.PixelFormat()) Bitmap.SetPixelFormat(pf);
    }
  }
  if (count > 1 && lastDrawn >= 0) {
    Params.GIF_Action = ioGIF_DrawBackground;
    Params.GIF_XPos = 0;
    Params.GIF_YPos = 0;
  }
  if (caching && !aborted && count > 1 && !FileName.empty() && canvas && lastDrawn >= 0) {
    cache.fMergedGifBmp = std::move(canvas);
    cache.fMergedGifSaved = std::move(saved);
    cache.fMergedGifName = FileName;
    cache.fMergedGifIndex = lastDrawn;
    cache.fMergedGifAction = prevAction;
    cache.fMergedGifBG = prevRect;
    cache.fMergedGifPF = pf;
  } else {
    cache.Free();
  }
  Params.SetGIF_ImageIndex(requested);
  input.Finish();
  return aborted ? -1 : count;
}

struct TLvGIFAllFrames {
  std::string name;
  std::vector<std::unique_ptr<TLvBitmap>> frames;
  std::vector<std::unique_ptr<TIOParams>> params;
};

namespace {

// Every frame composed once per file name and kept; a load copies the one asked for.
int LoadGIFAllFrames(TLvStream& Stream, TLvBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     const std::string& FileName) {
  auto& all = Params.GIFMerge.fAllFrames;
  const int requested = Params.GIF_ImageIndex();
  if (!all || all->name != FileName) {
    all = std::make_shared<TLvGIFAllFrames>();
    TIOParams work;
    work.Assign(Params);
    work.GIFMerge.GIFFrameCaching = lvfcAlways;
    const int64_t start = Stream.Position();
    for (int k = 0;; ++k) {
      auto frame = std::make_unique<TLvBitmap>();
      frame->SetLocation(lvMemory);
      Stream.SetPosition(start);
      work.SetGIF_ImageIndex(k);
      TProgressRec quiet;
      quiet.Aborting = Progress.Aborting;
      quiet.Status = Progress.Status;
      int count = LoadGIFFrames(Stream, *frame, work, k == 0 ? Progress : quiet, FileName);
      if (count < 0) {
        all.reset();
        return -1;
      }
      if (k >= count) break;
      auto p = std::make_unique<TIOParams>();
      p->Assign(work);
      all->frames.push_back(std::move(frame));
      all->params.push_back(std::move(p));
      int last = -1;
      ReportProgress(Progress, static_cast<int>(int64_t(k + 1) * 100 / count), last);
      if (k + 1 >= count) break;
    }
    all->name = FileName;
  }
  const int n = static_cast<int>(all->frames.size());
  if (n == 0) {
    Progress.Fail(lvlrInvalidData, "The GIF file holds no image");
    return 0;
  }
  const int k = std::clamp(requested, 0, n - 1);
  Bitmap.Assign(*all->frames[k]);
  Params.Assign(*all->params[k]);
  Params.SetGIF_ImageIndex(requested);
  return n;
}

}  // namespace

void LoadGIF(TLvLoadContext& ctx) {
  std::unique_ptr<TLvMask> mask;
  if (ctx.ParamsOnly || !ctx.Bitmap) {
    int count = 0;
    ReadGIFStream(ctx.Stream, nullptr, count, ctx.Params, ctx.Progress, true, mask, true);
    ctx.Result = ctx.Progress.IsAborting() ? -1 : count;
    return;
  }
  TLvGIFMergeCache& cache = ctx.Params.GIFMerge;
  if (cache.GIFFrameCaching == lvfcAllFrames && ctx.HasView && !ctx.FileName.empty()) {
    ctx.Result = LoadGIFAllFrames(ctx.Stream, *ctx.Bitmap, ctx.Params, ctx.Progress, ctx.FileName);
  } else {
    cache.fAllFrames.reset();
    ctx.Result = LoadGIFFrames(ctx.Stream, *ctx.Bitmap, ctx.Params, ctx.Progress, ctx.FileName);
  }
  // A file load succeeds only with an image: a file without one says so.
  if (ctx.Result == 0 && !ctx.FileName.empty() && ctx.Progress.Status && !ctx.Progress.Status->Failed())
    ctx.Progress.Status->Set(lvlrInvalidData, "The GIF file holds no image");
  const TIOParams& p = ctx.Params;
  ctx.Background = ColourValue(p.GIF_FlagTranspColor ? p.GIF_TranspColor : p.GIF_Background);
  ctx.BackgroundFound = true;
}
