// Reading the directories and tags of a 500-page TIFF: our parameter probe against libtiff.
//
// BM_ParamsFromFile_500 / BM_libtiff_500: open the file, count the pages and read the tags
// of the first page (what the probe reports). BM_*_AllPages: the tags of every page.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "imageio/formats/tiff/tiff.h"
#include "imageio/imageio.h"
#include "support/benchutil.h"

namespace {

constexpr int kPages = 500;

const std::string& File() {
  static const std::string path = [] {
    std::string p = lvbench::TempPath("pages500.tif");
    TIFF* t = TIFFOpen(p.c_str(), "w");
    std::vector<uint8_t> row(16 * 3, 0x40);
    for (int i = 0; i < kPages; ++i) {
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(t, TIFFTAG_PAGENUMBER, i, kPages);
      std::string d = "page " + std::to_string(i);
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, d.c_str());
      TIFFSetField(t, TIFFTAG_PAGENAME, d.c_str());
      for (int y = 0; y < 8; ++y) TIFFWriteScanline(t, row.data(), y, 0);
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return p;
  }();
  return path;
}

// The tags our record reports for a page, read the libtiff way.
int64_t LibtiffTags(TIFF* t) {
  uint32_t w = 0, h = 0;
  uint16_t bps = 0, spp = 0, comp = 0, photo = 0, planar = 0, orient = 1, unit = 0, pn = 0, pc = 0;
  float xr = 0, yr = 0;
  char* desc = nullptr;
  char* name = nullptr;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &comp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orient);
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr);
  TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetField(t, TIFFTAG_PAGENUMBER, &pn, &pc);
  TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc);
  TIFFGetField(t, TIFFTAG_PAGENAME, &name);
  return int64_t(w) + h + bps + spp + comp + photo + planar + orient + unit + pn + pc + int64_t(xr + yr) +
         (desc ? desc[0] : 0) + (name ? name[0] : 0);
}

void Quiet() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

void BM_ParamsFromFile_500(benchmark::State& state) {
  const std::string& f = File();
  for (auto _ : state) {
    TImageIO io;
    bool ok = io.ParamsFromFile(f, ioTIFF);
    if (!ok || io.Params.ImageCount() != kPages) state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(io.Params.Width);
  }
}
BENCHMARK(BM_ParamsFromFile_500);

void BM_libtiff_500(benchmark::State& state) {
  Quiet();
  const std::string& f = File();
  for (auto _ : state) {
    TIFF* t = TIFFOpen(f.c_str(), "r");
    tdir_t n = TIFFNumberOfDirectories(t);
    if (n != kPages) state.SkipWithError("libtiff count");
    benchmark::DoNotOptimize(LibtiffTags(t));
    TIFFClose(t);
  }
}
BENCHMARK(BM_libtiff_500);

void BM_Reader_AllPages(benchmark::State& state) {
  const std::string& f = File();
  for (auto _ : state) {
    TLvFileStream fs(f);
    TLvBufferedReadStream s(fs, 8192, false);
    for (int i = 0; i < kPages; ++i) {
      TIOParams p;
      p.SetTIFF_ImageIndex(i);
      bool ab = false;
      TProgressRec pr;
      pr.Aborting = &ab;
      std::unique_ptr<TLvMask> alpha;
      int numi = 0;
      s.Seek(0, soBeginning);
      ReadTIFFStream(nullptr, s, numi, nullptr, false, false, true, true, alpha, true, pr, p);
      benchmark::DoNotOptimize(p.Width);
    }
  }
}
BENCHMARK(BM_Reader_AllPages)->Unit(benchmark::kMillisecond);

void BM_libtiff_AllPages(benchmark::State& state) {
  Quiet();
  const std::string& f = File();
  for (auto _ : state) {
    TIFF* t = TIFFOpen(f.c_str(), "r");
    benchmark::DoNotOptimize(TIFFNumberOfDirectories(t));
    int64_t sum = 0;
    do {
      sum += LibtiffTags(t);
    } while (TIFFReadDirectory(t));
    benchmark::DoNotOptimize(sum);
    TIFFClose(t);
  }
}
BENCHMARK(BM_libtiff_AllPages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
