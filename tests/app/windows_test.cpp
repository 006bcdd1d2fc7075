// The two windows driven through their handlers and real events, offscreen.
#include <QGuiApplication>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <cstring>
#include <memory>

#include "application.h"
#include "cursors.h"
#include "errorbox.h"
#include "errors.h"
#include "forms.h"
#include "registry.h"
#include "settings.h"
#include "pairfixture.h"
#include "support/testutil.h"

namespace {

using lvapptest::Wheel;

// Builds one mouse event and sends it straight to the viewport, so the handlers have run by the
// time this returns. `b` is the button that changes in this event and `held` is the set still down
// after it: a release passes the left button as `b` and nothing as `held`.
void Mouse(TImageView* v, QEvent::Type t, QPoint at, Qt::MouseButton b, Qt::MouseButtons held) {
  QMouseEvent e(t, QPointF(at), v->viewport()->mapToGlobal(QPointF(at)), b, held, Qt::NoModifier);
  QCoreApplication::sendEvent(v->viewport(), &e);
}

// The stroke passes through its midpoint, so the view gets two moves with the button held. From
// (100, 80) to (70, 60) the first move goes to (85, 70). A move changes no button, hence
// Qt::NoButton beside the held left one.
void Drag(TImageView* v, QPoint from, QPoint to) {
  Mouse(v, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// Press and release share one point with no move between them, which keeps a click distinct from a
// drag.
void Click(TImageView* v, QPoint at) {
  Mouse(v, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

// Plays both halves of a drag and drop on the widget itself. The drop is sent whether or not the
// enter event was accepted. The events only point to `data`, so the caller keeps it alive for the
// whole call.
void Drop(QWidget* target, QMimeData& data) {
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
}

// Window sizes in the placing rules are outer sizes, frame included.
void ResizeOuter(QWidget* w, QSize outer) {
  // The difference between frame and client size is what the window system adds. With a frame 2
  // wider and 20 higher, an outer 500 x 288 asks for a client area of 498 x 268. The window has to
  // be shown first, or the frame is not known yet.
  w->resize(outer - (w->frameGeometry().size() - w->size()));
}

// A picture with a different colour in every pixel, so that any shift shows.
void Pattern(TImageView* v, int w, int h) {
  // Writes the rows directly in the 24-bit layout, three bytes a pixel with blue first. Because
  // this goes past the view's own calls, the view has to be told at the end with Update().
  TLvBitmap* b = v->IEBitmap();
  QVERIFY(b->Allocate(w, h, lv24RGB));
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b->GetScanline(y);
    for (int x = 0; x < w; ++x) {
      const TRGB px = lvapptest::PatternA(x, y);
      r[3 * x] = px.b;
      r[3 * x + 1] = px.g;
      r[3 * x + 2] = px.r;
    }
  }
  v->Update();
}

// The extension of the reader that fails, registered once.
constexpr TIOFileType kFailingType = 9001;
// Each test reader needs a type number of its own; this one goes with SlowRead in initTestCase.
constexpr TIOFileType kSlowType = 9002;

// Throws at once, even when only the parameters are asked for, and leaves the bitmap as it was.
// readerErrorShownInBox compares the message word for word.
void FailingRead(TLvStream&, TLvBitmap*, TIOParams&, TProgressRec&, bool) {
  throw ELvException("Damaged test picture");
}

// Reports progress in steps (the window pumps events in between) and delivers 8 x 6 grey.
void SlowRead(TLvStream&, TLvBitmap* b, TIOParams& p, TProgressRec& progress, bool paramsOnly) {
  // The size is set before the early return, so a call for the parameters alone learns it without
  // a bitmap being allocated or progress reported.
  p.Width = 8;
  p.Height = 6;
  if (paramsOnly) return;
  // Reports 0, 25, 50, 75 and 100. commandsRefusedWhileReading acts at exactly 50, so a change of
  // step must keep that value.
  for (int per = 0; per <= 100; per += 25) ReportProgress(progress, per);
  // The pixels exist only after the last progress report, so nothing of the new picture is there
  // while events are pumped. The grey level 77 is what commandsRefusedWhileReading later looks for
  // in the companion.
  if (!b->Allocate(8, 6, lv8g, 77)) progress.Abort();
}

// Returns the full path so that the caller can open the file. The ending of `name` matters: files
// for the two test readers hold filler bytes, and only the extension ties them to their reader.
std::string WriteFile(const std::string& name, const std::string& bytes) {
  std::string path = lvtest::TempPath(name);
  lvtest::WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return path;
}

}  // namespace

// Qt Test calls init before and cleanup after every test and every data row, so each run gets its
// own pair. The error handler and the registered readers, set up in initTestCase, last for the
// whole run. QObject has to stay the first base class, as moc requires.
class WindowsTest : public QObject, lvapptest::TPairFixture {
  Q_OBJECT

  void Show(QSize size = QSize(500, 288)) { ShowPair(size); }
  // Gives both views a picture that scrolls both ways.
  void BigPicture() {
    // At 900 x 700 the picture is larger than the default 500 x 288 window, so both directions can
    // scroll. It has to be filled before the Reset, which copies what the main view holds at that
    // moment.
    Pattern(m->ImageView1, 900, 700);
    m->Button2Click();  // Reset hands the main picture to the companion
  }
  // The views are given separately because they can differ above the track bars' limit, as 536 and
  // 500 do in zoomAbove500, while both bars must agree. A failed QCOMPARE leaves only this helper;
  // the calling test runs on, though it is marked as failed.
  void ExpectZoom(double main, double companion, int track) {
    QCOMPARE(m->ImageView1->Zoom(), main);
    QCOMPARE(c->ImageView1->Zoom(), companion);
    QCOMPARE(m->TrackBar1->value(), track);
    QCOMPARE(c->TrackBar1->value(), track);
  }

 private slots:
  void initTestCase() {
    // The handler captures this object, which main keeps alive until qExec returns. Messages pile
    // up in `errors` until OpenPair clears the list for the next test.
    LvSetErrorHandler([this](const QString& msg) { errors << msg; });
    lvapptest::RegisterTestReaders({{kFailingType, "Failing test format", "lvfail", &FailingRead},
                                    {kSlowType, "Slow test format", "lvslow", &SlowRead}});
  }
  void init() { OpenPair(); }
  void cleanup() {
    // The pair goes first, so that its destruction is covered by the check too. The override
    // cursor belongs to the whole application, and one left behind would carry over into the next
    // test.
    ClosePair();
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
  }

  // ---- start-up and the pair

  void startUpState() {
    Show();
    QCOMPARE(m->windowTitle(), QString("Lorvane View 1"));
    QCOMPARE(c->windowTitle(), QString("Lorvane View 2"));
    for (QWidget* win : {static_cast<QWidget*>(m), static_cast<QWidget*>(c)}) {
      TImageView* v = win == m ? m->ImageView1 : c->ImageView1;
      TStatusBar* s = win == m ? m->StatusBar1 : c->StatusBar1;
      QCOMPARE(v->IEBitmap()->Width(), 320);
      QCOMPARE(v->IEBitmap()->Height(), 240);
      QCOMPARE(v->IEBitmap()->HasAlphaChannel(), false);
      TRGB px = v->IEBitmap()->PixelRGB(319, 239);
      // Packs the pixel with red in the low byte and blue in the third, the form Background()
      // uses: 0x0000FF is red. The bottom right pixel is read, so the blank picture must be filled
      // to its last corner.
      QCOMPARE(uint32_t(px.r | px.g << 8 | px.b << 16), v->Background());
      QCOMPARE(v->Zoom(), 100.0);
      QCOMPARE(v->Cursor(), crLvHand);
      QCOMPARE(v->MouseInteractGeneral(), TLvMouseInteract(miScroll));
      QCOMPARE(v->MouseWheelParams.ZoomPosition, lvmwMouse);
      QCOMPARE(s->PanelText(0), QString("Zoom: 100"));
      QCOMPARE(s->PanelText(1), QString("ViewX: 0"));
      QCOMPARE(s->PanelText(2), QString("ViewY: 0"));
      QCOMPARE(s->PanelText(3), QString());
    }
    QVERIFY(m->Pan1->isChecked());
    QCOMPARE(m->TrackBar1->value(), 100);
    QCOMPARE(c->TrackBar1->value(), 100);
  }

  void placementOnScreen() {
    Show();
    ResizeOuter(m, QSize(500, 288));
    ResizeOuter(c, QSize(500, 288));
    // Places the pair again now that the outer sizes are exact. On the 1920 x 1080 screen set in
    // OpenPair, two windows of 500 leave 920, so the left one starts at 460 and the right one at
    // 460 + 500 = 960. Vertically (1080 - 288) / 2 gives 396.
    m->FormShow();
    QCOMPARE(m->frameGeometry(), QRect(460, 396, 500, 288));
    QCOMPARE(c->frameGeometry(), QRect(960, 396, 500, 288));
  }

  void companionFollowsResizeNotMove() {
    Show();
    ResizeOuter(m, QSize(700, 400));
    QCOMPARE(c->frameGeometry().size(), QSize(700, 400));
    QCOMPARE(c->pos(), QPoint(m->x() + 700, m->y()));
    // The anchored Close button keeps its distance from the right edge.
    QCOMPARE(m->Close2->x(), m->Panel7->width() - 79);
    // Taken after the resize, which does move the companion; from here on only the main window's
    // move could change it.
    const QPoint before = c->pos();
    m->move(m->x() - 100, m->y() + 30);
    QCOMPARE(c->pos(), before);
    c->move(10, 10);
    QCOMPARE(m->frameGeometry().size(), QSize(700, 400));
  }

  // The numbers index the button array in closeButtons, so the rows and that array must keep the
  // same order.
  void closeButtons_data() {
    QTest::addColumn<int>("button");
    QTest::newRow("companion Close2") << 0;
    QTest::newRow("companion Close1") << 1;
    QTest::newRow("main Close2") << 2;
    QTest::newRow("main Close1") << 3;
  }
  void closeButtons() {
    QFETCH(int, button);
    Show(QSize(700, 288));  // wide enough to show Close1
    // The array is filled inside the test because each row runs on a new pair with new buttons.
    QPushButton* b[] = {c->Close2, c->Close1, m->Close2, m->Close1};
    QTest::mouseClick(b[button], Qt::LeftButton);
    QVERIFY(!m->isVisible());
    QVERIFY(!c->isVisible());
  }

  void companionTitleBarCloseOnlyHides() {
    Show();
    // Closes the window itself, without going through the Close buttons, which take both windows
    // down in closeButtons.
    c->close();
    QVERIFY(!c->isVisible());
    QVERIFY(m->isVisible());
  }

  // ---- zoom in step

  void wheelSteps_data() {
    QTest::addColumn<bool>("inCompanion");
    QTest::addColumn<QList<int>>("deltas");
    QTest::addColumn<double>("zoom");
    // A step is 8 % of the present zoom, rounded to a whole number. From 100 it goes to 108, then
    // 108 + round(8.64) = 117; the other way 100 - 8 = 92. A negative delta zooms in.
    for (bool comp : {false, true}) {
      const char* side = comp ? "companion" : "main";
      QTest::addRow("%s toward user", side) << comp << QList<int>{-120} << 108.0;
      QTest::addRow("%s toward user twice", side) << comp << QList<int>{-120, -120} << 117.0;
      QTest::addRow("%s away from user", side) << comp << QList<int>{120} << 92.0;
      // A fine-grained wheel adds up to one step.
      QTest::addRow("%s half steps", side) << comp << QList<int>{-60, -60} << 108.0;
    }
  }
  void wheelSteps() {
    QFETCH(bool, inCompanion);
    QFETCH(QList<int>, deltas);
    QFETCH(double, zoom);
    Show();
    TImageView* v = inCompanion ? c->ImageView1 : m->ImageView1;
    for (int d : deltas) Wheel(v, d, QPointF(40, 30));
    // The cast to int loses nothing here, since every zoom in the table is a whole number.
    ExpectZoom(zoom, zoom, int(zoom));
    QCOMPARE(m->StatusBar1->PanelText(0), QString("Zoom: %1").arg(int(zoom)));
    QCOMPARE(c->StatusBar1->PanelText(0), QString("Zoom: %1").arg(int(zoom)));
  }

  void wheelZoomsAroundPointerAndKeepsViewsTogether() {
    Show();
    BigPicture();
    const QPointF at(60, 50);
    // The view origin counts zoomed pixels, so origin plus pointer names a picture point at 100 %.
    // At 108 % that point lies 1.08 times as far out, and taking the pointer off again gives the
    // new origin. From origin 0 and x = 60 this is 64.8 - 60 = 4.8, rounded to 5.
    const QPointF before = QPointF(m->ImageView1->ViewX() + at.x(), m->ImageView1->ViewY() + at.y());
    Wheel(m->ImageView1, -120, at);
    // The picture point under the pointer stays there.
    QCOMPARE(m->ImageView1->ViewX(), qRound(before.x() * 1.08 - at.x()));
    QCOMPARE(m->ImageView1->ViewY(), qRound(before.y() * 1.08 - at.y()));
    QCOMPARE(c->ImageView1->ViewX(), m->ImageView1->ViewX());
    QCOMPARE(c->ImageView1->ViewY(), m->ImageView1->ViewY());
  }

  // Position 0 is the special case: the bars move there, but no view can be shown at zoom 0, so
  // the zoom stays at 100.
  void trackBars_data() {
    QTest::addColumn<bool>("inCompanion");
    QTest::addColumn<int>("position");
    QTest::addColumn<double>("zoom");
    QTest::newRow("main to 250") << false << 250 << 250.0;
    QTest::newRow("companion to 250") << true << 250 << 250.0;
    QTest::newRow("main to 0 keeps zoom") << false << 0 << 100.0;
    QTest::newRow("companion to 0 keeps zoom") << true << 0 << 100.0;
  }
  void trackBars() {
    QFETCH(bool, inCompanion);
    QFETCH(int, position);
    QFETCH(double, zoom);
    Show();
    (inCompanion ? c->TrackBar1 : m->TrackBar1)->setValue(position);
    // The bars are checked against the position and not the zoom, because the two part at 0. The
    // other window's bar has to follow there as well.
    ExpectZoom(zoom, zoom, position);
    QCOMPARE(m->StatusBar1->PanelText(0), QString("Zoom: %1").arg(int(zoom)));
    QCOMPARE(c->StatusBar1->PanelText(0), QString("Zoom: %1").arg(int(zoom)));
  }

  void trackBarZoomKeepsViewsTogether() {
    Show();
    BigPicture();
    // Going from 100 to 250 % multiplies the origin by 2.5, so 120 and 40 must become 300 and 100
    // exactly. The zoom is set from the companion, while the scroll position came from the main
    // view.
    m->ImageView1->SetViewX(120);
    m->ImageView1->SetViewY(40);
    c->TrackBar1->setValue(250);
    // The two views differ in height; their origins must not drift apart.
    QCOMPARE(m->ImageView1->ViewX(), 300);
    QCOMPARE(m->ImageView1->ViewY(), 100);
    QCOMPARE(c->ImageView1->ViewX(), 300);
    QCOMPARE(c->ImageView1->ViewY(), 100);
  }

  void zoomAbove500() {
    Show();
    m->TrackBar1->setValue(496);
    ExpectZoom(496, 496, 496);
    // 496 + 40: the track bars stop at 500 and pull both views there; then the view that
    // took the step applies its zoom.
    Wheel(m->ImageView1, -120, QPointF(10, 10));
    ExpectZoom(536, 500, 500);
    Wheel(m->ImageView1, -120, QPointF(10, 10));
    // The step is 536 + round(42.88) = 579. Both bars already stand at 500 and do not move, so
    // this time nothing pulls the companion back and it takes the full zoom.
    ExpectZoom(579, 579, 500);
    // The zoom tool goes the same way, from the companion.
    m->Zoom1Click();
    Click(c->ImageView1, QPoint(20, 20));
    // A click with the zoom tool multiplies by 1.25 without rounding, which gives 723.75 in both
    // views.
    ExpectZoom(579 * 1.25, 579 * 1.25, 500);
  }

  void zoomShownRoundedTiesToEven_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<int>("shown");
    // A tie goes to the even neighbour: 12.5 shows 12, where rounding halves up would show 13. The
    // row for 13.5 must go up to 14, so plain truncation fails as well.
    QTest::newRow("12.5") << 12.5 << 12;
    QTest::newRow("13.5") << 13.5 << 14;
    QTest::newRow("12.6") << 12.6 << 13;
  }
  void zoomShownRoundedTiesToEven() {
    QFETCH(double, zoom);
    QFETCH(int, shown);
    Show();
    // UserZoom goes through the handlers, so the bars follow. The view itself keeps the unrounded
    // zoom; only the displayed number is rounded.
    m->ImageView1->UserZoom(zoom, QPointF(5, 5));
    QCOMPARE(m->ImageView1->Zoom(), zoom);
    QCOMPARE(m->TrackBar1->value(), shown);
    QCOMPARE(c->TrackBar1->value(), shown);
    // A click writes the main zoom panel from the main view's own zoom.
    Click(m->ImageView1, QPoint(5, 5));
    QCOMPARE(m->StatusBar1->PanelText(0), QString("Zoom: %1").arg(shown));
  }

  void clickUpdatesOnlyMainZoomPanel() {
    Show();
    m->ImageView1->SetZoom(150);  // straight to the view: no handler writes a panel
    Click(m->ImageView1, QPoint(5, 5));
    QCOMPARE(m->StatusBar1->PanelText(0), QString("Zoom: 150"));
    QCOMPARE(c->StatusBar1->PanelText(0), QString("Zoom: 100"));
  }

  // ---- scroll in step

  void scrollInStep_data() {
    QTest::addColumn<bool>("fromCompanion");
    QTest::newRow("main pushes") << false;
    QTest::newRow("companion pushes") << true;
  }
  void scrollInStep() {
    QFETCH(bool, fromCompanion);
    Show();
    BigPicture();
    TImageView* src = fromCompanion ? c->ImageView1 : m->ImageView1;
    TImageView* dst = fromCompanion ? m->ImageView1 : c->ImageView1;
    // Watch what the pushing view hears back, and what the other side saw of the flags.
    int echoes = 0, flagSeen = 0, received = 0;
    // The original handlers are copied and called from the wrappers, so the views stay linked
    // while they are being watched.
    auto srcHandler = src->OnViewChange;
    auto dstHandler = dst->OnViewChange;
    // The flag is read before the original handler runs. A first change from SetViewX therefore
    // finds it down, and a change that finds it up came back from the other view and counts as an
    // echo.
    src->OnViewChange = [&](TImageView* s, int ch) {
      if (ch == 0 && (fromCompanion ? m->ViewChange2Changing : m->ViewChange1Changing)) ++echoes;
      srcHandler(s, ch);
    };
    dst->OnViewChange = [&](TImageView* s, int ch) {
      if (ch == 0) ++received;
      // The receiving view has to be moved while the pushing side's flag is up. Two writes must
      // give two changes here, each with the flag seen, or the receiver would push back.
      if (ch == 0 && (fromCompanion ? m->ViewChange2Changing : m->ViewChange1Changing)) ++flagSeen;
      dstHandler(s, ch);
    };
    src->SetViewX(120);
    src->SetViewY(40);
    QCOMPARE(dst->ViewX(), 120);
    QCOMPARE(dst->ViewY(), 40);
    QCOMPARE(received, 2);
    QCOMPARE(flagSeen, 2);
    QCOMPARE(echoes, 0);
    QVERIFY(!m->ViewChange1Changing && !m->ViewChange2Changing);
    for (TStatusBar* s : {m->StatusBar1, c->StatusBar1}) {
      QCOMPARE(s->PanelText(1), QString("ViewX: 120"));
      QCOMPARE(s->PanelText(2), QString("ViewY: 40"));
    }
  }

  void panDragAndScrollBarsMoveBoth() {
    Show();
    BigPicture();
    m->Pan1Click();
    // Dragging pulls the picture along with the pointer, so the origin moves the opposite way: 100
    // - 70 = 30 and 80 - 60 = 20. The main view has to arrive at the same origin.
    Drag(c->ImageView1, QPoint(100, 80), QPoint(70, 60));
    QCOMPARE(c->ImageView1->ViewX(), 30);
    QCOMPARE(c->ImageView1->ViewY(), 20);
    QCOMPARE(m->ImageView1->ViewX(), 30);
    QCOMPARE(m->ImageView1->ViewY(), 20);
    m->ImageView1->horizontalScrollBar()->setValue(55);
    QCOMPARE(c->ImageView1->ViewX(), 55);
    QCOMPARE(c->StatusBar1->PanelText(1), QString("ViewX: 55"));
    // Out of range writes are clamped.
    m->ImageView1->SetViewX(1 << 30);
    QCOMPARE(m->ImageView1->ViewX(), m->ImageView1->MaxViewX());
    // The companion must get the clamped origin, not the number that was asked for.
    QCOMPARE(c->ImageView1->ViewX(), m->ImageView1->MaxViewX());
  }

  void bothViewsShowTheSamePixels() {
    Show();
    BigPicture();
    // One step from each side, 100 to 108 and then to 117, so both directions of the link are used
    // before the pixels are compared.
    Wheel(m->ImageView1, -120, QPointF(70, 40));
    Wheel(c->ImageView1, -120, QPointF(20, 30));
    Drag(c->ImageView1, QPoint(90, 90), QPoint(40, 60));
    QCOMPARE(m->ImageView1->Zoom(), 117.0);
    QVERIFY(m->ImageView1->ViewX() > 0 && m->ImageView1->ViewY() > 0);
    // The companion has no maroon strips, so its view is taller: compare the common part.
    QImage a = m->ImageView1->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QImage b = c->ImageView1->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect common = a.rect() & b.rect();
    // Guards the comparison below: with a tiny or empty common area, two images would match
    // without proving anything.
    QVERIFY(common.width() > 400 && common.height() > 150);
    a = a.copy(common);
    b = b.copy(common);
    QVERIFY(a == b);
    // And they show the picture, not the background: the screen pixel maps to its source.
    const int sx = int(std::floor((m->ImageView1->ViewX() + 10) * 100 / 117.0));
    // Turns a screen pixel back into a picture pixel: add the origin, divide by the zoom, round
    // down. With an origin of 0, row 7 would be 7 * 100 / 117 = 5.98, so picture row 5.
    const int sy = int(std::floor((m->ImageView1->ViewY() + 7) * 100 / 117.0));
    TRGB p = m->ImageView1->IEBitmap()->PixelRGB(sx, sy);
    QCOMPARE(a.pixel(10, 7), qRgb(p.r, p.g, p.b));
  }

  void resetCopiesMainPicture_data() {
    QTest::addColumn<bool>("fromCompanion");
    QTest::newRow("main Reset") << false;
    QTest::newRow("companion Reset") << true;
  }
  void resetCopiesMainPicture() {
    QFETCH(bool, fromCompanion);
    Show();
    m->TrackBar1->setValue(250);
    m->ImageView1->SetBackground(0x0000FF);  // red
    // Enlarges the picture from 320 x 240 to 400 x 300, keeping the old part at the top left. The
    // new area gets the background colour and alpha 128, so pixel (399, 299) is new while (0, 0)
    // keeps alpha 255.
    m->ImageView1->Proc().ImageResize(400, 300, lvhLeft, lvvTop, 128, -1);
    // Makes the companion differ in size and colour, so that the checks below pass only if Reset
    // really replaced its picture.
    c->ImageView1->Proc().ImageResize(10, 10, lvhLeft, lvvTop, 255, 0x00FF00);
    QTest::mouseClick(fromCompanion ? c->Button2 : m->Button2, Qt::LeftButton);
    ExpectZoom(100, 100, 100);
    QCOMPARE(m->StatusBar1->PanelText(0), QString("Zoom: 100"));
    QCOMPARE(c->StatusBar1->PanelText(0), QString("Zoom: 100"));
    TLvBitmap* b = c->ImageView1->IEBitmap();
    QCOMPARE(b->Width(), 400);
    QCOMPARE(b->Height(), 300);
    QVERIFY(b->PixelRGB(399, 299) == (TRGB{0, 0, 255}));
    QVERIFY(b->HasAlphaChannel());
    QCOMPARE(int(b->AlphaChannel()->GetScanline(299)[399]), 128);
    QCOMPARE(int(b->AlphaChannel()->GetScanline(0)[0]), 255);
    QCOMPARE(c->ImageView1->Background(), uint32_t(0x0000FF));
    // A copy, not a share.
    QVERIFY(b != m->ImageView1->IEBitmap());
  }

  void toolMenuSwitchesBothViews() {
    Show();
    m->Zoom1->trigger();
    for (TImageView* v : {m->ImageView1, c->ImageView1}) {
      QCOMPARE(v->Cursor(), crLvZoom);
      QCOMPARE(v->MouseInteractGeneral(), TLvMouseInteract(miZoom));
      QCOMPARE(v->viewport()->cursor().hotSpot(), QPoint(10, 10));
      QCOMPARE(v->viewport()->cursor().pixmap().size(), QSize(32, 32));
    }
    QVERIFY(m->Zoom1->isChecked() && !m->Pan1->isChecked());
    // The zoom tool zooms in on a click instead of panning on a drag.
    Click(m->ImageView1, QPoint(30, 30));
    // The click was in the main view, yet the companion is checked: 100 times 1.25 has to reach
    // it. The same 125 after the switch back to Pan shows that a click then no longer zooms.
    QCOMPARE(c->ImageView1->Zoom(), 125.0);
    m->Pan1->trigger();
    for (TImageView* v : {m->ImageView1, c->ImageView1}) {
      QCOMPARE(v->Cursor(), crLvHand);
      QCOMPARE(v->MouseInteractGeneral(), TLvMouseInteract(miScroll));
      QCOMPARE(v->viewport()->cursor().hotSpot(), QPoint(8, 7));
    }
    Click(m->ImageView1, QPoint(30, 30));
    QCOMPARE(c->ImageView1->Zoom(), 125.0);
  }

  void keysActOnBothWindows() {
    Show();
    c->activateWindow();
    // Qt delivers shortcuts only to the active window, so the keys have to wait for the
    // activation.
    QVERIFY(QTest::qWaitForWindowActive(c));
    QTest::keyClick(c, Qt::Key_Plus);
    ExpectZoom(108, 108, 108);
    QTest::keyClick(c, Qt::Key_Minus);
    ExpectZoom(99, 99, 99);  // 108 - round(8.64)
    QTest::keyClick(c, Qt::Key_0, Qt::ControlModifier);
    ExpectZoom(100, 100, 100);
    int dialogs = 0;
    // Takes the place of the file dialog. The empty string it returns stands for a cancelled
    // dialog, so only the count changes.
    m->OpenPictureDialog1.OnExecute = [&](const QString&) {
      ++dialogs;
      return QString();
    };
    QTest::keyClick(c, Qt::Key_O, Qt::ControlModifier);  // the companion's key opens too
    QCOMPARE(dialogs, 1);
    m->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m));
    QTest::keyClick(m, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!m->isVisible());
  }

  void errorsFromHandlersReachTheBox() {
    Show();
    m->ImageView1->OnClick = [](TImageView*) { throw ELvException("click failed"); };
    c->ImageView1->OnZoomIn = [](TImageView*, double&) { throw ELvException("zoom failed"); };
    Click(m->ImageView1, QPoint(5, 5));
    Wheel(c->ImageView1, -120, QPointF(5, 5));
    // Anything else that reaches the event loop lands in the same box.
    QTimer::singleShot(0, m, [] { throw std::runtime_error("late failure"); });
    // Runs the event loop until the third message is in; the zero timer cannot fire without it.
    // The list compared next also fixes the order of the messages.
    QTRY_COMPARE(errors.size(), 3);
    QCOMPARE(errors, (QStringList{"click failed", "zoom failed", "late failure"}));
    QVERIFY(m->isVisible());
  }

  // ---- the Open command

  void openBmpShowsItInBoth() {
    Show();
    // Sets a zoom other than 100, so that the last check can show that opening a file leaves it
    // alone.
    m->TrackBar1->setValue(250);
    const std::string bmp = lvtest::FixturePath("app/colors.bmp");
    QString filter;
    m->OpenPictureDialog1.OnExecute = [&](const QString& f) {
      filter = f;
      return QString::fromStdString(bmp);
    };
    QList<int> progress;
    connect(m->ProgressBar1, &QProgressBar::valueChanged, this, [&](int v) { progress << v; });
    QTest::mouseClick(m->Open1, Qt::LeftButton);
    QVERIFY(errors.isEmpty());
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + QString::fromStdString(bmp));
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + QString::fromStdString(bmp));
    QVERIFY(!progress.isEmpty());
    QVERIFY(progress.contains(100));
    // The bar has to reach 100 and then be cleared, so 0 must be the last value signalled.
    QCOMPARE(progress.last(), 0);
    QCOMPARE(m->ProgressBar1->value(), 0);
    QVERIFY(filter.startsWith("All Supported File Types|*.psd;*.tif;"));
    // The thirty pairs of the first design as they stand, then every file and every
    // extension the registry reads.
    const QString extra = "Microsoft Media Photo (WDP)|*.wdp|All files|*|All readable file types|";
    // Each filter entry takes two bars, a name and its pattern, so 58 bars are 29 entries. `extra`
    // adds five and the closing bar one, which makes the 64 below, or 32 entries. That is why "All
    // files" sits at index 30 and the readable types at 31.
    QCOMPARE(filter.left(filter.indexOf(extra)).count('|'), 58);
    QVERIFY(filter.contains(extra));
    QVERIFY(filter.endsWith("|"));
    QCOMPARE(filter.count('|'), 64);
    // The same list as the file dialog shows it.
    const QStringList shown = m->OpenPictureDialog1.QtFilter().split(";;");
    QCOMPARE(shown.size(), 32);
    QVERIFY(shown[0].startsWith("All Supported File Types (*.psd *.tif *.gif "));
    QCOMPARE(shown[6], QString("Windows Bitmap (BMP) (*.bmp)"));
    QCOMPARE(shown[30], QString("All files (*)"));
    // Takes what follows the opening bracket, drops the closing one and splits at the blanks, so
    // each pattern is matched whole: a search for "*.ps" must not be satisfied by "*.psd".
    const QStringList readable = shown[31].section('(', 1).chopped(1).split(' ');
    for (const char* e : {"*.jpeg", "*.jpg", "*.tiff", "*.ppm", "*.pgm", "*.pbm", "*.dib", "*.gif", "*.png", "*.dcx"})
      QVERIFY2(readable.contains(e), e);
    // PostScript is known to the registry but never read.
    QVERIFY(!readable.contains("*.ps") && !readable.contains("*.eps"));
    // Both views hold the file's pixels, at the zoom they had.
    lvtest::RGBA want = lvtest::DecodeWithMagick(bmp);
    lvtest::RGBA main = lvtest::FromBitmap(*m->ImageView1->IEBitmap());
    lvtest::RGBA comp = lvtest::FromBitmap(*c->ImageView1->IEBitmap());
    QCOMPARE(lvtest::MaxDiff(main, want, false), 0);
    QCOMPARE(lvtest::MaxDiff(comp, want, false), 0);
    QCOMPARE(c->ImageView1->Params().Filename, bmp);
    ExpectZoom(250, 250, 250);
  }

  void openCancelledOrMissingChangesNothing_data() {
    QTest::addColumn<QString>("choice");
    QTest::newRow("cancelled") << QString();
    QTest::newRow("no such file") << QString::fromStdString(lvtest::TempPath("missing.bmp"));
    QTest::newRow("a folder") << QString::fromStdString(lvtest::TempDir());
  }
  void openCancelledOrMissingChangesNothing() {
    QFETCH(QString, choice);
    Show();
    int calls = 0;
    bool waitCursor = false;
    m->OpenPictureDialog1.OnExecute = [&](const QString&) {
      ++calls;
      // Sampled while the dialog is open, because the wait cursor may only appear once there is
      // something to read.
      waitCursor = QGuiApplication::overrideCursor() != nullptr;
      return choice;
    };
    m->Open1Click();
    QCOMPARE(calls, 1);
    QVERIFY(!waitCursor);
    QCOMPARE(m->windowTitle(), QString("Lorvane View 1"));
    QCOMPARE(c->windowTitle(), QString("Lorvane View 2"));
    QVERIFY(errors.isEmpty());
  }

  void refusedFileKeepsMainPicture() {
    Show();
    // A new companion is 320 wide, so a width of 30 there can only have come from the main view.
    m->ImageView1->Proc().ImageResize(30, 20, lvhLeft, lvvTop, 255, 0x123456);
    const std::string junk = WriteFile("junk.xyz", "nothing a reader would take\n");
    m->OpenFile(QString::fromStdString(junk));
    QVERIFY(errors.isEmpty());
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 30);
    QCOMPARE(c->ImageView1->IEBitmap()->Width(), 30);  // refreshed from the main view
    // A file that no reader takes is not an error for the box: the name in the caption stays empty
    // and the old picture remains.
    QCOMPARE(m->windowTitle(), QString("Lorvane View 1- "));
    QCOMPARE(c->windowTitle(), QString("Lorvane View 2- "));
    QCOMPARE(m->ProgressBar1->value(), 0);
  }

  void readerErrorShownInBox() {
    Show();
    const std::string good = WriteFile("good.lvslow", "x");
    m->OpenFile(QString::fromStdString(good));
    // Caption and picture of a successful load are the baseline; the failed load after it must
    // leave both as they are.
    const QString caption = c->windowTitle();
    QCOMPARE(c->ImageView1->IEBitmap()->Width(), 8);
    const std::string bad = WriteFile("broken.lvfail", "whatever");
    m->OpenFile(QString::fromStdString(bad));
    QCOMPARE(errors, QStringList{"Damaged test picture"});
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    QCOMPARE(c->windowTitle(), caption);
    QCOMPARE(c->ImageView1->IEBitmap()->Width(), 8);
    QVERIFY(!m->Loading());
    QCOMPARE(m->ProgressBar1->value(), 0);
    // The command works again afterwards.
    m->OpenFile(QString::fromStdString(good));
    // Still one message: the second good load adds none, and the old one stays because `errors` is
    // cleared only in OpenPair.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + QString::fromStdString(good));
  }

  void commandsRefusedWhileReading() {
    Show();
    const std::string slow = WriteFile("steps.lvslow", "x");
    int dialogs = 0, pumped = 0;
    bool companionKept = false;
    m->OpenPictureDialog1.OnExecute = [&](const QString&) {
      ++dialogs;
      return QString();
    };
    c->ImageView1->Proc().ImageResize(10, 10, lvhLeft, lvvTop, 255, 0);
    auto progress = m->ImageView1->OnProgress;
    // The wrapper acts from inside the reader's progress report, while the load is still on the
    // stack, and then passes each report on to the original handler.
    m->ImageView1->OnProgress = [&](TImageView* s, int per) {
      if (per == 50) {
        ++pumped;
        QVERIFY(QGuiApplication::overrideCursor() != nullptr);
        // What a user could do while the event loop runs inside the reader.
        QTest::mouseClick(m->Open1, Qt::LeftButton);
        QTest::mouseClick(c->Button2, Qt::LeftButton);
        QTest::mouseClick(m->Button2, Qt::LeftButton);
        QTest::mouseClick(c->Close2, Qt::LeftButton);
        // Has to be sampled here: when the load ends, the companion gets the 8 pixel wide picture
        // anyway, and a Reset that slipped through would no longer show.
        companionKept = c->ImageView1->IEBitmap()->Width() == 10;  // no Reset copy
        m->close();  // the title bar's close
        m->OpenFile(QString::fromStdString(slow));
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(slow))});
        Drop(c, data);
        // Zoom and scroll of what is shown go on.
        m->TrackBar1->setValue(200);
      }
      progress(s, per);
    };
    m->OpenFile(QString::fromStdString(slow));
    // Proves that the block above really ran, and ran once. Without it, the checks for refused
    // commands would pass even if nothing had been tried.
    QCOMPARE(pumped, 1);
    QCOMPARE(dialogs, 0);
    QVERIFY(companionKept);
    QVERIFY(m->isVisible());
    QVERIFY(errors.isEmpty());
    ExpectZoom(200, 200, 200);
    // One load ran, and its picture reached the companion.
    QCOMPARE(c->ImageView1->IEBitmap()->Width(), 8);
    QCOMPARE(int(c->ImageView1->IEBitmap()->PixelRGB(3, 3).g), 77);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + QString::fromStdString(slow));
  }

  void droppedFilesGoWhereTheyFall() {
    Show();
    const QString file = QString::fromStdString(WriteFile("dropped.lvslow", "x"));
    const QString bmp = QString::fromStdString(lvtest::FixturePath("app/colors.bmp"));
    QMimeData one;
    one.setUrls({QUrl::fromLocalFile(file)});
    // On the main window a file opens as the Open command opens it: in both views.
    Drop(m, one);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + file);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + file);
    QCOMPARE(c->ImageView1->IEBitmap()->Width(), 8);
    QVERIFY(!m->CompareMode());
    // On the companion it goes to view 2 only.
    QMimeData other;
    other.setUrls({QUrl::fromLocalFile(bmp)});
    Drop(c, other);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + file);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + bmp);
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 8);
    QVERIFY(c->ImageView1->IEBitmap()->Width() != 8);
    // Giving view 2 a file of its own is what turns compare mode on; the drop on the main window
    // before it left the mode off.
    QVERIFY(m->CompareMode());
    // Two files dropped together are compared, the first in view 1.
    QMimeData both;
    // The order of the URLs decides the views. It is the reverse of what the windows show now, so
    // both captions have to change and neither check can pass on a leftover.
    both.setUrls({QUrl::fromLocalFile(bmp), QUrl::fromLocalFile(file)});
    Drop(m, both);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + bmp);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + file);
    QVERIFY(m->CompareMode());
  }
};

int main(int argc, char** argv) {
  // Runs before the application object exists, since settings that Qt reads while building that
  // object would come too late afterwards. The test object comes last and is destroyed first,
  // while the application is still there.
  LvGlobalSettings();
  TLvApplication app(argc, argv);
  WindowsTest t;
  // qExec returns the number of failed tests, so the exit code is 0 only when all passed.
  return QTest::qExec(&t, argc, argv);
}

#include "windows_test.moc"
