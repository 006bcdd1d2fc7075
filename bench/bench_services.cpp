// The whole-format services against the tools of the same libraries, in one run:
//   frame N of a one-minute 1080p H.264 video   vs  ffmpeg -ss (exact seeking) to that frame
//   a PDF page at 300 dpi                        vs  pdftoppm at the same size
//   a 12-megapixel HEIC photo                    vs  heif-convert (to Y4M, its cheapest output,
//                                                    and to PNG)
// The peers run as processes and write their output to a file; their start-up is part of
// their time, as it is part of a user's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "support/benchutil.h"

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// 60 s at 25 frames a second, a key frame every 250 frames.
const std::string& Video() {
  static const std::string path = [] {
    std::string p = lvbench::TempPath("minute.mp4");
    Sh("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -c:v libx264 -preset veryfast "
       "-g 250 -pix_fmt yuv420p " + Q(p));
    return p;
  }();
  return path;
}
constexpr int kFrame = 1124;  // 124 frames after the key frame at 1000

// An A4 page of 400 filled and stroked curves in many colours: vector work, as drawings
// and charts are.
const std::string& Pdf() {
  static const std::string path = [] {
    std::string content;
    unsigned seed = 12345;
    auto rnd = [&seed](int n) {
      seed = seed * 1103515245u + 12345u;
      return int((seed >> 8) % unsigned(n));
    };
    char buf[256];
    for (int i = 0; i < 400; ++i) {
      const int x = rnd(595), y = rnd(842), r = 5 + rnd(60);
      std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f rg %.2f %.2f %.2f RG %d %d m %d %d %d %d %d %d c %d %d %d %d %d %d c B\n",
                    rnd(100) / 100.0, rnd(100) / 100.0, rnd(100) / 100.0, rnd(100) / 100.0, rnd(100) / 100.0,
                    rnd(100) / 100.0, x, y, x + r, y + r, x + 2 * r, y - r, x + r, y - 2 * r, x, y - r, x - r, y + r, x, y);
      content += buf;
    }
    std::string objs[4] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
                           "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
    std::string out = "%PDF-1.4\n";
    std::string xref = "xref\n0 5\n0000000000 65535 f \n";
    for (int i = 0; i < 4; ++i) {
      std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", out.size());
      xref += buf;
      out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const size_t at = out.size();
    out += xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    std::string p = lvbench::TempPath("page.pdf");
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + p);
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

const std::string& Heic() {
  static const std::string path = [] {
    std::string png = lvbench::MagickMake("-size 4000x3000 gradient:orange-navy -attenuate 0.4 +noise Gaussian "
                                          "-define png:color-type=2 -depth 8", "photo.png");
    std::string p = lvbench::TempPath("photo.heic");
    Sh("heif-enc -q 80 " + Q(png) + " -o " + Q(p) + " >/dev/null 2>&1");
    return p;
  }();
  return path;
}

void LoadOurs(benchmark::State& state, const std::string& path, int index) {
  for (auto _ : state) {
    TLvBitmap bmp;
    TImageIO io(&bmp);
    io.Params.SetImageIndex(index);
    if (!io.LoadFromFile(path, true)) {
      state.SkipWithError(io.LoadStatus().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

void Peer(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) Sh(cmd);
}

void BM_Video_Lorvane(benchmark::State& s) { LoadOurs(s, Video(), kFrame); }
void BM_Video_FfmpegSeek(benchmark::State& s) {
  char t[32];
  std::snprintf(t, sizeof t, "%.2f", kFrame / 25.0);
  Peer(s, "ffmpeg -loglevel error -y -ss " + std::string(t) + " -i " + Q(Video()) +
              " -frames:v 1 -f rawvideo -pix_fmt bgr24 " + Q(lvbench::TempPath("frame.raw")));
}
void BM_Pdf_Lorvane(benchmark::State& s) { LoadOurs(s, Pdf(), 0); }
void BM_Pdf_Pdftoppm(benchmark::State& s) {
  Peer(s, "pdftoppm -r 300 -singlefile " + Q(Pdf()) + " " + Q(lvbench::TempPath("page")));
}
void BM_Heic_Lorvane(benchmark::State& s) { LoadOurs(s, Heic(), 0); }
void BM_Heic_HeifConvertY4M(benchmark::State& s) {
  Peer(s, "heif-convert " + Q(Heic()) + " " + Q(lvbench::TempPath("photo.y4m")) + " >/dev/null");
}
void BM_Heic_HeifConvertPNG(benchmark::State& s) {
  Peer(s, "heif-convert " + Q(Heic()) + " " + Q(lvbench::TempPath("photo-out.png")) + " >/dev/null");
}

}  // namespace

BENCHMARK(BM_Video_Lorvane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Video_FfmpegSeek)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Pdf_Lorvane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Pdf_Pdftoppm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Heic_Lorvane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Heic_HeifConvertY4M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Heic_HeifConvertPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
