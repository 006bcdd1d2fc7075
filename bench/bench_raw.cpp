// A 24-megapixel 16-bit mosaic DNG with a 1600 x 1064 JPEG preview (written once a run through
// libtiff): the developed load against LibRaw's dcraw_emu with the same settings (its whole
// run, the picture written to /dev/null) and against LibRaw's own develop in this process;
// and the preview load against the full develop.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/formats/cameraraw.h"
#include "imageio/loadcontext.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "support/benchutil.h"
#include "support/dngwrite.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

const std::string& DngPath() {
  static std::string path = [] {
    lvtest::DngSpec s;
    s.width = kWidth;
    s.height = kHeight;
    s.previewWidth = 1600;
    s.previewHeight = 1064;
    const std::string p = lvbench::TempPath("cfa24mp.dng");
    if (!lvtest::WriteDng(p, s)) std::abort();
    return p;
  }();
  return path;
}

const std::vector<uint8_t>& Dng() {
  static std::vector<uint8_t> b = lvbench::ReadFileBytes(DngPath());
  return b;
}

// The load as the Open command runs it, from the file.
void Load(benchmark::State& state, bool preview) {
  Dng();
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  for (auto _ : state) {
    TLvFileStream s(DngPath());
    TIOParams params;
    params.RAW_GetEmbeddedJpeg = preview;
    params.RAW_EmbeddedJpegMinWidth = params.RAW_EmbeddedJpegMinHeight = 1000;
    bool aborting = false;
    TProgressRec rec;
    InitProgress(rec, nullptr, &aborting, nullptr);
    const std::string name;
    TLvLoadContext ctx{s, &bmp, params, rec, false, name};
    LoadRAW(ctx);
    if (aborting || bmp.Width() != (preview ? 1600 : kWidth)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(bmp.Height() - 1)[0]);
  }
}

void BM_LorvaneDevelop(benchmark::State& state) { Load(state, false); }
BENCHMARK(BM_LorvaneDevelop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LorvanePreview(benchmark::State& state) { Load(state, true); }
BENCHMARK(BM_LorvanePreview)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool with the reader's default settings (bilinear interpolation, 8 bits, sRGB).
void BM_DcrawEmu(benchmark::State& state) {
  const std::string cmd = "dcraw_emu -q 0 -Z - " + DngPath() + " >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("dcraw_emu failed");
}
BENCHMARK(BM_DcrawEmu)->Unit(benchmark::kMillisecond)->UseRealTime();

// LibRaw's develop alone, as the tool calls it, from memory.
void BM_LibRawDevelopOnly(benchmark::State& state) {
  auto& bytes = const_cast<std::vector<uint8_t>&>(Dng());
  for (auto _ : state) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->imgdata.params.user_qual = 0;
    int err = 0;
    if (raw->open_buffer(bytes.data(), bytes.size()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        raw->dcraw_process() != LIBRAW_SUCCESS)
      state.SkipWithError("develop failed");
    libraw_processed_image_t* img = raw->dcraw_make_mem_image(&err);
    benchmark::DoNotOptimize(img);
    LibRaw::dcraw_clear_mem(img);
  }
}
BENCHMARK(BM_LibRawDevelopOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
