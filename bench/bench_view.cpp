// Repainting both views after a wheel step: a 12000 x 12000 picture against a 1200 x 1200
// one in windows of the same size. Only the visible part is drawn, so the two should cost
// about the same; the ratio is printed at the end of the run.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "forms.h"

namespace {

void FillPicture(TLvBitmap& b, int side) {
  if (!b.Allocate(side, side, lv24RGB)) std::abort();
  std::vector<uint8_t> row(size_t(b.RowLen()));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      row[3 * size_t(x)] = uint8_t(x);
      row[3 * size_t(x) + 1] = uint8_t(y);
      row[3 * size_t(x) + 2] = uint8_t(x ^ y);
    }
    std::memcpy(b.GetScanline(y), row.data(), row.size());
  }
}

void BM_WheelStepRepaintBoth(benchmark::State& state) {
  const int side = int(state.range(0));
  TLvWindowPair w = CreateWindowPair();
  TFormMain* m = w.FormMain.get();
  m->resize(800, 600);
  m->show();
  QCoreApplication::processEvents();
  FillPicture(*m->ImageView1->IEBitmap(), side);
  m->Button2Click();  // hands the picture to the companion
  m->ImageView1->SetViewX(300);
  m->ImageView1->SetViewY(300);
  QCoreApplication::processEvents();
  TImageView* a = m->ImageView1;
  TImageView* b = m->Form1->ImageView1;
  int direction = 1;
  // The first paints of a window pay for fonts, styles and backing stores; leave them out.
  for (int i = 0; i < 30; ++i) {
    a->WheelStep(direction, QPointF(200, 150));
    direction = -direction;
    a->viewport()->repaint();
    b->viewport()->repaint();
  }
  m->TrackBar1->setValue(100);
  for (auto _ : state) {
    a->WheelStep(direction, QPointF(200, 150));
    direction = -direction;
    a->viewport()->repaint();
    b->viewport()->repaint();
    if (a->Zoom() < 90) {
      state.PauseTiming();
      m->TrackBar1->setValue(100);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WheelStepRepaintBoth)->Arg(1200)->Arg(12000)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The offscreen platform warns about every window's size hints; keep the table readable.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type != QtWarningMsg || !msg.contains("propagateSizeHints"))
      std::fprintf(stderr, "%s\n", qPrintable(msg));
  });
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto small = reporter.times.find("BM_WheelStepRepaintBoth/1200");
  auto large = reporter.times.find("BM_WheelStepRepaintBoth/12000");
  if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0)
    std::printf("CPU time ratio 12000 x 12000 / 1200 x 1200: %.2f (target at most 1.5)\n",
                large->second / small->second);
  benchmark::Shutdown();
  return 0;
}
