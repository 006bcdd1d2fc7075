#pragma once
// TImageView: shows a picture (its layers over the background), zooms and scrolls it, and
// offers the zoom and pan mouse tools and the wheel. Only the visible part is ever drawn.
#include <QAbstractScrollArea>
#include <QImage>
#include <QPointF>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "imageio.h"
#include "imageproc.h"
#include "layers.h"

// Zoom values are shown rounded to the nearest whole number, ties to the even neighbour.
inline int LvRound(double v) { return static_cast<int>(std::nearbyint(v)); }

enum TLvMouseInteractItem : unsigned {
  miZoom = 1,
  miScroll = 2,
};
using TLvMouseInteract = unsigned;

enum TLvMouseWheelAction { lvmwNone, lvmwZoom, lvmwVScroll };
enum TLvMouseWheelVariation { lvmwAbsolute, lvmwPercentage };
enum TLvMouseWheelZoomPosition { lvmwCenter, lvmwMouse };

struct TLvMouseWheelParams {
  TLvMouseWheelAction Action = lvmwZoom;
  TLvMouseWheelVariation Variation = lvmwPercentage;
  int Value = 8;
  TLvMouseWheelZoomPosition ZoomPosition = lvmwCenter;
};

// The window face colour, 0xBBGGRR: the view's default background.
uint32_t LvBtnFace();

class TImageView : public QAbstractScrollArea, public TLvIOView {
  Q_OBJECT

 public:
  explicit TImageView(QWidget* parent = nullptr);
  ~TImageView() override;

  // ---- zoom and origin
  double Zoom() const { return fZoom; }
  // 0 or less, or the current value, does nothing; otherwise the view keeps the picture
  // point at its top-left corner, repaints and raises OnViewChange(1).
  void SetZoom(double value);
  int ViewX() const { return fViewX; }
  int ViewY() const { return fViewY; }
  // Clamped into the scrollable range; a change repaints and raises OnViewChange(0).
  void SetViewX(int value);
  void SetViewY(int value);
  int MaxViewX() const;
  int MaxViewY() const;
  // Size of the picture at the current zoom, in screen pixels.
  int ZoomedWidth() const;
  int ZoomedHeight() const;
  // Recomputes the layout from the picture and repaints.
  void Update();

  // A zoom chosen by the user: OnZoomIn or OnZoomOut may change NewZoom, which is then
  // applied, keeping the picture point under `at` (viewport coordinates) in place.
  void UserZoom(double NewZoom, QPointF at);
  // One wheel step: direction > 0 is a step toward the user (zoom in), < 0 away from the
  // user, by the wheel settings. `at` is used when the zoom position is lvmwMouse.
  void WheelStep(int direction, QPointF at);
  QPointF ViewCentre() const;

  // ---- picture
  TLvLayerList& Layers() { return fLayers; }
  const TLvLayerList& Layers() const { return fLayers; }
  int LayersCurrent() const { return fLayers.CurrentLayer(); }
  void SetLayersCurrent(int i);
  void LayersMergeAll();
  // The current layer's bitmap.
  TLvBitmap* IEBitmap() { return &fLayers.Current().Bitmap(); }
  bool LegacyBitmap() const { return fLayers.Legacy(); }
  void SetLegacyBitmap(bool v) { fLayers.SetLegacy(v); }
  uint32_t Background() const { return fBackground; }  // 0xBBGGRR
  void SetBackground(uint32_t color);
  // Copies the other view's picture (layers, alpha), background and parameter record.
  void Assign(TImageView& Source);

  TImageProc& Proc() { return fProc; }
  // Created on first use; it reports through OnProgress and OnFinishWork.
  TImageIO& IO();
  TIOParams& Params() { return IO().Params; }

  // ---- mouse
  TLvMouseInteract MouseInteractGeneral() const { return fMouseInteract; }
  void SetMouseInteractGeneral(TLvMouseInteract v) { fMouseInteract = v; }
  TLvMouseInteract MouseInteract() const { return fMouseInteract; }
  void SetMouseInteract(TLvMouseInteract v) { fMouseInteract = v; }
  TLvMouseWheelParams MouseWheelParams;
  int Cursor() const { return fCursor; }
  void SetCursor(int id);

  // While set, the picture is being written by a reader: it is not drawn.
  bool IOBusy() const { return fIOBusy; }
  void SetIOBusy(bool v);

  // ---- events
  std::function<void(TImageView* Sender, int Change)> OnViewChange;
  std::function<void(TImageView* Sender, double& NewZoom)> OnZoomIn;
  std::function<void(TImageView* Sender, double& NewZoom)> OnZoomOut;
  std::function<void(TImageView* Sender)> OnClick;
  std::function<void(TImageView* Sender, int per)> OnProgress;
  std::function<void(TImageView* Sender)> OnFinishWork;

  // ---- TLvIOView
  TLvBitmap* IOCurrentBitmap() override;
  void IONotify(TLvIOWorkType kind) override;
  void IOImageChanged() override { Update(); }
  void IOClearModified() override;
  void IOSetBackground(uint32_t color) override { SetBackground(color); }
  TLvLayerList* IOLayers() override { return &fLayers; }

  // Draws the viewport into `target` (its size is the viewport's); what paintEvent shows.
  void Render(QImage& target);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void scrollContentsBy(int, int) override {}

 private:
  struct Placement {
    int ox, oy;  // viewport position of the picture's top-left corner
    int zw, zh;
  };
  Placement Place() const;
  void Relayout();
  void SyncScrollBars();
  void RaiseViewChange(int change);
  void ApplyZoom(double z, QPointF anchor, QPointF imagePoint);
  QPointF ToImage(QPointF p) const;
  void RenderLayer(QImage& out, int x0, int y0, const Placement& pl, int index);

  TLvLayerList fLayers;
  TImageProc fProc;
  std::unique_ptr<TImageIO> fIO;
  double fZoom = 100;
  int fViewX = 0, fViewY = 0;
  uint32_t fBackground;
  TLvMouseInteract fMouseInteract = miScroll;
  int fCursor = 0;
  bool fIOBusy = false;
  bool fRelayout = false;
  int fWheelRest = 0;
  // Mouse drag state.
  bool fPressed = false, fMoved = false;
  Qt::MouseButton fButton = Qt::NoButton;
  QPoint fPressPos;
  int fPressViewX = 0, fPressViewY = 0;
  QImage fBuffer;
};
