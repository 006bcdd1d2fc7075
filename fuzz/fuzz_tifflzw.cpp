// The LZW decoders of TIFF strips alone, new style and old style, into outputs of several
// sizes. The first byte chooses; the rest is the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imageio/formats/tiff/tiffcodecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cap = size_t(1) << (data[0] & 15);
  std::vector<uint8_t> in(data + 1, data + size);
  in.resize(in.size() + kTIFFBlockSlack, 0);
  std::vector<uint8_t> out(cap);
  const size_t n = size - 1;
  if (data[0] & 0x10) TIFFDecodeOldStyleLZW(in.data(), n, out.data(), cap);
  else TIFFDecodeLZW(in.data(), n, out.data(), cap);
  return 0;
}
