#include "gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "../../stream.h"

namespace {

constexpr unsigned kMaxCodes = 4096;
constexpr unsigned kMaxCodeSize = 12;
constexpr int kSlack = 8;  // readable bytes after the code data, for whole-word loads

inline uint64_t Load64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Code data gathered from the stream, followed by kSlack zero bytes.
class CodeBuffer {
 public:
  bool Reserve(uint64_t n) {
    if (n + kSlack <= cap_) return true;
    uint64_t cap = std::max<uint64_t>(n + kSlack, cap_ * 2);
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[cap]);
    if (!p) return false;
    if (len_) std::memcpy(p.get(), data_.get(), len_);
    data_ = std::move(p);
    cap_ = cap;
    return true;
  }
  uint8_t* End() { return data_.get() + len_; }
  void Grow(uint64_t n) { len_ += n; }
  const uint8_t* Data() {
    if (!data_) Reserve(0);
    std::memset(data_.get() + len_, 0, kSlack);
    return data_.get();
  }
  uint64_t Length() const { return len_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint64_t cap_ = 0;
  uint64_t len_ = 0;
};

enum class Outcome { Done, Failed };

// The decoding loop. `written` answers how many pixels were stored.
//
// Each table entry is a string already written to the output: where it was written and how
// long it is. A new entry is the previous string plus the first pixel of the one that
// follows it, which is exactly the bytes after the previous string's position. Once the
// picture is full the codes are still walked, so that damaged data after the last pixel is
// noticed as the caller expects, but nothing more is stored.
Outcome Decode(const uint8_t* data, uint64_t length, int minCodeSize, uint8_t* out,
               uint64_t total, uint64_t& written) {
  const unsigned clear = 1u << minCodeSize;
  const unsigned endCode = clear + 1;
  const uint64_t bitLen = length * 8;
  uint64_t bitPos = 0;
  uint64_t entryPos[kMaxCodes];
  uint16_t entryLen[kMaxCodes];

  uint64_t cur = 0;
  uint64_t prevPos = 0;
  unsigned prevLen = 0;
  unsigned codeSize = minCodeSize + 1;
  unsigned codeMask = (1u << codeSize) - 1;
  unsigned nextFree = endCode + 1;
  unsigned limit = 1u << codeSize;
  unsigned code = 0;
  Outcome result = Outcome::Done;
  written = 0;

  // A code is taken only when all its bits are inside the data; a partial code at the end
  // is damaged data and ends the picture.
#define LV_READ_CODE(onEnd)                                                                  \
  do {                                                                                       \
    if (bitPos + codeSize > bitLen) onEnd;                                                   \
    code = static_cast<unsigned>(Load64LE(data + (bitPos >> 3)) >> (bitPos & 7)) & codeMask; \
    bitPos += codeSize;                                                                      \
  } while (0)
#define LV_ADD_ENTRY()                                                   \
  do {                                                                   \
    entryPos[nextFree] = prevPos;                                        \
    entryLen[nextFree] = static_cast<uint16_t>(prevLen + 1);             \
    if (++nextFree == limit && codeSize < kMaxCodeSize) {                \
      ++codeSize;                                                        \
      codeMask = (1u << codeSize) - 1;                                   \
      limit <<= 1;                                                       \
    }                                                                    \
  } while (0)

  if (length == 0) return Outcome::Done;
  LV_READ_CODE(return Outcome::Done);
  if (code != clear) bitPos = 0;  // data without a leading clear code starts as if it had one

  bool full = total == 0;
  for (;;) {
    // At a clear code.
    codeSize = minCodeSize + 1;
    codeMask = (1u << codeSize) - 1;
    nextFree = endCode + 1;
    limit = 1u << codeSize;
    do {
      LV_READ_CODE(goto done);
    } while (code == clear);
    if (code == endCode) {
      if (bitLen - bitPos >= 8) result = Outcome::Failed;
      goto done;
    }
    if (code >= nextFree) code = 0;
    if (!full) {
      out[cur] = static_cast<uint8_t>(code);
      prevPos = cur;
      prevLen = 1;
      if (++cur == total) full = true;
    }

    if (!full) {
      for (;;) {
        LV_READ_CODE(goto done);
        if (code < clear) {
          if (nextFree < kMaxCodes) LV_ADD_ENTRY();
          out[cur] = static_cast<uint8_t>(code);
          prevPos = cur;
          prevLen = 1;
          if (++cur == total) {
            full = true;
            break;
          }
          continue;
        }
        uint64_t src;
        unsigned n;
        if (code > endCode && code < nextFree) {
          src = entryPos[code];
          n = entryLen[code];
          if (nextFree < kMaxCodes) LV_ADD_ENTRY();
        } else if (code == nextFree) {
          // The entry being made: the previous string plus its own first pixel.
          LV_ADD_ENTRY();
          src = prevPos;
          n = prevLen + 1;
        } else if (code == clear) {
          break;
        } else if (code == endCode) {
          goto done;
        } else {
          result = Outcome::Failed;
          goto done;
        }
        // The source ends at or before the destination, except for the code that names the
        // entry being made, whose last byte is the first byte it writes; a forward copy
        // gives that byte too.
        const uint64_t room = total - cur;
        uint8_t* d = out + cur;
        const uint8_t* sp = out + src;
        prevPos = cur;
        prevLen = n;
        if (cur - src >= 8 && uint64_t(n) + 8 <= room) {
          uint8_t* e = d + n;
          do {
            std::memcpy(d, sp, 8);
            d += 8;
            sp += 8;
          } while (d < e);
          cur += n;
        } else {
          const unsigned m = n <= room ? n : static_cast<unsigned>(room);
          for (unsigned i = 0; i < m; ++i) d[i] = sp[i];
          cur += m;
          if (cur == total) {
            full = true;
            break;
          }
        }
      }
      if (!full) continue;  // a clear code
    }

    // The picture is full: walk the rest of the codes.
    for (;;) {
      LV_READ_CODE(goto done);
      if (code == clear) break;
      if (code == endCode) goto done;
      if (code > nextFree) {
        result = Outcome::Failed;
        goto done;
      }
      if (nextFree < kMaxCodes) LV_ADD_ENTRY();
    }
  }
done:
#undef LV_READ_CODE
#undef LV_ADD_ENTRY
  written = cur;
  return result;
}

}  // namespace

bool DecodeLZWCodes(const uint8_t* Data, uint64_t Length, int MinCodeSize, uint8_t* Output,
                    uint64_t Total, uint64_t* Written) {
  if (Written) *Written = 0;
  if (MinCodeSize < 2 || MinCodeSize > 9) return false;
  uint64_t written = 0;
  Outcome r = Decode(Data, Length, MinCodeSize, Output, Total, written);
  if (Written) *Written = written;
  if (written < Total) std::memset(Output + written, 0, Total - written);
  return r == Outcome::Done;
}

bool DecodeLZWGIF(TLvStream& Stream, int Height, int Width, bool RawMode, uint8_t* Output,
                  bool Interlaced, uint64_t* Produced) {
  const int64_t start = Stream.Position();
  auto fail = [&]() {
    Stream.SetPosition(start);
    return false;
  };
  int minCodeSize = 8;
  if (!RawMode) {
    uint8_t b = 0;
    if (Stream.Read(&b, 1) != 1) return fail();
    minCodeSize = b;
  }
  if (minCodeSize < 2 || minCodeSize > 9) return fail();

  CodeBuffer codes;
  if (RawMode) {
    int64_t n = Stream.Remaining();
    if (!codes.Reserve(static_cast<uint64_t>(n))) return fail();
    int64_t got = n > 0 ? Stream.Read(codes.End(), n) : 0;
    codes.Grow(static_cast<uint64_t>(std::max<int64_t>(got, 0)));
  } else {
    if (const uint8_t* mem = LvStreamMemory(Stream)) {
      // In memory the length of the data is known before copying it.
      const int64_t size = Stream.Size(), from = Stream.Position();
      uint64_t total = 0;
      int64_t p = from;
      while (p < size && mem[p] != 0) {
        total += std::min<int64_t>(mem[p], size - p - 1);
        p += 1 + mem[p];
      }
      if (!codes.Reserve(total)) return fail();
      for (p = from; p < size && mem[p] != 0; p += 1 + mem[p]) {
        int64_t n = std::min<int64_t>(mem[p], size - p - 1);
        std::memcpy(codes.End(), mem + p + 1, static_cast<size_t>(n));
        codes.Grow(static_cast<uint64_t>(n));
      }
      Stream.SetPosition(std::min(p + 1, size));
    } else {
      // The data cannot be longer than what is left of the stream; pages of the reserve
      // that the data does not reach are never touched.
      if (!codes.Reserve(static_cast<uint64_t>(std::min<int64_t>(Stream.Remaining(), int64_t(1) << 28))))
        return fail();
      for (;;) {
        uint8_t len = 0;
        if (Stream.Read(&len, 1) != 1 || len == 0) break;
        if (!codes.Reserve(codes.Length() + len)) return fail();
        int64_t got = Stream.Read(codes.End(), len);
        if (got <= 0) break;
        codes.Grow(static_cast<uint64_t>(got));
      }
    }
  }

  const uint64_t total = (Width > 0 && Height > 0) ? uint64_t(Width) * uint64_t(Height) : 0;
  if (!Interlaced || RawMode || total == 0) {
    if (!DecodeLZWCodes(codes.Data(), codes.Length(), minCodeSize, Output, total, Produced)) return fail();
    return true;
  }
  // Interlaced rows arrive in four passes; decode in arrival order, then put them in place.
  std::unique_ptr<uint8_t[]> linear(new (std::nothrow) uint8_t[total]);
  if (!linear) return fail();
  if (!DecodeLZWCodes(codes.Data(), codes.Length(), minCodeSize, linear.get(), total, Produced)) return fail();
  static const int kStart[4] = {0, 4, 2, 1};
  static const int kStep[4] = {8, 8, 4, 2};
  const uint8_t* src = linear.get();
  for (int pass = 0; pass < 4; ++pass)
    for (int row = kStart[pass]; row < Height; row += kStep[pass]) {
      std::memcpy(Output + uint64_t(row) * Width, src, static_cast<size_t>(Width));
      src += Width;
    }
  return true;
}
