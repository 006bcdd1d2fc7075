// Loading a 24-megapixel baseline JPEG (6000 x 4000, 4:2:0) held in memory:
//
//   BM_libjpeg_Bare       libjpeg-turbo straight into a blue-green-red buffer (the floor)
//   BM_Lorvane_Stream     TImageIO::LoadFromStreamJpeg into a TLvBitmap (the whole load)
//   BM_Lorvane_File       TImageIO::LoadFromFileJpeg from the file
//   BM_Qt_QImageReader    Qt's image reader over the same bytes
//
// The run ends with the ratios of our load to the bare decode (target at most 1.1) and to Qt
// (target at most 1.0), taken from the medians of five repetitions.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#ifdef LORVANE_BENCH_QT
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#endif

#include "imageio/formats/jpeg.h"
#include "imageio/imageio.h"
#include "support/benchutil.h"

namespace {

const std::string& File() {
  static const std::string path = lvbench::MagickMake(
      "-size 1500x1000 -seed 7 plasma:fractal -blur 0x1 -resize 6000x4000! -quality 90 "
      "-sampling-factor 2x2",
      "photo24mp.jpg");
  return path;
}

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes = lvbench::ReadFileBytes(File());
  return bytes;
}

struct BareErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
void BareExit(j_common_ptr c) { longjmp(reinterpret_cast<BareErr*>(c->err)->jump, 1); }

void BM_libjpeg_Bare(benchmark::State& state) {
  const auto& bytes = Bytes();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    jpeg_decompress_struct ci;
    BareErr err;
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = BareExit;
    jpeg_create_decompress(&ci);
    if (setjmp(err.jump)) {
      jpeg_destroy_decompress(&ci);
      state.SkipWithError("libjpeg failed");
      break;
    }
    jpeg_mem_src(&ci, bytes.data(), bytes.size());
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&ci);
    const size_t stride = size_t(ci.output_width) * 3;
    out.resize(stride * ci.output_height);
    while (ci.output_scanline < ci.output_height) {
      JSAMPROW row = out.data() + stride * ci.output_scanline;
      jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_libjpeg_Bare)->Unit(benchmark::kMillisecond);

void BM_Lorvane_Stream(benchmark::State& state) {
  const auto& bytes = Bytes();
  TLvBitmap bmp;
  TImageIO io(&bmp);
  for (auto _ : state) {
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    if (!io.LoadFromStreamJpeg(s) || bmp.Width() != 6000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}
BENCHMARK(BM_Lorvane_Stream)->Unit(benchmark::kMillisecond);

void BM_Lorvane_File(benchmark::State& state) {
  const std::string& f = File();
  TLvBitmap bmp;
  TImageIO io(&bmp);
  for (auto _ : state) {
    if (!io.LoadFromFileJpeg(f) || bmp.Width() != 6000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}
BENCHMARK(BM_Lorvane_File)->Unit(benchmark::kMillisecond);

#ifdef LORVANE_BENCH_QT
void BM_Qt_QImageReader(benchmark::State& state) {
  const auto& bytes = Bytes();
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  for (auto _ : state) {
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    QImage img = reader.read();
    if (img.width() != 6000) state.SkipWithError("Qt could not read the file");
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_Qt_QImageReader)->Unit(benchmark::kMillisecond);
#endif

// Keeps the real time of every run, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions where there are several (the machine is shared).
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef LORVANE_BENCH_QT
  QCoreApplication app(argc, argv);  // Qt finds its image plugins through the application
#endif
  // Five repetitions by default, compared by their medians; flags given later win.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, reps.data());
  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b, double target) {
    auto ia = reporter.times.find(a), ib = reporter.times.find(b);
    if (ia == reporter.times.end() || ib == reporter.times.end() || ib->second <= 0) return;
    double r = ia->second / ib->second;
    std::printf("ratio %s / %s = %.3f (target <= %.2f): %s\n", a, b, r, target, r <= target ? "met" : "NOT MET");
  };
  ratio("BM_Lorvane_Stream", "BM_libjpeg_Bare", 1.10);
  ratio("BM_Lorvane_File", "BM_libjpeg_Bare", 1.10);
  ratio("BM_Lorvane_Stream", "BM_Qt_QImageReader", 1.00);
  ratio("BM_Lorvane_File", "BM_Qt_QImageReader", 1.00);
  benchmark::Shutdown();
  return 0;
}
