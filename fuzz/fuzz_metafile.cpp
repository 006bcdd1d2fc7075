// The metafile headers, the record walks and the size rule: our own checks that run before
// any library draws. The first byte picks WMF or EMF; the size rule gets the header's size
// and a target taken from the data.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imageio/services/metafile.h"

namespace {

int64_t Take(const uint8_t* d, size_t n, size_t at) {
  int64_t v = 0;
  for (size_t i = 0; i < 4 && at + i < n; ++i) v |= int64_t(d[at + i]) << (8 * i);
  return int32_t(uint32_t(v));
}

void CheckRule(int64_t w, int64_t h, int64_t W, int64_t H) {
  const TLvMetafileSize s = LvMetafileOutputSize(w, h, W, H, true, 8000, 64000000);
  if (s.Width < 1 || s.Height < 1 || s.Width > 8000 || s.Height > 8000) std::abort();
  // The area rule may leave a rounding's worth above the limit, never more.
  if (double(s.Width) * double(s.Height) > 64000000.0 * 1.001) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool enhanced = data[0] & 1;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  TLvMetafileInfo info;
  std::string why;
  const bool ok = enhanced ? LvReadEMFInfo(d, n, info, why) : LvReadWMFInfo(d, n, info, why);
  if (!ok && why.empty()) std::abort();
  if (ok && !enhanced) {
    // The marked copy must walk as the original did, with the mark's nine records more.
    std::vector<uint8_t> marked = LvWMFWithBoxMark(d, n, info);
    if (!marked.empty()) {
      TLvMetafileInfo again;
      if (!LvReadWMFInfo(marked.data(), marked.size(), again, why) || again.Records != info.Records + 9) std::abort();
    }
  }
  if (ok && info.Width > 0 && info.Height > 0) CheckRule(info.Width, info.Height, Take(data, size, size / 2), Take(data, size, size / 3));
  CheckRule(std::llabs(Take(data, size, 1)) + 1, std::llabs(Take(data, size, 5)) + 1, Take(data, size, 9), Take(data, size, 13));
  return 0;
}
