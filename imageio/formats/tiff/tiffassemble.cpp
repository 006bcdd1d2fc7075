#include "tiffassemble.h"

#include <zlib.h>

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../byteorder.h"
#include "../../colorconv.h"
#include "../../orientation.h"
#include "../../settings.h"
#include "../../sizelimits.h"
#include "../../workpool.h"
#include "tiff.h"
#include "tiffccitt.h"
#include "tiffcodecs.h"
#include "tiffjpeg.h"

namespace {

// How the rows of a page become pixels of the container.
enum class TKind {
  // Taken for a single 1-bit sample of any photometric except palette.
  Bilevel,    // 1 bit, white or black
  Gray,       // 1 sample of 2 to 8 bits, one byte a sample once unpacked
  // Two or more samples; those after the second are ignored.
  GrayAlpha,  // 8-bit grey, the second sample is alpha
  // Stays packed, two samples in three bytes, until PlaceRow.
  Gray12,
  // Any number of samples, of which the first is shown.
  Gray16,
  GrayF32,
  Palette1,  // 1-bit palette indices
  Palette,   // 2- to 8-bit palette indices
  // Also taken for photometric 3 when there are three or more 8-bit samples.
  RGB8,
  RGB16,
  RGBF32,
  RGB15,  // one 16-bit sample of 5-5-5 RGB
  CMYK8,
  CMYK16,
  Lab8,
  YCbCr8,
};

// Bounds the per-plane arrays of TBlock and TScratch. AssembleTIFFPage refuses separate planes
// beyond this number, so the loops over planes need no check.
constexpr int kMaxPlanes = 16;

// Everything the block jobs read; set up once per page, read-only while they run.
struct TPage {
  int W = 0, H = 0;
  int spp = 1, bits = 1;
  // P, comp and sf hold the numeric photometric, compression and sample format tags.
  int P = 1, planar = 1, comp = 1, sf = 1, predictor = 1, fillOrder = 1;
  bool bigEndian = false;
  bool tiled = false;
  // Tile width and length, set only for tiled pages.
  int TW = 0, TL = 0;
  // Rows per strip, already brought into 1 to H by ReadDecodingTags.
  int rps = 0;
  TKind kind = TKind::Gray;
  TLvPixelFormat fmt = lv24RGB;  // what the decode writes (the container's actual format)
  TLvMask* mask = nullptr;       // the alpha mask when the page fills one
  bool alphaFromSample = false;  // RGBA / CMYKA: the extra sample after the colour goes to the mask
  // Right shift from 16-bit grey to 8 bits.
  int grayShift = 8;
  int ycbcrH = 1, ycbcrV = 1;
  int extraCount = 0;
  int extraVal[10] = {};
  const std::vector<TRGB>* colorMap = nullptr;
  TIOParams* params = nullptr;
  const std::vector<uint8_t>* jpegTables = nullptr;
  bool native = false;

  bool Fax() const { return comp >= 2 && comp <= 4; }
  int Planes() const { return planar == 2 ? spp : 1; }
  // Packed bytes of one row of `width` pixels of one plane (planar) or of all samples.
  int64_t RowBytes(int width) const {
    // Each row is padded to a whole byte: 5 pixels of one 1-bit sample take (5 + 7) / 8 = 1 byte,
    // and 10 pixels of three 4-bit samples take 15. The 64-bit product keeps a huge width from
    // overflowing.
    const int64_t s = planar == 2 ? 1 : spp;
    return (int64_t(width) * s * bits + 7) / 8;
  }
  // YCbCr at 1 x 1 has ordinary interleaved rows and goes through DecodeRows.
  bool Subsampled() const { return kind == TKind::YCbCr8 && (ycbcrH > 1 || ycbcrV > 1); }
  // Bytes of one row of subsampled YCbCr data units (covering ycbcrV pixel rows).
  int64_t UnitRowBytes(int width) const {
    // A unit is H x V luma bytes followed by one Cb and one Cr. At 2 x 2 a width of 5 needs 3
    // units of 6 bytes, so 18 bytes cover two pixel rows.
    return int64_t((width + ycbcrH - 1) / ycbcrH) * (ycbcrH * ycbcrV + 2);
  }
};

// Answers 0 for lv1g, where a pixel is less than a byte. PlaceRow's pointer then stays at the
// row's start, and PutBits applies the column itself.
int BytesPerPixel(TLvPixelFormat f) {
  switch (f) {
    case lv8g:
    case lv8p: return 1;
    case lv16g: return 2;
    case lv24RGB: return 3;
    case lv32f:
    case lvCMYK:
    case lv32RGB: return 4;
    case lv48RGB: return 6;
    default: return 0;
  }
}

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint16_t Load16H(const uint8_t* p) {
  // Copied with memcpy because a row can begin at any address, where a direct 16-bit load would
  // not be valid.
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline float LoadF32H(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- one row, from packed samples to bytes the placement reads

// Samples below 8 bits become one byte each, most significant first; grey values are scaled
// to 0..255 (the 7-bit scale doubles, reaching 254, as pictures of this kind have always shown).
void UnpackSamples(const uint8_t* src, int64_t count, int bits, bool scaleGray, uint8_t* out) {
  // A table is built once per call so that each sample costs one lookup. With scaleGray off the
  // table is the identity, which palette indices need.
  const int max = (1 << bits) - 1;
  uint8_t scale[256];
  for (int v = 0; v <= max; ++v) {
    int s = v;
    if (scaleGray) {
      switch (bits) {
        case 2: s = v * 85; break;
        case 4: s = v * 17; break;
        case 7: s = v * 2; break;
        // For 3 bits, max is 7 and the value 3 becomes 3 * 255 / 7 = 109.
        default: s = v * 255 / max; break;
      }
    }
    scale[v] = static_cast<uint8_t>(s);
  }
  if (bits == 8) {
    std::memcpy(out, src, size_t(count));
    return;
  }
  if (bits == 4) {
    for (int64_t i = 0; i + 1 < count; i += 2) {
      const uint8_t b = src[i / 2];
      out[i] = scale[b >> 4];
      out[i + 1] = scale[b & 15];
    }
    // An odd count ends on the upper half of its last byte.
    if (count & 1) out[count - 1] = scale[src[count / 2] >> 4];
    return;
  }
  uint64_t bitPos = 0;
  for (int64_t i = 0; i < count; ++i, bitPos += bits) {
    // Two bytes hold any sample of 7 bits or fewer.
    const uint64_t byte = bitPos >> 3;
    const unsigned shift = unsigned(bitPos & 7);
    // Three-bit sample 2 starts at bit 6, so it spans two bytes: shift is 6, the pair is moved
    // right by 16 - 6 - 3 = 7 and masked with 7. The second byte is read only when the sample
    // reaches into it, which keeps the last sample from reading past the row.
    unsigned w = unsigned(src[byte]) << 8;
    if (shift + bits > 8) w |= src[byte + 1];
    out[i] = scale[(w >> (16 - shift - bits)) & max];
  }
}

// Swaps unconditionally, so the caller has to test the file's byte order first. Sample sizes other
// than 2, 4 and 8 bytes are left alone.
void SwapToHost(uint8_t* p, int64_t samples, int bytes) {
  if (bytes == 2) {
    for (int64_t i = 0; i < samples; ++i) std::swap(p[2 * i], p[2 * i + 1]);
  } else if (bytes == 4) {
    for (int64_t i = 0; i < samples; ++i) {
      uint32_t v;
      std::memcpy(&v, p + 4 * i, 4);
      v = __builtin_bswap32(v);
      std::memcpy(p + 4 * i, &v, 4);
    }
  } else if (bytes == 8) {
    for (int64_t i = 0; i < samples; ++i) {
      uint64_t v;
      std::memcpy(&v, p + 8 * i, 8);
      v = __builtin_bswap64(v);
      std::memcpy(p + 8 * i, &v, 8);
    }
  }
}

// Horizontal differencing on samples already in host order, `stride` samples a pixel.
void UndoDifferencing(uint8_t* p, int64_t pixels, int stride, int bits) {
  // The first pixel is stored whole and every later sample adds the one a pixel before it. Going
  // left to right matters, since the neighbour must already be restored. Samples need host order
  // because the sums carry from byte to byte.
  const int64_t n = pixels * stride;
  if (bits == 8) {
    if (stride == 1) {
      uint8_t acc = p[0];
      // Sums wrap at 256 by design: stored bytes 10, 5, 251 become 10, 15, 10.
      for (int64_t i = 1; i < n; ++i) p[i] = acc = static_cast<uint8_t>(acc + p[i]);
    } else if (stride == 3) {
      for (int64_t i = 3; i < n; i += 3) {
        p[i] = static_cast<uint8_t>(p[i] + p[i - 3]);
        p[i + 1] = static_cast<uint8_t>(p[i + 1] + p[i - 2]);
        p[i + 2] = static_cast<uint8_t>(p[i + 2] + p[i - 1]);
      }
    } else {
      for (int64_t i = stride; i < n; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - stride]);
    }
  } else if (bits == 16) {
    for (int64_t i = stride; i < n; ++i) {
      const uint16_t v = static_cast<uint16_t>(Load16H(p + 2 * i) + Load16H(p + 2 * (i - stride)));
      std::memcpy(p + 2 * i, &v, 2);
    }
  } else if (bits == 32) {
    for (int64_t i = stride; i < n; ++i) {
      uint32_t a, b;
      std::memcpy(&a, p + 4 * i, 4);
      std::memcpy(&b, p + 4 * (i - stride), 4);
      a += b;
      std::memcpy(p + 4 * i, &a, 4);
    }
  }
}

// Floating-point prediction: the bytes are accumulated with a stride of the sample count,
// then regrouped from most-significant-bytes-first planes into host-order floats.
// libtiff regroups big-endian data the same way and then swaps the result, so that in
// big-endian files the planes run least significant first: we follow it.
void UndoFloatPrediction(uint8_t* p, int64_t pixels, int stride, int bits, bool bigEndian,
                         std::vector<uint8_t>& scratch) {
  const int bps = bits / 8;
  const int64_t wc = pixels * stride;
  const int64_t n = wc * bps;
  for (int64_t i = stride; i < n; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - stride]);
  scratch.assign(p, p + n);
  for (int64_t i = 0; i < wc; ++i)
    for (int j = 0; j < bps; ++j) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      p[i * bps + j] = scratch[size_t(j * wc + i)];
#else
      p[i * bps + j] = scratch[size_t((bps - 1 - j) * wc + i)];
#endif
    }
  if (bigEndian) SwapToHost(p, wc, bps);
  if (bits == 32) {
    // Predicted floats are shown as 0..1; an exponent of all ones (infinity, NaN) reads as 1.
    for (int64_t i = 0; i < wc; ++i) {
      uint32_t u;
      std::memcpy(&u, p + 4 * i, 4);
      float f;
      if ((u & 0x7F800000u) == 0x7F800000u) f = 1.0f;
      else {
        std::memcpy(&f, &u, 4);
        f = std::clamp(f, 0.0f, 1.0f);
      }
      std::memcpy(p + 4 * i, &f, 4);
    }
  }
}

// ---- placement of one prepared row

// Red and blue exchanged, as the default converter does it without a colour profile.
#if defined(__x86_64__)
__attribute__((target("ssse3"))) void SwapRedBlueSSSE3(const uint8_t* s, uint8_t* d, int w) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  int x = 0;
  // Five pixels a step; the load and the store take one byte past them (a sixth pixel must
  // follow), and the store's last byte is written again by the next step or the tail.
  for (; x + 21 <= w; x += 20, s += 60, d += 60) {
    for (int k = 0; k < 60; k += 15) {
      const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), v);
    }
  }
  for (; x + 6 <= w; x += 5, s += 15, d += 15) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  }
  for (; x < w; ++x, s += 3, d += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

// Horizontal differencing undone on 8-bit RGB and red and blue exchanged, in one pass: five
// pixels a step, their sums within the step in three shifted adds, then the last pixel's
// sums carried into all five of the next.
__attribute__((target("ssse3"))) int AccumulateSwapSSSE3(const uint8_t* s, uint8_t* d, int w, uint8_t last[3]) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i spread = _mm_setr_epi8(12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, -1);
  const __m128i keep = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
  __m128i carry = _mm_setzero_si128();
  int x = 0;
  for (; x + 6 <= w; x += 5, s += 15, d += 15) {
    __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), keep);
    v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 12));
    v = _mm_add_epi8(v, carry);
    carry = _mm_shuffle_epi8(v, spread);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(v, order));
  }
  alignas(16) uint8_t c[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(c), carry);
  last[0] = c[0];
  last[1] = c[1];
  last[2] = c[2];
  return x;
}
#endif

void AccumulateSwap(const uint8_t* s, uint8_t* d, int w) {
  uint8_t acc[3] = {0, 0, 0};
  int x = 0;
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) x = AccumulateSwapSSSE3(s, d, w, acc);
#endif
  for (; x < w; ++x) {
    for (int k = 0; k < 3; ++k) acc[k] = static_cast<uint8_t>(acc[k] + s[3 * x + k]);
    d[3 * x] = acc[2];
    d[3 * x + 1] = acc[1];
    d[3 * x + 2] = acc[0];
  }
}

#if defined(__x86_64__)
// Twenty-one pixels a step with one byte permute of a whole register. Byte 63 stays in its
// place, so the store's last byte (the next pixel's first) is written unchanged, in place too.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void SwapRedBlueVBMI(const uint8_t* s, uint8_t* d, int w) {
  alignas(64) uint8_t order[64];
  for (int i = 0; i < 63; ++i) order[i] = uint8_t(i - i % 3 + 2 - i % 3);
  order[63] = 63;
  const __m512i idx = _mm512_load_si512(order);
  int x = 0;
  for (; x + 22 <= w; x += 21, s += 63, d += 63)
    _mm512_storeu_si512(d, _mm512_maskz_permutexvar_epi8(~__mmask64(0), idx, _mm512_loadu_si512(s)));
  SwapRedBlueSSSE3(s, d, w - x);
}

// The same for long rows of a large picture, with stores past the caches: the output is
// written in aligned 64-byte lines, 64 pixels (three lines) a step, each line permuted from
// the 128 source bytes around it; pixels before the first aligned line and after the last
// go the other way.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void SwapRedBlueStreamVBMI(const uint8_t* s, uint8_t* d, int w) {
  // Pixels until d is at a line's start (at least one, so that the loads may start 2 bytes
  // before the line's pixels).
  int head = 1;
  while ((reinterpret_cast<uintptr_t>(d + 3 * head) & 63) != 0) ++head;
  if (w < head + 64 + 44) {
    SwapRedBlueVBMI(s, d, w);
    return;
  }
  SwapRedBlueVBMI(s, d, head);
  s += 3 * head;
  d += 3 * head;
  int x = head;
  alignas(64) uint8_t order[3][64];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 64; ++i) {
      const int b = 64 * j + i;  // byte of the step's output; its pixel starts at b - b % 3
      order[j][i] = uint8_t(b - b % 3 + 2 - b % 3 - 64 * j + 2);  // in the 128 bytes from line start - 2
    }
  const __m512i i0 = _mm512_load_si512(order[0]), i1 = _mm512_load_si512(order[1]), i2 = _mm512_load_si512(order[2]);
  // The last step reads up to 2 + 192 + 62 bytes on: 43 pixels must follow its 64.
  for (; x + 64 + 43 <= w; x += 64, s += 192, d += 192) {
    const __m512i a = _mm512_loadu_si512(s - 2), b = _mm512_loadu_si512(s + 62);
    const __m512i c = _mm512_loadu_si512(s + 126), e = _mm512_loadu_si512(s + 190);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d), _mm512_permutex2var_epi8(a, i0, b));
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + 64), _mm512_permutex2var_epi8(b, i1, c));
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + 128), _mm512_permutex2var_epi8(c, i2, e));
  }
  _mm_sfence();
  SwapRedBlueVBMI(s, d, w - x);
}
#endif

// pastCaches: the picture is much larger than the caches, so that its rows are better written
// past them (they would be pushed out before anybody reads them).
void SwapRedBlue(const uint8_t* s, uint8_t* d, int w, bool pastCaches) {
#if defined(__x86_64__)
  static const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  if (vbmi) {
    if (pastCaches) SwapRedBlueStreamVBMI(s, d, w);
    else SwapRedBlueVBMI(s, d, w);
    return;
  }
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    SwapRedBlueSSSE3(s, d, w);
    return;
  }
#endif
  for (int x = 0; x < w; ++x, s += 3, d += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

// True when the row converter would only exchange red and blue (the default converter, no
// colour profile applied).
bool PlainRGB(const TIOParams* p) {
  // A replaced converter must still be called, and a profile with colour management on needs a
  // real conversion. In either case the quick exchange would give other colours.
  return ConvertColorFunction == &DefaultConvertColorFunction &&
         !(LvGlobalSettings().EnableCMS && p && !p->InputICCProfile.empty());
}

struct TRowScratch {
  std::vector<uint8_t> a, b;
  // The buffers only grow, so rows of equal width allocate once. A pointer stays valid until a
  // larger request to the same buffer.
  uint8_t* A(size_t n) {
    if (a.size() < n) a.resize(n);
    return a.data();
  }
  uint8_t* B(size_t n) {
    if (b.size() < n) b.resize(n);
    return b.data();
  }
};

// Writes w packed bits, most significant first, at column x0 without disturbing the bits on either
// side.
void PutBits(uint8_t* dst, int x0, const uint8_t* src, int w, bool invert) {
  const uint8_t inv = invert ? 0xFF : 0;
  if ((x0 & 7) == 0) {
    const int full = w / 8;
    uint8_t* d = dst + x0 / 8;
    for (int i = 0; i < full; ++i) d[i] = src[i] ^ inv;
    if (w & 7) {
      // For w = 13 one full byte is followed by 5 bits: keep is 0x07, so the top five bits come
      // from the source and the low three stay as they were.
      const uint8_t keep = static_cast<uint8_t>(0xFF >> (w & 7));
      d[full] = static_cast<uint8_t>((d[full] & keep) | ((src[full] ^ inv) & ~keep));
    }
    return;
  }
  // A column that is not a multiple of 8 shifts every bit against the source, so they are set or
  // cleared one at a time.
  for (int x = 0; x < w; ++x) {
    const bool on = ((src[x >> 3] >> (7 - (x & 7))) & 1) ^ (invert ? 1 : 0);
    const int X = x0 + x;
    if (on) dst[X >> 3] |= static_cast<uint8_t>(0x80 >> (X & 7));
    else dst[X >> 3] &= static_cast<uint8_t>(~(0x80 >> (X & 7)));
  }
}

// Writes `w` pixels of a prepared row at (x0, y). The row holds one byte a sample below 8
// bits (bilevel and 1-bit palette rows stay packed, as do 12-bit rows) and host-order
// samples from 16 bits on.
void PlaceRow(const TPage& pg, TLvBitmap& bmp, const uint8_t* s, int y, int x0, int w, TRowScratch& sc) {
  uint8_t* row = bmp.GetScanline(y);
  const int bpp = BytesPerPixel(pg.fmt);
  uint8_t* d = row + int64_t(x0) * bpp;
  uint8_t* m = pg.mask ? pg.mask->GetScanline(y) + x0 : nullptr;
  const int S = pg.spp;
  const bool white0 = pg.P == 0;  // WhiteIsZero
  TIOParams* prm = pg.params;
  auto putGray = [&](int x, uint8_t v) {
    if (pg.fmt == lv24RGB) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
    else if (pg.fmt == lv16g) {
      const uint16_t w16 = static_cast<uint16_t>(v * 257);
      std::memcpy(d + 2 * x, &w16, 2);
    } else d[x] = v;
  };

  switch (pg.kind) {
    case TKind::Bilevel:
      // Fax codings deliver 1 = white, like the container; other data follow the photometric.
      PutBits(row, x0, s, w, pg.Fax() ? pg.P == 1 : pg.P == 0);
      break;

    case TKind::Gray:
      for (int x = 0; x < w; ++x) {
        const uint8_t v = s[int64_t(x) * S];
        putGray(x, white0 ? static_cast<uint8_t>(255 - v) : v);
      }
      break;

    case TKind::GrayAlpha: {
      if (pg.P == 1 && pg.fmt == lv24RGB) {
        uint8_t* g = sc.A(size_t(w));
        for (int x = 0; x < w; ++x) g[x] = s[int64_t(x) * S];
        ConvertColorFunction(g, lvcmsGray8, d, lvcmsBGR, w, prm);
      } else {
        for (int x = 0; x < w; ++x) {
          const uint8_t v = s[int64_t(x) * S];
          putGray(x, white0 ? static_cast<uint8_t>(255 - v) : v);
        }
      }
      if (m)
        for (int x = 0; x < w; ++x) m[x] = s[int64_t(x) * S + 1];
      break;
    }

    case TKind::Gray12: {
      // Two pixels in three bytes; an odd width ends on a pixel and a half byte.
      const int64_t n = (int64_t(w) * 12 + 7) / 8;
      for (int x = 0; x < w; ++x) {
        const int64_t o = int64_t(x / 2) * 3;
        uint16_t v;
        if ((x & 1) == 0) v = static_cast<uint16_t>(s[o] << 4 | (o + 1 < n ? s[o + 1] >> 4 : 0));
        else v = static_cast<uint16_t>((s[o + 1] & 15) << 8 | s[o + 2]);
        if (white0) v = static_cast<uint16_t>(4095 - v);
        if (pg.fmt == lv16g) {
          const uint16_t w16 = static_cast<uint16_t>(v << 4);
          std::memcpy(d + 2 * x, &w16, 2);
        } else {
          putGray(x, static_cast<uint8_t>(v >> 4));
        }
      }
      break;
    }

    case TKind::Gray16:
      for (int x = 0; x < w; ++x) {
        uint16_t v = Load16H(s + 2 * (int64_t(x) * S));
        if (white0) v = static_cast<uint16_t>(~v);
        else if (pg.sf == 2) v = static_cast<uint16_t>(v + 32768);
        if (pg.fmt == lv16g) std::memcpy(d + 2 * x, &v, 2);
        else {
          const int g = std::min(255, v >> pg.grayShift);
          if (pg.fmt == lv24RGB) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = static_cast<uint8_t>(g);
          else d[x] = static_cast<uint8_t>(g);
        }
      }
      break;

    case TKind::GrayF32:
      for (int x = 0; x < w; ++x) {
        float f = LoadF32H(s + 4 * (int64_t(x) * S));
        if (white0) f = 1.0f - f;
        std::memcpy(d + 4 * x, &f, 4);
      }
      break;

    case TKind::Palette1: {
      const TRGB& c0 = (*pg.colorMap)[0];
      const TRGB& c1 = (*pg.colorMap)[1];
      for (int x = 0; x < w; ++x) {
        const bool on = (s[x >> 3] >> (7 - (x & 7))) & 1;
        if (pg.fmt == lv8p) d[x] = on;
        else std::memcpy(d + 3 * x, on ? &c1 : &c0, 3);
      }
      break;
    }

    case TKind::Palette: {
      const TRGB* map = pg.colorMap->data();
      for (int x = 0; x < w; ++x) {
        const uint8_t i = s[int64_t(x) * S];
        if (pg.fmt == lv8p) d[x] = i;
        else std::memcpy(d + 3 * x, &map[i], 3);
      }
      if (m && S == 2 && pg.bits == 8)
        for (int x = 0; x < w; ++x) m[x] = static_cast<uint8_t>(255 - s[int64_t(x) * 2 + 1]);
      break;
    }

    case TKind::RGB8: {
      if (S == 3) {
        if (PlainRGB(prm)) SwapRedBlue(s, d, w, int64_t(pg.W) * pg.H * 3 > (32 << 20));
        else ConvertColorFunction(const_cast<uint8_t*>(s), lvcmsRGB, d, lvcmsBGR, w, prm);
        break;
      }
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + int64_t(x) * S;
        d[3 * x] = p[2];
        d[3 * x + 1] = p[1];
        d[3 * x + 2] = p[0];
      }
      if (!m) break;
      if (S == 4) {
        if (pg.alphaFromSample)
          for (int x = 0; x < w; ++x) m[x] = s[int64_t(x) * 4 + 3];
        break;
      }
      // Further samples, each as its ExtraSamples value says: associated alpha has the
      // colour multiplied in, which is divided out again.
      for (int e = 0; e < pg.extraCount && 3 + e < S; ++e) {
        const int kind = pg.extraVal[e];
        if (kind != 1 && kind != 2) continue;
        for (int x = 0; x < w; ++x) {
          const uint8_t a = s[int64_t(x) * S + 3 + e];
          m[x] = a;
          if (kind == 1) {
            const int div = std::max<int>(a, 1);
            for (int c = 0; c < 3; ++c) d[3 * x + c] = Clamp8(d[3 * x + c] * 255 / div);
          }
        }
      }
      break;
    }

    case TKind::RGB16: {
      if (pg.fmt == lv48RGB) {
        for (int x = 0; x < w; ++x) std::memcpy(d + 6 * x, s + 2 * (int64_t(x) * S), 6);
      } else if (S == 3) {
        ConvertColorFunction(const_cast<uint8_t*>(s), lvcmsRGB48, d, lvcmsBGR, w, prm);
      } else {
        uint8_t* t = sc.A(size_t(w) * 6);
        for (int x = 0; x < w; ++x) std::memcpy(t + 6 * x, s + 2 * (int64_t(x) * S), 6);
        ConvertColorFunction(t, lvcmsRGB48, d, lvcmsBGR, w, prm);
      }
      if (m && S >= 4 && pg.alphaFromSample)
        for (int x = 0; x < w; ++x) m[x] = static_cast<uint8_t>(Load16H(s + 2 * (int64_t(x) * S + 3)) >> 8);
      break;
    }

    case TKind::RGBF32:
      // Linear light shown through a gamma of 2.2 (as 2.19921875).
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + 4 * (int64_t(x) * S);
        double c[3];
        for (int k = 0; k < 3; ++k) {
          const float f = LoadF32H(p + 4 * k);
          c[k] = f > 0 ? std::pow(double(f), 0.4547069271758437) : 0.0;
        }
        if (pg.fmt == lv48RGB) {
          for (int k = 0; k < 3; ++k) {
            const uint16_t v = static_cast<uint16_t>(std::min(65535.0, std::trunc(c[k] * 65535)));
            std::memcpy(d + 6 * x + 2 * k, &v, 2);
          }
        } else {
          for (int k = 0; k < 3; ++k) d[3 * x + 2 - k] = static_cast<uint8_t>(std::min(255.0, std::round(c[k] * 255)));
        }
      }
      break;

    case TKind::RGB15:
      for (int x = 0; x < w; ++x) {
        const uint16_t v = Load16H(s + 2 * int64_t(x));
        d[3 * x + 2] = static_cast<uint8_t>(((v >> 10) & 31) * 8);
        d[3 * x + 1] = static_cast<uint8_t>(((v >> 5) & 31) * 8);
        d[3 * x] = static_cast<uint8_t>((v & 31) * 8);
      }
      break;

    case TKind::CMYK8:
    case TKind::CMYK16: {
      // The container holds 255 minus each ink.
      uint8_t* k4 = pg.fmt == lvCMYK ? d : sc.A(size_t(w) * 4);
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
          const uint8_t ink = pg.kind == TKind::CMYK8 ? s[int64_t(x) * S + c]
                                                      : static_cast<uint8_t>(Load16H(s + 2 * (int64_t(x) * S + c)) >> 8);
          k4[4 * x + c] = static_cast<uint8_t>(255 - ink);
        }
      }
      if (pg.fmt != lvCMYK) ConvertColorFunction(k4, lvcmsCMYK, d, lvcmsBGR, w, prm);
      if (m && S >= 5 && pg.alphaFromSample) {
        for (int x = 0; x < w; ++x)
          m[x] = pg.kind == TKind::CMYK8 ? s[int64_t(x) * S + 4]
                                         : static_cast<uint8_t>(Load16H(s + 2 * (int64_t(x) * S + 4)) >> 8);
      }
      break;
    }

    case TKind::Lab8:
    case TKind::YCbCr8: {
      const TLvCMSColorSpace cs = pg.kind == TKind::Lab8 ? lvcmsCIELab : lvcmsYCBCR;
      const uint8_t* src = s;
      if (S != 3) {
        uint8_t* t = sc.A(size_t(w) * 3);
        for (int x = 0; x < w; ++x) std::memcpy(t + 3 * x, s + int64_t(x) * S, 3);
        src = t;
      }
      ConvertColorFunction(const_cast<uint8_t*>(src), cs, d, lvcmsBGR, w, prm);
      break;
    }
  }
}

// ---- blocks

// A byte buffer that is not cleared when it grows: the decoders write it before it is read,
// and the part they do not reach is cleared by its user.
class TBuffer {
 public:
  // Growing does not carry over the old contents and frees the old block, so a pointer from an
  // earlier call may be dead after a larger request.
  uint8_t* Reserve(size_t n) {
    if (n > cap_) {
      p_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      cap_ = n;
    }
    size_ = n;
    return p_.get();
  }
  uint8_t* data() const { return p_.get(); }
  size_t size() const { return size_; }
  void Release() {
    p_.reset();
    cap_ = size_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0, size_ = 0;
};

// What one block job works in; lent to one job at a time and kept for the page.
struct TScratch {
  TBuffer in[kMaxPlanes];  // the block's bytes as read, followed by kTIFFBlockSlack zeros
  const uint8_t* data[kMaxPlanes] = {};
  size_t length[kMaxPlanes] = {};  // of them, the bytes the file holds
  size_t after[kMaxPlanes] = {};   // the bytes after them that may be read
  // One buffer a plane, because a row is interleaved from all planes at once and they must be
  // decoded side by side.
  TBuffer raw[kMaxPlanes];
  std::vector<uint8_t> unpacked, chunky, fp;
  TRowScratch rows;
};

// One strip or tile (all its planes for planar pages) and where it goes; the job finds its
// bytes through the page's offsets.
struct TBlock {
  int row0 = 0, col0 = 0;
  int rows = 0, width = 0;  // the block's own size (a tile's size even where it crosses the edge)
  int64_t index = 0;        // of the first plane's block; plane q is q blocks-per-plane on
  int64_t subOffset = 0;    // bytes into the strip (large uncompressed strips are read in parts)
  int64_t pixels = 0;       // inside the page
  // Results.
  int rowsComplete = 0;
  TTIFFDecodeStatus status = TTIFFDecodeStatus::Complete;
  std::string message;
};

const char* CodingName(int comp) {
  switch (comp) {
    case 1: return "uncompressed";
    case 2: return "modified Huffman";
    case 3: return "Group 3 fax";
    case 4: return "Group 4 fax";
    case 5: return "LZW";
    case 7: return "JPEG";
    case 8:
    case 32946: return "Deflate";
    case 32773: return "PackBits";
    default: return "compressed";
  }
}

// Bit reversal happens in the input itself, so a block's bytes can be decoded only once. Fax, JPEG
// and uncompressed data do not come this way; an unexpected code yields no bytes and counts as
// damaged.
TTIFFDecoded Decompress(const TPage& pg, uint8_t* in, size_t n, uint8_t* out, size_t cap, int64_t rowBytes, int rows) {
  switch (pg.comp) {
    case 5:
      if (pg.fillOrder == 2) TIFFReverseBits(in, n);
      // Checked after the bit reversal, since it has to look at the bytes in their final order.
      if (TIFFIsOldStyleLZW(in, n)) return TIFFDecodeOldStyleLZW(in, n, out, cap);
      return TIFFDecodeLZW(in, n, out, cap);
    case 8:
    case 32946:
      if (pg.fillOrder == 2) TIFFReverseBits(in, n);
      return TIFFDecodeDeflate(in, n, out, cap);
    // PackBits gets the row size and count as well as the total room.
    case 32773:
      if (pg.fillOrder == 2) TIFFReverseBits(in, n);
      return TIFFDecodePackBits(in, n, out, size_t(rowBytes), size_t(rows));
    default:
      return TTIFFDecoded{0, TTIFFDecodeStatus::Damaged};
  }
}

// Decodes one plane of a block into `raw` (rows x rowBytes); what the data do not reach is zero.
TTIFFDecoded DecodePlane(const TPage& pg, TScratch& sc, int plane, int rows, int64_t rowBytes, TBuffer& raw) {
  const size_t cap = size_t(rows) * size_t(rowBytes);
  uint8_t* out = raw.Reserve(cap);
  const TTIFFDecoded r =
      Decompress(pg, const_cast<uint8_t*>(sc.data[plane]), sc.length[plane], out, cap, rowBytes, rows);
  const size_t done = std::min(r.bytes, cap);
  std::memset(out + done, 0, cap - done);
  return r;
}

}  // namespace

namespace {

// Most bytes a block of `raw` decoded bytes can take in the file, for blocks whose byte count
// is missing or larger than the coding can use (data past it would never be read).
int64_t MaxBlockInput(int comp, int64_t raw) {
  switch (comp) {
    case 2:
    case 3:
    case 4: return raw * 16 + 65536;  // noise costs fax codings several bits a pixel
    case 7: return raw * 8 + (int64_t(1) << 20);
    // The fixed part leaves small blocks some room: 1000 decoded bytes may take up to 67536 in the
    // file.
    default: return raw * 2 + 65536;
  }
}

}  // namespace

// Blocks whose rows of one plane hold more than this are decoded a few rows at a time, fed
// from the file in pieces, instead of whole: a page of one large strip then needs little
// more than its picture.
constexpr int64_t kIncrementalBytes = int64_t(1) << 20;
constexpr size_t kInputChunk = size_t(1) << 20;

class TTIFFPageDecoder;

// The rows of one plane of a large block, decoded as they are asked for (in order).
class TRowSource {
 public:
  TRowSource(TTIFFPageDecoder& d, int64_t pos, int64_t length, size_t rowBytes, int rows);
  virtual ~TRowSource() = default;
  // Row r, valid (and writable) until the next call; past the end of the data it holds
  // zeros, and a row the data end inside holds the bytes they reach.
  uint8_t* Row(int r);
  int complete = 0;  // rows the data reach whole
  TTIFFDecodeStatus status = TTIFFDecodeStatus::Complete;

 protected:
  // Fills row_ (rowBytes_) from the data; answers the bytes written (all of them unless the
  // data ended or broke, which sets status).
  virtual size_t Produce(int r) = 0;
  // Moves the input not taken yet to the front and reads more after it; false when the
  // block has no more bytes.
  bool Refill();
  size_t Avail() const { return inLen_ - inPos_; }

  TTIFFPageDecoder& dec_;
  TBuffer in_;
  size_t inLen_ = 0, inPos_ = 0;
  int64_t filePos_, fileLeft_;
  size_t rowBytes_;
  int rows_;
  TBuffer row_;
  bool ended_ = false;
};

class TTIFFPageDecoder {
 public:
  TTIFFPageDecoder(TTIFFReaderContext& c, TLvStream& s, TProgressRec& pr)
      : ctx(c), stream(s), progress(pr), memory(LvStreamMemory(s)) {}

  TTIFFReaderContext& ctx;
  TLvStream& stream;
  TProgressRec& progress;
  const uint8_t* memory;  // the stream's bytes when it holds them in memory, else null
  TPage pg;
  TLvBitmap* target = nullptr;  // where the decode writes (the container, or the float scratch)
  int t4Options = 0;
  TTIFFJPEGPage jpeg;
  // Where the blocks' bytes lie.
  const std::vector<int64_t>* offsets = nullptr;
  const std::vector<int64_t>* counts = nullptr;
  int64_t perPlane = 0;  // blocks a plane has in the offsets
  int64_t streamBase = 0, streamSize = 0;

  void DecodeBlock(TBlock& b);
  void DecodeRows(TBlock& b, TScratch& sc);
  void DecodeSubsampledYCbCr(TBlock& b, TScratch& sc);
  void DecodeRowsIncremental(TBlock& b, TScratch& sc);
  // Where plane q of the block starts in the stream and how many bytes to read there (none
  // when the offset lies outside the stream).
  void Locate(const TBlock& b, int q, int64_t& pos, int64_t& want) const;
  // Reads at an absolute stream position; the blocks' jobs share the stream.
  int64_t ReadAt(int64_t pos, uint8_t* buf, int64_t n);

 private:
  void ReadBlock(const TBlock& b, TScratch& sc);
  bool Incremental(const TBlock& b);
  bool InflateInPlace(TBlock& b, TScratch& sc);
  void PlaceBlockRows(TBlock& b, TScratch& sc, int r0, int r1, uint8_t* const* planeBase, int64_t planeStride);
  std::mutex mutex_;
  std::mutex streamMutex_;
  std::vector<std::unique_ptr<TScratch>> idle_;
};

int64_t TTIFFPageDecoder::ReadAt(int64_t pos, uint8_t* buf, int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(streamMutex_);
  stream.Seek(pos, soBeginning);
  return std::max<int64_t>(0, stream.Read(buf, n));
}

void TTIFFPageDecoder::Locate(const TBlock& b, int q, int64_t& pos, int64_t& want) const {
  const int rows = std::min(b.rows, pg.H - b.row0);
  const int64_t rb = pg.Subsampled() ? pg.UnitRowBytes(b.width) : pg.RowBytes(b.width);
  const int64_t rawRows = pg.Subsampled() ? (rows + pg.ycbcrV - 1) / pg.ycbcrV : rows;
  const int64_t raw = rawRows * rb;
  const int64_t k = b.index + q * perPlane;
  const int64_t off = (*offsets)[size_t(k)];
  int64_t avail = 0;
  pos = -1;
  if (off >= 0 && !__builtin_add_overflow(streamBase, off, &pos) && !__builtin_add_overflow(pos, b.subOffset, &pos) &&
      pos < streamSize)
    avail = streamSize - pos;
  if (pg.comp == 1) {
    want = std::min(raw, avail);
  } else {
    int64_t count = k < int64_t(counts->size()) ? (*counts)[size_t(k)] : 0;
    if (count <= 0) count = avail;
    want = std::min({count, avail, MaxBlockInput(pg.comp, raw)});
  }
  want = std::max<int64_t>(want, 0);
}

void TTIFFPageDecoder::ReadBlock(const TBlock& b, TScratch& sc) {
  const int rows = std::min(b.rows, pg.H - b.row0);
  const int64_t rb = pg.Subsampled() ? pg.UnitRowBytes(b.width) : pg.RowBytes(b.width);
  const int64_t rawRows = pg.Subsampled() ? (rows + pg.ycbcrV - 1) / pg.ycbcrV : rows;
  const int64_t raw = rawRows * rb;
  // Compressed data that the decoder only reads are read where they lie in a memory stream
  // (LZW reads a few bytes past its data: those must be the stream's too).
  const bool inPlace = memory && pg.fillOrder != 2 &&
                       (pg.comp == 8 || pg.comp == 32946 || pg.comp == 32773 || pg.comp == 5 || pg.comp == 7);
  for (int q = 0; q < pg.Planes(); ++q) {
    int64_t pos, want;
    Locate(b, q, pos, want);
    if (inPlace && pos >= 0 && want > 0 && pos + want + int64_t(kTIFFBlockSlack) <= streamSize) {
      sc.data[q] = memory + pos;
      sc.length[q] = size_t(want);
      sc.after[q] = size_t(streamSize - pos - want);
      continue;
    }
    const size_t len = size_t(std::max<int64_t>(want, pg.comp == 1 ? raw : 0)) + kTIFFBlockSlack;
    uint8_t* buf = sc.in[q].Reserve(len);
    const int64_t got = ReadAt(pos, buf, want);
    std::memset(buf + got, 0, len - size_t(got));  // rows past the file's end, and the slack
    sc.data[q] = buf;
    sc.length[q] = size_t(got);
    sc.after[q] = len - size_t(got);
  }
}

bool TTIFFPageDecoder::Incremental(const TBlock& b) {
  if (pg.comp != 5 && pg.comp != 8 && pg.comp != 32946 && pg.comp != 32773) return false;
  if (pg.Subsampled()) return false;
  const int rows = std::min(b.rows, pg.H - b.row0);
  if (int64_t(rows) * pg.RowBytes(b.width) <= kIncrementalBytes) return false;
  if (pg.comp == 5) {
    // Old-style LZW goes to its own decoder, whole.
    for (int q = 0; q < pg.Planes(); ++q) {
      int64_t pos, want;
      Locate(b, q, pos, want);
      uint8_t head[2] = {};
      if (ReadAt(pos, head, std::min<int64_t>(want, 2)) < 2) continue;
      if (pg.fillOrder == 2) TIFFReverseBits(head, 2);
      if (TIFFIsOldStyleLZW(head, 2)) return false;
    }
  }
  return true;
}

// zlib, the only inflater here that decodes in pieces, takes three times as long as
// libdeflate, which needs the whole output at once. A strip of whole rows can have the
// container's own rows for that output when they lie one after the other: top row first and
// no shorter than the strip's rows, or bottom row first and exactly as long. The rows are
// then copied out and placed in an order that writes over no row before it is read (from the
// last up; or in pairs from both ends inwards, where the order is reversed). The strip's
// bytes are held whole for it, so this is done only when they are few beside the picture.
bool TTIFFPageDecoder::InflateInPlace(TBlock& b, TScratch& sc) {
  if ((pg.comp != 8 && pg.comp != 32946) || pg.Planes() != 1 || b.col0 != 0 || b.width != pg.W || pg.H < 2)
    return false;
  TLvBitmap& t = *target;
  const int rows = std::min(b.rows, pg.H - b.row0);
  const int64_t rb = pg.RowBytes(b.width);
  const int64_t rl = t.RowLen();
  if (t.Location() != lvMemory || rl < rb) return false;
  const uint8_t* first = t.GetScanline(0);
  const uint8_t* lastRow = t.GetScanline(pg.H - 1);
  const bool topDown = lastRow == first + int64_t(pg.H - 1) * rl;
  const bool bottomUp = first == lastRow + int64_t(pg.H - 1) * rl && rl == rb;
  if (!topDown && !bottomUp) return false;
  // The ends agree; so must every row between (a container too large for one allocation
  // holds its rows in blocks, which may lie anywhere).
  const int64_t step = topDown ? rl : -rl;
  for (int y = 1; y < pg.H - 1; ++y)
    if (t.GetScanline(y) != first + y * step) return false;
  int64_t pos, want;
  Locate(b, 0, pos, want);
  const double picture = double(rl) * pg.H;
  if (double(want) > picture / 10 + double(18 << 20)) return false;
  ReadBlock(b, sc);
  uint8_t* out = t.GetScanline(topDown ? b.row0 : b.row0 + rows - 1);
  const size_t cap = size_t(rows) * size_t(rb);
  const TTIFFDecoded r = Decompress(pg, const_cast<uint8_t*>(sc.data[0]), sc.length[0], out, cap, rb, rows);
  const size_t done = std::min(r.bytes, cap);
  std::memset(out + done, 0, cap - done);
  sc.in[0].Release();
  b.rowsComplete = int(done / size_t(rb));
  b.status = r.status;
  if (b.status == TTIFFDecodeStatus::Damaged) b.message = std::string(CodingName(pg.comp)) + " data are damaged";
  else if (b.status == TTIFFDecodeStatus::Truncated) b.message = std::string(CodingName(pg.comp)) + " data end early";
  uint8_t* row = sc.raw[0].Reserve(size_t(rb) * 2);
  if (topDown) {
    for (int y = rows - 1; y >= 0; --y) {
      std::memcpy(row, out + int64_t(y) * rb, size_t(rb));
      PlaceBlockRows(b, sc, y, y + 1, &row, rb);
    }
  } else {
    uint8_t* other = row + rb;
    for (int y = 0, z = rows - 1; y <= z; ++y, --z) {
      std::memcpy(row, out + int64_t(y) * rb, size_t(rb));
      std::memcpy(other, out + int64_t(z) * rb, size_t(rb));
      PlaceBlockRows(b, sc, y, y + 1, &row, rb);
      if (z != y) PlaceBlockRows(b, sc, z, z + 1, &other, rb);
    }
  }
  return true;
}

void TTIFFPageDecoder::DecodeBlock(TBlock& b) {
  std::unique_ptr<TScratch> sc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      sc = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!sc) sc = std::make_unique<TScratch>();
  if (Incremental(b)) {
    if (!InflateInPlace(b, *sc)) DecodeRowsIncremental(b, *sc);
  } else {
    ReadBlock(b, *sc);
    if (pg.comp == 7) {
      if (DecodeTIFFJPEGBlock(jpeg, *target, sc->data[0], sc->length[0], b.row0, b.col0, b.rows, b.width,
                              b.message, sc->after[0])) {
        b.rowsComplete = b.rows;
      } else {
        b.status = TTIFFDecodeStatus::Damaged;
        if (b.message.empty()) b.message = "JPEG data are damaged";
      }
    } else if (pg.Subsampled()) {
      DecodeSubsampledYCbCr(b, *sc);
    } else {
      DecodeRows(b, *sc);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(sc));
}

void TTIFFPageDecoder::DecodeRows(TBlock& b, TScratch& scratch) {
  const int rows = std::min(b.rows, pg.H - b.row0);
  const int w = std::min(b.width, pg.W - b.col0);
  if (rows <= 0 || w <= 0) return;
  const int planes = pg.Planes();
  const int64_t rb = pg.RowBytes(b.width);
  TBuffer* raw = scratch.raw;
  uint8_t* base[kMaxPlanes] = {};
  int complete = rows;
  for (int p = 0; p < planes; ++p) {
    TTIFFDecoded r;
    if (pg.comp == 1) {
      // The block buffer holds the rows themselves, zero-padded where the file ended.
      base[p] = const_cast<uint8_t*>(scratch.data[p]);
      r.bytes = scratch.length[p];
      r.status = scratch.length[p] >= size_t(rows) * size_t(rb) ? TTIFFDecodeStatus::Complete : TTIFFDecodeStatus::Truncated;
      if (pg.fillOrder == 2 && pg.bits <= 8)
        TIFFReverseBits(base[p], std::min(scratch.length[p], size_t(rows) * size_t(rb)));
    } else if (pg.Fax()) {
      raw[p].Reserve(size_t(rows) * size_t(rb));
      TTIFFFaxParams fp;
      fp.Compression = pg.comp;
      fp.T4Options = t4Options;
      fp.FillOrder = pg.fillOrder;
      fp.Width = b.width;
      const TTIFFFaxResult fr =
          TIFFDecodeFax(fp, const_cast<uint8_t*>(scratch.data[p]), scratch.length[p], raw[p].data(), size_t(rb), rows);
      base[p] = raw[p].data();
      r.bytes = size_t(fr.rows) * size_t(rb);
      r.status = fr.rows >= rows ? TTIFFDecodeStatus::Complete : TTIFFDecodeStatus::Truncated;
    } else {
      // A tile across the page's lower edge is inflated whole: libdeflate takes a block only
      // when its output fits, and the rows below the page cost less than inflating twice.
      const bool whole = pg.comp == 8 || pg.comp == 32946;
      r = DecodePlane(pg, scratch, p, whole ? b.rows : rows, rb, raw[p]);
      if (r.bytes >= size_t(rows) * size_t(rb)) r.status = TTIFFDecodeStatus::Complete;
      base[p] = raw[p].data();
    }
    const int done = int(std::min<size_t>(r.bytes / size_t(rb), size_t(rows)));
    if (done < complete || r.status != TTIFFDecodeStatus::Complete) {
      if (r.status != TTIFFDecodeStatus::Complete && b.status == TTIFFDecodeStatus::Complete) b.status = r.status;
      complete = std::min(complete, done);
    }
  }
  b.rowsComplete = complete;
  if (b.status == TTIFFDecodeStatus::Damaged) b.message = std::string(CodingName(pg.comp)) + " data are damaged";
  else if (b.status == TTIFFDecodeStatus::Truncated) b.message = std::string(CodingName(pg.comp)) + " data end early";
  PlaceBlockRows(b, scratch, 0, rows, base, rb);
}

// Rows [r0, r1) of the block, from the packed rows of each plane (row r of plane p at
// planeBase[p] + (r - r0) * planeStride), prepared in place and placed in the container.
void TTIFFPageDecoder::PlaceBlockRows(TBlock& b, TScratch& scratch, int r0, int r1, uint8_t* const* planeBase,
                                      int64_t planeStride) {
  const int w = std::min(b.width, pg.W - b.col0);
  const int planes = pg.Planes();
  const bool packedKept = pg.kind == TKind::Bilevel || pg.kind == TKind::Palette1 || pg.kind == TKind::Gray12;
  const bool predict = pg.predictor >= 2 && (pg.comp == 5 || pg.comp == 8 || pg.comp == 32946);
  const bool scaleGray = pg.P == 0 || pg.P == 1;
  const int sampleBytes = pg.bits >= 8 ? pg.bits / 8 : 1;
  const int64_t planeSamples = int64_t(b.width) * (pg.planar == 2 ? 1 : pg.spp);
  TRowScratch& sc = scratch.rows;
  std::vector<uint8_t>& unpacked = scratch.unpacked;
  std::vector<uint8_t>& chunky = scratch.chunky;
  std::vector<uint8_t>& fpScratch = scratch.fp;
  if (pg.bits < 8 && !packedKept) unpacked.resize(size_t(planeSamples) * planes);
  if (planes > 1) chunky.resize(size_t(b.width) * pg.spp * sampleBytes);

  // The common photograph: differenced 8-bit RGB, summed straight into the container.
  if (planes == 1 && predict && pg.predictor == 2 && pg.kind == TKind::RGB8 && pg.spp == 3 && pg.bits == 8 &&
      pg.fmt == lv24RGB && PlainRGB(pg.params)) {
    for (int r = r0; r < r1; ++r)
      AccumulateSwap(planeBase[0] + int64_t(r - r0) * planeStride,
                     target->GetScanline(b.row0 + r) + int64_t(b.col0) * 3, w);
    return;
  }

  for (int r = r0; r < r1; ++r) {
    const uint8_t* row = nullptr;
    for (int p = 0; p < planes; ++p) {
      uint8_t* src = planeBase[p] + int64_t(r - r0) * planeStride;
      const uint8_t* prepared = src;
      if (pg.bits < 8 && !packedKept) {
        uint8_t* u = unpacked.data() + size_t(p) * planeSamples;
        UnpackSamples(src, planeSamples, pg.bits, scaleGray, u);
        prepared = u;
      } else if (pg.bits >= 16 || pg.bits == 8) {
        const int stride = pg.planar == 2 ? 1 : pg.spp;
        if (predict && pg.predictor == 3 && pg.sf == 3 && pg.bits >= 16) {
          UndoFloatPrediction(src, b.width, stride, pg.bits, pg.bigEndian, fpScratch);
        } else {
          if (pg.bigEndian && pg.bits >= 16) SwapToHost(src, planeSamples, sampleBytes);
          if (predict && pg.predictor == 2) UndoDifferencing(src, b.width, stride, pg.bits);
        }
      }
      if (planes == 1) {
        row = prepared;
      } else {
        // Interleave the planes into one row of pixels.
        uint8_t* c = chunky.data();
        const int S = pg.spp;
        for (int64_t x = 0; x < b.width; ++x)
          std::memcpy(c + (x * S + p) * sampleBytes, prepared + x * sampleBytes, size_t(sampleBytes));
        row = c;
      }
    }
    PlaceRow(pg, *target, row, b.row0 + r, b.col0, w, sc);
  }
}

// ---- large blocks, a few rows at a time

TRowSource::TRowSource(TTIFFPageDecoder& d, int64_t pos, int64_t length, size_t rowBytes, int rows)
    : dec_(d), filePos_(pos), fileLeft_(length), rowBytes_(rowBytes), rows_(rows) {
  in_.Reserve(std::max(kInputChunk, 2 * rowBytes + 1024) + kTIFFBlockSlack);
  row_.Reserve(rowBytes);
}

bool TRowSource::Refill() {
  if (fileLeft_ <= 0) return false;
  const size_t keep = Avail();
  uint8_t* b = in_.data();
  std::memmove(b, b + inPos_, keep);
  inPos_ = 0;
  inLen_ = keep;
  const size_t room = in_.size() - kTIFFBlockSlack - keep;
  const int64_t got = dec_.ReadAt(filePos_, b + keep, std::min<int64_t>(fileLeft_, int64_t(room)));
  if (dec_.pg.fillOrder == 2) TIFFReverseBits(b + keep, size_t(got));
  filePos_ += got;
  // A file shorter than its byte counts ends the block here.
  fileLeft_ = got > 0 ? fileLeft_ - got : 0;
  inLen_ += size_t(got);
  std::memset(b + inLen_, 0, kTIFFBlockSlack);
  return got > 0;
}

uint8_t* TRowSource::Row(int r) {
  uint8_t* row = row_.data();
  size_t n = 0;
  if (!ended_) n = Produce(r);
  if (n < rowBytes_) {
    ended_ = true;
    std::memset(row + n, 0, rowBytes_ - n);
  } else {
    complete = r + 1;
  }
  if (ended_ && status == TTIFFDecodeStatus::Complete && complete < rows_) status = TTIFFDecodeStatus::Truncated;
  return row;
}

namespace {

// LZW strings refer to output written before them, so the output is kept in a window from
// the oldest string the table still holds; rows are copied out of it, as placing them
// changes their bytes.
class TLZWRows : public TRowSource {
 public:
  TLZWRows(TTIFFPageDecoder& d, int64_t pos, int64_t length, size_t rowBytes, int rows)
      : TRowSource(d, pos, length, rowBytes, rows), lzw_(std::make_unique<TTIFFLZWDecoder>()) {
    win_.Reserve(std::max<size_t>(kInputChunk, 2 * rowBytes + 8192));
    d_ = win_.data();
    total_ = rowBytes * size_t(rows);
  }

 protected:
  size_t Produce(int r) override {
    const size_t rowStart = size_t(r) * rowBytes_, rowEnd = rowStart + rowBytes_;
    while (!done_ && written() < rowEnd) {
      uint8_t* w = win_.data();
      const size_t blockEnd = total_ - winStart_;  // in the window
      const bool last = blockEnd <= win_.size();
      uint8_t* end = w + (last ? blockEnd : win_.size());
      uint64_t bitPos = uint64_t(inPos_) * 8 + bitOff_;
      const TTIFFLZWStop stop =
          lzw_->Decode(in_.data(), uint64_t(inLen_) * 8, bitPos, d_, end, fileLeft_ <= 0, last);
      inPos_ = size_t(bitPos >> 3);
      bitOff_ = unsigned(bitPos & 7);
      switch (stop) {
        case TTIFFLZWStop::NeedInput:
          if (!Refill()) fileLeft_ = 0;  // the next call sees the input's end
          break;
        case TTIFFLZWStop::NeedOutput:
          MakeRoom(rowStart);
          break;
        case TTIFFLZWStop::Damaged:
          status = TTIFFDecodeStatus::Damaged;
          done_ = true;
          break;
        default:
          done_ = true;
          break;
      }
    }
    const size_t have = std::min(written(), rowEnd);
    const size_t n = have > rowStart ? have - rowStart : 0;
    std::memcpy(row_.data(), win_.data() + (rowStart - winStart_), n);
    return n;
  }

 private:
  size_t written() const { return winStart_ + size_t(d_ - win_.data()); }

  // Drops the window's bytes before both the row asked for and the table's oldest string;
  // when none can go, the window grows (a table's strings span a few megabytes at most).
  void MakeRoom(size_t rowStart) {
    uint8_t* w = win_.data();
    uint8_t* keep = w + (rowStart - winStart_);
    const uint8_t* oldest = lzw_->Oldest();
    if (oldest && oldest < keep) keep = const_cast<uint8_t*>(oldest);
    if (keep > w) {
      const size_t n = size_t(d_ - keep);
      std::memmove(w, keep, n);
      lzw_->Relocate(keep, w);
      winStart_ += size_t(keep - w);
      d_ = w + n;
      if (win_.size() - n >= 2 * rowBytes_ + 8192) return;
    }
    TBuffer bigger;
    uint8_t* b = bigger.Reserve(win_.size() * 2);
    const size_t n = size_t(d_ - w);
    std::memcpy(b, w, n);
    lzw_->Relocate(w, b);
    d_ = b + n;
    win_ = std::move(bigger);
  }

  std::unique_ptr<TTIFFLZWDecoder> lzw_;
  TBuffer win_;
  uint8_t* d_;
  size_t winStart_ = 0;  // output offset of the window's first byte
  size_t total_;
  unsigned bitOff_ = 0;
  bool done_ = false;
};

class TDeflateRows : public TRowSource {
 public:
  TDeflateRows(TTIFFPageDecoder& d, int64_t pos, int64_t length, size_t rowBytes, int rows)
      : TRowSource(d, pos, length, rowBytes, rows) {
    ok_ = inflateInit(&z_) == Z_OK;
    if (!ok_) status = TTIFFDecodeStatus::Damaged;
  }
  ~TDeflateRows() override {
    if (ok_) inflateEnd(&z_);
  }

 protected:
  size_t Produce(int) override {
    if (!ok_) return 0;
    uint8_t* row = row_.data();
    size_t k = 0;
    constexpr size_t kStep = size_t(1) << 30;  // zlib counts in 32 bits
    while (k < rowBytes_) {
      z_.next_in = in_.data() + inPos_;
      z_.avail_in = static_cast<uInt>(std::min(Avail(), kStep));
      z_.next_out = row + k;
      z_.avail_out = static_cast<uInt>(std::min(rowBytes_ - k, kStep));
      const uInt inBefore = z_.avail_in, outBefore = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      inPos_ += inBefore - z_.avail_in;
      k += outBefore - z_.avail_out;
      // A full row counts before what zlib says of the data after it (a wrong check value
      // behind the last row, as with a whole block); a broken stream stays broken for the next.
      if (k >= rowBytes_) break;
      if (rc == Z_STREAM_END) {
        status = TTIFFDecodeStatus::Truncated;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        status = TTIFFDecodeStatus::Damaged;
        break;
      }
      if (Avail() == 0 && Refill()) continue;
      // zlib may still hold output of what it was given; only a call that moves nothing
      // means the data end here.
      if (inBefore == z_.avail_in && outBefore == z_.avail_out) {
        status = TTIFFDecodeStatus::Truncated;
        break;
      }
    }
    return k;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// PackBits, resumable at any byte: a literal run may cross the input's pieces, and the part
// of a run beyond its row is dropped, as in a whole block.
class TPackBitsRows : public TRowSource {
 public:
  using TRowSource::TRowSource;

 protected:
  size_t Produce(int) override {
    uint8_t* row = row_.data();
    size_t k = 0;
    while (k < rowBytes_) {
      if (Avail() == 0 && !Refill()) break;
      const uint8_t* in = in_.data();
      if (skip_ > 0) {
        const size_t t = std::min(skip_, Avail());
        inPos_ += t;
        skip_ -= t;
        continue;
      }
      if (literal_ > 0) {
        const size_t m = std::min({literal_, Avail(), rowBytes_ - k});
        std::memcpy(row + k, in + inPos_, m);
        k += m;
        inPos_ += m;
        literal_ -= m;
        if (k == rowBytes_) {
          skip_ = literal_;
          literal_ = 0;
        }
        continue;
      }
      const int h = static_cast<int8_t>(in[inPos_]);
      if (h == -128) {
        ++inPos_;
        continue;
      }
      if (h < 0) {
        if (Avail() < 2 && !Refill()) {
          inPos_ = inLen_;
          break;
        }
        const uint8_t v = in_.data()[inPos_ + 1];
        inPos_ += 2;
        const size_t m = std::min<size_t>(size_t(1 - h), rowBytes_ - k);
        std::memset(row + k, v, m);
        k += m;
      } else {
        ++inPos_;
        literal_ = size_t(h) + 1;
      }
    }
    if (k < rowBytes_) status = TTIFFDecodeStatus::Truncated;
    return k;
  }

 private:
  size_t literal_ = 0, skip_ = 0;
};

}  // namespace

void TTIFFPageDecoder::DecodeRowsIncremental(TBlock& b, TScratch& scratch) {
  const int rows = std::min(b.rows, pg.H - b.row0);
  const int w = std::min(b.width, pg.W - b.col0);
  if (rows <= 0 || w <= 0) return;
  const int planes = pg.Planes();
  const size_t rb = size_t(pg.RowBytes(b.width));
  std::unique_ptr<TRowSource> src[kMaxPlanes];
  for (int q = 0; q < planes; ++q) {
    int64_t pos, want;
    Locate(b, q, pos, want);
    if (pg.comp == 5) src[q] = std::make_unique<TLZWRows>(*this, pos, want, rb, rows);
    else if (pg.comp == 32773) src[q] = std::make_unique<TPackBitsRows>(*this, pos, want, rb, rows);
    else src[q] = std::make_unique<TDeflateRows>(*this, pos, want, rb, rows);
  }
  uint8_t* base[kMaxPlanes] = {};
  for (int r = 0; r < rows; ++r) {
    for (int q = 0; q < planes; ++q) base[q] = src[q]->Row(r);
    PlaceBlockRows(b, scratch, r, r + 1, base, int64_t(rb));
  }
  int complete = rows;
  for (int q = 0; q < planes; ++q) {
    complete = std::min(complete, src[q]->complete);
    if (src[q]->status != TTIFFDecodeStatus::Complete && b.status == TTIFFDecodeStatus::Complete)
      b.status = src[q]->status;
  }
  b.rowsComplete = complete;
  if (b.status == TTIFFDecodeStatus::Damaged) b.message = std::string(CodingName(pg.comp)) + " data are damaged";
  else if (b.status == TTIFFDecodeStatus::Truncated) b.message = std::string(CodingName(pg.comp)) + " data end early";
}

void TTIFFPageDecoder::DecodeSubsampledYCbCr(TBlock& b, TScratch& scratch) {
  const int rows = std::min(b.rows, pg.H - b.row0);
  const int w = std::min(b.width, pg.W - b.col0);
  if (rows <= 0 || w <= 0) return;
  const int h = pg.ycbcrH, v = pg.ycbcrV;
  const int units = (rows + v - 1) / v;
  const int64_t urb = pg.UnitRowBytes(b.width);
  TBuffer& raw = scratch.raw[0];
  const uint8_t* base;
  TTIFFDecoded r;
  if (pg.comp == 1) {
    base = scratch.data[0];
    r.bytes = scratch.length[0];
    r.status = scratch.length[0] >= size_t(units) * size_t(urb) ? TTIFFDecodeStatus::Complete : TTIFFDecodeStatus::Truncated;
  } else {
    r = DecodePlane(pg, scratch, 0, units, urb, raw);
    base = raw.data();
  }
  b.status = r.status;
  b.rowsComplete = int(std::min<int64_t>(int64_t(r.bytes / size_t(urb)) * v, rows));
  if (b.status == TTIFFDecodeStatus::Damaged) b.message = std::string(CodingName(pg.comp)) + " data are damaged";
  else if (b.status == TTIFFDecodeStatus::Truncated) b.message = std::string(CodingName(pg.comp)) + " data end early";
  TRowScratch& sc = scratch.rows;
  // Rows are placed with the page's stride: extra samples (a YCbCr page may claim more
  // than three) read as zero instead of past the row.
  const int stride = std::max(pg.spp, 3);
  std::vector<uint8_t> ycc(size_t(b.width + h) * size_t(stride));
  const int unitBytes = h * v + 2;
  for (int u = 0; u < units; ++u) {
    const uint8_t* src = base + int64_t(u) * urb;
    for (int j = 0; j < v; ++j) {
      const int y = u * v + j;
      if (y >= rows) break;
      for (int x = 0; x < w; ++x) {
        const uint8_t* unit = src + int64_t(x / h) * unitBytes;
        uint8_t* d = ycc.data() + size_t(x) * size_t(stride);
        d[0] = unit[j * h + x % h];
        d[1] = unit[h * v];
        d[2] = unit[h * v + 1];
      }
      PlaceRow(pg, *target, ycc.data(), b.row0 + y, b.col0, w, sc);
    }
  }
}

namespace {

// Picks the way rows become pixels, from photometric, samples and bits. The order of the tests
// counts: one 1-bit sample is settled before the photometric matters, and three 8-bit samples are
// taken as colour even when the tag says palette. On failure why holds the reason.
bool ChooseKind(const TTIFFReaderContext& c, TPage& pg, std::string& why) {
  const int P = pg.P, S = pg.spp, B = pg.bits;
  const bool gray = P == 0 || P == 1;
  const bool fp = pg.sf == 3;
  why.clear();
  if (S == 1 && B == 1 && P != 3) pg.kind = TKind::Bilevel;
  else if ((P == 2 || P == 3) && S >= 3 && B == 8) pg.kind = TKind::RGB8;
  else if (P == 2 && S >= 3 && B == 16 && !fp) pg.kind = TKind::RGB16;
  else if (P == 2 && S >= 3 && B == 32 && fp) pg.kind = TKind::RGBF32;
  else if (P == 2 && S == 1 && B == 16) pg.kind = TKind::RGB15;
  else if (P == 3 && B == 1 && S == 1) pg.kind = TKind::Palette1;
  else if (P == 3 && B <= 8) pg.kind = TKind::Palette;
  else if (gray && S == 1 && B <= 8) pg.kind = TKind::Gray;
  else if (gray && S >= 2 && B == 8) pg.kind = TKind::GrayAlpha;
  else if (gray && B == 16 && !fp) pg.kind = TKind::Gray16;
  else if (gray && S == 1 && B == 12) pg.kind = TKind::Gray12;
  else if (gray && S == 1 && B == 32 && fp) pg.kind = TKind::GrayF32;
  else if (P == 5 && S >= 4 && B == 8) pg.kind = TKind::CMYK8;
  else if (P == 5 && S >= 4 && B == 16) pg.kind = TKind::CMYK16;
  else if (P == 8 && S >= 3 && B == 8) pg.kind = TKind::Lab8;
  else if (P == 6 && S >= 3 && B == 8) pg.kind = TKind::YCbCr8;
  else {
    why = "Photometric " + std::to_string(P) + " with " + std::to_string(S) + " samples of " + std::to_string(B) +
          " bits" + (fp ? " (floating point)" : "") + " is not read";
    return false;
  }
  // The map must have an entry for every index the bits can form, 16 for 4 bits, because PlaceRow
  // looks colours up without a check.
  if ((pg.kind == TKind::Palette || pg.kind == TKind::Palette1) &&
      (c.ColorMap_Num < (1 << B) || c.ColorMap.size() < size_t(1) << B)) {
    why = "The palette picture has no colour map";
    return false;
  }
  return true;
}

// Picks the container format. Bilevel pages stay at 1 bit either way. Without native formats the
// rest becomes 24-bit, and 32-bit float grey is first decoded into a float scratch, since
// normalizing needs the range of the whole picture.
TLvPixelFormat ChooseFormat(const TPage& pg, bool native, bool& floatScratch) {
  const int P = pg.P, S = pg.spp, B = pg.bits;
  const bool gray = P == 0 || P == 1;
  const bool fp = pg.sf == 3;
  floatScratch = false;
  if (pg.kind == TKind::Bilevel) return lv1g;
  if (!native) {
    if (pg.kind == TKind::GrayF32) {
      floatScratch = true;
      return lv32f;
    }
    return lv24RGB;
  }
  if (B == 8 && S == 1 && P == 3) return lv8p;
  if (B == 8 && S == 1 && gray) return lv8g;
  if (B == 16 && gray && pg.kind == TKind::Gray16) return lv16g;
  if (B == 32 && gray && fp && S == 1) return lv32f;
  // 12-bit grey has no container of its own and is held in 16 bits.
  if (B == 12 && S == 1 && gray) return lv16g;
  if (pg.kind == TKind::CMYK8 || pg.kind == TKind::CMYK16) return lvCMYK;
  // Only exactly three samples keep 48 bits; with an extra sample the page falls through to
  // 24-bit.
  if (B == 16 && S == 3 && P == 2 && !fp) return lv48RGB;
  if (B == 32 && S == 3 && P == 2 && fp) return lv48RGB;
  return lv24RGB;
}

// Alpha is wanted where the samples say there is some (and a mask is then always made, even
// when the placement leaves it opaque).
bool WantsMask(const TTIFFReaderContext& c) {
  const int S = c.SamplesPerPixel;
  return (S == 4 && c.ExtraSamples == 2) || (S > 3 && c.ExtraSamplesCount > 0) || (S == 2 && c.BitsPerSample == 8) ||
         (S > 1 && c.ExtraSamplesCount > 0 && c.ExtraSamplesVal[0] == 1) ||
         (S == 4 && c.PhotometricInterpretation == 2);
}

double PixelsPerByte(const TPage& pg) {
  // Pixels in one uncompressed byte: a third for 24-bit colour, 8 for bilevel. The codings below
  // multiply this by how far they can expand, which gives the bound the size check compares with
  // the stream's length.
  const double raw = 8.0 / (double(pg.bits) * (pg.planar == 2 ? 1 : pg.spp));
  switch (pg.comp) {
    case 1: return raw;
    case 2:
    case 3:
    case 4: return 8.0 * pg.W;  // a blank row can take a single bit
    case 5: return raw * kLvLZWMaxRatio;
    case 7: return 512;
    case 8:
    case 32946: return raw * kLvDeflateMaxRatio;
    case 32773: return raw * 64;
    default: return raw;
  }
}

// A lv32f picture spread to 0..1 by its own smallest and largest value.
void NormalizeFloats(TLvBitmap& b) {
  float lo = INFINITY, hi = -INFINITY;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanline(y);
    for (int x = 0; x < b.Width(); ++x) {
      const float f = LoadF32H(r + 4 * x);
      if (std::isfinite(f)) {
        lo = std::min(lo, f);
        hi = std::max(hi, f);
      }
    }
  }
  // Also false when no finite value was found. A flat picture is left as it is, which avoids a
  // division by zero.
  if (!(hi > lo)) return;
  const float span = hi - lo;
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.GetScanline(y);
    for (int x = 0; x < b.Width(); ++x) {
      float f = LoadF32H(r + 4 * x);
      // With a range of 2 to 6, the value 4 becomes 0.5; infinities and NaN become 0.
      f = std::isfinite(f) ? (f - lo) / span : 0.0f;
      std::memcpy(r + 4 * x, &f, 4);
    }
  }
}

// Turns the mask as the picture turns.
bool OrientMask(TLvMask& mask, int orientation) {
  // ApplyOrientation works on bitmaps, so the mask travels through an 8-bit grey one. Rows are
  // copied singly, as the two need not pad their lines alike.
  TLvBitmap t;
  t.SetLocation(lvMemory);
  if (!t.Allocate(mask.Width(), mask.Height(), lv8g)) return false;
  for (int y = 0; y < mask.Height(); ++y) std::memcpy(t.GetScanline(y), mask.GetScanline(y), size_t(mask.Width()));
  if (!ApplyOrientation(t, orientation)) return false;
  // Allocated again because orientations 5 to 8 exchange width and height.
  if (!mask.Allocate(t.Width(), t.Height(), 8)) return false;
  for (int y = 0; y < t.Height(); ++y) std::memcpy(mask.GetScanline(y), t.GetScanline(y), size_t(t.Width()));
  return true;
}

// Turns picture and mask together so that they keep matching. Orientation 1 or a value outside 2
// to 8 needs no work and counts as success.
bool TurnUpright(TTIFFReaderContext& c, TLvBitmap& Bitmap, TLvMask* mask, TProgressRec& Progress, TIOParams& p) {
  if (!p.TIFF_EnableAdjustOrientation || c.Orientation < 2 || c.Orientation > 8) return true;
  if (!ApplyOrientation(Bitmap, c.Orientation) || (mask && !OrientMask(*mask, c.Orientation))) {
    Progress.Fail(lvlrOutOfMemory, "Not enough memory to turn the picture upright");
    return false;
  }
  // The context now describes the turned pixels, while the caller's record is left with the value
  // from the file.
  c.Orientation = 1;
  return true;
}

}  // namespace

void AssembleTIFFPage(TTIFFReaderContext& c, TLvBitmap& Bitmap, TLvStream& Stream, bool IsExifThumb,
                      std::unique_ptr<TLvMask>& AlphaChannel, TProgressRec& Progress, TIOParams& p) {
  TTIFFPageDecoder dec(c, Stream, Progress);
  TPage& pg = dec.pg;
  pg.W = c.ImageWidth;
  pg.H = c.ImageHeight;
  pg.spp = c.SamplesPerPixel;
  pg.bits = c.BitsPerSample;
  pg.P = c.PhotometricInterpretation;
  pg.planar = c.PlanarConfiguration;
  pg.comp = c.Compression;
  pg.sf = c.SampleFormat;
  pg.predictor = c.Predictor;
  pg.fillOrder = c.FillOrder;
  pg.bigEndian = !c.LittleEndian;
  pg.rps = c.RowsPerStrip;
  pg.params = &p;
  pg.native = p.NativePixelFormat;
  pg.colorMap = &c.ColorMap;
  pg.jpegTables = &c.JPEGTables;
  pg.extraCount = std::min(c.ExtraSamplesCount, 10);
  for (int i = 0; i < pg.extraCount; ++i) pg.extraVal[i] = c.ExtraSamplesVal[i];
  pg.ycbcrH = c.YCbCrSubSampling[0];
  pg.ycbcrV = c.YCbCrSubSampling[1];
  dec.t4Options = c.T4Options;

  if (pg.W < 1 || pg.H < 1) {
    Progress.Fail(lvlrInvalidData, "The page has no pixels");
    return;
  }
  if (IsExifThumb && (pg.W > 1024 || pg.H > 1024)) {
    Progress.Fail(lvlrTooLarge, "The thumbnail is larger than 1024 pixels a side");
    return;
  }
  if (IsOldStyleJPEG(c)) {
    ReadOldJPEG(c, Bitmap, Stream, Progress, p);
    if (!Progress.IsAborting()) TurnUpright(c, Bitmap, nullptr, Progress, p);
    return;
  }
  if (pg.spp < 1 || pg.spp > 64) {
    Progress.Fail(lvlrInvalidData, "The page gives " + std::to_string(pg.spp) + " samples a pixel");
    return;
  }
  if (!((pg.bits >= 1 && pg.bits <= 8) || pg.bits == 12 || pg.bits == 16 || pg.bits == 32)) {
    Progress.Fail(pg.bits < 1 ? lvlrInvalidData : lvlrUnsupported,
                  std::to_string(pg.bits) + " bits a sample are not read");
    return;
  }
  switch (pg.comp) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 32946: case 32773: break;
    default:
      Progress.Fail(lvlrUnsupported, "Compression " + std::to_string(pg.comp) + " is not read");
      return;
  }
  if (pg.spp == 1) pg.planar = 1;
  if (pg.planar != 1 && pg.planar != 2) {
    Progress.Fail(lvlrInvalidData, "Planar configuration " + std::to_string(pg.planar) + " is not defined");
    return;
  }
  if (pg.planar == 2 && pg.spp > kMaxPlanes) {
    Progress.Fail(lvlrUnsupported, "Separate planes of " + std::to_string(pg.spp) + " samples are not read");
    return;
  }
  if (pg.spp == 1 && pg.bits == 1 && pg.P == 2) {
    pg.P = 1;
    p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  std::string why;
  if (!ChooseKind(c, pg, why)) {
    Progress.Fail(why.find("colour map") != std::string::npos ? lvlrInvalidData : lvlrUnsupported, why);
    return;
  }
  if (pg.Fax() && pg.kind != TKind::Bilevel) {
    Progress.Fail(lvlrInvalidData, "Fax coding is for bilevel pictures only");
    return;
  }
  if (pg.comp == 7) {
    const bool ok = pg.bits == 8 && pg.planar == 1 &&
                    ((pg.kind == TKind::YCbCr8 && pg.spp == 3) || (pg.kind == TKind::RGB8 && pg.spp == 3 && pg.P == 2) ||
                     (pg.kind == TKind::Gray && pg.spp == 1) || (pg.kind == TKind::CMYK8 && pg.spp == 4));
    if (!ok) {
      Progress.Fail(lvlrUnsupported, "JPEG data of photometric " + std::to_string(pg.P) + " with " +
                                         std::to_string(pg.spp) + " samples are not read");
      return;
    }
  } else if (pg.kind == TKind::YCbCr8) {
    auto ok = [](int s) { return s == 1 || s == 2 || s == 4; };
    if (!ok(pg.ycbcrH) || !ok(pg.ycbcrV) || pg.ycbcrV > pg.ycbcrH) {
      Progress.Fail(lvlrUnsupported, "YCbCr subsampling " + std::to_string(pg.ycbcrH) + " x " +
                                         std::to_string(pg.ycbcrV) + " is not read");
      return;
    }
    if (pg.Subsampled() && (pg.planar == 2 || pg.predictor != 1)) {
      Progress.Fail(lvlrUnsupported, "Subsampled YCbCr in separate planes or with a predictor is not read");
      return;
    }
  }
  if (pg.kind == TKind::Gray12 && pg.planar == 2) pg.planar = 1;
  pg.grayShift = c.Software.compare(0, 15, "Look@Molli v1.1") == 0 ? 4 : 8;

  // Strips or tiles.
  const bool tileTags = c.TileWidth >= 1 || c.TileLength >= 1;
  pg.tiled = c.TileWidth >= 1 && c.TileLength >= 1;
  const std::vector<int64_t>* offsets = &c.StripOffsets;
  const std::vector<int64_t>* counts = &c.StripByteCounts;
  if (pg.tiled) {
    if (c.TileOffsets_Num > 0) {
      offsets = &c.TileOffsets;
      counts = &c.TileByteCounts;
    } else if (c.StripOffsets_Num <= 0) {
      Progress.Fail(lvlrInvalidData, "The tiled page has no tile offsets");
      return;
    }
    pg.TW = c.TileWidth;
    pg.TL = c.TileLength;
  } else {
    if (c.StripOffsets_Num <= 0) {
      Progress.Fail(lvlrInvalidData, tileTags ? "The tile size is incomplete and the page has no strips"
                                              : "The page has no strip offsets");
      return;
    }
  }
  const int64_t offsetsNum = static_cast<int64_t>(offsets->size());

  const int singleTile = p.TIFF_GetTile;
  // The claim, before anything is had for it (the block list included: a huge page
  // cut into parts would list millions of blocks).
  bool floatScratch = false;
  TLvPixelFormat want = ChooseFormat(pg, pg.native, floatScratch);
  if (pg.tiled && singleTile < 0) {
    TLvPixelClaim tile;
    tile.Width = pg.TW;
    tile.Height = std::min(pg.TL, pg.H);
    tile.BytesPerPixel = double(pg.spp) * std::max(pg.bits, 8) / 8;
    tile.BytesLeft = Stream.Size();
    tile.PixelsPerByte = PixelsPerByte(pg);
    if (!LvCheckPixelClaim(tile, Progress)) return;
  }
  TLvPixelClaim claim;
  claim.Width = pg.W;
  claim.Height = pg.H;
  claim.BytesPerPixel = (want == lv1g ? 1.0 / 8 : BytesPerPixel(want)) + (WantsMask(c) ? 1 : 0) + (floatScratch ? 3 : 0);
  claim.BytesLeft = Stream.Size();
  claim.PixelsPerByte = PixelsPerByte(pg);
  if (!LvCheckPixelClaim(claim, Progress)) return;

  // Blocks.
  const int planes = pg.Planes();
  std::vector<TBlock> blocks;
  int64_t expected = 0;  // blocks the page needs
  if (pg.tiled) {
    const int64_t across = (int64_t(pg.W) + pg.TW - 1) / pg.TW;
    const int64_t down = (int64_t(pg.H) + pg.TL - 1) / pg.TL;
    const int64_t perPlane = singleTile >= 0 ? 1 : across * down;
    if (singleTile >= 0 && singleTile >= (planes == 1 ? offsetsNum : offsetsNum / planes)) {
      Progress.Fail(lvlrInvalidData, "The page has no tile " + std::to_string(singleTile));
      return;
    }
    expected = perPlane;
    const int64_t available = planes == 1 ? offsetsNum : offsetsNum / planes;
    const int64_t n = std::min(perPlane, singleTile >= 0 ? int64_t(1) : available);
    blocks.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
      TBlock& b = blocks[size_t(i)];
      const int64_t t = singleTile >= 0 ? singleTile : i;
      b.row0 = singleTile >= 0 ? 0 : int(i / across) * pg.TL;
      b.col0 = singleTile >= 0 ? 0 : int(i % across) * pg.TW;
      b.rows = pg.TL;
      b.width = pg.TW;
      b.index = t;
    }
    dec.perPlane = planes == 1 ? 0 : available;
  } else {
    const int64_t perPlane = (int64_t(pg.H) + pg.rps - 1) / pg.rps;
    expected = perPlane;
    const int64_t available = planes == 1 ? offsetsNum : offsetsNum / planes;
    const int64_t n = std::min(perPlane, available);
    const int64_t rb = pg.Subsampled() ? pg.UnitRowBytes(pg.W) : pg.RowBytes(pg.W);
    const int rowUnit = pg.Subsampled() ? pg.ycbcrV : 1;
    // A large uncompressed strip is read in parts, so that it is never held whole.
    int part = pg.rps;
    if (pg.comp == 1 && int64_t(pg.rps) * rb > (int64_t(4) << 20)) {
      part = int(std::max<int64_t>(1, (int64_t(1) << 20) / std::max<int64_t>(rb, 1)));
      part = std::max(rowUnit, part / rowUnit * rowUnit);
    }
    for (int64_t i = 0; i < n; ++i) {
      const int stripRows = int(std::min<int64_t>(pg.rps, pg.H - i * pg.rps));
      for (int r = 0; r < stripRows; r += part) {
        TBlock b;
        b.row0 = int(i * pg.rps) + r;
        b.col0 = 0;
        b.rows = std::min(part, stripRows - r);
        b.width = pg.W;
        b.index = i;
        b.subOffset = int64_t(r / rowUnit) * rb;
        blocks.push_back(std::move(b));
      }
    }
    dec.perPlane = planes == 1 ? 0 : available;
  }
  const bool covered = (pg.tiled && singleTile >= 0) || int64_t(blocks.size()) >= expected ||
                       (!pg.tiled && !blocks.empty() && blocks.back().row0 + blocks.back().rows >= pg.H);


  // The mask.
  TLvMask* mask = nullptr;
  if (!c.IgnoreAlpha && WantsMask(c)) {
    if (!AlphaChannel) AlphaChannel = std::make_unique<TLvMask>();
    if (!AlphaChannel->Allocate(pg.W, pg.H, 8)) {
      Progress.Fail(lvlrOutOfMemory, "Not enough memory for the alpha channel");
      return;
    }
    AlphaChannel->Fill(255);
    AlphaChannel->Full = false;
    mask = AlphaChannel.get();
  }
  c.AlphaChannel = mask;
  pg.mask = mask;
  pg.alphaFromSample = mask && c.ExtraSamples >= 1;

  // The container (or the float scratch that becomes it).
  TLvBitmap scratch;
  TLvBitmap& target = floatScratch ? scratch : Bitmap;
  if (floatScratch) scratch.SetLocation(lvMemory);
  if (!LvAllocateBitmap(target, pg.W, pg.H, want, Progress)) return;
  pg.fmt = target.PixelFormat();
  if (pg.fmt != want && !(want == lv16g && pg.fmt == lv8g)) {
    Progress.Fail(lvlrUnsupported, "The container cannot hold this picture's pixels");
    return;
  }
  if (pg.fmt == lv8p) {
    for (int i = 0; i < 256; ++i) target.SetPalette(i, i < int(c.ColorMap.size()) ? c.ColorMap[size_t(i)] : TRGB{0, 0, 0});
  }
  if (IsExifThumb || !covered) target.Fill(0);
  dec.target = &target;
  dec.jpeg.W = pg.W;
  dec.jpeg.H = pg.H;
  dec.jpeg.photometric = pg.P;
  dec.jpeg.native = pg.native;
  dec.jpeg.tables = &c.JPEGTables;
  dec.jpeg.params = &p;

  // The decode: each block's job reads its bytes and decodes them on the pool; progress and
  // the abort flag are seen here, in block order.
  dec.offsets = offsets;
  dec.counts = counts;
  dec.streamBase = c.MainIFD->StreamBase;
  dec.streamSize = Stream.Size();
  for (TBlock& b : blocks) b.pixels = int64_t(std::min(b.rows, pg.H - b.row0)) * std::min(b.width, pg.W - b.col0);
  int threads = LvGlobalSettings().TIFFThreads;
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  TLvWorkPool pool(blocks.size() > 1 ? threads : 1);
  const double totalPixels = double(pg.W) * pg.H;
  double donePixels = 0;
  int last = 0;
  int64_t firstBadRow = -1;
  std::string badMessage;
  bool stopped = false;
  pool.ForEachOrdered(
      int64_t(blocks.size()), [&](int64_t k) { dec.DecodeBlock(blocks[size_t(k)]); },
      [&](int64_t k) {
        TBlock& b = blocks[size_t(k)];
        if (b.status != TTIFFDecodeStatus::Complete || b.rowsComplete < std::min(b.rows, pg.H - b.row0)) {
          const int64_t row = int64_t(b.row0) + b.rowsComplete;
          if (firstBadRow < 0 || row < firstBadRow) {
            firstBadRow = row;
            badMessage = b.message.empty() ? std::string(CodingName(pg.comp)) + " data end early" : b.message;
          }
        }
        donePixels += double(b.pixels);
        if (!ReportProgress(Progress, int(donePixels * 100 / totalPixels), last)) {
          stopped = true;
          return false;
        }
        return true;
      });
  if (stopped || Progress.IsAborting()) return;

  if (floatScratch) {
    if (p.TIFF_Normalize32fImages) NormalizeFloats(scratch);
    if (!LvAllocateBitmap(Bitmap, pg.W, pg.H, lv24RGB, Progress)) return;
    for (int y = 0; y < pg.H; ++y) {
      const uint8_t* s = scratch.GetScanline(y);
      uint8_t* d = Bitmap.GetScanline(y);
      for (int x = 0; x < pg.W; ++x) {
        const float f = LoadF32H(s + 4 * x);
        const uint8_t v = !(f > 0) ? 0 : f >= 1 ? 255 : static_cast<uint8_t>(std::trunc(double(f) * 255));
        d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
      }
    }
  } else if (pg.fmt == lv32f && p.TIFF_Normalize32fImages) {
    NormalizeFloats(Bitmap);
  }

  if (!TurnUpright(c, Bitmap, mask, Progress, p)) return;

  if (!covered) {
    Progress.FailIncomplete(pg.tiled ? "Tiles of the page are missing" : "Strips of the page are missing",
                            firstBadRow >= 0 ? firstBadRow : int64_t(blocks.empty() ? 0 : blocks.back().row0 + blocks.back().rows),
                            pg.H);
  } else if (firstBadRow >= 0) {
    Progress.FailIncomplete(badMessage, firstBadRow, pg.H);
  }
}
