// Palette lookup tables: the segmented expansion and the plain fill, with the descriptor
// taken from the first bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/formats/dicom/palette.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int entries = data[0] | data[1] << 8;
  const int first = data[2] | data[3] << 8;
  const int depth = data[4] & 1 ? 8 : (data[4] & 2 ? 16 : data[4]);
  const bool big = data[5] & 1;
  std::vector<uint16_t> map;
  std::string err;
  DicomExpandSegmentedPalette(data + 6, size - 6, depth, big, entries == 0 ? 65536 : entries, first, map, err);
  unsigned sum = 0;
  for (uint16_t v : map) sum += v;
  DicomFillPalette(data + 6, size - 6, big, entries, first, map);
  for (uint16_t v : map) sum += v;
  return sum == 0xFFFFFFFF;
}
