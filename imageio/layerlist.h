#pragma once
// The layer list of a picture: a model of its own, with no knowledge of drawing, shared by the
// view and by the readers that deliver layers. Layer 0 is the image layer; the others stand
// over it at their positions.
#include <memory>
#include <string>
#include <vector>

#include "bitmap.h"

// How a layer's colour meets the colour under it. The order is the one layer files store.
enum TLvRenderOperation : int {
  lvlNormal = 0,
  lvlSub,         // difference: |under - layer|
  lvlDiv,         // divide: under / layer
  lvlMul,         // multiply
  lvlMAX,         // lighten
  lvlMIN,         // darken
  lvlScreen,
  lvlExclusion,
  lvlOverlay,
  lvlHardLight,
  lvlXFader,      // soft light
  lvlColorEdge,   // colour dodge
  lvlColorBurn,
  lvlGlow,        // vivid light
  lvlEat,         // pin light
  lvlStamp,       // linear light
  lvlHue,
  lvlSaturation,
  lvlColor,
  lvlLuminosity,
  lvlAdd,         // linear dodge
  lvlLinearBurn,
  lvlSubtract,    // under - layer
  lvlHardMix,
  lvlOperationCount
};

// The operation's name as the code spells it ("lvlMul"); "" for a value out of range.
const char* RenderOperationName(TLvRenderOperation op);

class TLvImageLayer {
 public:
  TLvImageLayer();
  // Legacy layers keep their pixels in the view's storage kind.
  explicit TLvImageLayer(bool legacy);

  // A deep copy: bitmap, alpha and every property.
  void Assign(const TLvImageLayer& Source);
  // Everything but the pixels.
  void AssignProperties(const TLvImageLayer& Source);
  // Trades bitmaps and properties with another layer, without copying pixels.
  void Exchange(TLvImageLayer& Other);

  int PosX = 0;
  int PosY = 0;
  double Opacity = 1.0;    // 0 .. 1
  int Transparency = 255;  // 0 .. 255, a second factor on the opacity
  bool Visible = true;
  bool Locked = false;
  TLvRenderOperation Operation = lvlNormal;
  // The size the layer is shown at; 0 shows it at its bitmap's size.
  int ResizedWidth = 0;
  int ResizedHeight = 0;
  // A mask layer shapes the nearest ordinary layer before it in the list: its grey levels
  // scale that layer's coverage (inverted when MaskInverted), and outside its rectangle
  // MaskOutside stands for the missing levels. A disabled mask shapes nothing.
  bool IsMask = false;
  bool MaskInverted = false;
  bool MaskEnabled = true;
  int MaskOutside = 0;
  std::string Name;

  TLvBitmap& Bitmap() { return *bitmap_; }
  const TLvBitmap& Bitmap() const { return *bitmap_; }
  int Width() const { return bitmap_->Width(); }
  int Height() const { return bitmap_->Height(); }
  // The size the layer covers in the picture.
  int ShownWidth() const { return ResizedWidth > 0 && ResizedHeight > 0 ? ResizedWidth : Width(); }
  int ShownHeight() const { return ResizedWidth > 0 && ResizedHeight > 0 ? ResizedHeight : Height(); }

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
  // Puts a layer in place of layer `index`, or after the last one; its pixels move to the
  // list's storage kind (a legacy list copies them into its own storage).
  void Replace(int index, std::unique_ptr<TLvImageLayer> layer);
  int Append(std::unique_ptr<TLvImageLayer> layer);

  void Assign(const TLvLayerList& Source);

  // Flattens every visible, non-mask layer over layer 0, each by its operation, its
  // coverage (alpha times opacity times transparency, shaped by its mask) and its position;
  // what falls outside layer 0 is cut off. The result is one layer of layer 0's size and
  // position, with an alpha channel when any part of it is not opaque. Mask layers are
  // dropped. When memory is short the layers stay as they were and the answer is false.
  bool MergeAll();

  bool Legacy() const { return legacy_; }
  void SetLegacy(bool legacy);

 private:
  std::unique_ptr<TLvImageLayer> Adopt(std::unique_ptr<TLvImageLayer> layer);
  bool legacy_;
  int current_ = 0;
  std::vector<std::unique_ptr<TLvImageLayer>> layers_;
};

// How layers a reader delivered go into a layer list (a view's, or one made to merge them).
struct TLvLayerPlacement {
  enum TKind {
    // A document's layers: unless Replace, they go after the list's layers. When the first
    // one does not cover the document (DocWidth x DocHeight at 0, 0), a transparent,
    // locked layer of the document's size goes first.
    lvlpDocument,
    // A layer file's: unless Append the list is emptied down to its first layer; the first
    // file layer goes into that layer when FirstIntoBackground and not appending.
    lvlpLayerFile,
  };
  TKind Kind = lvlpDocument;
  bool Replace = true;
  bool Append = false;
  bool FirstIntoBackground = true;
  int DocWidth = 0, DocHeight = 0;
};

void LvPlaceLayers(TLvLayerList& list, std::vector<std::unique_ptr<TLvImageLayer>>& layers,
                   const TLvLayerPlacement& how);
