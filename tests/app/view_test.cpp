// TImageView, TImageProc and the layer list on their own.
#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "application.h"
#include "imageview.h"
#include "layers.h"

namespace {

// Fills a fresh 24-bit bitmap with one colour. A failed QVERIFY returns from this helper only, so
// the calling test would carry on with whatever bitmap it has.
void Solid(TLvBitmap& b, int w, int h, TRGB c) {
  QVERIFY(b.Allocate(w, h, lv24RGB));
  // The raw copy relies on TRGB being three bytes in the row's own order: blue, green, red.
  // TRGB{0, 0, 255} is therefore red.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(b.GetScanline(y) + 3 * x, &c, 3);
}

// Renders the whole viewport anew on each call and reads one pixel in viewport coordinates, so it
// sees what the view would paint now, scroll and zoom included.
QRgb Shown(TImageView& v, int x, int y) {
  QImage img(v.viewport()->size(), QImage::Format_RGB32);
  v.Render(img);
  return img.pixel(x, y);
}

}  // namespace

class ViewTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TImageView> v;
  // Change 0 is a scroll and 1 a zoom. The zoom is cut to an int, so tests that read it use whole
  // percentages.
  std::vector<std::pair<int, int>> events;  // (change, zoom at the time)

 private slots:
  void init() {
    v = std::make_unique<TImageView>();
    v->resize(200, 100);
    v->show();
    QVERIFY(QTest::qWaitForWindowExposed(v.get()));
    events.clear();
    // Installed after the window is exposed, so events raised while the view starts up are not
    // recorded.
    v->OnViewChange = [this](TImageView* s, int ch) { events.push_back({ch, int(s->Zoom())}); };
  }
  void cleanup() { v.reset(); }

  void zoomWrites() {
    // Zero and negative zooms are ignored and 100 is already set, so none of the three writes may
    // raise an event.
    v->SetZoom(0);
    v->SetZoom(-5);
    v->SetZoom(100);
    QCOMPARE(v->Zoom(), 100.0);
    QVERIFY(events.empty());
    v->SetZoom(250);
    QCOMPARE(v->Zoom(), 250.0);
    // One write gives one event, and the handler already reads the new zoom: it runs after the
    // value is stored.
    QCOMPARE(events, (std::vector<std::pair<int, int>>{{1, 250}}));
  }

  void originClampedAndAnnounced() {
    Solid(*v->IEBitmap(), 500, 300, TRGB{1, 2, 3});
    v->Update();
    QVERIFY(events.empty());
    const int mx = v->MaxViewX(), my = v->MaxViewY();
    QCOMPARE(mx, 500 - v->viewport()->width());
    QCOMPARE(my, 300 - v->viewport()->height());
    v->SetViewX(-10);  // already 0
    QVERIFY(events.empty());
    // Clamped to mx, which still counts as a change. With the move to 7 below, that makes exactly
    // two events.
    v->SetViewX(100000);
    v->SetViewY(7);
    QCOMPARE(v->ViewX(), mx);
    QCOMPARE(v->ViewY(), 7);
    QCOMPARE(events.size(), size_t(2));
    QCOMPARE(events[0].first, 0);
    v->SetViewX(mx);  // unchanged: silent
    QCOMPARE(events.size(), size_t(2));
    // Zooming out until the picture fits puts the origin back to 0.
    v->SetZoom(10);
    // At 10 percent the 500 x 300 picture is 50 x 30 and fits the viewport, so no scroll range is
    // left.
    QCOMPARE(v->ViewX(), 0);
    QCOMPARE(v->ViewY(), 0);
  }

  void extremeZoomsStayUsable() {
    Solid(*v->IEBitmap(), 12000, 30, TRGB{0, 0, 255});
    v->Update();
    // Infinity and NaN are dropped like zero, leaving the zoom at 100.
    v->SetZoom(std::numeric_limits<double>::infinity());
    v->SetZoom(std::nan(""));
    QCOMPARE(v->Zoom(), 100.0);
    v->SetZoom(1e9);  // far past where the zoomed size would leave int
    v->SetViewX(std::numeric_limits<int>::max());
    // Even at the far end the origin stays inside the zoomed picture, so the pixel read next is
    // picture and not background.
    QVERIFY(v->ViewX() > 0 && v->ZoomedWidth() > v->ViewX());
    QCOMPARE(Shown(*v, 3, 3), qRgb(255, 0, 0));
    // 12000 pixels at this zoom come to 0.00012 of a screen pixel. The size is held at 1, so the
    // picture never vanishes.
    v->SetZoom(1e-6);
    QCOMPARE(v->ZoomedWidth(), 1);
    QCOMPARE(v->ViewX(), 0);
    // One screen pixel of picture, in the middle.
    const int cx = (v->viewport()->width() - 1) / 2, cy = (v->viewport()->height() - 1) / 2;
    QCOMPARE(Shown(*v, cx, cy), qRgb(255, 0, 0));
    // Background colours are packed with red in the low byte and blue in the high one, the reverse
    // of qRgb, hence the unpacking.
    QCOMPARE(Shown(*v, cx + 1, cy), qRgb(v->Background() & 0xFF, (v->Background() >> 8) & 0xFF, v->Background() >> 16));
  }

  void userZoomEvents() {
    Solid(*v->IEBitmap(), 50, 50, TRGB{0, 0, 0});
    v->Update();
    std::vector<double> in, out;
    // The handlers hold references to the local vectors, so they must not run after this test
    // returns. The next init builds a new view without them.
    v->OnZoomIn = [&](TImageView* s, double& z) {
      in.push_back(z);
      QCOMPARE(s->Zoom(), 100.0);  // raised before the zoom is applied
      z = 300;                     // the handler's value is what gets applied
    };
    v->OnZoomOut = [&](TImageView*, double& z) { out.push_back(z); };
    // The default step is 8 percent of the current zoom: 100 + 8 = 108 is offered to the handler,
    // which replaces it with 300.
    v->WheelStep(1, QPointF(0, 0));
    QCOMPARE(in, std::vector<double>{108});
    QCOMPARE(v->Zoom(), 300.0);
    v->WheelStep(-1, QPointF(0, 0));
    QCOMPARE(out, std::vector<double>{276});  // 300 - 24
    // In absolute mode Value is in percentage points: 276 - 3 = 273.
    v->MouseWheelParams.Variation = lvmwAbsolute;
    v->MouseWheelParams.Value = 3;
    v->WheelStep(-1, QPointF(0, 0));
    QCOMPARE(v->Zoom(), 273.0);
    // Small zooms still move by a whole percent.
    v->MouseWheelParams.Variation = lvmwPercentage;
    v->MouseWheelParams.Value = 8;
    // 8 percent of 5 is 0.4, which would round to no step at all. The minimum step of 1 gives 4.
    v->SetZoom(5);
    v->WheelStep(-1, QPointF(0, 0));
    QCOMPARE(v->Zoom(), 4.0);
  }

  void drawsSharpPixelsOfTheVisiblePart() {
    TLvBitmap& b = *v->IEBitmap();
    QVERIFY(b.Allocate(400, 300, lv8p));
    b.SetPalette(1, TRGB{0, 0, 255});
    b.SetPalette(2, TRGB{0, 255, 0});
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 400; ++x) b.GetScanline(y)[x] = uint8_t(1 + ((x + y) & 1));
    v->Update();
    v->SetZoom(1000);
    // Neither origin is a multiple of 10, so the first blocks are cut: screen columns 0 to 5 show
    // picture column 123, and column 6 starts 124.
    v->SetViewX(1234);
    v->SetViewY(567);
    // Each picture pixel is a 10 x 10 block of one colour.
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        int sx = (1234 + x) / 10, sy = (567 + y) / 10;
        QRgb want = ((sx + sy) & 1) ? qRgb(0, 255, 0) : qRgb(255, 0, 0);
        QCOMPARE(Shown(*v, x, y), want);
      }
  }

  void alphaShownOverBackground() {
    TLvBitmap& b = *v->IEBitmap();
    // Larger than the viewport in both directions, so nothing is centred and picture pixel (0,0)
    // is screen pixel (0,0).
    Solid(b, 400, 200, TRGB{0, 0, 0});
    for (int y = 0; y < 200; ++y) std::memset(b.AlphaChannel()->GetScanline(y), 0, 400);
    b.AlphaChannel()->GetScanline(0)[0] = 255;
    b.AlphaChannel()->GetScanline(0)[1] = 51;
    v->SetBackground(0xFFFFFF);
    v->Update();
    QCOMPARE(Shown(*v, 0, 0), qRgb(0, 0, 0));
    // Alpha 51 is 51/255 = 0.2: black at 0.2 over white at 0.8 gives 255 * 0.8 = 204.
    QCOMPARE(Shown(*v, 1, 0), qRgb(204, 204, 204));
    QCOMPARE(Shown(*v, 5, 5), qRgb(255, 255, 255));
  }

  void smallPictureCentredOnBackground() {
    Solid(*v->IEBitmap(), 10, 10, TRGB{0, 0, 255});
    v->SetBackground(0x00FF00);
    v->Update();
    const int cx = v->viewport()->width() / 2, cy = v->viewport()->height() / 2;
    QCOMPARE(Shown(*v, cx, cy), qRgb(255, 0, 0));
    QCOMPARE(Shown(*v, 0, 0), qRgb(0, 255, 0));
    QCOMPARE(v->MaxViewX(), 0);
  }

  // Going from 4 x 2 to 10 x 6 leaves 6 spare columns and 4 spare rows. Left/top puts none of them
  // before the old picture, centre half (3, 2), right/bottom all (6, 4).
  void imageResize_data() {
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("vAlign");
    QTest::addColumn<QPoint>("oldAt");  // where the old top-left pixel lands
    QTest::newRow("left top") << int(lvhLeft) << int(lvvTop) << QPoint(0, 0);
    QTest::newRow("centre") << int(lvhCenter) << int(lvvCenter) << QPoint(3, 2);
    QTest::newRow("right bottom") << int(lvhRight) << int(lvvBottom) << QPoint(6, 4);
  }
  void imageResize() {
    QFETCH(int, h);
    QFETCH(int, vAlign);
    QFETCH(QPoint, oldAt);
    TLvBitmap& b = *v->IEBitmap();
    Solid(b, 4, 2, TRGB{9, 9, 9});
    // 100 is the alpha given to the added border and 0x0000FF its colour, red. The old pixels must
    // keep alpha 255.
    v->Proc().ImageResize(10, 6, TLvHAlign(h), TLvVAlign(vAlign), 100, 0x0000FF);
    QCOMPARE(b.Width(), 10);
    QCOMPARE(b.Height(), 6);
    QVERIFY(b.PixelRGB(oldAt.x(), oldAt.y()) == (TRGB{9, 9, 9}));
    QVERIFY(b.PixelRGB(oldAt.x() + 3, oldAt.y() + 1) == (TRGB{9, 9, 9}));
    // Picks a corner that the old picture does not cover: the far one for left/top, the near one
    // otherwise.
    const QPoint outside = oldAt.x() == 0 ? QPoint(9, 5) : QPoint(0, 0);
    QVERIFY(b.PixelRGB(outside.x(), outside.y()) == (TRGB{0, 0, 255}));
    QCOMPARE(int(b.AlphaChannel()->GetScanline(outside.y())[outside.x()]), 100);
    QCOMPARE(int(b.AlphaChannel()->GetScanline(oldAt.y())[oldAt.x()]), 255);
  }

  void imageResizeEdges() {
    TLvBitmap& b = *v->IEBitmap();
    v->SetBackground(0x00FF00);
    // Nothing to keep in a 1 x 1 picture; -1 takes the view's background.
    Solid(b, 1, 1, TRGB{1, 1, 1});
    v->Proc().ImageResize(3, 3, lvhLeft, lvvTop, 255, -1);
    QVERIFY(b.PixelRGB(0, 0) == (TRGB{0, 255, 0}));
    QVERIFY(!b.HasAlphaChannel());
    // A zero or negative size is refused and an equal size changes nothing. The black fill passed
    // here would show at (2,2) if any of them redrew the picture.
    for (QSize s : {QSize(0, 5), QSize(5, -1), QSize(3, 3)}) {
      v->Proc().ImageResize(s.width(), s.height(), lvhLeft, lvvTop, 255, 0);
      QCOMPARE(b.Width(), 3);
      QVERIFY(b.PixelRGB(2, 2) == (TRGB{0, 255, 0}));
    }
    // Shrinking keeps the chosen corner.
    Solid(b, 4, 4, TRGB{5, 5, 5});
    b.GetScanline(3)[9] = 200;  // pixel (3,3), blue
    // Columns and rows 2 and 3 survive, so the marked pixel (3,3) moves to (1,1).
    v->Proc().ImageResize(2, 2, lvhRight, lvvBottom, 255, 0);
    QCOMPARE(int(b.PixelRGB(1, 1).b), 200);
  }

  void assignCopiesEverything() {
    TImageView other;
    Solid(*other.IEBitmap(), 6, 4, TRGB{1, 2, 3});
    other.IEBitmap()->AlphaChannel()->GetScanline(0)[0] = 7;
    // Add also makes the new layer current, which is why the copy must report current layer 1.
    other.Layers().Add("top");
    Solid(other.Layers()[1].Bitmap(), 2, 2, TRGB{4, 5, 6});
    other.Layers()[1].PosX = 3;
    other.SetBackground(0x010203);
    other.Params().Filename = "/x/y.bmp";
    v->Assign(other);
    QCOMPARE(v->Layers().Count(), 2);
    QCOMPARE(v->LayersCurrent(), 1);
    QCOMPARE(v->Layers()[0].Bitmap().Width(), 6);
    QCOMPARE(int(v->Layers()[0].Bitmap().AlphaChannel()->GetScanline(0)[0]), 7);
    QCOMPARE(v->Layers()[1].PosX, 3);
    QCOMPARE(v->Layers()[1].Name, std::string("top"));
    QCOMPARE(v->Background(), uint32_t(0x010203));
    QCOMPARE(v->Params().Filename, std::string("/x/y.bmp"));
    QVERIFY(v->Layers()[0].Bitmap().Location() == lvTBitmap);
    // Deep: changing the source leaves the copy alone.
    other.IEBitmap()->GetScanline(0)[0] = 99;
    // 4 is the blue byte that layer 1 had when Assign ran.
    QCOMPARE(int(v->Layers()[1].Bitmap().GetScanline(0)[0]), 4);
  }

  void mergeAllBlendsNormally() {
    TLvLayerList l;
    Solid(l[0].Bitmap(), 4, 1, TRGB{0, 0, 200});  // red
    l.Add("half green");
    Solid(l[1].Bitmap(), 2, 1, TRGB{0, 100, 0});
    l[1].PosX = 1;
    // Half of red 200 is 100 and half of green 100 is 50. The layer is two pixels wide at PosX 1,
    // so columns 1 and 2 become {0, 50, 100}.
    l[1].Opacity = 0.5;
    l.Add("hidden");
    Solid(l[2].Bitmap(), 4, 1, TRGB{255, 255, 255});
    // The hidden layer and the mask below are white over the full width, so blending either would
    // spoil every expected pixel.
    l[2].Visible = false;
    l.Add("mask");
    Solid(l[3].Bitmap(), 4, 1, TRGB{255, 255, 255});
    l[3].IsMask = true;
    l.Add("clipped");
    Solid(l[4].Bitmap(), 5, 1, TRGB{50, 0, 0});
    // Only the first of its five columns falls inside the base. The rest is cut off and the merged
    // width stays 4.
    l[4].PosX = 3;
    l.MergeAll();
    QCOMPARE(l.Count(), 1);
    QCOMPARE(l.CurrentLayer(), 0);
    TLvBitmap& b = l[0].Bitmap();
    QCOMPARE(b.Width(), 4);
    QVERIFY(b.PixelRGB(0, 0) == (TRGB{0, 0, 200}));
    QVERIFY(b.PixelRGB(1, 0) == (TRGB{0, 50, 100}));
    QVERIFY(b.PixelRGB(2, 0) == (TRGB{0, 50, 100}));
    QVERIFY(b.PixelRGB(3, 0) == (TRGB{50, 0, 0}));
    QVERIFY(!b.HasAlphaChannel());
  }

  void mergeOverTransparentKeepsCoverage() {
    TLvLayerList l;
    Solid(l[0].Bitmap(), 2, 1, TRGB{0, 0, 0});
    l[0].Bitmap().AlphaChannel()->GetScanline(0)[0] = 0;
    l[0].Bitmap().AlphaChannel()->GetScanline(0)[1] = 0;
    l.Add();
    Solid(l[1].Bitmap(), 1, 1, TRGB{0, 0, 255});
    l[1].Opacity = 0.4;
    l.MergeAll();
    TLvBitmap& b = l[0].Bitmap();
    QVERIFY(b.HasAlphaChannel());
    // 0.4 * 255 = 102. Over a fully transparent base, the coverage comes from the upper layer
    // alone.
    QCOMPARE(int(b.AlphaChannel()->GetScanline(0)[0]), 102);
    QVERIFY(b.PixelRGB(0, 0) == (TRGB{0, 0, 255}));  // straight colour, not darkened
    QCOMPARE(int(b.AlphaChannel()->GetScanline(0)[1]), 0);
  }

  void layerListBookkeeping() {
    TLvLayerList l;
    QCOMPARE(l.Count(), 1);
    l.Add("a");
    l.Add("b");
    QCOMPARE(l.CurrentLayer(), 2);
    // The current index follows the layer, not the position: the list becomes under, image, a, b,
    // and b moves from 2 to 3.
    l.Insert(0, "under");
    QCOMPARE(l.CurrentLayer(), 3);
    QCOMPARE(l.Current().Name, std::string("b"));
    l.Delete(1);
    QCOMPARE(l.Current().Name, std::string("b"));
    // Deletes the current layer itself, so the index drops to the one below, 1, which is now a.
    l.Delete(2);
    QCOMPARE(l.CurrentLayer(), 1);
    l.Delete(0);
    l.Delete(0);
    QCOMPARE(l.Count(), 1);  // the image layer always stays
    // An index outside the list is ignored.
    l.SetCurrentLayer(7);
    QCOMPARE(l.CurrentLayer(), 0);
  }
};

int main(int argc, char** argv) {
  // Must exist before init builds the first widget. qExec's return value becomes the exit code, so
  // a failed test fails the program.
  TLvApplication app(argc, argv);
  ViewTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "view_test.moc"
