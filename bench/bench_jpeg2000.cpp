// A 24-megapixel lossless RGB JP2 (written once a run by opj_compress) decoded by our reader
// with 1 and 4 threads, against the opj_decompress tool with the same thread counts (its whole
// run, output written to a raw file in the run's folder) and against OpenJPEG's decode alone
// in this process (what the tool spends before it writes).
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/formats/jpeg2000.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"
#include "support/benchutil.h"

namespace {

// Times one 6000 x 4000 picture decoded by three routes, each registered with 1 and 4 threads. The
// first use of the picture creates it: ImageMagick writes a PPM and opj_compress turns that into
// the JP2. The two in-process benchmarks then decode the same bytes from memory, while the tool
// opens the file by its path. The Mem callbacks let OpenJPEG walk through those bytes as a stream.
constexpr int kWidth = 6000, kHeight = 4000;

// The static initialiser runs the two external commands once per process, and later calls return
// the stored path. A failed compression aborts the whole run, since no benchmark here has anything
// to decode without the file.
const std::string& PicturePath() {
  static std::string path = [] {
    const std::string ppm = lvbench::MagickMake(
        "-seed 5 -size 6000x4000 gradient:'#3070b0'-'#d09050' -attenuate 0.3 +noise Gaussian -depth 8",
        "rgb24mp.ppm");
    const std::string jp2 = lvbench::TempPath("rgb24mp.jp2");
    if (std::system(("opj_compress -i " + ppm + " -o " + jp2 + " >/dev/null 2>&1").c_str()) != 0) std::abort();
    return jp2;
  }();
  return path;
}

const std::vector<uint8_t>& Picture() { return lvbench::FileBytes(PicturePath()); }

void BM_Lorvane(benchmark::State& state) {
  const auto& bytes = Picture();
  // The thread count reaches the reader through a process-wide setting, so it is set before the
  // loop and put back to 0 afterwards; otherwise the last count would carry over to later code.
  LvGlobalSettings().JPEG2000Threads = static_cast<int>(state.range(0));
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  for (auto _ : state) {
    TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TIOParams params;
    lvbench::TReadProgress prog;
    ReadJ2000Stream(s, &bmp, params, false, prog.Rec);
    if (prog.Aborting || bmp.Width() != kWidth) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.GetScanline(kHeight - 1)[0]);
  }
  LvGlobalSettings().JPEG2000Threads = 0;
}
// Real time is needed because the default CPU time covers the main thread only and would miss work
// done on decoder threads.
BENCHMARK(BM_Lorvane)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tool as a user runs it.
void BM_OpjDecompressTool(benchmark::State& state) {
  const std::string in = PicturePath();
  const std::string out = lvbench::TempPath("opj-out.raw");
  const std::string cmd = "opj_decompress -i " + in + " -o " + out + " -threads " + std::to_string(state.range(0)) +
                          " >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("opj_decompress failed");
  std::remove(out.c_str());
}
BENCHMARK(BM_OpjDecompressTool)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Mem {
  const uint8_t* data;
  size_t size, pos;
};

OPJ_SIZE_T MemRead(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<Mem*>(user);
  // OpenJPEG takes -1, not 0, as the end of the stream. With 10 bytes and pos at 8, a request for
  // 4 copies 2 and the next call returns -1.
  if (m->pos >= m->size) return static_cast<OPJ_SIZE_T>(-1);
  n = std::min(n, m->size - m->pos);
  std::copy(m->data + m->pos, m->data + m->pos + n, static_cast<uint8_t*>(buf));
  m->pos += n;
  return n;
}
OPJ_OFF_T MemSkip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<Mem*>(user);
  m->pos = std::min<size_t>(m->size, m->pos + n);
  return n;
}
OPJ_BOOL MemSeek(OPJ_OFF_T to, void* user) {
  static_cast<Mem*>(user)->pos = static_cast<size_t>(to);
  return OPJ_TRUE;
}

// OpenJPEG's decode alone, as the tool calls it: header, decode, end; no conversion.
void BM_OpenJPEGDecodeOnly(benchmark::State& state) {
  const auto& bytes = Picture();
  for (auto _ : state) {
    // A new Mem puts every pass back at byte 0. The stream keeps only its address, so it must
    // outlive the stream; the null free function leaves its ownership here.
    Mem m{bytes.data(), bytes.size(), 0};
    opj_stream_t* s = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_stream_set_user_data(s, &m, nullptr);
    opj_stream_set_user_data_length(s, bytes.size());
    opj_stream_set_read_function(s, MemRead);
    opj_stream_set_skip_function(s, MemSkip);
    opj_stream_set_seek_function(s, MemSeek);
    opj_codec_t* c = opj_create_decompress(OPJ_CODEC_JP2);
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    opj_setup_decoder(c, &p);
    // The thread count has to be set after the decoder's setup and before the header is read.
    opj_codec_set_threads(c, static_cast<int>(state.range(0)));
    opj_image_t* img = nullptr;
    if (!opj_read_header(s, c, &img) || !opj_decode(c, s, img) || !opj_end_decompress(c, s))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(img);
    opj_image_destroy(img);
    opj_destroy_codec(c);
    opj_stream_destroy(s);
  }
}
BENCHMARK(BM_OpenJPEGDecodeOnly)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
