// A 24-megapixel RGB PNG load against a bare libpng row-by-row decode, Qt's image reader
// and stb_image, all from the same bytes in memory.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stb_image.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#ifdef LORVANE_BENCH_QT
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#endif

#include "imageio/bitmap.h"
#include "imageio/formats/png.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "support/benchutil.h"

namespace {

// Loads one generated RGB PNG with our reader, from memory and from the file, and with libpng,
// stb_image and, where built in, Qt. The picture is made on first use and its bytes are kept for
// the whole run, so the in-memory decoders share one input. BareLibpng sets the floor with a plain
// row loop fed by MemRead. Settings gives all the benchmarks the same repetitions and adds the
// minimum to their statistics.
constexpr int kWidth = 6000, kHeight = 4000;

// A photograph-like picture: smooth colour with grain, so that inflate and the filters both
// have work, as in a real photo.
const std::string& PicturePath() {
  // The two defines pin the file to 8-bit RGB; left to itself the encoder may choose another
  // colour type.
  static std::string path = lvbench::MagickMake(
      "-seed 3 -size 6000x4000 gradient:'#2060a0'-'#e0a040' -attenuate 0.4 +noise Gaussian "
      "-define png:color-type=2 -define png:bit-depth=8",
      "rgb24mp.png");
  return path;
}

const std::vector<uint8_t>& Picture() { return lvbench::FileBytes(PicturePath()); }

void BM_Lorvane(benchmark::State& state) {
  const auto& bytes = Picture();
  TLvBitmap bmp;
  for (auto _ : state) {
    TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TIOParams params;
    lvbench::TReadProgress prog;
    ReadPNGStream(s, &bmp, params, prog.Rec, false);
    if (prog.Aborting || bmp.Width() != kWidth) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.GetScanline(kHeight - 1)[0]);
  }
}

// The way the Open command reads: from the file (in the page cache after the first run).
void BM_LorvaneFile(benchmark::State& state) {
  Picture();
  TLvBitmap bmp;
  for (auto _ : state) {
    TLvFileStream s(PicturePath());
    TIOParams params;
    lvbench::TReadProgress prog;
    ReadPNGStream(s, &bmp, params, prog.Rec, false);
    if (prog.Aborting || bmp.Width() != kWidth) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.GetScanline(kHeight - 1)[0]);
  }
}

struct MemSource {
  const uint8_t* data;
  size_t size, pos;
};

void MemRead(png_structp png, png_bytep out, size_t n) {
  auto* m = static_cast<MemSource*>(png_get_io_ptr(png));
  // pos does not pass size, so the subtraction cannot wrap. With 5 bytes left and 8 wanted,
  // png_error jumps back to the setjmp in BareLibpng and does not return here.
  if (m->size - m->pos < n) png_error(png, "short");
  std::memcpy(out, m->data + m->pos, n);
  m->pos += n;
}

// libpng alone: no metadata scan, no transformations, rows into one preallocated image.
bool BareLibpng(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& image) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemSource src{bytes.data(), bytes.size(), 0};
  // Errors raised by the libpng calls below land here a second time with a nonzero value, so the
  // structures are freed in one place. It has to be set before the first of those calls.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, MemRead);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // For this picture 6000 * 3 = 18000 bytes a row, 72000000 for the image. The caller keeps the
  // buffer between passes, so later resizes allocate nothing.
  size_t rowBytes = png_get_rowbytes(png, info);
  image.resize(rowBytes * h);
  // One call a row is enough for a picture without interlacing, which would need several passes
  // over the rows.
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, image.data() + y * rowBytes, nullptr);
  // Reads on to the end chunk, so the rest of the file is handled too and not just the pixels.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return w == kWidth;
}

void BM_LibpngRows(benchmark::State& state) {
  const auto& bytes = Picture();
  std::vector<uint8_t> image;
  for (auto _ : state) {
    if (!BareLibpng(bytes, image)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.data());
  }
}

void BM_StbImage(benchmark::State& state) {
  const auto& bytes = Picture();
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    // The final 3 asks for RGB, the layout the file already has.
    stbi_uc* p = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 3);
    if (!p || w != kWidth) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
    stbi_image_free(p);
  }
}

// The machine is shared: the fastest of several runs is the figure least bent by others.
void Settings(benchmark::internal::Benchmark* b) {
  // Seven repetitions, with only the aggregates printed; the minimum is not among the library's
  // standard ones and is added below.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

#ifdef LORVANE_BENCH_QT
void BM_QImageReader(benchmark::State& state) {
  const auto& bytes = Picture();
  // Zero switches off Qt's cap on the memory of a decoded image, so a picture this large cannot be
  // refused for its size.
  QImageReader::setAllocationLimit(0);
  // Wraps the bytes without copying them; they must outlive data, which the static buffer in
  // Picture ensures.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  for (auto _ : state) {
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    QImage img = reader.read();
    if (img.width() != kWidth) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_QImageReader)->Apply(Settings);
#endif

BENCHMARK(BM_Lorvane)->Apply(Settings);
BENCHMARK(BM_LorvaneFile)->Apply(Settings);
BENCHMARK(BM_LibpngRows)->Apply(Settings);
BENCHMARK(BM_StbImage)->Apply(Settings);

}  // namespace

BENCHMARK_MAIN();
