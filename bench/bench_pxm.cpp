// Portable pixmap loads (plain and raw) against netpbm's own reader, both from memory.
#include <benchmark/benchmark.h>
#include <netpbm/ppm.h>

#include <cstdio>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/stream.h"
#include "support/benchutil.h"

namespace {

// The fixed seed makes the plasma repeatable, so the plain and the raw file hold the same pixels.
const char* kPicture = "-seed 5 -size 1500x1000 plasma:fractal -depth 8";

const std::vector<uint8_t>& Plain() {
  // Built on the first call; the benchmarks call Input() before their loops, which keeps making
  // the file out of the timing.
  static std::vector<uint8_t> b =
      lvbench::ReadFileBytes(lvbench::MagickMake(std::string(kPicture) + " -compress none", "plain.ppm"));
  return b;
}
const std::vector<uint8_t>& Raw() {
  static std::vector<uint8_t> b = lvbench::ReadFileBytes(lvbench::MagickMake(kPicture, "raw.ppm"));
  return b;
}

template <const std::vector<uint8_t>& (*Input)()>
void Lorvane(benchmark::State& st) {
  const auto& bytes = Input();
  for (auto _ : st) {
    TLvBitmap bmp;
    TImageIO io(&bmp);
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    if (!io.LoadFromStreamFormatOp(s, ioPXM)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  // Counts the encoded file's bytes, not the pixels, so the plain and raw rates are not comparable
  // with each other.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}

template <const std::vector<uint8_t>& (*Input)()>
void Netpbm(benchmark::State& st) {
  // netpbm wants pm_init before its other calls. Each instantiation has its own static, so it runs
  // once for Plain and once for Raw.
  static bool initialised = [] {
    pm_init("bench_pxm", 0);
    return true;
  }();
  (void)initialised;
  const auto& bytes = Input();
  for (auto _ : st) {
    // The cast only satisfies fmemopen's signature; mode "rb" leaves the shared bytes unchanged.
    FILE* f = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
    int cols, rows;
    pixval maxval;
    // Allocates the pixel array, which ppm_freearray releases using the row count returned here.
    pixel** px = ppm_readppm(f, &cols, &rows, &maxval);
    benchmark::DoNotOptimize(px);
    ppm_freearray(px, rows);
    fclose(f);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(Lorvane<Plain>)->Name("PPM_plain_Lorvane")->Unit(benchmark::kMillisecond);
BENCHMARK(Netpbm<Plain>)->Name("PPM_plain_netpbm")->Unit(benchmark::kMillisecond);
BENCHMARK(Lorvane<Raw>)->Name("PPM_raw_Lorvane")->Unit(benchmark::kMillisecond);
BENCHMARK(Netpbm<Raw>)->Name("PPM_raw_netpbm")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
