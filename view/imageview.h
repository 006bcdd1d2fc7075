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
  // point at its top-left corner, repaints and raises OnViewChange(1). Values above
  // MaxZoom() are taken as MaxZoom().
  void SetZoom(double value);
  // The largest zoom the view draws: kZoomCeiling, and less for a picture so large that
  // its zoomed size would leave the screen coordinates (kMaxScreenSize).
  double MaxZoom() const;
  static constexpr double kZoomCeiling = 100000;
  static constexpr int kMaxScreenSize = 1 << 30;
  // The zoom at which the whole picture fits the viewport (never 0).
  double FitZoom() const;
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
  // The picture point (in picture pixels, fractional) under a viewport position.
  QPointF ImagePointAt(QPointF viewportPos) const { return ToImage(viewportPos); }
  // The viewport position of a picture point.
  QPointF ViewportPointOf(QPointF imagePoint) const;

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
  // Exchanges picture, background and parameter record with another view; zoom and origin
  // stay with each view.
  void SwapPicture(TImageView& Other);
  // A picture of the image layer's size shown in place of the layers (a computed view of
  // them, such as a difference); null shows the layers again.
  void SetOverlay(std::shared_ptr<const TLvBitmap> picture);
  const TLvBitmap* Overlay() const { return fOverlay.get(); }
  // What the view draws at picture point (x, y): the overlay where there is one, else the
  // image layer.
  const TLvBitmap& ShownBitmap() const;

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

  // Whether the load after the last WatchPictureReplaced put a picture into the view (a
  // reader allocated it, whether or not it then read all of it); a refused file leaves the
  // picture that was there.
  void WatchPictureReplaced();
  bool PictureReplaced() const { return fReplaced; }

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
  // Beside the events above: raised after the zoom or the origin changed for any reason,
  // a relayout's clamp included, so that whatever shows them can follow.
  std::function<void(TImageView* Sender)> OnStateChange;
  // The viewport changed size (after the view laid itself out again).
  std::function<void(TImageView* Sender)> OnLayoutChange;
  // The pointer moved over the viewport (inside true, at a viewport position) or left it.
  std::function<void(TImageView* Sender, QPointF at, bool inside)> OnPointer;

  // ---- TLvIOView
  TLvBitmap* IOCurrentBitmap() override;
  void IONotify(TLvIOWorkType kind) override;
  void IOImageChanged() override;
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
  bool viewportEvent(QEvent* e) override;
  // Arrows scroll while there is somewhere to scroll to; every other key, and an arrow
  // along a side that fits, is left to the window.
  void keyPressEvent(QKeyEvent* e) override;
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
  void RenderBitmap(QImage& out, int x0, int y0, const TLvBitmap& b, int lx, int ly, int lw, int lh,
                    int opacity);
  void NoteState();

  TLvLayerList fLayers;
  TImageProc fProc;
  std::unique_ptr<TImageIO> fIO;
  double fZoom = 100;
  int fViewX = 0, fViewY = 0;
  uint32_t fBackground;
  TLvMouseInteract fMouseInteract = miScroll;
  int fCursor = 0;
  bool fIOBusy = false;
  bool fReplaced = false;
  bool fRelayout = false;
  bool fSyncingBars = false;
  int fWheelRest = 0;
  // Mouse drag state.
  bool fPressed = false, fMoved = false;
  Qt::MouseButton fButton = Qt::NoButton;
  QPoint fPressPos;
  int fPressViewX = 0, fPressViewY = 0;
  QImage fBuffer;
  std::shared_ptr<const TLvBitmap> fOverlay;
  // What OnStateChange last reported.
  double fNotedZoom = 0;
  int fNotedX = -1, fNotedY = -1;
};
