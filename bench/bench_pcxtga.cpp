// Targa (32-bit, run-length coded) and PCX (24-bit) loads against in-process peers:
// stb_image for Targa, and ImageMagick's library (loaded at run time, so that the build needs
// no development package for it) for both. stb_image does not read PCX.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stb_image.h>

#include <cstdio>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/stream.h"
#include "support/benchutil.h"

namespace {

// Measures Targa and PCX loads through TImageIO against stb_image and ImageMagick, on files made
// from one picture recipe. The files are read into static buffers once, so all decoders work from
// the same bytes in memory. ImageMagick is reached through function pointers that Wand looks up in
// the shared library when first used; if the library or an entry point is absent, its benchmarks
// skip and the others still run. The two templates take the input function as a parameter and
// serve both formats.
const char* kPicture =
    "-seed 11 -size 1600x1200 plasma:fractal -blur 0x3 -posterize 24 "
    "\\( -size 1600x1200 radial-gradient: \\) -alpha off -compose CopyOpacity -composite";

const std::vector<uint8_t>& TgaRle32() {
  // The alpha channel comes from the radial gradient in the recipe, which makes the pixels 32-bit.
  // Posterizing leaves areas of equal colour in the other channels.
  static std::vector<uint8_t> b =
      lvbench::ReadFileBytes(lvbench::MagickMake(std::string(kPicture) + " -compress RLE", "rle32.tga"));
  return b;
}
const std::vector<uint8_t>& Pcx24() {
  // A second -alpha off drops the gradient's alpha again, leaving the three colour planes.
  static std::vector<uint8_t> b =
      lvbench::ReadFileBytes(lvbench::MagickMake(std::string(kPicture) + " -alpha off", "rgb24.pcx"));
  return b;
}

// The few entry points of ImageMagick's wand library that a blob decode needs.
struct Wand {
  using Genesis = void (*)();
  using New = void* (*)();
  using Destroy = void* (*)(void*);
  using ReadBlob = unsigned (*)(void*, const void*, size_t);
  using Dim = size_t (*)(void*);
  using Export = unsigned (*)(void*, long, long, size_t, size_t, const char*, int, void*);
  using SetFormat = unsigned (*)(void*, const char*);
  // These stay null until the constructor finds them; nothing may be called through them unless ok
  // is true.
  New newWand = nullptr;
  Destroy destroy = nullptr;
  ReadBlob readBlob = nullptr;
  Dim width = nullptr, height = nullptr;
  Export exportPixels = nullptr;
  SetFormat setFormat = nullptr;
  bool ok = false;

  Wand() {
    // The handle is not closed, since the pointers taken from it are used until the program ends.
    void* lib = dlopen("libMagickWand-6.Q16.so.6", RTLD_NOW);
    if (!lib) return;
    auto genesis = reinterpret_cast<Genesis>(dlsym(lib, "MagickWandGenesis"));
    newWand = reinterpret_cast<New>(dlsym(lib, "NewMagickWand"));
    destroy = reinterpret_cast<Destroy>(dlsym(lib, "DestroyMagickWand"));
    readBlob = reinterpret_cast<ReadBlob>(dlsym(lib, "MagickReadImageBlob"));
    width = reinterpret_cast<Dim>(dlsym(lib, "MagickGetImageWidth"));
    height = reinterpret_cast<Dim>(dlsym(lib, "MagickGetImageHeight"));
    exportPixels = reinterpret_cast<Export>(dlsym(lib, "MagickExportImagePixels"));
    setFormat = reinterpret_cast<SetFormat>(dlsym(lib, "MagickSetFormat"));
    // A single absent symbol leaves ok false, so Decode needs no checks of its own for null
    // pointers.
    ok = setFormat && genesis && newWand && destroy && readBlob && width && height && exportPixels;
    // The library has to be initialised before the first wand is created.
    if (ok) genesis();
  }
  // Decodes to 8-bit RGBA, as a viewer would take the pixels.
  // Targa has no signature: the format is named up front.
  bool Decode(const std::vector<uint8_t>& bytes, const char* format, std::vector<uint8_t>& out) {
    // A new wand for each decode, destroyed below on success and failure alike, so no image is
    // left over for the next pass.
    void* w = newWand();
    bool good = setFormat(w, format) != 0 && readBlob(w, bytes.data(), bytes.size()) != 0;
    if (good) {
      size_t cx = width(w), cy = height(w);
      // Four bytes a pixel: 1600 * 1200 * 4 = 7680000. The buffer must have its full size before
      // the export, which writes straight into it.
      out.resize(cx * cy * 4);
      good = exportPixels(w, 0, 0, cx, cy, "RGBA", /*CharPixel*/ 1, out.data()) != 0;
    }
    destroy(w);
    return good;
  }
};

Wand& Magick() {
  // Built at the first call, so the library is loaded and initialised once and shared by both
  // formats.
  static Wand w;
  return w;
}

template <const std::vector<uint8_t>& (*Input)()>
void Ours(benchmark::State& st, TIOFileType code) {
  // Fetched before the loop, so making and reading the file is not timed.
  const auto& bytes = Input();
  for (auto _ : st) {
    TLvBitmap bmp;
    TImageIO io(&bmp);
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    // The format code is given by the caller, so the load does not depend on recognising the file
    // from its content.
    if (!io.LoadFromStreamFormatOp(s, code)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

template <const std::vector<uint8_t>& (*Input)()>
void ImageMagick(benchmark::State& st, const char* format) {
  if (!Magick().ok) {
    st.SkipWithError("libMagickWand-6.Q16 not found");
    return;
  }
  // Lives outside the loop: after the first pass the resize in Decode finds the memory already
  // there.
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
    // The final 0 keeps the file's own number of channels, so no conversion is added to the
    // decode.
    stbi_uc* p = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 0);
    if (!p) st.SkipWithError("stb failed");
    benchmark::DoNotOptimize(p);
    // stb_image allocates a new buffer for each load and leaves it to the caller to free.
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
