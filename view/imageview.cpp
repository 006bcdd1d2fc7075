/*
 * Draws a stack of bitmap layers at any zoom into an off-screen image, and turns wheel, mouse, key
 * and scroll bar input into changes of zoom and origin. The state is a zoom in percent and an
 * origin in zoomed screen pixels; Place() turns them into the picture's rectangle, which painting
 * and point conversion share. The zoom and origin setters clamp the value, match the scroll bars,
 * ask for a repaint and then raise events. After a change of picture Update() must run, so that
 * the origin is clamped to the new size. Painting goes from Render to RenderBitmap, which samples
 * source pixels for the visible span.
 */
#include "imageview.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <vector>

#include "cursors.h"
#include "errorbox.h"

namespace {

// Red goes into the low byte: red 255, green 128, blue 0 gives 0x0080FF.
uint32_t ToBGR(const QColor& c) {
  return uint32_t(c.red()) | (uint32_t(c.green()) << 8) | (uint32_t(c.blue()) << 16);
}

// Screen sizes and positions at any zoom, kept well inside int so that sums cannot overflow.
constexpr double kMaxScreen = double(TImageView::kMaxScreenSize);
// NaN passes through a clamp unchanged, so it is caught first; the clamp comes before the cast
// because converting a double outside the range of int is undefined.
int ScreenInt(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), -kMaxScreen, kMaxScreen));
}

QRgb ToQRgb(uint32_t bgr) { return qRgb(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// Source column (or row) for each screen column of the visible span.
void BuildMap(std::vector<int>& map, int from, int to, int origin, double zoom, int limit) {
  // Works backwards from screen to source. With origin 10 and zoom 200, screen column 13 gives
  // floor(3 * 0.5) = 1. The clamp keeps the indexes inside the bitmap, since ConvertRow reads with
  // them unchecked; limit must be at least 1.
  map.resize(static_cast<size_t>(std::max(0, to - from)));
  const double f = 100.0 / zoom;
  for (int d = from; d < to; ++d) {
    double s = std::floor((double(d) - origin) * f);
    map[static_cast<size_t>(d - from)] = static_cast<int>(std::clamp(s, 0.0, double(limit - 1)));
  }
}

// One source row, sampled at the mapped columns, as opaque RGB32.
void ConvertRow(const TLvBitmap& b, int sy, const std::vector<int>& xs, QRgb* out, const QRgb* lut) {
  // The lut must hold 256 entries for the 8 and 16 bit formats; the other formats do not read it.
  // Source bytes of the colour formats lie in the order blue, green, red.
  const uint8_t* r = b.GetScanline(sy);
  const size_t n = xs.size();
  switch (b.PixelFormat()) {
    case lv24RGB:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = r + size_t(xs[i]) * 3;
        out[i] = qRgb(p[2], p[1], p[0]);
      }
      break;
    case lv32RGB:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = r + size_t(xs[i]) * 4;
        out[i] = qRgb(p[2], p[1], p[0]);
      }
      break;
    case lv8p:
    case lv8g:
      for (size_t i = 0; i < n; ++i) out[i] = lut[r[xs[i]]];
      break;
    case lv16g:
      // The second byte of a 16 bit sample is used as its high byte: 0x1234, stored as 34 12, is
      // shown as grey 0x12.
      for (size_t i = 0; i < n; ++i) out[i] = lut[r[size_t(xs[i]) * 2 + 1]];
      break;
    case lv1g:
      for (size_t i = 0; i < n; ++i) {
        int x = xs[i];
        // The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 with mask 0x20.
        out[i] = (r[x >> 3] & (0x80 >> (x & 7))) ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
      }
      break;
    default:
      for (size_t i = 0; i < n; ++i) {
        // Slower path for the remaining formats: the bitmap itself works out the colour of each
        // sampled pixel.
        TRGB c = b.PixelRGB(xs[i], sy);
        out[i] = qRgb(c.r, c.g, c.b);
      }
      break;
  }
}

inline QRgb Blend(QRgb over, QRgb under, int a) {
  if (a >= 255) return over;
  if (a <= 0) return under;
  // Adding 127 rounds the division to nearest. With a = 128, 200 over 100 gives (25600 + 12700 +
  // 127) / 255 = 150.
  auto mix = [a](int o, int u) { return (o * a + u * (255 - a) + 127) / 255; };
  return qRgb(mix(qRed(over), qRed(under)), mix(qGreen(over), qGreen(under)),
              mix(qBlue(over), qBlue(under)));
}

}  // namespace

uint32_t LvBtnFace() { return ToBGR(QApplication::palette().color(QPalette::Window)); }

TImageView::TImageView(QWidget* parent)
    : QAbstractScrollArea(parent), fLayers(true), fProc(this), fBackground(LvBtnFace()) {
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(false);
  // Qt does not erase the viewport before painting with this attribute, so paintEvent has to cover
  // all of it; Render does so by filling the background first.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::WheelFocus);
  // Moves must arrive with no button held too, because OnPointer reports plain hovering.
  viewport()->setMouseTracking(true);
  auto follow = [this](QScrollBar* bar, bool horizontal) {
    connect(bar, &QScrollBar::valueChanged, this, [this, horizontal](int v) {
      // Values written by SyncScrollBars come back through this signal; without the flag they
      // would re-enter the setters in the middle of a layout.
      if (fSyncingBars) return;
      LvGuard([&] {
        if (horizontal && v != fViewX) SetViewX(v);
        if (!horizontal && v != fViewY) SetViewY(v);
      });
    });
  };
  follow(horizontalScrollBar(), true);
  follow(verticalScrollBar(), false);
}

TImageView::~TImageView() = default;

// ---- geometry

int TImageView::ZoomedWidth() const {
  const TLvBitmap& b = fLayers[0].Bitmap();
  if (b.Width() <= 0) return 0;
  // A picture that exists keeps at least one screen pixel: 10 pixels at 1 % round to 0 and become
  // 1.
  return std::max(1, ScreenInt(b.Width() * fZoom / 100.0));
}

int TImageView::ZoomedHeight() const {
  const TLvBitmap& b = fLayers[0].Bitmap();
  if (b.Height() <= 0) return 0;
  return std::max(1, ScreenInt(b.Height() * fZoom / 100.0));
}

// Zero when the picture fits. The result depends on the viewport's size, so it changes when a
// scroll bar appears or goes.
int TImageView::MaxViewX() const { return std::max(0, ZoomedWidth() - viewport()->width()); }
int TImageView::MaxViewY() const { return std::max(0, ZoomedHeight() - viewport()->height()); }

TImageView::Placement TImageView::Place() const {
  Placement p{};
  // Each axis is handled separately. In a view 800 wide, a zoomed width of 200 gives ox = 300,
  // while a zoomed width of 2000 with fViewX = 50 gives ox = -50.
  p.zw = ZoomedWidth();
  p.zh = ZoomedHeight();
  const int vw = viewport()->width(), vh = viewport()->height();
  // A picture smaller than the view stands in its middle.
  p.ox = p.zw < vw ? (vw - p.zw) / 2 : -fViewX;
  p.oy = p.zh < vh ? (vh - p.zh) / 2 : -fViewY;
  return p;
}

// The inverse of ViewportPointOf. The result is not clamped, so a position beside the picture
// gives coordinates below 0 or past its size.
QPointF TImageView::ToImage(QPointF pt) const {
  Placement p = Place();
  return {(pt.x() - p.ox) * 100.0 / fZoom, (pt.y() - p.oy) * 100.0 / fZoom};
}

QPointF TImageView::ViewportPointOf(QPointF ip) const {
  Placement p = Place();
  return {p.ox + ip.x() * fZoom / 100.0, p.oy + ip.y() * fZoom / 100.0};
}

double TImageView::MaxZoom() const {
  const TLvBitmap& b = fLayers[0].Bitmap();
  // The 1 keeps the division below valid for an empty picture. A side of 2,000,000 pixels limits
  // the zoom to about 53687, under the ceiling.
  const int side = std::max({b.Width(), b.Height(), 1});
  return std::min(kZoomCeiling, kMaxScreen * 100.0 / side);
}

double TImageView::FitZoom() const {
  const TLvBitmap& b = fLayers[0].Bitmap();
  // The viewport a fitting picture gets: no scroll bars.
  const QSize room = maximumViewportSize();
  if (b.Width() <= 0 || b.Height() <= 0 || room.isEmpty()) return 100;
  // The tighter side decides: 1600 x 900 in a room of 800 x 600 gives the smaller of 50 and 66.7,
  // so 50.
  const double z = std::min(room.width() * 100.0 / b.Width(), room.height() * 100.0 / b.Height());
  // The zoomed size is rounded; stay on the side where it still fits.
  double fit = z;
  // Each pass lowers the zoom by about a billionth, enough to undo a rounding excess without a
  // visible change; the count bounds the loop.
  for (int i = 0; i < 4 && (ScreenInt(b.Width() * fit / 100.0) > room.width() ||
                            ScreenInt(b.Height() * fit / 100.0) > room.height());
       ++i)
    fit = std::nextafter(fit * (1 - 1e-9), 0.0);
  return std::clamp(fit, 1e-6, MaxZoom());
}

QPointF TImageView::ViewCentre() const {
  return {viewport()->width() / 2.0, viewport()->height() / 2.0};
}

void TImageView::SyncScrollBars() {
  QScrollBar* h = horizontalScrollBar();
  QScrollBar* v = verticalScrollBar();
  // Only the value changes are ours to ignore: the range changes tell the scroll area to show
  // or hide its bars.
  fSyncingBars = true;
  // Clears the flag on leaving the function, also by an exception; a flag left set would make the
  // view ignore its scroll bars from then on.
  struct Done {
    bool& f;
    ~Done() { f = false; }
  } done{fSyncingBars};
  // The range must be set before the value, since a scroll bar clamps its value to the range it
  // has at that moment.
  h->setRange(0, MaxViewX());
  h->setPageStep(std::max(1, viewport()->width()));
  h->setSingleStep(std::max(1, viewport()->width() / 20));
  h->setValue(fViewX);
  v->setRange(0, MaxViewY());
  v->setPageStep(std::max(1, viewport()->height()));
  v->setSingleStep(std::max(1, viewport()->height() / 20));
  v->setValue(fViewY);
}

void TImageView::Relayout() {
  if (fRelayout) return;  // showing or hiding a scroll bar resizes the viewport
  fRelayout = true;
  // A bar that appears shrinks the viewport, which raises the scroll limit and may call for the
  // other bar. The clamp and the sync are therefore repeated until the viewport's size holds, at
  // most three times.
  for (int pass = 0; pass < 3; ++pass) {
    const QSize before = viewport()->size();
    fViewX = std::clamp(fViewX, 0, MaxViewX());
    fViewY = std::clamp(fViewY, 0, MaxViewY());
    SyncScrollBars();
    if (viewport()->size() == before) break;
  }
  fRelayout = false;
  // Reported after the loop, so that listeners see the settled origin and not one from an earlier
  // pass.
  NoteState();
}

void TImageView::NoteState() {
  if (fZoom == fNotedZoom && fViewX == fNotedX && fViewY == fNotedY) return;
  // Noted before the callback runs: a handler that moves the view again then compares with these
  // values, and an unchanged state ends the recursion. The starting values (zoom 0, origin -1)
  // cannot occur in a view, so the first call reports.
  fNotedZoom = fZoom;
  fNotedX = fViewX;
  fNotedY = fViewY;
  if (OnStateChange) OnStateChange(this);
}

void TImageView::Update() {
  Relayout();
  viewport()->update();
}

void TImageView::RaiseViewChange(int change) {
  if (OnViewChange) OnViewChange(this, change);
}

// ---- zoom and origin

void TImageView::SetZoom(double value) {
  // Written as a negation so that NaN is refused as well. This check keeps fZoom positive and
  // finite, which the divisions by it rely on.
  if (!(value > 0) || !std::isfinite(value)) return;
  value = std::min(value, MaxZoom());
  if (value == fZoom) return;
  // The picture point at the view's top-left corner stays there. Unlike the centre, that
  // point does not depend on the view's size, so two views of different heights that
  // share an origin still share it after both are given the same zoom.
  const double f = value / fZoom;
  // Taken before Relayout, which clamps the origin to the new zoom's range and would lose the old
  // one. An origin of 100 at zoom 100 becomes 200 at zoom 200.
  const double x = fViewX * f, y = fViewY * f;
  fZoom = value;
  Relayout();
  // Clamped only after the layout, because the scroll bars it shows or hides change the limits.
  fViewX = std::clamp(ScreenInt(x), 0, MaxViewX());
  fViewY = std::clamp(ScreenInt(y), 0, MaxViewY());
  SyncScrollBars();
  viewport()->update();
  NoteState();
  RaiseViewChange(1);
}

void TImageView::SetViewX(int value) {
  value = std::clamp(value, 0, MaxViewX());
  // Compared after clamping, so pushing against the edge raises nothing. This also ends the
  // exchange when two views set each other's origin from their events.
  if (value == fViewX) return;
  fViewX = value;
  SyncScrollBars();
  viewport()->update();
  NoteState();
  RaiseViewChange(0);
}

void TImageView::SetViewY(int value) {
  value = std::clamp(value, 0, MaxViewY());
  if (value == fViewY) return;
  fViewY = value;
  SyncScrollBars();
  viewport()->update();
  NoteState();
  RaiseViewChange(0);
}

// Origin = picture point * zoom / 100 - anchor: point 50 under anchor 30 at zoom 200 gives 70. The
// setters clamp, so near an edge the point may not stay under the anchor. The formula reads fZoom
// and not z, since SetZoom may have capped the value.
void TImageView::ApplyZoom(double z, QPointF anchor, QPointF imagePoint) {
  if (!(z > 0) || !std::isfinite(z)) return;
  SetZoom(z);
  // Put the remembered picture point back under the anchor; the origin change is
  // announced like any other, so a paired view can follow it.
  SetViewX(ScreenInt(imagePoint.x() * fZoom / 100.0 - anchor.x()));
  SetViewY(ScreenInt(imagePoint.y() * fZoom / 100.0 - anchor.y()));
}

void TImageView::UserZoom(double NewZoom, QPointF at) {
  if (!(NewZoom > 0) || !std::isfinite(NewZoom)) return;
  NewZoom = std::min(NewZoom, MaxZoom());
  if (NewZoom == fZoom) return;
  // Must be taken before the zoom changes, as ToImage uses the current zoom and origin. The
  // handlers below get z by reference, and ApplyZoom checks what they leave in it.
  const QPointF ip = ToImage(at);
  double z = NewZoom;
  if (z > fZoom) {
    if (OnZoomIn) OnZoomIn(this, z);
  } else if (OnZoomOut) {
    OnZoomOut(this, z);
  }
  ApplyZoom(z, at, ip);
}

void TImageView::WheelStep(int direction, QPointF at) {
  if (direction == 0) return;
  const auto& w = MouseWheelParams;
  // A percentage step is a share of the current zoom: value 8 gives 8 at zoom 100 and 2 at zoom
  // 30. At zoom 5 it would round to 0, so at least 1 is used.
  double step = w.Variation == lvmwPercentage ? std::max(1, LvRound(fZoom * w.Value / 100.0))
                                              : double(w.Value);
  double z = fZoom + (direction > 0 ? step : -step);
  // A step that would reach zero or less is dropped, not shortened.
  if (!(z > 0)) return;
  UserZoom(z, w.ZoomPosition == lvmwMouse ? at : ViewCentre());
}

// ---- picture

void TImageView::SetLayersCurrent(int i) {
  fLayers.SetCurrentLayer(i);
  Update();
}

void TImageView::LayersMergeAll() {
  fLayers.MergeAll();
  Update();
}

void TImageView::SetBackground(uint32_t color) {
  color &= 0xFFFFFF;
  if (color == fBackground) return;
  fBackground = color;
  viewport()->update();
}

// Source is not const because Params() may have to create its TImageIO. The zoom and origin of
// this view are kept; Update() then clamps the origin to the new picture.
void TImageView::Assign(TImageView& Source) {
  if (&Source == this) return;
  fLayers.Assign(Source.fLayers);
  fBackground = Source.fBackground;
  Params().Assign(Source.Params());
  Update();
}

void TImageView::SwapPicture(TImageView& Other) {
  if (&Other == this) return;
  std::swap(fLayers, Other.fLayers);
  std::swap(fBackground, Other.fBackground);
  // The records are exchanged by copying and the TImageIO objects stay where they are, because
  // their callbacks hold a pointer to their own view.
  TIOParams mine;
  mine.Assign(Params());
  Params().Assign(Other.Params());
  Other.Params().Assign(mine);
  // An overlay is computed from the picture it covers, so neither is valid after the exchange.
  fOverlay.reset();
  Other.fOverlay.reset();
  Update();
  Other.Update();
}

void TImageView::SetOverlay(std::shared_ptr<const TLvBitmap> picture) {
  fOverlay = std::move(picture);
  viewport()->update();
}

const TLvBitmap& TImageView::ShownBitmap() const {
  const TLvBitmap& b = fLayers[0].Bitmap();
  // An overlay of another size is passed over, so one left from an earlier picture is not
  // stretched over the new one. The returned reference lasts no longer than the overlay or layer
  // behind it.
  if (fOverlay && fOverlay->Width() == b.Width() && fOverlay->Height() == b.Height()) return *fOverlay;
  return b;
}

TImageIO& TImageView::IO() {
  if (!fIO) {
    fIO = std::make_unique<TImageIO>(static_cast<TLvIOView*>(this));
    // The event is looked up when progress arrives, so a handler set after the object was created
    // is still called.
    fIO->OnProgress = [this](void*, int per) {
      if (OnProgress) OnProgress(this, per);
    };
    fIO->OnFinishWork = [this](void*) {
      if (OnFinishWork) OnFinishWork(this);
    };
  }
  return *fIO;
}

void TImageView::SetCursor(int id) {
  fCursor = id;
  viewport()->setCursor(LvCursor(id));
}

void TImageView::SetIOBusy(bool v) {
  if (v == fIOBusy) return;
  fIOBusy = v;
  Update();
}

TLvBitmap* TImageView::IOCurrentBitmap() {
  // When the current layer is empty and is not layer 0, the work moves to layer 0, and the
  // selection changes with it.
  if (fLayers.Current().Width() <= 0 && fLayers.CurrentLayer() != 0) fLayers.SetCurrentLayer(0);
  return IEBitmap();
}

void TImageView::IONotify(TLvIOWorkType kind) {
  switch (kind) {
    case lvftBeforeLoad:
    case lvftBeforeSave:
    case lvftBeforeAcquire:
    case lvftBeforeOther:
      SetIOBusy(true);
      break;
    // Any kind not listed above ends the busy state, and the picture is drawn again.
    default:
      SetIOBusy(false);
      break;
  }
}

void TImageView::WatchPictureReplaced() {
  fReplaced = false;
  // The mark is cleared here so that IOImageChanged can take a set one as a sign of a new
  // allocation. Call this before the load starts.
  fLayers.Current().Bitmap().Modified = false;
}

void TImageView::IOImageChanged() {
  // Every allocation marks the container; the frame clears the mark after this call.
  if (fLayers.Current().Bitmap().Modified) fReplaced = true;
  Update();
}

void TImageView::IOClearModified() {
  // With several layers the mark is left as it is.
  if (fLayers.Count() == 1) fLayers[0].Bitmap().Modified = false;
}

// ---- drawing

void TImageView::RenderLayer(QImage& out, int x0, int y0, const Placement& pl, int index) {
  const TLvImageLayer& layer = fLayers[index];
  const TLvBitmap& b = layer.Bitmap();
  if (b.Width() <= 0 || b.Height() <= 0) return;
  const double s = fZoom / 100.0;
  // Where this layer's corner lands on screen; layer 0 defines the picture's origin.
  const int lx = index == 0 ? pl.ox : ScreenInt(pl.ox + std::floor(layer.PosX * s));
  const int ly = index == 0 ? pl.oy : ScreenInt(pl.oy + std::floor(layer.PosY * s));
  const int lw = index == 0 ? pl.zw : ScreenInt(b.Width() * s);
  const int lh = index == 0 ? pl.zh : ScreenInt(b.Height() * s);
  // Layer 0 takes the rectangle from Place() at full opacity. For the others the offset is scaled
  // and floored: PosX 5 at zoom 150 adds 7 to ox.
  const int opacity = index == 0 ? 255 : std::clamp(LvRound(layer.Opacity * 255), 0, 255);
  RenderBitmap(out, x0, y0, b, lx, ly, lw, lh, opacity);
}

// Read through the const container: rows shared with the other view stay shared.
void TImageView::RenderBitmap(QImage& out, int x0, int y0, const TLvBitmap& b, int lx, int ly, int lw,
                              int lh, int opacity) {
  if (b.Width() <= 0 || b.Height() <= 0) return;
  // Cuts the bitmap's rectangle to the target, whose top-left pixel stands at viewport position
  // (x0, y0). The work below thus depends on the visible area, not on the zoomed size.
  const int dx0 = std::max(x0, lx), dx1 = std::min(x0 + out.width(), lx + lw);
  const int dy0 = std::max(y0, ly), dy1 = std::min(y0 + out.height(), ly + lh);
  if (dx0 >= dx1 || dy0 >= dy1) return;

  std::vector<int> xs, ys;
  BuildMap(xs, dx0, dx1, lx, fZoom, b.Width());
  BuildMap(ys, dy0, dy1, ly, fZoom, b.Height());
  QRgb lut[256];
  if (b.PixelFormat() == lv8p)
    for (int i = 0; i < 256; ++i) {
      TRGB c = b.Palette(i);
      lut[i] = qRgb(c.r, c.g, c.b);
    }
  else
    for (int i = 0; i < 256; ++i) lut[i] = qRgb(i, i, i);

  TLvBitmap& owner = const_cast<TLvBitmap&>(b);  // HasAlphaChannel without Validate only looks
  const TLvBitmap* alpha = owner.HasAlphaChannel() ? owner.AlphaChannel() : nullptr;
  const bool opaque = !alpha && opacity == 255;
  std::vector<QRgb> row(xs.size());
  // When zoomed in, neighbouring screen rows share a source row; at zoom 400 one conversion serves
  // four of them. No row has index -1, so the first is converted.
  int lastSy = -1;
  for (int dy = dy0; dy < dy1; ++dy) {
    const int sy = ys[size_t(dy - dy0)];
    QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(dy - y0)) + (dx0 - x0);
    if (sy != lastSy) {
      ConvertRow(b, sy, xs, row.data(), lut);
      lastSy = sy;
    }
    if (opaque) {
      std::copy(row.begin(), row.end(), dst);
      continue;
    }
    const uint8_t* a = alpha ? alpha->GetScanline(sy) : nullptr;
    for (size_t i = 0; i < xs.size(); ++i) {
      int av = a ? a[xs[i]] : 255;
      // The two factors multiply: alpha 128 at opacity 128 gives 64. Blend mixes with what dst
      // already holds, so lower layers must be drawn first.
      if (opacity != 255) av = av * opacity / 255;
      dst[i] = Blend(row[i], dst[i], av);
    }
  }
}

void TImageView::Render(QImage& target) {
  const QRgb bg = ToQRgb(fBackground);
  target.fill(bg);
  // A reader may be writing the bitmaps now, so they are not touched and just the background
  // shows.
  if (fIOBusy) return;
  Placement pl = Place();
  // Comparing addresses tells whether an overlay of the right size is in use; it then replaces the
  // whole stack.
  if (&ShownBitmap() != &fLayers[0].Bitmap()) {
    RenderBitmap(target, 0, 0, ShownBitmap(), pl.ox, pl.oy, pl.zw, pl.zh, 255);
    return;
  }
  for (int i = 0; i < fLayers.Count(); ++i) {
    const TLvImageLayer& l = fLayers[i];
    // The visibility and mask tests start at layer 1; layer 0 is drawn in either case.
    if (i > 0 && (!l.Visible || l.IsMask)) continue;
    RenderLayer(target, 0, 0, pl, i);
  }
}

void TImageView::paintEvent(QPaintEvent*) {
  LvGuard([&] {
    const QSize sz = viewport()->size();
    if (sz.isEmpty()) return;
    // The buffer is kept between paints and made anew just when the viewport's size differs.
    if (fBuffer.size() != sz) fBuffer = QImage(sz, QImage::Format_RGB32);
    Render(fBuffer);
    QPainter p(viewport());
    p.drawImage(0, 0, fBuffer);
  });
}

void TImageView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  LvGuard([&] {
    // Scroll bars shown by a running Relayout also lead here; the nested call returns at once and
    // the outer loop picks up the new size.
    Relayout();
    if (OnLayoutChange) OnLayoutChange(this);
  });
}

bool TImageView::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::Leave && OnPointer) LvGuard([&] { OnPointer(this, QPointF(), false); });
  return QAbstractScrollArea::viewportEvent(e);
}

void TImageView::keyPressEvent(QKeyEvent* e) {
  // Arrows on the numeric keypad carry KeypadModifier, so it is masked out and they count as
  // plain.
  const bool plain = (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (plain && MaxViewX() > 0) {
        LvGuard([&] {
          const int step = horizontalScrollBar()->singleStep();
          SetViewX(fViewX + (e->key() == Qt::Key_Right ? step : -step));
        });
        e->accept();
      } else {
        e->ignore();
      }
      return;
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (plain && MaxViewY() > 0) {
        LvGuard([&] {
          const int step = verticalScrollBar()->singleStep();
          SetViewY(fViewY + (e->key() == Qt::Key_Down ? step : -step));
        });
        e->accept();
      } else {
        e->ignore();
      }
      return;
    default:
      e->ignore();
  }
}

// ---- mouse

void TImageView::wheelEvent(QWheelEvent* e) {
  e->accept();
  LvGuard([&] {
    // Fine-grained devices send parts of a step, so the rest is carried over: three deltas of 40
    // make one step of 120, and a delta of 300 makes two and leaves 60.
    fWheelRest += e->angleDelta().y();
    while (std::abs(fWheelRest) >= QWheelEvent::DefaultDeltasPerStep) {
      const int sign = fWheelRest > 0 ? 1 : -1;
      fWheelRest -= sign * QWheelEvent::DefaultDeltasPerStep;
      switch (MouseWheelParams.Action) {
        case lvmwZoom:
          // A step toward the user (negative delta) zooms in.
          WheelStep(-sign, e->position());
          break;
        case lvmwVScroll:
          SetViewY(fViewY - sign * verticalScrollBar()->singleStep() * 3);
          break;
        case lvmwNone:
          break;
      }
    }
  });
}

void TImageView::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return;
  fPressed = true;
  fMoved = false;
  fButton = e->button();
  // A drag is measured from the position and origin stored here, not from the last move, so
  // rounding and clamping do not add up along the way.
  fPressPos = e->position().toPoint();
  fPressViewX = fViewX;
  fPressViewY = fViewY;
}

void TImageView::mouseMoveEvent(QMouseEvent* e) {
  e->accept();
  if (OnPointer) LvGuard([&] { OnPointer(this, e->position(), true); });
  if (!fPressed) return;
  const QPoint d = e->position().toPoint() - fPressPos;
  // Small jitter below the platform's drag distance still counts as a click. Once passed, the
  // threshold no longer applies, even if the pointer returns to its start.
  if (!fMoved && d.manhattanLength() < QApplication::startDragDistance()) return;
  fMoved = true;
  if (fButton == Qt::LeftButton && (fMouseInteract & miScroll))
    LvGuard([&] {
      // Subtracted so that the picture follows the pointer: dragging right by 20 lowers the origin
      // by 20.
      SetViewX(fPressViewX - d.x());
      SetViewY(fPressViewY - d.y());
    });
}

void TImageView::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (!fPressed || e->button() != fButton) return;
  fPressed = false;
  // A press that turned into a drag neither zooms nor raises OnClick.
  if (fMoved) return;
  LvGuard([&] {
    if (fMouseInteract & miZoom) {
      const bool out = fButton == Qt::RightButton || (e->modifiers() & Qt::ShiftModifier);
      // Multiplying and dividing by the same factor lets a click out undo a click in: 100, 125,
      // 100.
      UserZoom(out ? fZoom / 1.25 : fZoom * 1.25, e->position());
    }
    if (OnClick) OnClick(this);
  });
}
