// Content detection on arbitrary bytes: every test must stay inside the stream, leave the
// position where it found it, and answer a code.
#include <cstdint>
#include <cstdlib>

#include "imageio/registry.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 4'000'000;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
  // Also from an offset, as when a picture sits inside another stream.
  int64_t start = size > 0 ? data[0] % 4 : 0;
  if (start > static_cast<int64_t>(size)) start = 0;
  s.SetPosition(start);
  TIOFileType t = DetectStreamFormat(s);
  if (s.Position() != start) std::abort();
  (void)t;
  for (auto test : {&IsTGAStream, &IsPXMStream, &IsJP2Stream, &IsJ2KStream, &IsDCXStream, &IsPSDStream}) {
    test(s);
    if (s.Position() != start) std::abort();
  }
  return 0;
}
