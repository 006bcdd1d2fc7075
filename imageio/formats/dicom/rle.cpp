/*
 * Splits an RLE fragment into its segments and unpacks them. The header must be read and accepted
 * first, because the segment bounds are taken from its offsets without another check.
 */
#include "rle.h"

#include <cstring>

#include "../../byteorder.h"

bool DicomReadRLEHeader(const uint8_t* frag, size_t len, TLvDicomRLEHeader& h, std::string& error) {
  if (len < 64) {
    error = "The RLE fragment is shorter than its header";
    return false;
  }
  const uint32_t n = LvLoadU32LE(frag);
  if (n < 1 || n > 15) {
    error = "The RLE header names " + std::to_string(n) + " segments";
    return false;
  }
  h.Segments = int(n);
  for (int k = 0; k < 15; ++k) h.Offsets[k] = LvLoadU32LE(frag + 4 + 4 * k);
  for (int k = 0; k < h.Segments; ++k) {
    const uint32_t o = h.Offsets[k];
    // Equal offsets pass and give an empty segment; as offsets never fall or exceed len, begin
    // never passes end.
    if (o < 64 || o > len || (k > 0 && o < h.Offsets[k - 1])) {
      error = "The RLE header gives segment " + std::to_string(k + 1) + " an offset outside the fragment";
      return false;
    }
  }
  return true;
}

void DicomRLESegment(const TLvDicomRLEHeader& h, size_t fragLen, int k, size_t& begin, size_t& end) {
  begin = h.Offsets[k];
  end = k + 1 < h.Segments ? h.Offsets[k + 1] : fragLen;
}

size_t DicomUnpackRLESegment(const uint8_t* src, size_t len, uint8_t* out, size_t need) {
  size_t i = 0, o = 0;
  while (o < need && i < len) {
    // The signed control byte picks the action: 2 copies three bytes, -2 repeats the next byte
    // three times, and -128 does nothing.
    const int8_t n = static_cast<int8_t>(src[i++]);
    if (n >= 0) {
      size_t k = size_t(n) + 1;
      if (k > len - i) k = len - i;
      if (k > need - o) k = need - o;
      std::memcpy(out + o, src + i, k);
      // Steps by the uncut length; if that passes len, the loop ends.
      i += size_t(n) + 1;
      o += k;
    } else if (n != -128) {
      if (i >= len) break;
      size_t k = size_t(1 - n);
      if (k > need - o) k = need - o;
      std::memset(out + o, src[i++], k);
      o += k;
    }
  }
  return o;
}
