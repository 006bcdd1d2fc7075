// DICOM: one frame of a long uncompressed CT series against dcmj2pnm writing it, the header
// probe of the same file, a 2048 x 2048 16-bit lossless JPEG frame against dcmtk's decoder of
// it (in this process), and the peak memory of a frame load in a child process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdijg16.h"
#include "imageio/formats/dicom/dicom.h"
#include "imageio/formats/dicom/ljpeg.h"
#include "imageio/stream.h"
#include "support/benchutil.h"

namespace {

// Times the DICOM reader on two generated inputs, an uncompressed series and one lossless JPEG
// frame, next to DCMTK doing comparable work. Each input is built on first use from raw pixels and
// command-line tools, and its path is kept in a function-local static; an empty path makes the
// benchmarks skip. LoadFrame is the shared route into the reader for whole frames, timed or
// measured for memory. For memory the program starts itself again with --peak-load, main hands
// that run to PeakLoadChild, and the number it prints comes back through a pipe.
constexpr int kSide = 512, kFrames = 300, kBigSide = 2048;

// Builds the file in up to three steps: raw samples, a text dump that points at them, then
// dump2dcm and the optional packer. Returns an empty string when a tool fails; the callers keep
// that result for the whole run, so a failure is not retried.
std::string MakeFile(const std::string& name, int w, int h, int frames, const char* packer) {
  const std::string raw = lvbench::TempPath(name + ".raw"), dump = lvbench::TempPath(name + ".dump");
  const std::string out = lvbench::TempPath(name + ".dcm");
  {
    std::ofstream r(raw, std::ios::binary);
    std::vector<uint16_t> row(static_cast<size_t>(w));
    for (int f = 0; f < frames; ++f)
      for (int y = 0; y < h; ++y) {
        // A body-like disc of soft values with noise and an air background.
        for (int x = 0; x < w; ++x) {
          const int dx = x - w / 2, dy = y - h / 2;
          // For w = 512 the bound is 262144 / 6 = 43690, a disc of radius about 209 pixels around
          // the centre.
          const bool inside = dx * dx + dy * dy < (w * w) / 6;
          // The largest sample is 1000 + 96 + 30 = 1126 and the background is 24 to 28, so every
          // value fits the 12 stored bits declared in the dump.
          row[size_t(x)] = uint16_t(inside ? 1000 + ((x * 7 + y * 13 + f * 3) % 97) + (x * y) % 31 : 24 + (x + y) % 5);
        }
        r.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size() * 2));
      }
  }
  std::ofstream d(dump);
  // Rows, columns and frame count must agree with the raw file, which the pixel data element pulls
  // in by name. With slope 1 and intercept -1024, a stored 1000 stands for -24.
  d << "(0008,0016) UI =CTImageStorage\n(0008,0018) UI [1.2.3.4]\n(0028,0002) US 1\n"
    << "(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [" << frames << "]\n(0028,0010) US " << h
    << "\n(0028,0011) US " << w << "\n(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n"
    << "(0028,0103) US 0\n(0028,1050) DS [40]\n(0028,1051) DS [400]\n(0028,1052) DS [-1024]\n"
    << "(0028,1053) DS [1]\n(7fe0,0010) OW =" << raw << "\n";
  // Closing flushes the text to disk; dump2dcm opens the file by name on the next line and must
  // find it whole.
  d.close();
  if (std::system(("dump2dcm +te " + dump + " " + out + " >/dev/null 2>&1").c_str()) != 0) return {};
  // The raw file can go only now, because dump2dcm reads the pixels from it.
  std::remove(raw.c_str());
  if (!packer) return out;
  const std::string packed = lvbench::TempPath(name + "-packed.dcm");
  if (std::system((std::string(packer) + " " + out + " " + packed + " >/dev/null 2>&1").c_str()) != 0) return {};
  std::remove(out.c_str());
  return packed;
}

const std::string& Series() {
  // Holds 512 * 512 * 2 * 300 = 157286400 bytes of pixels. The benchmarks call this in their first
  // check, ahead of the timed loop, so building the file is not measured.
  static std::string f = MakeFile("series", kSide, kSide, kFrames, nullptr);
  return f;
}
const std::string& Lossless() {
  static std::string f = MakeFile("lossless", kBigSide, kBigSide, 1, "dcmcjpeg +e1");
  return f;
}

// A stream that counts the bytes it hands out.
class CountingStream : public TLvStream {
 public:
  // Keeps a reference and owns nothing: the wrapped stream must outlive this one.
  explicit CountingStream(TLvStream& in) : in_(in) {}
  int64_t Read(void* b, int64_t n) override {
    // Counts what was really delivered, not what was asked for. Seeks add nothing, so skipped
    // pixel data stays out of the total.
    const int64_t got = in_.Read(b, n);
    read_ += got;
    return got;
  }
  int64_t Seek(int64_t o, TLvSeekOrigin w) override { return in_.Seek(o, w); }
  int64_t Size() override { return in_.Size(); }
  int64_t BytesRead() const { return read_; }

 private:
  TLvStream& in_;
  int64_t read_ = 0;
};

// Loads one frame, counted from zero, into bmp. Failure comes back through the aborting flag that
// InitProgress ties to the progress record, so the flag has to start as false and outlive the
// read.
bool LoadFrame(const std::string& path, int index, TLvBitmap& bmp) {
  TLvFileStream f(path);
  TIOParams params;
  params.SetImageIndex(index);
  bool aborting = false;
  TProgressRec prog;
  InitProgress(prog, nullptr, &aborting, nullptr);
  ReadDICOMStream(f, params, &bmp, false, prog);
  return !aborting;
}

void SeriesFrame_Lorvane(benchmark::State& st) {
  if (Series().empty()) return st.SkipWithError("dump2dcm missing");
  for (auto _ : st) {
    // A new bitmap for each pass keeps the allocation of the pixels inside the measured time.
    TLvBitmap bmp;
    if (!LoadFrame(Series(), kFrames / 2, bmp)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
}

void SeriesFrame_dcmj2pnm(benchmark::State& st) {
  if (Series().empty()) return st.SkipWithError("dump2dcm missing");
  const std::string out = lvbench::TempPath("frame.pgm");
  // The tool counts frames from 1, hence the + 1: index 150 in LoadFrame is frame 151 here. +Wi 1
  // applies the first window stored in the file.
  const std::string cmd = "dcmj2pnm +F " + std::to_string(kFrames / 2 + 1) + " +Wi 1 " + Series() + " " + out;
  for (auto _ : st)
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("dcmj2pnm failed");
}

void SeriesProbe_Lorvane(benchmark::State& st) {
  if (Series().empty()) return st.SkipWithError("dump2dcm missing");
  int64_t read = 0, size = 0;
  for (auto _ : st) {
    TLvFileStream f(Series());
    CountingStream c(f);
    // Fresh parameters for each pass, so the frame count checked below comes from this read and
    // not from an earlier one.
    TIOParams params;
    bool aborting = false;
    TProgressRec prog;
    InitProgress(prog, nullptr, &aborting, nullptr);
    // A null bitmap together with true asks for the header alone; the counting stream shows how
    // much of the file that took.
    ReadDICOMStream(c, params, nullptr, true, prog);
    if (params.ImageCount() != kFrames) st.SkipWithError("probe failed");
    read = c.BytesRead();
    size = f.Size();
  }
  st.counters["bytes_read"] = double(read);
  st.counters["file_bytes"] = double(size);
}

// The lossless frame's code stream, for both decoders.
std::vector<uint8_t> LosslessFragment() {
  std::vector<uint8_t> b = lvbench::ReadFileBytes(Lossless());
  // The item tag (FFFE,E000) as it lies in a little-endian file. The first item of encapsulated
  // pixel data is the offset table and the second is the first fragment. Only that one is
  // returned, so it must hold the whole frame.
  const uint8_t item[] = {0xFE, 0xFF, 0x00, 0xE0};
  size_t i = 0;
  int seen = 0;
  for (; i + 8 <= b.size(); ++i)
    if (std::equal(item, item + 4, b.begin() + long(i)) && ++seen == 2) break;  // after the offset table
  // The four bytes after the tag are the length, lowest byte first. The top byte is made unsigned
  // before its shift by 24, which could otherwise reach the sign bit of an int. The data starts 8
  // bytes after the tag.
  const uint32_t len = uint32_t(b[i + 4] | b[i + 5] << 8 | b[i + 6] << 16 | uint32_t(b[i + 7]) << 24);
  return std::vector<uint8_t>(b.begin() + long(i + 8), b.begin() + long(i + 8 + len));
}

void Lossless_Lorvane(benchmark::State& st) {
  if (Lossless().empty()) return st.SkipWithError("dcmcjpeg missing");
  for (auto _ : st) {
    TLvBitmap bmp;
    if (!LoadFrame(Lossless(), 0, bmp)) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  // Items are pixels, 2048 * 2048 = 4194304 a pass, so the reported rate is pixels per second for
  // both decoders.
  st.SetItemsProcessed(int64_t(st.iterations()) * kBigSide * kBigSide);
}

void Lossless_dcmtk(benchmark::State& st) {
  if (Lossless().empty()) return st.SkipWithError("dcmcjpeg missing");
  // Cut out once before the loop: the search for the fragment is not part of the decoder's time.
  std::vector<uint8_t> frag = LosslessFragment();
  std::vector<uint16_t> out(size_t(kBigSide) * kBigSide);
  DJCodecParameter cp(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_default, EPC_default);
  for (auto _ : st) {
    // The file is read as ours is, so that both sides pay for the same input.
    std::vector<uint8_t> file = lvbench::ReadFileBytes(Lossless());
    benchmark::DoNotOptimize(file.data());
    // The decoder is built and initialised again for each pass, so no state is carried from one
    // decode to the next.
    DJDecompressIJG16Bit dec(cp, false);
    if (dec.init().bad() || dec.decode(frag.data(), Uint32(frag.size()), reinterpret_cast<Uint8*>(out.data()),
                                       Uint32(out.size() * 2), false).bad())
      st.SkipWithError("dcmtk decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * kBigSide * kBigSide);
}

// Peak resident memory of one load in a fresh process (this program run again), above what
// it held before the load.
double PeakLoadBytes(const std::string& path, int index) {
  // The process number is written out because popen runs a shell, in which /proc/self would no
  // longer mean this program.
  const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --peak-load " + path + " " + std::to_string(index);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double d = -1;
  // A child that printed no number gives -1, the same value it prints itself when the load fails.
  if (std::fscanf(p, "%lf", &d) != 1) d = -1;
  pclose(p);
  return d;
}

int PeakLoadChild(const char* path, int index) {
  rusage before{}, after{};
  // The kernel's figure is a high-water mark that does not fall again, which is why the load needs
  // a process that has not decoded anything before.
  getrusage(RUSAGE_SELF, &before);
  TLvBitmap bmp;
  const bool ok = LoadFrame(path, index, bmp);
  getrusage(RUSAGE_SELF, &after);
  // Linux reports ru_maxrss in units of 1024 bytes: a growth of 8192 is printed as 8388608.
  std::printf("%.0f\n", ok ? double(after.ru_maxrss - before.ru_maxrss) * 1024 : -1.0);
  return ok ? 0 : 1;
}

void PeakMemory(benchmark::State& st, const std::string& path, int index, double frameBytes) {
  if (path.empty()) return st.SkipWithError("input missing");
  double peak = 0;
  for (auto _ : st) peak = PeakLoadBytes(path, index);
  st.counters["peak_MiB"] = peak / (1 << 20);
  st.counters["frame_MiB"] = frameBytes / (1 << 20);
  // Allows a tenth over the frame plus 20 MiB: 20.55 MiB for the 0.5 MiB series frame, 28.8 MiB
  // for the 8 MiB lossless one. It is reported beside the peak and not enforced here.
  st.counters["limit_MiB"] = (1.1 * frameBytes + 20.0 * (1 << 20)) / (1 << 20);
}
void PeakMemory_SeriesFrame(benchmark::State& st) {
  PeakMemory(st, Series(), kFrames / 2, double(kSide) * kSide * 2);
}
void PeakMemory_Lossless(benchmark::State& st) {
  PeakMemory(st, Lossless(), 0, double(kBigSide) * kBigSide * 2);
}

BENCHMARK(SeriesFrame_Lorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(SeriesFrame_dcmj2pnm)->Unit(benchmark::kMillisecond);
BENCHMARK(SeriesProbe_Lorvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lossless_Lorvane)->Unit(benchmark::kMillisecond);
BENCHMARK(Lossless_dcmtk)->Unit(benchmark::kMillisecond);
// One iteration, since each starts a whole process and only the last peak is kept.
BENCHMARK(PeakMemory_SeriesFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakMemory_Lossless)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmark library starts: the child has to load its frame and leave, not
  // run the benchmarks and start children of its own.
  if (argc == 4 && std::string(argv[1]) == "--peak-load") return PeakLoadChild(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
