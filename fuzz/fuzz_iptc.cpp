// IIM parsing on arbitrary bytes: every item must lie inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imageio/iptc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past it is caught.
  std::vector<uint8_t> buf(data, data + size);
  TLvIPTCInfoList l;
  bool any = l.LoadFromStandardBuffer(buf.data(), static_cast<int64_t>(buf.size()));
  if (any != (l.Count() > 0)) std::abort();
  size_t total = 0;
  for (int i = 0; i < l.Count(); ++i) {
    total += l.Data(i)->size();
    (void)l.StringItem(i);
  }
  if (total > size) std::abort();
  TLvIPTCInfoList copy;
  copy.Assign(l);
  if (copy.Count() != l.Count()) std::abort();
  return 0;
}
