/*
 * Keeps an ordered stack of image layers with one of them current, and can flatten the stack into
 * a single layer. The list's methods leave at least one layer behind, since Clear puts a fresh one
 * in, so layer 0 and the current index stay usable. The legacy flag is passed to new layers and
 * decides where their bitmaps are located. Merging blends in floating point first and replaces the
 * stack at the end.
 */
#include "layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

TLvImageLayer::TLvImageLayer() : TLvImageLayer(true) {}

TLvImageLayer::TLvImageLayer(bool legacy) : bitmap_(std::make_unique<TLvBitmap>()) {
  if (legacy) bitmap_->SetLocation(lvTBitmap);
}

void TLvImageLayer::Assign(const TLvImageLayer& Source) {
  if (&Source == this) return;
  PosX = Source.PosX;
  PosY = Source.PosY;
  Opacity = Source.Opacity;
  Visible = Source.Visible;
  IsMask = Source.IsMask;
  Name = Source.Name;
  // The layer keeps its own bitmap object and passes the pixels to its Assign, so pointers to that
  // object stay valid.
  bitmap_->Assign(Source.Bitmap());
}

TLvLayerList::TLvLayerList(bool legacy) : legacy_(legacy) { Clear(); }

void TLvLayerList::SetCurrentLayer(int i) {
  // The clamp needs a list with at least one layer; its upper bound would otherwise be -1, below
  // the lower one.
  current_ = std::clamp(i, 0, Count() - 1);
}

int TLvLayerList::Add(const std::string& name) {
  auto l = std::make_unique<TLvImageLayer>(legacy_);
  l->Name = name;
  layers_.push_back(std::move(l));
  current_ = Count() - 1;
  return current_;
}

int TLvLayerList::Insert(int index, const std::string& name) {
  index = std::clamp(index, 0, Count());
  auto l = std::make_unique<TLvImageLayer>(legacy_);
  l->Name = name;
  layers_.insert(layers_.begin() + index, std::move(l));
  // Keeps the same layer current when one is put at or before it: with layer 1 current, an insert
  // at 0 makes it layer 2.
  if (index <= current_ && Count() > 1) ++current_;
  return index;
}

void TLvLayerList::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  // The last layer is replaced by an empty one, not removed.
  if (Count() == 1) {
    Clear();
    return;
  }
  layers_.erase(layers_.begin() + index);
  // A layer removed before the current one shifts it down. If the current one goes, its successor
  // takes the index, or the layer before it when it was the last: of three layers with 2 current,
  // deleting 2 leaves 1.
  if (current_ > index || current_ >= Count()) --current_;
  current_ = std::clamp(current_, 0, Count() - 1);
}

void TLvLayerList::Clear() {
  layers_.clear();
  layers_.push_back(std::make_unique<TLvImageLayer>(legacy_));
  current_ = 0;
}

void TLvLayerList::Assign(const TLvLayerList& Source) {
  if (&Source == this) return;
  // Taken over first, because the layers created below are built with it.
  legacy_ = Source.legacy_;
  layers_.clear();
  for (int i = 0; i < Source.Count(); ++i) {
    auto l = std::make_unique<TLvImageLayer>(legacy_);
    l->Assign(Source[i]);
    layers_.push_back(std::move(l));
  }
  if (layers_.empty()) Clear();
  current_ = std::clamp(Source.current_, 0, Count() - 1);
}

void TLvLayerList::SetLegacy(bool legacy) {
  if (legacy == legacy_) return;
  legacy_ = legacy;
  // Existing bitmaps are switched too, so that old and new layers agree.
  for (auto& l : layers_) l->Bitmap().SetLocation(legacy ? lvTBitmap : lvMemory);
}

void TLvLayerList::MergeAll() {
  if (Count() <= 1) return;
  TLvImageLayer& base = *layers_[0];
  TLvBitmap& dst = base.Bitmap();
  const int w = dst.Width(), h = dst.Height();
  // An empty base gives no canvas to draw on, so the upper layers are dropped and layer 0 stays.
  if (w <= 0 || h <= 0) {
    layers_.resize(1);
    current_ = 0;
    return;
  }
  // Work in straight colour plus a separate coverage, then store back.
  std::vector<float> rgb(static_cast<size_t>(w) * h * 3);
  std::vector<float> cover(static_cast<size_t>(w) * h);
  const bool baseShown = base.Visible && !base.IsMask;
  bool baseAlpha = dst.HasAlphaChannel();
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = baseAlpha ? dst.AlphaChannel()->GetScanline(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      TRGB c = dst.PixelRGB(x, y);
      size_t i = static_cast<size_t>(y) * w + x;
      rgb[3 * i] = c.r;
      rgb[3 * i + 1] = c.g;
      rgb[3 * i + 2] = c.b;
      // A hidden base or a mask starts with zero coverage: its colours then have no weight in the
      // blend, but its size still sets the canvas.
      cover[i] = baseShown ? (a ? a[x] / 255.0f : 1.0f) * float(base.Opacity) : 0.0f;
    }
  }
  for (int li = 1; li < Count(); ++li) {
    TLvImageLayer& l = *layers_[li];
    if (!l.Visible || l.IsMask || l.Width() <= 0 || l.Height() <= 0) continue;
    TLvBitmap& src = l.Bitmap();
    bool hasA = src.HasAlphaChannel();
    // Offsets are relative to the base's position, and the parts of a layer outside the base are
    // cut off.
    int x0 = std::max(0, l.PosX - base.PosX), y0 = std::max(0, l.PosY - base.PosY);
    int x1 = std::min(w, l.PosX - base.PosX + l.Width());
    int y1 = std::min(h, l.PosY - base.PosY + l.Height());
    float op = float(std::clamp(l.Opacity, 0.0, 1.0));
    for (int y = y0; y < y1; ++y) {
      int sy = y - (l.PosY - base.PosY);
      const uint8_t* a = hasA ? src.AlphaChannel()->GetScanline(sy) : nullptr;
      for (int x = x0; x < x1; ++x) {
        int sx = x - (l.PosX - base.PosX);
        float as = (a ? a[sx] / 255.0f : 1.0f) * op;
        // Besides saving work, this keeps ao above zero for the division below.
        if (as <= 0) continue;
        TRGB c = src.PixelRGB(sx, sy);
        size_t i = static_cast<size_t>(y) * w + x;
        float ad = cover[i];
        // Source-over in straight colour. A half covering 200 over a solid 100 gives ao = 0.5 + 1
        // * 0.5 = 1 and colour (200 * 0.5 + 100 * 0.5) / 1 = 150.
        float ao = as + ad * (1 - as);
        float s[3] = {float(c.r), float(c.g), float(c.b)};
        for (int k = 0; k < 3; ++k)
          rgb[3 * i + k] = (s[k] * as + rgb[3 * i + k] * ad * (1 - as)) / ao;
        cover[i] = ao;
      }
    }
  }
  auto merged = std::make_unique<TLvImageLayer>(legacy_);
  merged->PosX = base.PosX;
  merged->PosY = base.PosY;
  merged->Name = base.Name;
  TLvBitmap& out = merged->Bitmap();
  if (!out.Allocate(w, h, lv24RGB)) return;  // keep the layers when memory is short
  bool opaque = true;
  for (size_t i = 0; i < cover.size(); ++i)
    if (cover[i] < 1.0f - 0.5f / 255) {
      opaque = false;
      break;
    }
  for (int y = 0; y < h; ++y) {
    uint8_t* d = out.GetScanline(y);
    for (int x = 0; x < w; ++x) {
      size_t i = static_cast<size_t>(y) * w + x;
      // Rows are stored as blue, green, red, while the rgb buffer starts with red.
      d[3 * x] = static_cast<uint8_t>(std::lround(rgb[3 * i + 2]));
      d[3 * x + 1] = static_cast<uint8_t>(std::lround(rgb[3 * i + 1]));
      d[3 * x + 2] = static_cast<uint8_t>(std::lround(rgb[3 * i]));
    }
  }
  if (!opaque) {
    TLvBitmap* a = out.AlphaChannel();
    for (int y = 0; y < h; ++y) {
      uint8_t* r = a->GetScanline(y);
      for (int x = 0; x < w; ++x)
        r[x] = static_cast<uint8_t>(std::lround(cover[static_cast<size_t>(y) * w + x] * 255));
    }
  }
  // base and dst refer into the old layers, so these may go only now that the result is complete.
  layers_.clear();
  layers_.push_back(std::move(merged));
  current_ = 0;
}
