// Loading GIF files through the dispatcher against giflib's DGifSlurp of the same file.
//
// Photo: a 4000 x 3000 photograph-like picture in 256 colours. Lorvane delivers 24-bit
// colour (the default) or the palette picture (NativePixelFormat); DGifSlurp delivers the
// indices. Recording: a 200-frame screen recording (small changed rectangles, as recorders
// write them), composed by Lorvane to its last frame; DGifSlurp decodes every frame.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <stdexcept>
#include <string>

#include "imageio/imageio.h"
#include "support/benchutil.h"

namespace {

const std::string& Photo() {
  static const std::string path = lvbench::MagickMake(
      "-size 4000x3000 plasma:fractal -seed 7 -attenuate 0.3 +noise Gaussian -colors 256", "photo.gif");
  return path;
}

constexpr int kFrames = 200;

// Written with giflib's encoder the way screen recorders write: the first frame is the whole
// desktop, every later one only the rectangle that changed, unchanged pixels transparent.
const std::string& Recording() {
  static const std::string path = [] {
    const int W = 1024, H = 768;
    std::string out = lvbench::TempPath("recording.gif");
    int err = 0;
    GifFileType* g = EGifOpenFileName(out.c_str(), false, &err);
    if (!g) throw std::runtime_error("EGifOpenFileName failed");
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i)
      colours[i] = GifColorType{uint8_t(i), uint8_t((i * 3) & 255), uint8_t(255 - i)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, W, H, 8, 0, map);
    std::vector<GifPixelType> row(W);
    uint32_t seed = 1;
    auto rnd = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
    for (int f = 0; f < kFrames; ++f) {
      int x0 = 0, y0 = 0, w = W, h = H;
      if (f > 0) {
        w = 160 + (f % 5) * 40;
        h = 60 + (f % 3) * 30;
        x0 = (f * 37) % (W - w);
        y0 = (f * 23) % (H - h);
      }
      GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, 4, f > 0 ? 255 : NO_TRANSPARENT_COLOR};
      GifByteType ext[4];
      size_t n = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
      EGifPutImageDesc(g, x0, y0, w, h, false, nullptr);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int gx = x0 + x, gy = y0 + y;
          int v = f == 0 ? ((gx / 64 + gy / 48) * 17 + (gy > 80 && gy < 700 && gx > 100 && gx < 900 ? 100 : 0)) & 254
                         : ((x / 8 + y / 12) % 7 == 0 ? 255 : (rnd() % 6 == 0 ? rnd() & 254 : (f * 3) & 254));
          row[x] = static_cast<GifPixelType>(v);
        }
        EGifPutLine(g, row.data(), w);
      }
    }
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
  }();
  return path;
}

void LoadLorvane(benchmark::State& state, const std::string& file, int index, bool native, int frames) {
  TLvBitmap bmp;
  for (auto _ : state) {
    TImageIO io(&bmp);
    io.Params.NativePixelFormat = native;
    io.Params.SetGIF_ImageIndex(index);
    if (io.LoadFromFileGIF(file) != frames) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

void LoadGiflib(benchmark::State& state, const std::string& file, int frames) {
  for (auto _ : state) {
    int err = 0;
    GifFileType* g = DGifOpenFileName(file.c_str(), &err);
    if (!g || DGifSlurp(g) != GIF_OK || g->ImageCount != frames) state.SkipWithError("giflib failed");
    benchmark::DoNotOptimize(g->SavedImages[0].RasterBits);
    DGifCloseFile(g, &err);
  }
}

void BM_Photo_Lorvane(benchmark::State& s) { LoadLorvane(s, Photo(), 0, false, 1); }
void BM_Photo_LorvaneNative(benchmark::State& s) { LoadLorvane(s, Photo(), 0, true, 1); }
void BM_Photo_giflib(benchmark::State& s) { LoadGiflib(s, Photo(), 1); }
void BM_Recording_Lorvane(benchmark::State& s) { LoadLorvane(s, Recording(), kFrames - 1, false, kFrames); }
void BM_Recording_giflib(benchmark::State& s) { LoadGiflib(s, Recording(), kFrames); }

BENCHMARK(BM_Photo_Lorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Photo_LorvaneNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Photo_giflib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recording_Lorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recording_giflib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
