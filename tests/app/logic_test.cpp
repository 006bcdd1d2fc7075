// The program's logic that needs no window: name order and folders, the command line,
// keeping two pictures in step, their difference, and the pointer's readout.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <random>

#include "application.h"
#include "browse.h"
#include "cmdline.h"
#include "compare.h"
#include "readout.h"
#include "settings.h"

namespace {

void Touch(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
}

void Fill(TLvBitmap& b, int w, int h, TRGB c) {
  QVERIFY(b.Allocate(w, h, lv24RGB));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(b.GetScanline(y) + 3 * x, &c, 3);
}

}  // namespace

class LogicTest : public QObject {
  Q_OBJECT

 private slots:
  void naturalOrder() {
    const QStringList want = {"a.png",    "B.png",     "img1.png",   "img01.png", "img2.png",
                              "img10.png", "img10b.png", "img100.png", "IMG101.png", "z9z10.png", "z10z9.png"};
    QStringList shuffled = want;
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      std::sort(shuffled.begin(), shuffled.end(),
                [](const QString& a, const QString& b) { return LvNaturalCompare(a, b) < 0; });
      QCOMPARE(shuffled, want);
    }
    // A total order: no two different names compare equal, and it is antisymmetric.
    for (const QString& a : want)
      for (const QString& b : want) {
        QCOMPARE(LvNaturalCompare(a, b), -LvNaturalCompare(b, a));
        QCOMPARE(LvNaturalCompare(a, b) == 0, a == b);
      }
  }

  void folderPicturesAndSteps() {
    QTemporaryDir dir;
    const QString d = dir.path() + "/";
    for (const char* n : {"p10.jpg", "p9.PNG", "p1.bmp", "notes.txt", "noext", "print.ps", "p2.pcx"}) Touch(d + n);
    QVERIFY(QDir(d).mkdir("p3.gif"));  // a folder is no picture, whatever its name
    // Only what the registry reads counts: PostScript is known but never read.
    QCOMPARE(LvFolderPictures(dir.path()),
             (QStringList{d + "p1.bmp", d + "p2.pcx", d + "p9.PNG", d + "p10.jpg"}));
    struct Case {
      const char* from;
      TLvStep step;
      const char* to;
    } cases[] = {
        {"p1.bmp", lvsNext, "p2.pcx"},   {"p9.PNG", lvsNext, "p10.jpg"}, {"p10.jpg", lvsNext, ""},
        {"p1.bmp", lvsPrevious, ""},     {"p10.jpg", lvsPrevious, "p9.PNG"}, {"p9.PNG", lvsFirst, "p1.bmp"},
        {"p1.bmp", lvsLast, "p10.jpg"},
        // A file that is not listed (gone, or not a picture) steps from where it would stand.
        {"p5.jpg", lvsNext, "p9.PNG"},   {"p5.jpg", lvsPrevious, "p2.pcx"}, {"notes.txt", lvsNext, "p1.bmp"}, {"zz.txt", lvsPrevious, "p10.jpg"},
    };
    for (const Case& c : cases) {
      const QString want = *c.to ? d + c.to : QString();
      QCOMPARE(LvStepInFolder(d + c.from, c.step), want);
    }
  }

  void imageIndexSuffix() {
    QTemporaryDir dir;
    const QString gif = dir.path() + "/anim.gif";
    const QString odd = dir.path() + "/odd::3";  // a real name that holds the form
    Touch(gif);
    Touch(odd);
    struct Case {
      QString full, name;
      int index;
    } cases[] = {
        {gif + "::2", gif, 2},
        {gif + "::0", gif, 0},
        {gif, gif, 0},
        {gif + "::x", gif + "::x", 0},
        {gif + "::", gif + "::", 0},
        {dir.path() + "/missing.gif::2", dir.path() + "/missing.gif::2", 0},
        {odd, odd, 0},
    };
    for (const Case& c : cases) {
      QString name;
      int index = -1;
      LvSplitImageIndex(c.full, name, index);
      QCOMPARE(name, c.name);
      QCOMPARE(index, c.index);
    }
  }

  void commandLine() {
    using C = TLvCommandLine;
    struct Case {
      std::vector<std::string> args;
      C::TAction action;
      std::vector<std::string> files;
    } cases[] = {
        {{}, C::Run, {}},
        {{"a.jpg"}, C::Run, {"a.jpg"}},
        {{"a.jpg", "b.jpg"}, C::Run, {"a.jpg", "b.jpg"}},
        {{"a", "b", "c"}, C::Usage, {}},
        {{"--help"}, C::Help, {}},
        {{"-h"}, C::Help, {}},
        {{"--bogus", "--help"}, C::Help, {}},
        {{"a", "--version"}, C::Version, {}},
        {{"--bogus"}, C::Usage, {}},
        {{"-x", "a"}, C::Usage, {}},
        {{"--", "-odd.png", "--help"}, C::Run, {"-odd.png", "--help"}},
        {{"-"}, C::Run, {"-"}},
    };
    for (const Case& c : cases) {
      const C r = LvParseCommandLine(c.args);
      QCOMPARE(int(r.Action), int(c.action));
      if (c.action == C::Run) QCOMPARE(r.Files, c.files);
      QCOMPARE(r.Error.empty(), c.action != C::Usage);
    }
    // Qt's own options are the application object's, not files or unknown options.
    const auto left = LvWithoutQtOptions({"-platform", "offscreen", "a.png", "--style=fusion", "-reverse", "b.png"});
    QCOMPARE(left, (std::vector<std::string>{"a.png", "b.png"}));
    QVERIFY(LvHelpText().find("FILE FILE2") != std::string::npos);
    QVERIFY(LvVersionText().rfind("lorvane ", 0) == 0);
  }

  void syncOfEqualPicturesIsTheIdentity() {
    // One picture in both views: every origin goes over unchanged, both ways, in both modes.
    for (bool same : {false, true}) {
      TLvSync s;
      s.SameOffset = same;
      const TLvViewGeometry g{1234, 987, 117};
      for (int x : {0, 1, 119, 5000})
        for (int y : {0, 3, 40}) {
          int cx = -1, cy = -1, mx = -1, my = -1;
          s.ToCompanion(g, g, x, y, cx, cy);
          QCOMPARE(cx, x);
          QCOMPARE(cy, y);
          s.ToMain(g, g, cx, cy, mx, my);
          QCOMPARE(mx, x);
          QCOMPARE(my, y);
        }
    }
  }

  void syncOfDifferentSizes() {
    const TLvViewGeometry big{2000, 1000, 200}, small{1000, 400, 200};
    TLvSync rel;
    int cx = 0, cy = 0, mx = 0, my = 0;
    // The same relative position: a fifth of the way along stays a fifth of the way.
    rel.ToCompanion(big, small, 400, 500, cx, cy);
    QCOMPARE(cx, 200);
    QCOMPARE(cy, 200);
    rel.ToMain(big, small, 200, 200, mx, my);
    QCOMPARE(mx, 400);
    QCOMPARE(my, 500);
    // The same screen offset: the origins are equal.
    TLvSync same;
    same.SameOffset = true;
    same.ToCompanion(big, small, 400, 500, cx, cy);
    QCOMPARE(cx, 400);
    QCOMPARE(cy, 500);

    // An offset the user made is kept, in the companion's picture pixels: it holds at
    // another zoom, and the point mapping agrees with the origin mapping.
    TLvSync off;
    off.Record(big, small, 400, 500, 230, 190);
    off.ToCompanion(big, small, 400, 500, cx, cy);
    QCOMPARE(cx, 230);
    QCOMPARE(cy, 190);
    QCOMPARE(off.OffsetX, 15.0);  // 30 screen pixels at 200 %
    QCOMPARE(off.OffsetY, -5.0);
    const TLvViewGeometry big1{1000, 500, 100}, small1{500, 200, 100};
    off.ToCompanion(big1, small1, 200, 250, cx, cy);
    QCOMPARE(cx, 100 + 15);
    QCOMPARE(cy, 100 - 5);
    double px = 0, py = 0, bx = 0, by = 0;
    off.PointToCompanion(1000, 500, 500, 200, 200, 250, px, py);
    QCOMPARE(px, 115.0);
    QCOMPARE(py, 95.0);
    off.PointToMain(1000, 500, 500, 200, px, py, bx, by);
    QCOMPARE(bx, 200.0);
    QCOMPARE(by, 250.0);
    off.Clear();
    QVERIFY(!off.HasOffset());
  }

  void differencePicture() {
    TLvBitmap a, b, out;
    Fill(a, 4, 3, TRGB{10, 20, 30});
    Fill(b, 5, 2, TRGB{10, 20, 30});
    // Two pixels differ in the common 4 x 2 area; the one at (3, 1) by the most.
    b.GetScanline(0)[3 * 1 + 2] = 30 + 7;   // red of (1, 0)
    b.GetScanline(1)[3 * 3 + 0] = 10 + 40;  // blue of (3, 1)
    a.GetScanline(1)[3 * 3 + 1] = 0;        // green of (3, 1): 20 apart
    TLvDifference d;
    QVERIFY(LvDifferencePicture(a, b, 0x123456, out, d));
    QCOMPARE(out.Width(), 5);
    QCOMPARE(out.Height(), 2);
    QCOMPARE(d.Largest, 40);
    QCOMPARE(d.LargestX, 3);
    QCOMPARE(d.LargestY, 1);
    QCOMPARE(d.PixelsDiffering, int64_t(2));
    QCOMPARE(d.CommonWidth, 4);
    QCOMPARE(d.CommonHeight, 2);
    QVERIFY(!d.SameSize);
    QVERIFY(out.PixelRGB(1, 0) == (TRGB{0, 0, 7}));
    QVERIFY(out.PixelRGB(3, 1) == (TRGB{40, 20, 0}));
    QVERIFY(out.PixelRGB(0, 0) == (TRGB{0, 0, 0}));
    QVERIFY(out.PixelRGB(4, 0) == (TRGB{0x12, 0x34, 0x56}));  // not covered by A
    // Equal pictures, in different layouts (palette and colour), differ nowhere.
    TLvBitmap p;
    QVERIFY(p.Allocate(5, 2, lv8p));
    p.SetPalette(9, TRGB{10, 20, 30});
    p.Fill(9);
    Fill(b, 5, 2, TRGB{10, 20, 30});
    QVERIFY(LvDifferencePicture(p, b, 0, out, d));
    QCOMPARE(d.Largest, 0);
    QCOMPARE(d.PixelsDiffering, int64_t(0));
    QVERIFY(d.SameSize);
  }

  void readoutValues() {
    TLvBitmap shown, samples;
    Fill(shown, 3, 2, TRGB{1, 2, 3});
    QCOMPARE(LvReadout(shown, nullptr, 2.7, 1.2), QString("x 2  y 1  RGB 3 2 1"));
    QCOMPARE(LvReadout(shown, nullptr, -0.5, 1), QString("x -1  y 1  outside"));
    QCOMPARE(LvReadout(shown, nullptr, 3, 0), QString("x 3  y 0  outside"));
    shown.AlphaChannel()->GetScanline(1)[2] = 77;
    QCOMPARE(LvReadout(shown, nullptr, 2, 1), QString("x 2  y 1  RGB 3 2 1  alpha 77"));
    // The original 16-bit samples, grey and colour, beside the 8 bits shown.
    QVERIFY(samples.Allocate(3, 2, lv16g));
    const uint16_t g = 51234;
    std::memcpy(samples.GetScanline(1) + 2 * 2, &g, 2);
    QCOMPARE(LvReadout(shown, &samples, 2, 1), QString("x 2  y 1  RGB 3 2 1  alpha 77  16-bit 51234"));
    QVERIFY(samples.Allocate(3, 2, lv48RGB));
    const uint16_t rgb[3] = {1000, 2000, 65535};
    std::memcpy(samples.GetScanline(0) + 6 * 1, rgb, 6);
    QCOMPARE(LvReadout(shown, &samples, 1, 0), QString("x 1  y 0  RGB 3 2 1  alpha 255  16-bit 1000 2000 65535"));
    // Samples of another size belong to another picture.
    QVERIFY(samples.Allocate(2, 2, lv16g));
    QCOMPARE(LvReadout(shown, &samples, 1, 0), QString("x 1  y 0  RGB 3 2 1  alpha 255"));
  }
};

int main(int argc, char** argv) {
  LvGlobalSettings();
  TLvApplication app(argc, argv);
  LogicTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "logic_test.moc"
