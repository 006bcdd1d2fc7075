#pragma once
// What the window-pair tests share: a fresh pair for every test on a fixed screen, a picture
// whose every pixel differs, the wheel, and readers of their own for test-only extensions.
#include <QCoreApplication>
#include <QSize>
#include <QStringList>
#include <QTest>
#include <QWheelEvent>

#include <initializer_list>

#include "forms.h"
#include "registry.h"

namespace lvapptest {

// A colour that changes with both coordinates, so that a shifted picture shows.
inline TRGB PatternA(int x, int y) { return TRGB{uint8_t(x * 7 + y), uint8_t(y * 5), uint8_t(x ^ y)}; }

inline void Wheel(TImageView* v, int delta, QPointF at) {
  QWheelEvent e(at, v->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(v->viewport(), &e);
}

struct TTestReader {
  TIOFileType FileType;
  const char* FullName;
  const char* Extension;
  TLvReadImageStream Read;
};

// The registry lives for the whole process, so the readers go in once, before the first test.
inline void RegisterTestReaders(std::initializer_list<TTestReader> readers) {
  static bool done = false;
  if (done) return;
  done = true;
  for (const TTestReader& r : readers) {
    TLvFileFormatInfo info;
    info.FileType = r.FileType;
    info.FullName = r.FullName;
    info.Extensions = r.Extension;
    info.ReadFunction = r.Read;
    RegisterFileFormat(info);
  }
}

// Mixed into a test class: init() calls OpenPair, cleanup() drops the pair.
struct TPairFixture {
  TLvWindowPair w;
  TFormMain* m = nullptr;
  TForm1* c = nullptr;
  QStringList errors;  // what reached the error handler during the test

  void OpenPair() {
    errors.clear();
    w = CreateWindowPair();
    m = w.FormMain.get();
    c = w.Form1.get();
    m->ScreenSize = [] { return QSize(1920, 1080); };
  }
  void ClosePair() { w = TLvWindowPair(); }
  void ShowPair(QSize size) {
    m->resize(size);
    m->show();
    QVERIFY(QTest::qWaitForWindowExposed(m));
    QVERIFY(QTest::qWaitForWindowExposed(c));
  }
};

}  // namespace lvapptest
