// The RLE fragment decoder: header and every segment into planes of the size the first two
// bytes choose.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/formats/dicom/rle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t plane = size_t(data[0] + 1) * size_t(data[1] + 1);
  data += 2;
  size -= 2;
  TLvDicomRLEHeader h;
  std::string err;
  if (!DicomReadRLEHeader(data, size, h, err)) return 0;
  std::vector<uint8_t> out(plane);
  unsigned sum = 0;
  for (int k = 0; k < h.Segments; ++k) {
    size_t b, e;
    DicomRLESegment(h, size, k, b, e);
    const size_t got = DicomUnpackRLESegment(data + b, e - b, out.data(), out.size());
    for (size_t i = 0; i < got; ++i) sum += out[i];
  }
  return sum == 0xFFFFFFFF;
}
