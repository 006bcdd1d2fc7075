// The PNG load: metadata scan, decode of every colour type, transparency and the
// after-steps' inputs. The two low bits of the last byte pick native delivery and the kind
// of stream, so one corpus covers every path.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/png.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

namespace {
// A stream of no known kind, as a file is: the reader puts its own buffer in front.
class OtherStream : public TLvStream {
 public:
  OtherStream(const uint8_t* data, size_t size) : mem_(data, static_cast<int64_t>(size)) {}
  int64_t Read(void* buffer, int64_t count) override { return mem_.Read(buffer, count); }
  int64_t Seek(int64_t offset, TLvSeekOrigin origin) override { return mem_.Seek(offset, origin); }
  int64_t Size() override { return mem_.Size(); }

 private:
  TLvReadOnlyMemoryStream mem_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvReadOnlyMemoryStream memory(data, static_cast<int64_t>(size));
  OtherStream other(data, size);
  const uint8_t last = size > 0 ? data[size - 1] : 0;
  TLvStream& stream = (last & 2) ? static_cast<TLvStream&>(other) : memory;
  TLvBitmap bitmap;
  TIOParams params;
  params.NativePixelFormat = last & 1;
  bool aborting = false;
  TProgressRec progress;
  // The reasons are built too, so that their words are fuzzed with the rest.
  TLvLoadStatus status;
  InitProgress(progress, nullptr, &aborting, nullptr, &status);
  try {
    ReadPNGStream(stream, &bitmap, params, progress, false);
  } catch (const ELvException&) {
  }
  if (!bitmap.IsEmpty()) {
    unsigned sum = LvFuzzTouchShown(bitmap);
    asm volatile("" : : "r"(sum));
  }
  return 0;
}
