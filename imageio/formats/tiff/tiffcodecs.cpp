#include "tiffcodecs.h"

#include <zlib.h>
#ifdef LORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>

#include "../gif/gif_lzw.h"

namespace {

constexpr uint8_t Reverse(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

struct TReverseTable {
  uint8_t t[256];
  constexpr TReverseTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = Reverse(static_cast<uint8_t>(i));
  }
};
constexpr TReverseTable kReverse;

inline uint64_t Load64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace

const uint8_t kTIFFBitReverse[256] = {
#define R(i) kReverse.t[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

void TIFFReverseBits(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = kTIFFBitReverse[p[i]];
}

// Each table entry is a string already written to the output: where and how long. A new
// entry is the previous string plus the first byte of the one written after it, which is
// exactly the bytes from the previous string's position, one longer.
TTIFFDecoded TIFFDecodeLZW(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258, kMaxEntries = 4096;
  TTIFFDecoded r;
  if (cap == 0) return r;
  static_assert(kTIFFBlockSlack >= 8);
  uint64_t entryPos[kMaxEntries];
  uint16_t entryLen[kMaxEntries];
  const uint64_t bitLen = uint64_t(n) * 8;
  uint64_t used = 0;     // bits taken as codes
  uint64_t bits = 0;     // the next bits, first bit highest
  unsigned have = 0;     // of them, how many are loaded
  const uint8_t* next = in;
  unsigned width = 9;
  unsigned nextFree = kFirst;
  int64_t prev = -1;  // no previous code yet
  uint64_t prevPos = 0;
  unsigned prevLen = 0;
  size_t cur = 0;

  auto finish = [&](TTIFFDecodeStatus s) {
    r.bytes = cur;
    r.status = cur >= cap ? TTIFFDecodeStatus::Complete : s;
    return r;
  };
  // A code is taken only when all its bits are inside the data; the end of the data ends
  // the block as an end code would.
  auto readCode = [&](unsigned& code) {
    if (used + width > bitLen) return false;
    if (have < width) {
      // Whole bytes go in behind the bits held; the bits of the byte only partly taken are
      // the same in the next load, so or-ing them twice changes nothing.
      bits |= Load64BE(next) >> have;
      const unsigned take = (64 - have) >> 3;
      next += take;
      have += take * 8;
    }
    code = static_cast<unsigned>(bits >> (64 - width));
    bits <<= width;
    have -= width;
    used += width;
    return true;
  };
  // Answers false when the table would hold more entries than the coding allows.
  auto addEntry = [&]() {
    if (nextFree >= kMaxEntries) return false;
    entryPos[nextFree] = prevPos;
    entryLen[nextFree] = static_cast<uint16_t>(prevLen + 1);
    ++nextFree;
    // The width grows one code early, as TIFF writers expect.
    if (nextFree + 1 >= (1u << width) && width < 12) ++width;
    return true;
  };
  auto emit = [&](uint64_t src, unsigned len) {
    // The source ends at or before the destination, except for the code that names the
    // entry being made, whose last byte is the first byte it writes; a forward copy gives
    // that byte too.
    prevPos = cur;
    prevLen = len;
    const size_t room = cap - cur;
    uint8_t* d = out + cur;
    const uint8_t* s = out + src;
    if (cur - src >= 8 && size_t(len) + 8 <= room) {
      uint8_t* e = d + len;
      do {
        std::memcpy(d, s, 8);
        d += 8;
        s += 8;
      } while (d < e);
      cur += len;
    } else {
      const size_t m = std::min<size_t>(len, room);
      for (size_t i = 0; i < m; ++i) d[i] = s[i];
      cur += m;
    }
  };

  unsigned code;
  while (cur < cap) {
    if (!readCode(code)) return finish(TTIFFDecodeStatus::Truncated);
    if (code == kClear) {
      width = 9;
      nextFree = kFirst;
      do {
        if (!readCode(code)) return finish(TTIFFDecodeStatus::Truncated);
      } while (code == kClear);
      if (code == kEnd) return finish(TTIFFDecodeStatus::Truncated);
      if (code >= kFirst) return finish(TTIFFDecodeStatus::Damaged);
      prevPos = cur;
      prevLen = 1;
      out[cur++] = static_cast<uint8_t>(code);
      prev = code;
      continue;
    }
    if (code == kEnd) return finish(TTIFFDecodeStatus::Truncated);
    if (code < 256) {
      if (prev >= 0 && !addEntry()) return finish(TTIFFDecodeStatus::Damaged);
      prevPos = cur;
      prevLen = 1;
      out[cur++] = static_cast<uint8_t>(code);
    } else if (code < nextFree) {
      const uint64_t src = entryPos[code];
      const unsigned len = entryLen[code];
      if (prev >= 0 && !addEntry()) return finish(TTIFFDecodeStatus::Damaged);
      emit(src, len);
    } else if (code == nextFree && prev >= 0) {
      // The entry being defined: the previous string plus its own first byte.
      const uint64_t src = prevPos;
      const unsigned len = prevLen + 1;
      if (!addEntry()) return finish(TTIFFDecodeStatus::Damaged);
      emit(src, len);
    } else {
      // Beyond the table, or a reference to an entry with no string before it.
      return finish(TTIFFDecodeStatus::Damaged);
    }
    prev = code;
  }
  return finish(TTIFFDecodeStatus::Complete);
}

bool TIFFIsOldStyleLZW(const uint8_t* in, size_t n) { return n >= 2 && in[0] == 0 && (in[1] & 1); }

TTIFFDecoded TIFFDecodeOldStyleLZW(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  TTIFFDecoded r;
  uint64_t written = 0;
  const bool ok = DecodeLZWCodes(in, n, 8, out, cap, &written);
  r.bytes = static_cast<size_t>(written);
  r.status = written >= cap ? TTIFFDecodeStatus::Complete
             : ok           ? TTIFFDecodeStatus::Truncated
                            : TTIFFDecodeStatus::Damaged;
  return r;
}

namespace {

#ifdef LORVANE_HAVE_LIBDEFLATE
// libdeflate decodes a whole block about twice as fast as zlib; blocks it refuses (cut
// short, damaged, or holding more than the rows need) go to zlib, which stops where they do.
bool FastInflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap, TTIFFDecoded& r) {
  struct TFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, TFree> d(libdeflate_alloc_decompressor());
  if (!d) return false;
  size_t got = 0;
  if (libdeflate_zlib_decompress(d.get(), in, n, out, cap, &got) != LIBDEFLATE_SUCCESS) return false;
  r.bytes = got;
  r.status = got >= cap ? TTIFFDecodeStatus::Complete : TTIFFDecodeStatus::Truncated;
  return true;
}
#endif

}  // namespace

TTIFFDecoded TIFFDecodeDeflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  TTIFFDecoded r;
  if (cap == 0) return r;
#ifdef LORVANE_HAVE_LIBDEFLATE
  if (FastInflate(in, n, out, cap, r)) return r;
#endif
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    r.status = TTIFFDecodeStatus::Damaged;
    return r;
  }
  size_t inDone = 0, outDone = 0;
  int rc = Z_OK;
  // zlib counts in 32 bits: feed and drain in pieces it can hold.
  constexpr size_t kStep = size_t(1) << 30;
  while (outDone < cap) {
    z.next_in = const_cast<uint8_t*>(in + inDone);
    z.avail_in = static_cast<uInt>(std::min(n - inDone, kStep));
    z.next_out = out + outDone;
    z.avail_out = static_cast<uInt>(std::min(cap - outDone, kStep));
    const uInt inBefore = z.avail_in, outBefore = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    inDone += inBefore - z.avail_in;
    outDone += outBefore - z.avail_out;
    if (rc != Z_OK) break;
    if (inBefore == z.avail_in && outBefore == z.avail_out) break;  // no progress
  }
  inflateEnd(&z);
  r.bytes = outDone;
  if (outDone >= cap) r.status = TTIFFDecodeStatus::Complete;
  else if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || rc == Z_OK) r.status = TTIFFDecodeStatus::Truncated;
  else r.status = TTIFFDecodeStatus::Damaged;
  return r;
}

TTIFFDecoded TIFFDecodePackBits(const uint8_t* in, size_t n, uint8_t* out, size_t rowBytes, size_t rows) {
  TTIFFDecoded r;
  size_t p = 0;
  size_t row = 0;
  for (; row < rows; ++row) {
    uint8_t* d = out + row * rowBytes;
    size_t k = 0;
    while (k < rowBytes && p < n) {
      const int h = static_cast<int8_t>(in[p++]);
      if (h == -128) continue;
      if (h < 0) {
        if (p >= n) break;
        const uint8_t v = in[p++];
        const size_t m = std::min<size_t>(size_t(1 - h), rowBytes - k);
        std::memset(d + k, v, m);
        k += m;
      } else {
        const size_t want = size_t(h) + 1;
        const size_t have = std::min(want, n - p);
        const size_t m = std::min(have, rowBytes - k);
        std::memcpy(d + k, in + p, m);
        k += m;
        p += have;
      }
    }
    r.bytes = row * rowBytes + k;
    if (k < rowBytes) {
      r.status = TTIFFDecodeStatus::Truncated;
      return r;
    }
  }
  r.bytes = rows * rowBytes;
  return r;
}
