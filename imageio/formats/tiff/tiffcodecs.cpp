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

namespace {

// Every literal code's string, with room for the whole-word copies below.
struct TIdentity {
  uint8_t b[256 + 8];
  constexpr TIdentity() : b() {
    for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i);
  }
};
constexpr TIdentity kIdentity;

inline void Copy8(uint8_t* d, const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  std::memcpy(d, &v, 8);
}

}  // namespace

TTIFFLZWDecoder::TTIFFLZWDecoder() {
  for (unsigned i = 0; i < 256; ++i) {
    str_[i] = kIdentity.b + i;
    len_[i] = 1;
  }
  // The clear and end codes have no string; the decode loops never take one for them.
  str_[kClear] = str_[kEnd] = kIdentity.b;
  len_[kClear] = len_[kEnd] = 0;
  Clear();
}

void TTIFFLZWDecoder::Clear() {
  width_ = 9;
  next_ = kFirst;
  grow_ = 511;
  prev_ = nullptr;
  prevLen_ = 0;
  full_ = false;
}

const uint8_t* TTIFFLZWDecoder::Oldest() const {
  const uint8_t* o = prev_;
  for (unsigned c = kFirst; c < next_; ++c) o = std::min(o, str_[c]);
  return o;
}

void TTIFFLZWDecoder::Relocate(const uint8_t* from, const uint8_t* to) {
  for (unsigned c = kFirst; c < next_; ++c) str_[c] = to + (str_[c] - from);
  if (prev_) prev_ = to + (prev_ - from);
}

// The table grew to its width's last code: the next code is one bit wider (the width grows
// one code early, as TIFF writers expect). Past the last 12-bit entry no code can be added.
inline void TTIFFLZWDecoder::Grow() {
  if (width_ < 12) {
    ++width_;
    grow_ = width_ < 12 ? (1u << width_) - 1 : kMaxEntries;
  } else {
    full_ = true;
    grow_ = ~0u;
  }
}

// The loop for the bulk of a block: every code is a known string, the input holds the whole
// code and the output its whole string plus a word. Anything else (clear, end, the entry
// being defined, a full table, the ends of input and output) is left to Step.
// Strings are copied a word at a time: a table string ends before the output position, so
// the bytes a word reads past the string are never ones it needs.
TTIFFLZWStop TTIFFLZWDecoder::Decode(const uint8_t* in, uint64_t bitLen, uint64_t& bitPos, uint8_t*& out,
                                     uint8_t* outEnd, bool inputEnds, bool outputEnds) {
  uint64_t pos = bitPos;
  uint8_t* d = out;
  for (;;) {
    if (prev_ && !full_) {
      unsigned width = width_, next = next_, grow = grow_;
      const uint8_t* prev = prev_;
      unsigned prevLen = prevLen_;
      while (pos + width <= bitLen) {
        const uint64_t v = Load64BE(in + (pos >> 3));
        const unsigned code = static_cast<unsigned>((v << (pos & 7)) >> (64 - width));
        if (code >= next || code - kClear < 2) break;
        const uint8_t* s = str_[code];
        const unsigned len = len_[code];
        if (size_t(outEnd - d) < size_t(len) + 8) break;
        pos += width;
        Copy8(d, s);
        for (unsigned k = 8; k < len; k += 8) Copy8(d + k, s + k);
        str_[next] = prev;
        len_[next] = static_cast<uint16_t>(prevLen + 1);
        prev = d;
        prevLen = len;
        d += len;
        if (++next >= grow) {
          next_ = next;
          Grow();
          width = width_;
          grow = grow_;
          if (full_) break;
        }
      }
      width_ = width;
      next_ = next;
      prev_ = prev;
      prevLen_ = prevLen;
    }
    const TTIFFLZWStop stop = Step(in, bitLen, pos, d, outEnd, inputEnds, outputEnds);
    if (stop != TTIFFLZWStop::None) {
      bitPos = pos;
      out = d;
      return stop;
    }
  }
}

// One code, every case checked.
TTIFFLZWStop TTIFFLZWDecoder::Step(const uint8_t* in, uint64_t bitLen, uint64_t& pos, uint8_t*& d, uint8_t* outEnd,
                                   bool inputEnds, bool outputEnds) {
  if (d >= outEnd && outputEnds) return TTIFFLZWStop::OutputFull;
  // A code is taken only when all its bits are inside the data; the end of the data ends
  // the block as an end code would.
  if (pos + width_ > bitLen) return inputEnds ? TTIFFLZWStop::End : TTIFFLZWStop::NeedInput;
  const uint64_t v = Load64BE(in + (pos >> 3));
  const unsigned code = static_cast<unsigned>((v << (pos & 7)) >> (64 - width_));
  if (code == kClear) {
    pos += width_;
    Clear();
    return TTIFFLZWStop::None;
  }
  if (code == kEnd) {
    pos += width_;
    return TTIFFLZWStop::End;
  }
  const uint8_t* s;
  unsigned len;
  if (!prev_) {
    // The first code after a clear (or of the block) names a byte; nothing is added.
    if (code >= kFirst) return TTIFFLZWStop::Damaged;
    s = str_[code];
    len = 1;
  } else if (code < next_) {
    s = str_[code];
    len = len_[code];
  } else if (code == next_) {
    // The entry being defined: the previous string plus its own first byte.
    s = prev_;
    len = prevLen_ + 1;
  } else {
    // Beyond the table.
    return TTIFFLZWStop::Damaged;
  }
  if (prev_ && full_) return TTIFFLZWStop::Damaged;  // the table would hold more entries than the coding allows
  const size_t room = size_t(outEnd - d);
  if (!outputEnds && room < size_t(len) + 8) return TTIFFLZWStop::NeedOutput;
  pos += width_;
  // Byte by byte: the string being defined reads the byte it writes first.
  const size_t m = std::min<size_t>(len, room);
  for (size_t i = 0; i < m; ++i) d[i] = s[i];
  if (prev_) {
    str_[next_] = prev_;
    len_[next_] = static_cast<uint16_t>(prevLen_ + 1);
    if (++next_ >= grow_) Grow();
  }
  prev_ = d;
  prevLen_ = len;
  d += m;
  return m < len ? TTIFFLZWStop::OutputFull : TTIFFLZWStop::None;
}

TTIFFDecoded TIFFDecodeLZW(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  TTIFFDecoded r;
  if (cap == 0) return r;
  TTIFFLZWDecoder dec;
  uint64_t pos = 0;
  uint8_t* d = out;
  const TTIFFLZWStop stop = dec.Decode(in, uint64_t(n) * 8, pos, d, out + cap, true, true);
  r.bytes = size_t(d - out);
  r.status = r.bytes >= cap                    ? TTIFFDecodeStatus::Complete
             : stop == TTIFFLZWStop::Damaged ? TTIFFDecodeStatus::Damaged
                                               : TTIFFDecodeStatus::Truncated;
  return r;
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

size_t TIFFDecodePackBitsRow(const uint8_t* in, size_t n, uint8_t* d, size_t rowBytes, size_t& written) {
  size_t p = 0, k = 0;
  // Away from both ends a run is written as its longest form, 128 bytes, in whole words: the
  // bytes past it are written over by what follows.
  while (k + 128 <= rowBytes && p + 130 <= n) {
    // The next header's place depends on this one: ask for the data well ahead of it.
    __builtin_prefetch(in + p + 4096);
    __builtin_prefetch(in + p + 4096 + 64);
    const int h = static_cast<int8_t>(in[p]);
    if (h >= 0) {
      std::memcpy(d + k, in + p + 1, 128);
      k += size_t(h) + 1;
      p += size_t(h) + 2;
    } else if (h != -128) {
      std::memset(d + k, in[p + 1], 128);
      k += size_t(1 - h);
      p += 2;
    } else {
      ++p;
    }
  }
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
  written = k;
  return p;
}

TTIFFDecoded TIFFDecodePackBits(const uint8_t* in, size_t n, uint8_t* out, size_t rowBytes, size_t rows) {
  TTIFFDecoded r;
  size_t p = 0;
  for (size_t row = 0; row < rows; ++row) {
    size_t k = 0;
    p += TIFFDecodePackBitsRow(in + p, n - p, out + row * rowBytes, rowBytes, k);
    r.bytes = row * rowBytes + k;
    if (k < rowBytes) {
      r.status = TTIFFDecodeStatus::Truncated;
      return r;
    }
  }
  r.bytes = rows * rowBytes;
  return r;
}
