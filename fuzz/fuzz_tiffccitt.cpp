// The CCITT fax decoder alone. The first three bytes choose the coding, the bit order and
// the width; the rest is the block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/formats/tiff/tiffccitt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  TTIFFFaxParams p;
  p.Compression = 2 + data[0] % 3;
  p.T4Options = (data[0] >> 2) & 5;
  p.FillOrder = (data[0] & 0x80) ? 2 : 1;
  p.Width = 1 + ((data[1] | data[2] << 8) % 3000);
  const int rows = 1 + (data[0] >> 4 & 7) * 9;
  const size_t rowBytes = size_t(p.Width + 7) / 8;
  std::vector<uint8_t> out(rowBytes * rows);
  TIFFDecodeFax(p, data + 3, size - 3, out.data(), rowBytes, rows);
  return 0;
}
