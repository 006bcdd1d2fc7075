// An uncompressed 24-bit 6000 x 4000 bitmap loaded from memory, against memcpy of the same
// bytes and against the in-process peers stb_image and Qt's image reader.
#include <benchmark/benchmark.h>
#include <stb_image.h>

#include <cstring>
#include <memory>
#include <vector>

#include "imageio/formats/bmp.h"
#include "imageio/imageio.h"
#include "imageio/stream.h"

#ifdef LORVANE_BENCH_QT
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#endif

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A bottom-up 24-bit file with a 40-byte header, filled with a pattern that varies along
// both axes.
const std::vector<uint8_t>& Bmp24() {
  static std::vector<uint8_t> file = [] {
    const uint32_t stride = (kWidth * 3 + 3) & ~3u;
    const uint32_t dataSize = stride * kHeight;
    std::vector<uint8_t> f(54 + size_t(dataSize), 0);
    f[0] = 'B';
    f[1] = 'M';
    Put32(&f[2], uint32_t(f.size()));
    Put32(&f[10], 54);
    Put32(&f[14], 40);
    Put32(&f[18], kWidth);
    Put32(&f[22], kHeight);
    f[26] = 1;
    f[28] = 24;
    Put32(&f[34], dataSize);
    Put32(&f[38], 2835);
    Put32(&f[42], 2835);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* r = &f[54 + size_t(y) * stride];
      for (int x = 0; x < kWidth; ++x) {
        r[3 * x] = uint8_t(x * 7 + y);
        r[3 * x + 1] = uint8_t(x ^ y);
        r[3 * x + 2] = uint8_t(y * 3 - x);
      }
    }
    return f;
  }();
  return file;
}

void Read(TLvBitmap& bmp, benchmark::State& st) {
  const auto& bytes = Bmp24();
  TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, nullptr);
  std::unique_ptr<TLvMask> mask;
  ReadBMPStream(s, &bmp, 0, params, progress, false, false, mask, false);
  if (aborting || bmp.Width() != kWidth) st.SkipWithError("load failed");
  benchmark::DoNotOptimize(bmp.GetScanline(0));
}

void SetBytes(benchmark::State& st) {
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(Bmp24().size()));
}

void BM_BMP24_memcpy(benchmark::State& st) {
  const auto& bytes = Bmp24();
  std::vector<uint8_t> dst(bytes.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

// Each load into a new container, as the peers allocate anew each time.
void BM_BMP24_Lorvane(benchmark::State& st) {
  for (auto _ : st) {
    TLvBitmap bmp;
    Read(bmp, st);
  }
  SetBytes(st);
}

// Loads into a container that already has the size, as a view showing pictures of one
// size keeps its storage (and as memcpy writes into an existing buffer).
void BM_BMP24_Lorvane_SameContainer(benchmark::State& st) {
  TLvBitmap bmp;
  for (auto _ : st) Read(bmp, st);
  SetBytes(st);
}

// Through the loading front, into a new container each time.
void BM_BMP24_Lorvane_LoadFromStream(benchmark::State& st) {
  const auto& bytes = Bmp24();
  for (auto _ : st) {
    TLvBitmap bmp;
    TImageIO io(&bmp);
    TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
    if (!io.LoadFromStreamBMP(s)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  SetBytes(st);
}

void BM_BMP24_stb(benchmark::State& st) {
  const auto& bytes = Bmp24();
  for (auto _ : st) {
    int w, h, n;
    stbi_uc* p = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 0);
    if (!p || w != kWidth) st.SkipWithError("stb failed");
    benchmark::DoNotOptimize(p);
    stbi_image_free(p);
  }
  SetBytes(st);
}

#ifdef LORVANE_BENCH_QT
void BM_BMP24_Qt(benchmark::State& st) {
  const auto& bytes = Bmp24();
  const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                  qsizetype(bytes.size()));
  QImageReader::setAllocationLimit(0);
  for (auto _ : st) {
    QBuffer buf;
    buf.setData(data);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "bmp");
    QImage img = reader.read();
    if (img.width() != kWidth) st.SkipWithError("Qt failed");
    benchmark::DoNotOptimize(img.constBits());
  }
  SetBytes(st);
}
BENCHMARK(BM_BMP24_Qt)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_BMP24_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BMP24_Lorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BMP24_Lorvane_SameContainer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BMP24_Lorvane_LoadFromStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BMP24_stb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
