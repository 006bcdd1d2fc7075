/*
 * Keeps a stack of image layers with one current index, and places freshly loaded layers into it.
 * The list holds at least one layer from construction on, which the index clamping relies on, and
 * layer 0 sets the extent of the picture. Incoming layers pass through Adopt, so their bitmaps
 * match the storage kind the list was set to. LvPlaceLayers builds on Add and Replace, while
 * MergeAll folds the stack into a single layer.
 */
#include "layerlist.h"

#include <algorithm>
#include <utility>

#include "layermerge.h"

const char* RenderOperationName(TLvRenderOperation op) {
  // Indexed by the enum value, so the order must follow the enum; the assertion catches a wrong
  // count but not a wrong order.
  static const char* kNames[] = {"lvlNormal", "lvlSub", "lvlDiv", "lvlMul", "lvlMAX", "lvlMIN",
                                 "lvlScreen", "lvlExclusion", "lvlOverlay", "lvlHardLight", "lvlXFader",
                                 "lvlColorEdge", "lvlColorBurn", "lvlGlow", "lvlEat", "lvlStamp", "lvlHue",
                                 "lvlSaturation", "lvlColor", "lvlLuminosity", "lvlAdd", "lvlLinearBurn",
                                 "lvlSubtract", "lvlHardMix"};
  static_assert(sizeof kNames / sizeof kNames[0] == lvlOperationCount);
  return op >= 0 && op < lvlOperationCount ? kNames[op] : "";
}

TLvImageLayer::TLvImageLayer() : TLvImageLayer(true) {}

TLvImageLayer::TLvImageLayer(bool legacy) : bitmap_(std::make_unique<TLvBitmap>()) {
  if (legacy) bitmap_->SetLocation(lvTBitmap);
}

// Copies everything except the bitmap. A new layer property has to be added both here and in
// Exchange.
void TLvImageLayer::AssignProperties(const TLvImageLayer& Source) {
  if (&Source == this) return;
  PosX = Source.PosX;
  PosY = Source.PosY;
  Opacity = Source.Opacity;
  Transparency = Source.Transparency;
  Visible = Source.Visible;
  Locked = Source.Locked;
  Operation = Source.Operation;
  ResizedWidth = Source.ResizedWidth;
  ResizedHeight = Source.ResizedHeight;
  IsMask = Source.IsMask;
  MaskInverted = Source.MaskInverted;
  MaskEnabled = Source.MaskEnabled;
  MaskOutside = Source.MaskOutside;
  Name = Source.Name;
}

void TLvImageLayer::Assign(const TLvImageLayer& Source) {
  if (&Source == this) return;
  AssignProperties(Source);
  bitmap_->Assign(Source.Bitmap());
}

void TLvImageLayer::Exchange(TLvImageLayer& Other) {
  if (&Other == this) return;
  std::swap(PosX, Other.PosX);
  std::swap(PosY, Other.PosY);
  std::swap(Opacity, Other.Opacity);
  std::swap(Transparency, Other.Transparency);
  std::swap(Visible, Other.Visible);
  std::swap(Locked, Other.Locked);
  std::swap(Operation, Other.Operation);
  std::swap(ResizedWidth, Other.ResizedWidth);
  std::swap(ResizedHeight, Other.ResizedHeight);
  std::swap(IsMask, Other.IsMask);
  std::swap(MaskInverted, Other.MaskInverted);
  std::swap(MaskEnabled, Other.MaskEnabled);
  std::swap(MaskOutside, Other.MaskOutside);
  std::swap(Name, Other.Name);
  // Swapping the owning pointers moves no pixels, and each bitmap takes its storage kind along to
  // the other layer.
  std::swap(bitmap_, Other.bitmap_);
}

TLvLayerList::TLvLayerList(bool legacy) : legacy_(legacy) { Clear(); }

void TLvLayerList::SetCurrentLayer(int i) {
  // Clamping needs a non-empty list, as an upper bound of -1 would lie below the lower one.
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
  // Keeps the same layer current: with layer 2 current, an insert at 1 moves it to 3.
  if (index <= current_ && Count() > 1) ++current_;
  return index;
}

void TLvLayerList::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  // Deleting the only layer puts a fresh empty one in its place.
  if (Count() == 1) {
    Clear();
    return;
  }
  layers_.erase(layers_.begin() + index);
  // With layer 2 of four current, deleting 0 makes it 1, the same layer. Deleting the current
  // layer selects the one that slides into its place, or the new last one if it was at the end.
  if (current_ > index || current_ >= Count()) --current_;
  current_ = std::clamp(current_, 0, Count() - 1);
}

void TLvLayerList::Clear() {
  layers_.clear();
  layers_.push_back(std::make_unique<TLvImageLayer>(legacy_));
  current_ = 0;
}

// Takes ownership of a non-null layer. The result may be a different object, so pointers to the
// original must not be kept.
std::unique_ptr<TLvImageLayer> TLvLayerList::Adopt(std::unique_ptr<TLvImageLayer> layer) {
  const bool isLegacy = layer->Bitmap().Location() == lvTBitmap;
  if (isLegacy == legacy_) return layer;
  auto own = std::make_unique<TLvImageLayer>(legacy_);
  own->Assign(*layer);  // a legacy copy keeps the formats legacy storage holds
  return own;
}

void TLvLayerList::Replace(int index, std::unique_ptr<TLvImageLayer> layer) {
  // An index outside the list appends instead, which also makes the layer current; an in-range
  // replacement leaves the current index alone.
  if (index < 0 || index >= Count()) {
    Append(std::move(layer));
    return;
  }
  layers_[size_t(index)] = Adopt(std::move(layer));
}

int TLvLayerList::Append(std::unique_ptr<TLvImageLayer> layer) {
  layers_.push_back(Adopt(std::move(layer)));
  current_ = Count() - 1;
  return current_;
}

void LvPlaceLayers(TLvLayerList& list, std::vector<std::unique_ptr<TLvImageLayer>>& layers,
                   const TLvLayerPlacement& how) {
  // Nothing to place leaves the list untouched, even when replacing was asked for.
  if (layers.empty()) return;
  int target;
  if (how.Kind == TLvLayerPlacement::lvlpDocument) {
    if (how.Replace) {
      list.Clear();
      target = 0;
    } else {
      target = list.Add();
    }
    const TLvImageLayer& first = *layers.front();
    // The first layer can serve as the base only if it sits at the origin, has exactly the
    // document's size and is no mask. In a 100x80 document, a 50x50 first layer gets a background
    // beneath it and goes one position higher.
    const bool covers = first.PosX == 0 && first.PosY == 0 && first.Width() == how.DocWidth &&
                        first.Height() == how.DocHeight && !first.IsMask;
    if (!covers && how.DocWidth > 0 && how.DocHeight > 0) {
      // The picture's extent comes from layer 0: a clear one of the document's size.
      auto bg = std::make_unique<TLvImageLayer>(list.Legacy());
      bg->Locked = true;
      bg->Bitmap().Allocate(how.DocWidth, how.DocHeight, lv24RGB, double(0x1FFFFFFF), 255);
      list.Replace(target, std::move(bg));
      target = list.Add();
    }
  } else {
    // Deleting from the end down leaves layer 0 in place, to be filled by the first new layer or
    // kept beneath it.
    if (!how.Append) {
      while (list.Count() > 1) list.Delete(list.Count() - 1);
    }
    target = (how.Append || !how.FirstIntoBackground) ? list.Add() : 0;
  }
  for (size_t i = 0; i < layers.size(); ++i) {
    // The slot for the first layer was chosen above; each later one gets a new slot on top, which
    // Replace then fills.
    if (i > 0) target = list.Add();
    list.Replace(target, std::move(layers[i]));
  }
  layers.clear();
  list.SetCurrentLayer(target);
}

void TLvLayerList::Assign(const TLvLayerList& Source) {
  if (&Source == this) return;
  // Set before the copies are made, so that they are created with the source's storage kind.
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
  for (auto& l : layers_) l->Bitmap().SetLocation(legacy ? lvTBitmap : lvMemory);
}

bool TLvLayerList::MergeAll() {
  if (Count() <= 1) return true;
  TLvImageLayer& base = *layers_[0];
  // A base without a size gives the merge no extent, so the layers above it are dropped and the
  // empty base stays.
  if (base.Width() <= 0 || base.Height() <= 0) {
    layers_.resize(1);
    current_ = 0;
    return true;
  }
  // Only position, name and lock carry over from the base; the other properties start at a new
  // layer's defaults.
  auto merged = std::make_unique<TLvImageLayer>(legacy_);
  merged->PosX = base.PosX;
  merged->PosY = base.PosY;
  merged->Name = base.Name;
  merged->Locked = base.Locked;
  if (!LvMergeLayers(*this, merged->Bitmap())) return false;  // keep the layers when memory is short
  // The old layers are the merge's input and may go only now; the reference to the base is dead
  // from here on.
  layers_.clear();
  layers_.push_back(std::move(merged));
  current_ = 0;
  return true;
}
