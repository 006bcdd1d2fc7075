// Targa (32-bit, run-length coded) and PCX (24-bit) loads against in-process peers:
// stb_image for Targa, and ImageMagick's library (loaded at run time, so that the build needs
// no development package for it) for both. stb_image does not read PCX.
#include <benchmark/benchmark.h>
#include <stb_image.h>

#include <cstdio>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/stream.h"
#include "support/benchutil.h"
#include "support/magickwand.h"

namespace {

// Times the load of one generated picture, stored as Targa and as PCX, through each library. Ours
// and ImageMagick hold the shared loops, and the small benchmark functions pick the input and the
// format for them; stb_image has its own loop because it serves Targa alone. The fixed seed keeps
// the plasma repeatable, posterizing leaves runs of equal pixels for run-length coding, and the
// radial gradient becomes the opacity.
const char* kPicture =
    "-seed 11 -size 1600x1200 plasma:fractal -blur 0x3 -posterize 24 "
    "\\( -size 1600x1200 radial-gradient: \\) -alpha off -compose CopyOpacity -composite";

const std::vector<uint8_t>& TgaRle32() {
  return lvbench::FileBytes(lvbench::MagickMake(std::string(kPicture) + " -compress RLE", "rle32.tga"));
}
// The extra -alpha off comes after the composite and drops the opacity, leaving three channels.
const std::vector<uint8_t>& Pcx24() {
  return lvbench::FileBytes(lvbench::MagickMake(std::string(kPicture) + " -alpha off", "rgb24.pcx"));
}

using lvbench::Magick;

// The input is a template argument, a pointer to the function that supplies the bytes, so one loop
// serves both formats.
template <const std::vector<uint8_t>& (*Input)()>
void Ours(benchmark::State& st, TIOFileType code) {
  const auto& bytes = Input();
  for (auto _ : st) {
    // The bitmap is new in each pass, so its allocation is timed too. It is declared before the
    // TImageIO that points to it and so is destroyed after it.
    TLvBitmap bmp;
    TImageIO io(&bmp);
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    if (!io.LoadFromStreamFormatOp(s, code)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

template <const std::vector<uint8_t>& (*Input)()>
void ImageMagick(benchmark::State& st, const char* format) {
  if (!Magick().ok) return st.SkipWithError(lvbench::TMagickWand::kMissing);
  std::vector<uint8_t> out;
  for (auto _ : st) {
    if (!Magick().Decode(Input(), format, out)) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_TGA_RLE32_Lorvane(benchmark::State& st) { Ours<TgaRle32>(st, ioTGA); }
void BM_TGA_RLE32_stb(benchmark::State& st) {
  const auto& bytes = TgaRle32();
  for (auto _ : st) {
    int w, h, n;
    // The final 0 asks for the channels the file has, four here, so no conversion is timed.
    stbi_uc* p = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 0);
    if (!p) st.SkipWithError("stb failed");
    benchmark::DoNotOptimize(p);
    stbi_image_free(p);
  }
}
void BM_TGA_RLE32_ImageMagick(benchmark::State& st) { ImageMagick<TgaRle32>(st, "TGA"); }
void BM_PCX_RGB24_Lorvane(benchmark::State& st) { Ours<Pcx24>(st, ioPCX); }
void BM_PCX_RGB24_ImageMagick(benchmark::State& st) { ImageMagick<Pcx24>(st, "PCX"); }

BENCHMARK(BM_TGA_RLE32_Lorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TGA_RLE32_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TGA_RLE32_ImageMagick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PCX_RGB24_Lorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PCX_RGB24_ImageMagick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
