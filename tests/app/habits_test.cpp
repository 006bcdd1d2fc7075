// The window pair's habits beyond its first design, driven offscreen: two files compared in
// step, folders, pages and frames, zoom and screen, the pointer, and why a file did not open.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QScrollBar>

#include <cstring>
#include <functional>
#include <fstream>
#include <set>

#include "application.h"
#include "browse.h"
#include "earlyload.h"
#include "errors.h"
#include "errorbox.h"
#include "forms.h"
#include "imageio.h"
#include "registry.h"
#include "settings.h"
#include "pairfixture.h"
#include "support/testutil.h"

namespace {

using lvapptest::PatternA;
using lvapptest::Wheel;
using PixelFn = std::function<TRGB(int x, int y)>;

// A 24-bit bottom-up BMP.
void WriteBMP(const QString& path, int w, int h, const PixelFn& px) {
  const int row = (w * 3 + 3) & ~3;
  std::vector<uint8_t> f(54 + size_t(row) * h, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, uint32_t(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  f[26] = 1;
  f[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = px(x, y);
      uint8_t* d = &f[54 + size_t(h - 1 - y) * row + size_t(x) * 3];
      d[0] = c.b;
      d[1] = c.g;
      d[2] = c.r;
    }
  lvtest::WriteFileBytes(path.toStdString(), f);
}

TRGB PatternB(int x, int y) { return TRGB{uint8_t(255 - x), uint8_t(x + y), uint8_t(40)}; }

// Delivers 8 x 6 grey, then says the data ended after three rows.
constexpr TIOFileType kPartialType = 9101;
void PartialRead(TLvStream&, TLvBitmap* b, TIOParams& p, TProgressRec& progress, bool paramsOnly) {
  p.Width = 8;
  p.Height = 6;
  if (paramsOnly) return;
  if (!b->Allocate(8, 6, lv8g, 90)) return progress.Abort();
  progress.FailIncomplete("The data end early", 3, 6);
}

constexpr TIOFileType kRaisingType = 9102;
void RaisingRead(TLvStream&, TLvBitmap*, TIOParams&, TProgressRec&, bool) { throw ELvException("Damaged test picture"); }


TRGB Shown(TImageView* v, int x, int y) { return v->ShownBitmap().PixelRGB(x, y); }

}  // namespace

class HabitsTest : public QObject, lvapptest::TPairFixture {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir;

  QString Path(const QString& name) const { return dir->path() + "/" + name; }
  QString Bmp(const QString& name, int wd, int ht, const PixelFn& px = PatternA) {
    const QString p = Path(name);
    WriteBMP(p, wd, ht, px);
    return p;
  }
  void Show(QSize size = QSize(500, 288)) {
    ShowPair(size);
    Activate(m);
  }
  void Key(QWidget* target, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(target, k, mods);
  }
  // A window's own keys act in the active window, as the window manager gives it the keyboard.
  void Activate(QWidget* window) {
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
  }

 private slots:
  void initTestCase() {
    LvSetErrorHandler([this](const QString& msg) { errors << msg; });
    lvapptest::RegisterTestReaders({{kRaisingType, "Raising test format", "lvraise", &RaisingRead},
                                    {kPartialType, "Partial test format", "lvpart", &PartialRead}});
  }
  void init() {
    dir = std::make_unique<QTemporaryDir>();
    OpenPair();
  }
  void cleanup() {
    ClosePair();
    QVERIFY(errors.isEmpty());
  }

  // ---- two files compared

  void compareTwoFilesInStep() {
    Show();
    const QString a = Bmp("a.bmp", 1600, 1200), b = Bmp("b.bmp", 800, 600, PatternB);
    m->OpenFromCommandLine({a, b});
    QVERIFY(m->CompareMode());
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + a);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + b);
    QVERIFY(Shown(m->ImageView1, 3, 4) == PatternA(3, 4));
    QVERIFY(Shown(c->ImageView1, 3, 4) == PatternB(3, 4));
    // Different sizes stay in step by relative position, both ways.
    m->ImageView1->SetViewX(300);
    m->ImageView1->SetViewY(100);
    QCOMPARE(c->ImageView1->ViewX(), 150);
    QCOMPARE(c->ImageView1->ViewY(), 50);
    c->ImageView1->SetViewX(40);
    QCOMPARE(m->ImageView1->ViewX(), 80);
    // Zoom stays shared.
    Wheel(c->ImageView1, -120, QPointF(10, 10));
    QCOMPARE(m->ImageView1->Zoom(), 108.0);
    QCOMPARE(c->ImageView1->Zoom(), 108.0);
    // S: the same screen offset instead.
    QTest::keyClick(m, Qt::Key_S);
    QVERIFY(m->Sync.SameOffset);
    m->ImageView1->SetViewX(200);
    QCOMPARE(c->ImageView1->ViewX(), 200);
    QVERIFY(m->InfoLine1->Message().contains("same screen offset"));
    // The Open command shows one picture in both views again.
    m->OpenFile(a);
    QVERIFY(!m->CompareMode());
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + a);
    QVERIFY(Shown(c->ImageView1, 3, 4) == PatternA(3, 4));
  }

  void lockRelockKeepsTheOffsetAndResetClearsIt() {
    Show();
    m->OpenFile(Bmp("a.bmp", 900, 700));
    QTest::keyClick(m, Qt::Key_L);
    QVERIFY(!m->Linked());
    QVERIFY(!m->Lock1->isChecked() && !c->Lock1->isChecked());
    // Unlocked, each view moves and zooms alone.
    c->ImageView1->SetViewX(60);
    QCOMPARE(m->ImageView1->ViewX(), 0);
    Wheel(c->ImageView1, -120, QPointF(5, 5));
    QCOMPARE(c->ImageView1->Zoom(), 108.0);
    QCOMPARE(m->ImageView1->Zoom(), 100.0);
    QCOMPARE(m->TrackBar1->value(), 100);
    QCOMPARE(c->StatusBar1->PanelText(0), QString("Zoom: 108"));
    QCOMPARE(m->StatusBar1->PanelText(0), QString("Zoom: 100"));
    // Locked again from the companion: its zoom leads, the offset it was given stays.
    c->Lock1->click();
    QVERIFY(m->Linked() && m->Lock1->isChecked());
    QCOMPARE(m->ImageView1->Zoom(), 108.0);
    const int dx = c->ImageView1->ViewX() - m->ImageView1->ViewX();
    QVERIFY(dx > 0);
    m->ImageView1->SetViewX(m->ImageView1->ViewX() + 50);
    QCOMPARE(c->ImageView1->ViewX() - m->ImageView1->ViewX(), dx);
    Wheel(m->ImageView1, -120, QPointF(5, 5));  // the offset is in picture pixels: it grows with the zoom
    QVERIFY(c->ImageView1->ViewX() - m->ImageView1->ViewX() > dx);
    // Reset clears it.
    QTest::mouseClick(c->Button2, Qt::LeftButton);
    QVERIFY(!m->Sync.HasOffset());
    QCOMPARE(c->ImageView1->ViewX(), m->ImageView1->ViewX());
    m->ImageView1->SetViewX(123);
    QCOMPARE(c->ImageView1->ViewX(), 123);
  }

  void blinkSwapsThePicturesInPlace() {
    Show();
    const QString a = Bmp("a.bmp", 900, 700), b = Bmp("b.bmp", 900, 700, PatternB);
    m->OpenFromCommandLine({a, b});
    m->ImageView1->SetViewX(70);
    Activate(c);
    QTest::keyClick(c, Qt::Key_B);
    QVERIFY(Shown(m->ImageView1, 5, 6) == PatternB(5, 6));
    QVERIFY(Shown(c->ImageView1, 5, 6) == PatternA(5, 6));
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + b);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + a);
    QCOMPARE(m->ImageView1->ViewX(), 70);
    QCOMPARE(c->ImageView1->ViewX(), 70);
    Activate(m);
    QTest::keyClick(m, Qt::Key_B);
    QVERIFY(Shown(m->ImageView1, 5, 6) == PatternA(5, 6));
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + a);
    // One picture in both views: nothing to blink.
    m->OpenFile(a);
    QTest::keyClick(m, Qt::Key_B);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + a);
  }

  void differenceShowsTheLargest() {
    Show();
    const QString a = Bmp("a.bmp", 60, 40);
    const QString b = Bmp("b.bmp", 60, 40, [](int x, int y) {
      TRGB p = PatternA(x, y);
      if (x == 5 && y == 7) p.g = uint8_t(p.g + 37);
      if (x == 9 && y == 1) p.r = uint8_t(p.r ^ 1);
      return p;
    });
    m->OpenFromCommandLine({a, b});
    QTest::keyClick(m, Qt::Key_D);
    QVERIFY(m->DifferenceMode());
    QCOMPARE(m->LastDifference().Largest, 37);
    QCOMPARE(m->LastDifference().LargestX, 5);
    QCOMPARE(m->LastDifference().LargestY, 7);
    QCOMPARE(m->LastDifference().PixelsDiffering, int64_t(2));
    QVERIFY(Shown(c->ImageView1, 5, 7) == (TRGB{0, 37, 0}));
    QVERIFY(Shown(c->ImageView1, 0, 0) == (TRGB{0, 0, 0}));
    QVERIFY2(c->InfoLine1->Message().contains("largest difference 37 at x 5 y 7"), qPrintable(c->InfoLine1->Message()));
    // The companion still holds B; D again shows it.
    QCOMPARE(int(c->ImageView1->IEBitmap()->PixelRGB(5, 7).g), (PatternA(5, 7).g + 37) & 0xFF);
    Activate(c);
    QTest::keyClick(c, Qt::Key_D);
    QVERIFY(!m->DifferenceMode());
    TRGB want = PatternA(9, 1);
    want.r ^= 1;
    QVERIFY(Shown(c->ImageView1, 9, 1) == want);
  }

  // ---- folders

  void folderInNaturalOrder() {
    Show();
    const QString one = Bmp("img1.bmp", 40, 30), two = Bmp("img2.bmp", 41, 30), ten = Bmp("img10.bmp", 42, 30);
    lvtest::WriteFileBytes(Path("broken.bmp").toStdString(), {'n', 'o', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
    lvtest::WriteFileBytes(Path("notes.txt").toStdString(), {'x'});
    m->OpenFile(one);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(m->ImageView1));
    Key(m->ImageView1, Qt::Key_Space);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + two);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + two);  // alone, both windows follow
    Key(m->ImageView1, Qt::Key_PageDown);
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 42);
    Key(m->ImageView1, Qt::Key_Right);  // the picture fits: Right is the next picture
    QVERIFY(m->InfoLine1->Message().contains("last picture"));
    Key(m->ImageView1, Qt::Key_Backspace);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + two);
    // A file that fails says why; the caption keeps naming the picture shown; on it goes.
    Key(m->ImageView1, Qt::Key_Home);
    QVERIFY2(m->InfoLine1->Message().startsWith("broken.bmp did not open: "), qPrintable(m->InfoLine1->Message()));
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + two);
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 41);
    Key(m->ImageView1, Qt::Key_Space);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + one);
    QVERIFY(m->InfoLine1->Message().isEmpty());
    Key(m->ImageView1, Qt::Key_End);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + ten);
    // Where the picture is wider than the view, Right scrolls instead.
    m->OpenFile(Bmp("wide.bmp", 2000, 30));
    Key(m->ImageView1, Qt::Key_Right);
    QVERIFY(m->ImageView1->ViewX() > 0);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + Path("wide.bmp"));
  }

  void folderStepsWhenComparing() {
    Show();
    const QString a1 = Bmp("a1.bmp", 40, 30), a2 = Bmp("a2.bmp", 40, 30);
    QVERIFY(QDir(dir->path()).mkdir("other"));
    const QString b1 = Bmp("other/b1.bmp", 30, 20), b2 = Bmp("other/b2.bmp", 30, 20);
    m->OpenFromCommandLine({a1, b1});
    // The window with the focus moves alone...
    Key(c->ImageView1, Qt::Key_Space);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + a1);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + b2);
    // ... and both with Shift, each in its own folder.
    Key(m->ImageView1, Qt::Key_Home, Qt::ShiftModifier);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + a1);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + b1);
    Key(m->ImageView1, Qt::Key_Space, Qt::ShiftModifier);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + a2);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + b2);
    QVERIFY(m->CompareMode());
  }

  // ---- pages and frames

  void pagesOfAMultiImageFile() {
    Show();
    const QString ico = QString::fromStdString(
        lvtest::MagickMake("-size 48x48 xc:red \\( -clone 0 -resize 32x32 \\) \\( -clone 0 -resize 16x16 \\)", "icons.ico"));
    m->OpenFile(ico);
    QCOMPARE(m->Side(0).Count, 3);
    QCOMPARE(m->InfoLine1->Message(), QString("page 1 of 3"));
    Key(m->ImageView1, Qt::Key_PageDown, Qt::ControlModifier);
    QCOMPARE(m->Side(0).Index, 1);
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 32);
    QCOMPARE(c->ImageView1->IEBitmap()->Width(), 32);
    QCOMPARE(c->InfoLine1->Message(), QString("page 2 of 3"));
    Key(m->ImageView1, Qt::Key_PageDown, Qt::ControlModifier);
    Key(m->ImageView1, Qt::Key_PageDown, Qt::ControlModifier);
    QVERIFY(m->InfoLine1->Message().contains("last image"));
    Key(m->ImageView1, Qt::Key_PageUp, Qt::ControlModifier);
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 32);
    // The name::N form opens an image of its own; a new file starts at its first.
    m->OpenFile(ico + "::2");
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 16);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + ico);
    m->OpenFile(Bmp("plain.bmp", 20, 10));
    m->OpenFile(ico);
    QCOMPARE(m->ImageView1->IEBitmap()->Width(), 48);
  }

  void animationsPlayAndPause() {
    Show();
    const QString gif = QString::fromStdString(
        lvtest::MagickMake("-delay 3 -size 30x20 xc:red xc:lime xc:blue", "anim.gif"));
    m->OpenFile(gif);
    QVERIFY(m->Side(0).Animated);
    QVERIFY(m->AnimationPlaying(0));
    QCOMPARE(m->Side(0).DelayMs, 30);
    QVERIFY(m->InfoLine1->Message().startsWith("frame 1 of 3"));
    // It plays by itself, and the companion shows the same frames.
    QTRY_VERIFY_WITH_TIMEOUT(m->Side(0).Index == 2, 3000);
    QVERIFY(Shown(m->ImageView1, 4, 4) == (TRGB{255, 0, 0}));
    QVERIFY(Shown(c->ImageView1, 4, 4) == (TRGB{255, 0, 0}));
    QTest::keyClick(m, Qt::Key_P);
    QVERIFY(!m->AnimationPlaying(0));
    const int at = m->Side(0).Index;
    QTest::qWait(100);
    QCOMPARE(m->Side(0).Index, at);
    QVERIFY(c->InfoLine1->Message().contains("paused"));
    // Paused, Ctrl+PageDown steps by hand.
    m->OpenFile(gif);
    QTest::keyClick(m, Qt::Key_P);
    Key(m->ImageView1, Qt::Key_PageDown, Qt::ControlModifier);
    QCOMPARE(m->Side(0).Index, 1);
    QVERIFY(Shown(c->ImageView1, 4, 4) == (TRGB{0, 255, 0}));
    QVERIFY(!m->AnimationPlaying(0));
    QTest::keyClick(m, Qt::Key_P);
    QVERIFY(m->AnimationPlaying(0));
    // The command line's name::N picks a frame.
    m->OpenFromCommandLine({gif + "::2"});
    QCOMPARE(m->Side(0).Index, 2);
    QVERIFY(Shown(m->ImageView1, 4, 4) == (TRGB{255, 0, 0}));
  }

  // ---- zoom and screen

  void fitActualSizeAndResize() {
    Show();
    m->OpenFile(Bmp("big.bmp", 1800, 1200));
    Activate(c);
    QTest::keyClick(c, Qt::Key_F);
    const double fit = c->ImageView1->Zoom();
    QVERIFY(fit < 100);
    QCOMPARE(m->ImageView1->Zoom(), fit);
    // The scroll bars go once the event loop has laid the view out again.
    QTRY_VERIFY(c->ImageView1->ZoomedWidth() <= c->ImageView1->viewport()->width());
    QTRY_VERIFY(c->ImageView1->ZoomedHeight() <= c->ImageView1->viewport()->height());
    QVERIFY(c->ImageView1->ZoomedHeight() >= c->ImageView1->viewport()->height() - 1 ||
            c->ImageView1->ZoomedWidth() >= c->ImageView1->viewport()->width() - 1);
    // Fitted pictures stay fitted when the windows grow.
    m->resize(700, 450);
    QTRY_VERIFY(c->ImageView1->Zoom() > fit);
    QCOMPARE(m->ImageView1->Zoom(), c->ImageView1->Zoom());
    QTest::keyClick(m, Qt::Key_1);
    QCOMPARE(m->ImageView1->Zoom(), 100.0);
    QCOMPARE(c->ImageView1->Zoom(), 100.0);
    QCOMPARE(m->TrackBar1->value(), 100);
    m->resize(600, 400);
    QTest::qWait(20);
    QCOMPARE(m->ImageView1->Zoom(), 100.0);
  }

  void zoomIsBoundedAndPanelsFollowTheirViews() {
    Show();
    m->OpenFile(Bmp("a.bmp", 300, 200));
    for (int i = 0; i < 240; ++i) Wheel(m->ImageView1, -120, QPointF(20, 20));
    QCOMPARE(m->ImageView1->Zoom(), TImageView::kZoomCeiling);
    QCOMPARE(c->ImageView1->Zoom(), TImageView::kZoomCeiling);
    for (TStatusBar* s : {m->StatusBar1, c->StatusBar1}) QCOMPARE(s->PanelText(0), QString("Zoom: 100000"));
    // Past the track bar's range each zoom panel shows its own view's zoom.
    QTest::mouseClick(m->Button2, Qt::LeftButton);
    m->TrackBar1->setValue(496);
    Wheel(m->ImageView1, -120, QPointF(10, 10));
    QCOMPARE(m->StatusBar1->PanelText(0), QString("Zoom: %1").arg(LvRound(m->ImageView1->Zoom())));
    QCOMPARE(c->StatusBar1->PanelText(0), QString("Zoom: %1").arg(LvRound(c->ImageView1->Zoom())));
    Wheel(c->ImageView1, -120, QPointF(10, 10));
    QCOMPARE(c->StatusBar1->PanelText(0), QString("Zoom: %1").arg(LvRound(c->ImageView1->Zoom())));
    // The origins shown are the views' own, after a Reset and after a smaller picture.
    m->ImageView1->SetViewX(700);
    QTest::keyClick(m, Qt::Key_0, Qt::ControlModifier);
    for (TForm1* f : {c}) QCOMPARE(f->StatusBar1->PanelText(1), QString("ViewX: %1").arg(f->ImageView1->ViewX()));
    QCOMPARE(m->StatusBar1->PanelText(1), QString("ViewX: %1").arg(m->ImageView1->ViewX()));
    m->TrackBar1->setValue(400);
    m->ImageView1->SetViewX(900);
    m->OpenFile(Bmp("small.bmp", 20, 20));
    QCOMPARE(m->ImageView1->ViewX(), 0);
    QCOMPARE(m->StatusBar1->PanelText(1), QString("ViewX: 0"));
    QCOMPARE(c->StatusBar1->PanelText(1), QString("ViewX: 0"));
  }

  void fullScreenAndMaximiseShareTheScreen() {
    Show();
    const QRect before = m->geometry();
    QTest::keyClick(m, Qt::Key_F11);
    QVERIFY(m->FullScreenPair());
    const QRect screen = m->screen()->geometry();
    QCOMPARE(m->frameGeometry(), QRect(screen.x(), screen.y(), screen.width() / 2, screen.height()));
    QCOMPARE(c->frameGeometry().left(), screen.x() + screen.width() / 2);
    QCOMPARE(c->frameGeometry().size(), m->frameGeometry().size());
    Activate(c);
    QTest::keyClick(c, Qt::Key_F11);
    QVERIFY(!m->FullScreenPair());
    QCOMPARE(m->geometry(), before);
    QCOMPARE(c->geometry().size(), before.size());
    // A maximised window makes the pair share the screen, half each, both on it.
    m->showMaximized();
    const QRect avail = m->screen()->availableGeometry();
    QTRY_COMPARE(m->frameGeometry().width(), avail.width() / 2);
    QVERIFY(!m->isMaximized());
    QVERIFY(avail.contains(c->frameGeometry()));
    QCOMPARE(c->frameGeometry().left(), m->frameGeometry().right() + 1);
  }

  void companionComesBack() {
    Show();
    const QString a = Bmp("a.bmp", 30, 20);
    c->close();
    QVERIFY(!c->isVisible());
    m->OpenFile(a);
    QVERIFY(c->isVisible());
    c->close();
    QTest::mouseClick(m->Button2, Qt::LeftButton);
    QVERIFY(c->isVisible());
    QCOMPARE(c->pos(), QPoint(m->frameGeometry().right() + 1, m->frameGeometry().top()));
  }

  // ---- the pointer

  void readoutUnderThePointer() {
    Show();
    // A 16-bit grey PGM: the view shows 8 bits, the readout the sample in the file.
    const int W = 40, H = 30;
    std::string pgm = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n65535\n";
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const uint16_t v = uint16_t(1000 * x + 7 * y + 3);
        pgm += char(v >> 8);
        pgm += char(v & 0xFF);
      }
    const QString file = Path("deep.pgm");
    lvtest::WriteFileBytes(file.toStdString(), std::vector<uint8_t>(pgm.begin(), pgm.end()));
    m->OpenFile(file);
    TImageView* v = m->ImageView1;
    const QPoint at = v->ViewportPointOf(QPointF(12.2, 9.2)).toPoint();
    QTest::mouseMove(v->viewport(), at);
    QTRY_VERIFY(!m->InfoLine1->Readout().isEmpty());
    const int sample = 1000 * 12 + 7 * 9 + 3, shown = v->IEBitmap()->PixelRGB(12, 9).g;
    const QString want = QString("x 12  y 9  RGB %1 %1 %1  16-bit %2").arg(shown).arg(sample);
    QCOMPARE(m->InfoLine1->Readout(), want);
    QCOMPARE(c->InfoLine1->Readout(), want);  // the same point of the other view
    // Comparing, the other view's point is the corresponding one of its own picture.
    m->OpenCompanionFile(Bmp("half.bmp", 20, 15, PatternB));
    QTest::mouseMove(v->viewport(), at + QPoint(1, 0));
    QTest::mouseMove(v->viewport(), at);
    QTRY_COMPARE(c->InfoLine1->Readout(),
                 QString("x 6  y 4  RGB %1 %2 %3").arg(PatternB(6, 4).r).arg(PatternB(6, 4).g).arg(PatternB(6, 4).b));
  }

  // ---- why a file did not open

  void reasonsReachTheLine() {
    Show();
    const QString good = Bmp("good.bmp", 30, 20);
    m->OpenFile(good);
    // A picture that holds part of its rows says how much.
    const QString part = Path("cut.lvpart");
    lvtest::WriteFileBytes(part.toStdString(), {'x'});
    m->OpenFile(part);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + part);
    QCOMPARE(m->InfoLine1->Message(), QString("cut.lvpart holds only part of the picture: The data end early (3 of 6 rows, 50%)"));
    QCOMPARE(c->InfoLine1->Message(), m->InfoLine1->Message());
    // A refused file leaves the picture and the captions that name it.
    const QString junk = Path("junk.xyz");
    lvtest::WriteFileBytes(junk.toStdString(), {'j', 'u', 'n', 'k'});
    m->OpenFile(junk);
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + part);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + part);
    QVERIFY2(m->InfoLine1->Message().startsWith("junk.xyz did not open: The file holds no picture format"),
             qPrintable(m->InfoLine1->Message()));
    // The same for view 2's own file, and for names that are no file.
    m->OpenCompanionFile(junk);
    QVERIFY(c->InfoLine1->Message().startsWith("junk.xyz did not open: "));
    QVERIFY(!m->CompareMode());
    m->OpenFromCommandLine({Path("missing.png")});
    QCOMPARE(m->InfoLine1->Message(), "No such file: " + Path("missing.png"));
    // A file that opens clears what the last one said.
    m->OpenFile(good);
    QCOMPARE(m->InfoLine1->Message(), QString());
  }

  // ---- start-up, keys, desktop

  void startUpReadsTheFirstFileWhileTheWindowsAreMade() {
    const QString a = Bmp("a.bmp", 700, 500), b = Bmp("b.bmp", 300, 200, PatternB);
    auto early = std::make_unique<TLvEarlyLoad>(a);
    QVERIFY(early->Started());
    Show();
    m->OpenFromCommandLine({a, b}, early.get());
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + a);
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + b);
    QVERIFY(Shown(m->ImageView1, 9, 8) == PatternA(9, 8));
    // The view took the rows over: no copy was made.
    QCOMPARE(std::as_const(*m->ImageView1->IEBitmap()).GetScanline(0), std::as_const(early->Bitmap).GetScanline(0));
    QCOMPARE(m->ImageView1->Params().Width, 700);
    early.reset();
    QVERIFY(Shown(m->ImageView1, 9, 8) == PatternA(9, 8));
    // Alone, the companion shares the rows of the main view as well.
    auto again = std::make_unique<TLvEarlyLoad>(a);
    m->OpenFromCommandLine({a}, again.get());
    QVERIFY(!m->CompareMode());
    QCOMPARE(std::as_const(*c->ImageView1->IEBitmap()).GetScanline(0), std::as_const(*m->ImageView1->IEBitmap()).GetScanline(0));
    // A reader that raises: the box, as for the Open command, and the picture that was there.
    const QString bad = Path("bad.lvraise");
    lvtest::WriteFileBytes(bad.toStdString(), {'x'});
    auto raising = std::make_unique<TLvEarlyLoad>(bad);
    m->OpenFromCommandLine({bad}, raising.get());
    QCOMPARE(errors, QStringList{"Damaged test picture"});
    errors.clear();
    QCOMPARE(m->windowTitle(), "Lorvane View 1- " + a);
    QVERIFY(m->InfoLine1->Message().startsWith("bad.lvraise did not open: Damaged test picture"));
    // Layered files wait for the view they put their layers in; missing ones are not read.
    QVERIFY(!TLvEarlyLoad(Path("layers.psd")).Started());
    lvtest::WriteFileBytes(Path("layers.psd").toStdString(), {'8', 'B', 'P', 'S'});
    QVERIFY(!TLvEarlyLoad(Path("layers.psd")).Started());
  }

  void focusStartsInTheViewAndWindowsCarryTheIcon() {
    Show();
    QCOMPARE(m->focusWidget(), static_cast<QWidget*>(m->ImageView1));
    int dialogs = 0;
    m->OpenPictureDialog1.OnExecute = [&](const QString&) {
      ++dialogs;
      return QString();
    };
    Key(m->focusWidget(), Qt::Key_Space);
    QCOMPARE(dialogs, 0);
    QVERIFY(!m->windowIcon().isNull());
    QVERIFY(!c->windowIcon().isNull());
    // The companion's own Open asks for a file and puts it in view 2.
    const QString b = Bmp("b.bmp", 25, 25, PatternB);
    QString filter;
    m->OpenPictureDialog1.OnExecute = [&](const QString& f) {
      filter = f;
      return b;
    };
    Activate(c);
    QTest::keyClick(c, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(filter.contains("|All readable file types|"));
    QCOMPARE(m->OpenPictureDialog1.InitialDir, QString());  // nothing shown yet: the working folder
    QCOMPARE(c->windowTitle(), "Lorvane View 2- " + b);
    QCOMPARE(m->windowTitle(), QString("Lorvane View 1"));
    QVERIFY(m->CompareMode());
    // The dialog starts in the folder of the picture shown.
    Activate(m);
    QTest::keyClick(m, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(m->OpenPictureDialog1.InitialDir, dir->path());
  }

  void theProgramsCommandLine() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
    struct Case {
      QStringList args;
      int code;
      const char* out;
      const char* err;
    } cases[] = {
        {{"--help"}, 0, "usage: lorvane", ""},
        {{"-h"}, 0, "usage: lorvane", ""},
        {{"--version"}, 0, "lorvane ", ""},
        {{"--bogus"}, 2, "", "lorvane: unknown option '--bogus'\nusage: lorvane"},
        {{"a", "b", "c"}, 2, "", "usage: lorvane"},
        {{"a.png"}, 1, "", "no display"},
    };
    for (const Case& k : cases) {
      QProcess p;
      p.setProcessEnvironment(env);
      p.start(LORVANE_BIN, k.args);
      QVERIFY(p.waitForFinished(10000));
      QCOMPARE(p.exitStatus(), QProcess::NormalExit);
      QCOMPARE(p.exitCode(), k.code);
      const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
      const QString err = QString::fromLocal8Bit(p.readAllStandardError());
      QVERIFY2(!*k.out || out.startsWith(k.out), qPrintable(k.args.join(' ') + ": " + out));
      QVERIFY2(err.contains(k.err), qPrintable(k.args.join(' ') + ": " + err));
    }
  }

  void desktopFileDeclaresWhatOpens() {
    // A small file of each type a MIME type names; whatever opens must be declared, and
    // nothing that does not.
    struct Type {
      const char* mime;
      const char* file;  // made by ImageMagick from a 6 x 4 picture
    } types[] = {
        {"image/bmp", "t.bmp"}, {"image/x-bmp", "t.bmp"}, {"image/x-ms-bmp", "t.bmp"},
        {"image/vnd.microsoft.icon", "t.ico"}, {"image/x-icon", "t.ico"}, {"image/x-win-bitmap", "t.cur"},
        {"image/x-portable-bitmap", "t.pbm"}, {"image/x-portable-graymap", "t.pgm"},
        {"image/x-portable-pixmap", "t.ppm"}, {"image/x-portable-anymap", "t.pnm"},
        {"image/vnd.wap.wbmp", "t.wbmp"}, {"image/gif", "t.gif"}, {"image/x-pcx", "t.pcx"},
        {"image/vnd.zbrush.pcx", "t.pcx"}, {"image/x-dcx", "t.dcx"}, {"image/x-tga", "t.tga"},
        {"image/x-targa", "t.tga"}, {"image/jpeg", "t.jpg"}, {"image/png", "t.png"}, {"image/tiff", "t.tif"},
        {"image/jp2", "t.jp2"}, {"image/x-jp2-codestream", "t.j2k"}, {"image/webp", "t.webp"},
        {"image/heif", "t.heic"}, {"image/heic", "t.heic"}, {"image/avif", "t.avif"}, {"image/jxr", "t.jxr"},
        {"image/vnd.ms-photo", "t.jxr"}, {"image/vnd.adobe.photoshop", "t.psd"}, {"application/postscript", "t.ps"},
        {"application/pdf", "t.pdf"},
    };
    std::ifstream in(std::string(LORVANE_SOURCE) + "/app/res/lorvane.desktop");
    std::string line, mimes;
    while (std::getline(in, line))
      if (line.rfind("MimeType=", 0) == 0) mimes = line.substr(9);
    QVERIFY(!mimes.empty());
    std::set<std::string> declared;
    for (const QString& t : QString::fromStdString(mimes).split(';', Qt::SkipEmptyParts)) declared.insert(t.toStdString());
    std::set<std::string> known;
    for (const Type& t : types) {
      known.insert(t.mime);
      const std::string path = lvtest::TempPath(t.file);
      if (std::string(t.file) == "t.ps" || std::string(t.file) == "t.pdf") {
        // ImageMagick's policy refuses to write these; their first bytes say what they are.
        const std::string head = std::string(t.file) == "t.ps" ? "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 6 4\n" : "%PDF-1.4\n";
        lvtest::WriteFileBytes(path, std::vector<uint8_t>(head.begin(), head.end()));
      } else if (!QFile::exists(QString::fromStdString(path))) {
        lvtest::MagickMake("-size 6x4 xc:orange", t.file);
        if (std::string(t.file) == "t.cur") {
          // A cursor is an icon directory of type 2.
          std::vector<uint8_t> bytes = lvtest::ReadFileBytes(path);
          bytes[2] = 2;
          lvtest::WriteFileBytes(path, bytes);
        }
      }
      TLvBitmap b;
      TImageIO io(&b);
      bool opens = false;
      try {
        opens = io.LoadFromFile(path, true) && b.Width() == 6;
      } catch (...) {
      }
      QVERIFY2(opens == (declared.count(t.mime) == 1),
               qPrintable(QString("%1: %2, %3").arg(t.mime).arg(opens ? "opens" : "does not open")
                              .arg(declared.count(t.mime) ? "declared" : "not declared")));
    }
    for (const std::string& d : declared) QVERIFY2(known.count(d), d.c_str());
  }
};

int main(int argc, char** argv) {
  // A screen of a common desktop's size: the pair's halves of it must hold both windows.
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" LORVANE_SOURCE "/tests/app/screen1080.json");
  LvGlobalSettings();
  TLvApplication app(argc, argv);
  HabitsTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "habits_test.moc"
