// Photoshop documents against ImageMagick's library in the same run (loaded at run time):
//   - the merged picture of an 8-bit 6000 x 4000 RGB document with PackBits channels, read on
//     one thread and on the pool, against ImageMagick's read;
//   - a 100-layer 4000 x 3000 document: its layers read and merged, against ImageMagick's
//     read and flatten, and the merge alone against the flatten alone;
//   - the peak memory of the merged load from the file, against the picture's bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/formats/psd/psd.h"
#include "imageio/imageio.h"
#include "imageio/layerlist.h"
#include "imageio/settings.h"
#include "imageio/stream.h"
#include "support/benchutil.h"
#include "support/magickwand.h"

namespace {

const std::string& MergedDoc() {
  static std::string p = lvbench::MagickMake(
      "-seed 11 -size 600x400 plasma:fractal -resize 6000x4000! -depth 8 -compress RLE", "merged6000.psd");
  return p;
}
const std::vector<uint8_t>& MergedBytes() { return lvbench::FileBytes(MergedDoc()); }

// 100 layers over a 4000 x 3000 document: a full background, then 99 gradients of 700 x 500
// spread over it (some past its edges), every other one with a constant transparency.
const std::vector<uint8_t>& LayeredBytes() {
  static std::vector<uint8_t> b = [] {
    std::string args = "\\( -size 4000x3000 gradient:white-gray40 \\) ";
    static const char* kColours[] = {"red", "blue", "green", "orange", "purple", "teal", "gold", "navy"};
    for (int i = 1; i < 100; ++i) {
      int x = (i * 397) % 3700 - 200, y = (i * 263) % 2800 - 200;
      args += "\\( -size 700x500 gradient:" + std::string(kColours[i % 8]) + "-" + kColours[(i + 3) % 8];
      if (i % 2) args += " -alpha set -channel A -evaluate set 60% +channel";
      auto off = [](int v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); };
      args += " -set page " + off(x) + off(y) + " \\) ";
    }
    args += "\\( -clone 0--1 -flatten \\) -insert 0 -depth 8 -compress RLE";
    return lvbench::ReadFileBytes(lvbench::MagickMake(args, "layers100.psd"));
  }();
  return b;
}

using lvbench::Magick;
using lvbench::TMagickWand;

struct Threads {
  explicit Threads(int n) : saved(LvGlobalSettings().LayerThreads) { LvGlobalSettings().LayerThreads = n; }
  ~Threads() { LvGlobalSettings().LayerThreads = saved; }
  int saved;
};

void LoadMerged(benchmark::State& st, int threads) {
  Threads t(threads);
  const auto& bytes = MergedBytes();
  for (auto _ : st) {
    TLvBitmap bmp;
    bmp.SetLocation(lvMemory);
    TImageIO io(&bmp);
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    if (!io.LoadFromStreamPSD(s)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

void BM_Merged6000_Lorvane_OneThread(benchmark::State& st) { LoadMerged(st, 1); }
void BM_Merged6000_Lorvane_Pool(benchmark::State& st) { LoadMerged(st, 0); }
// The pool's scaling: the argument is the number of threads.
void BM_Merged6000_Lorvane_Threads(benchmark::State& st) { LoadMerged(st, int(st.range(0))); }
void BM_Merged6000_ImageMagick(benchmark::State& st) {
  if (!Magick().ok) return st.SkipWithError(TMagickWand::kMissing);
  const auto& bytes = MergedBytes();
  for (auto _ : st) {
    void* w = Magick().newWand();
    if (!Magick().readBlob(w, bytes.data(), bytes.size())) st.SkipWithError("read failed");
    Magick().destroy(w);
  }
}

std::vector<std::unique_ptr<TLvImageLayer>> ReadLayers(const std::vector<uint8_t>& bytes, TIOParams& p) {
  std::vector<std::unique_ptr<TLvImageLayer>> layers;
  lvbench::TReadProgress prog;
  TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
  ReadPSDStream(s, nullptr, p, &layers, true, prog.Rec);
  return layers;
}

TLvLayerList Placed(std::vector<std::unique_ptr<TLvImageLayer>> layers, const TIOParams& p) {
  TLvLayerList list(false);
  TLvLayerPlacement how;
  how.DocWidth = p.Width;
  how.DocHeight = p.Height;
  LvPlaceLayers(list, layers, how);
  return list;
}

void BM_Layers100_ReadAndMerge_Lorvane(benchmark::State& st) {
  const auto& bytes = LayeredBytes();
  for (auto _ : st) {
    TIOParams p;
    TLvLayerList list = Placed(ReadLayers(bytes, p), p);
    if (list.Count() != 100 || !list.MergeAll()) st.SkipWithError("merge failed");
    benchmark::DoNotOptimize(list[0].Bitmap().GetScanline(0));
  }
}
void BM_Layers100_ReadAndFlatten_ImageMagick(benchmark::State& st) {
  if (!Magick().ok) return st.SkipWithError(TMagickWand::kMissing);
  const auto& bytes = LayeredBytes();
  for (auto _ : st) {
    void* w = Magick().newWand();
    if (!Magick().readBlob(w, bytes.data(), bytes.size()) || Magick().count(w) != 101) st.SkipWithError("read failed");
    Magick().reset(w);
    void* flat = Magick().merge(w, TMagickWand::kFlattenLayer);
    if (!flat) st.SkipWithError("flatten failed");
    Magick().destroy(flat);
    Magick().destroy(w);
  }
}
void BM_Layers100_MergeOnly_Lorvane(benchmark::State& st) {
  const auto& bytes = LayeredBytes();
  TIOParams p;
  TLvLayerList source = Placed(ReadLayers(bytes, p), p);
  for (auto _ : st) {
    st.PauseTiming();
    TLvLayerList list(false);
    list.Assign(source);
    st.ResumeTiming();
    if (!list.MergeAll()) st.SkipWithError("merge failed");
    benchmark::DoNotOptimize(list[0].Bitmap().GetScanline(0));
  }
}
void BM_Layers100_FlattenOnly_ImageMagick(benchmark::State& st) {
  if (!Magick().ok) return st.SkipWithError(TMagickWand::kMissing);
  const auto& bytes = LayeredBytes();
  void* w = Magick().newWand();
  if (!Magick().readBlob(w, bytes.data(), bytes.size()) || Magick().count(w) != 101)
    return st.SkipWithError("read failed");
  for (auto _ : st) {
    Magick().reset(w);
    void* flat = Magick().merge(w, TMagickWand::kFlattenLayer);
    if (!flat) st.SkipWithError("flatten failed");
    Magick().destroy(flat);
  }
  Magick().destroy(w);
}

// The process's resident memory and its high-water mark, in KiB (from /proc/self/status).
long StatusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0) v = std::atol(line + n);
  std::fclose(f);
  return v;
}

// Resets the high-water mark to the present resident size.
bool ResetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The merged load from the file, as the Open command does it: the rise of the peak resident
// memory over what the process held before, against the picture's bytes.
void BM_Merged6000_PeakMemory(benchmark::State& st) {
  const std::string& file = MergedDoc();
  long rise = 0;
  for (auto _ : st) {
    TLvBitmap bmp;
    bmp.SetLocation(lvMemory);
    TImageIO io(&bmp);
    malloc_trim(0);
    if (!ResetPeak()) return st.SkipWithError("the peak cannot be reset here");
    const long before = StatusKiB("VmRSS:");
    if (!io.LoadFromFile(file, true)) return st.SkipWithError("load failed");
    rise = StatusKiB("VmHWM:") - before;
  }
  const double picture = 6000.0 * 4000 * 3 / 1024 / 1024;
  const double used = double(rise) / 1024;
  st.counters["picture_MiB"] = picture;
  st.counters["peak_MiB"] = used;
  st.counters["budget_MiB"] = 1.1 * picture + 20;
  st.counters["within"] = used <= 1.1 * picture + 20 ? 1 : 0;
}

// First, while the process holds little that a load could reuse.
BENCHMARK(BM_Merged6000_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Merged6000_Lorvane_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Merged6000_Lorvane_Pool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Merged6000_Lorvane_Threads)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Merged6000_ImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Layers100_ReadAndMerge_Lorvane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Layers100_ReadAndFlatten_ImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Layers100_MergeOnly_Lorvane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Layers100_FlattenOnly_ImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
