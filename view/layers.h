#pragma once
// The layer list of a view: a model of its own, with no knowledge of drawing. Layer 0 is
// the image layer; the others stand over it at their positions.
#include <memory>
#include <string>
#include <vector>

#include "bitmap.h"

class TLvImageLayer {
 public:
  TLvImageLayer();
  // Legacy layers keep their pixels in the view's storage kind.
  explicit TLvImageLayer(bool legacy);

  // A deep copy: bitmap, alpha and every property.
  void Assign(const TLvImageLayer& Source);

  int PosX = 0;
  int PosY = 0;
  double Opacity = 1.0;  // 0 .. 1
  bool Visible = true;
  bool IsMask = false;
  std::string Name;

  TLvBitmap& Bitmap() { return *bitmap_; }
  const TLvBitmap& Bitmap() const { return *bitmap_; }
  int Width() const { return bitmap_->Width(); }
  int Height() const { return bitmap_->Height(); }

 private:
  std::unique_ptr<TLvBitmap> bitmap_;
};

class TLvLayerList {
 public:
  explicit TLvLayerList(bool legacy = true);

  int Count() const { return static_cast<int>(layers_.size()); }
  TLvImageLayer& operator[](int i) { return *layers_.at(static_cast<size_t>(i)); }
  const TLvImageLayer& operator[](int i) const { return *layers_.at(static_cast<size_t>(i)); }

  // The layer user operations act on; always a valid index.
  int CurrentLayer() const { return current_; }
  void SetCurrentLayer(int i);
  TLvImageLayer& Current() { return (*this)[current_]; }

  // Adds an empty layer at the top and makes it current; answers its index.
  int Add(const std::string& name = {});
  // Inserts before index (clamped); the current layer stays the same layer.
  int Insert(int index, const std::string& name = {});
  // Removes a layer; the image layer stays when it is the only one.
  void Delete(int index);
  // Back to the single, empty image layer.
  void Clear();

  void Assign(const TLvLayerList& Source);

  // Flattens every visible, non-mask layer over layer 0 with normal blending (each layer's
  // alpha times its opacity). The result is one layer of layer 0's size and position, with
  // an alpha channel when any part of it is not opaque. Mask layers only shape the layer
  // they belong to and are dropped.
  void MergeAll();

  bool Legacy() const { return legacy_; }
  void SetLegacy(bool legacy);

 private:
  bool legacy_;
  int current_ = 0;
  std::vector<std::unique_ptr<TLvImageLayer>> layers_;
};
