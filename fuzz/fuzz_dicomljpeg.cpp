// The lossless JPEG decoder on a code stream in memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imageio/formats/dicom/ljpeg.h"

namespace {

struct Sum : TLvLosslessJPEGDecoder::RowSink {
  size_t n = 0;
  unsigned sum = 0;
  void Row(int, const uint16_t* s) override {
    for (size_t i = 0; i < n; ++i) sum += s[i];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvLosslessJPEGDecoder dec;
  std::string err;
  if (!dec.ReadHeaders(data, size, err)) return 0;
  const auto& f = dec.Frame();
  // A frame far larger than its data would only time out.
  if (int64_t(f.Width) * f.Height > 4'000'000) return 0;
  Sum sink;
  sink.n = size_t(f.Width) * size_t(f.Components);
  int rows = 0;
  dec.Decode(sink, rows, err);
  return sink.sum == 0xFFFFFFFF;
}
