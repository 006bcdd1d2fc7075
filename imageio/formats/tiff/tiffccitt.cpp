#include "tiffccitt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tiffcodecs.h"

namespace {

// ---- code tables

struct TCode {
  const char* bits;
  int run;
};

constexpr TCode kWhiteCodes[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},         {"1011", 4},
    {"1100", 5},         {"1110", 6},         {"1111", 7},         {"10011", 8},        {"10100", 9},
    {"00111", 10},       {"01000", 11},       {"001000", 12},      {"000011", 13},      {"110100", 14},
    {"110101", 15},      {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},     {"0101000", 24},
    {"0101011", 25},     {"0010011", 26},     {"0100100", 27},     {"0011000", 28},     {"00000010", 29},
    {"00000011", 30},    {"00011010", 31},    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},
    {"00010100", 35},    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},    {"00101101", 44},
    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},    {"00001011", 48},    {"01010010", 49},
    {"01010011", 50},    {"01010100", 51},    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},
    {"01011000", 55},    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},    {"11011", 64},
    {"10010", 128},      {"010111", 192},     {"0110111", 256},    {"00110110", 320},   {"00110111", 384},
    {"01100100", 448},   {"01100101", 512},   {"01101000", 576},   {"01100111", 640},   {"011001100", 704},
    {"011001101", 768},  {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344},
    {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};

constexpr TCode kBlackCodes[] = {
    {"0000110111", 0},      {"010", 1},             {"11", 2},              {"10", 3},
    {"011", 4},             {"0011", 5},            {"0010", 6},            {"00011", 7},
    {"000101", 8},          {"000100", 9},          {"0000100", 10},        {"0000101", 11},
    {"0000111", 12},        {"00000100", 13},       {"00000111", 14},       {"000011000", 15},
    {"0000010111", 16},     {"0000011000", 17},     {"0000001000", 18},     {"00001100111", 19},
    {"00001101000", 20},    {"00001101100", 21},    {"00000110111", 22},    {"00000101000", 23},
    {"00000010111", 24},    {"00000011000", 25},    {"000011001010", 26},   {"000011001011", 27},
    {"000011001100", 28},   {"000011001101", 29},   {"000001101000", 30},   {"000001101001", 31},
    {"000001101010", 32},   {"000001101011", 33},   {"000011010010", 34},   {"000011010011", 35},
    {"000011010100", 36},   {"000011010101", 37},   {"000011010110", 38},   {"000011010111", 39},
    {"000001101100", 40},   {"000001101101", 41},   {"000011011010", 42},   {"000011011011", 43},
    {"000001010100", 44},   {"000001010101", 45},   {"000001010110", 46},   {"000001010111", 47},
    {"000001100100", 48},   {"000001100101", 49},   {"000001010010", 50},   {"000001010011", 51},
    {"000000100100", 52},   {"000000110111", 53},   {"000000111000", 54},   {"000000100111", 55},
    {"000000101000", 56},   {"000001011000", 57},   {"000001011001", 58},   {"000000101011", 59},
    {"000000101100", 60},   {"000001011010", 61},   {"000001100110", 62},   {"000001100111", 63},
    {"0000001111", 64},     {"000011001000", 128},  {"000011001001", 192},  {"000001011011", 256},
    {"000000110011", 320},  {"000000110100", 384},  {"000000110101", 448},  {"0000001101100", 512},
    {"0000001101101", 576}, {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

constexpr TCode kExtendedMakeup[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// What a run code is.
enum TRunKind : uint8_t { kInvalid = 0, kTerminating, kMakeup, kNothing, kEOL };

// Run codes are looked up in four small tables chosen by the code's leading zeros, so that
// all of them together stay in the first-level cache. An entry holds the run shifted left
// by 4 and the code's length in the low 4 bits; 0 where no code starts with those bits.
// Codes with 8 or more leading zeros (EOL, the 9- to 11-bit codes that say nothing) are told
// apart by counting the zeros.
struct TRunTables {
  uint16_t white[512] = {};       // white codes with fewer than 7 leading zeros (<= 9 bits), by bits 0-8
  uint16_t blackShort[64] = {};   // black codes with fewer than 4 leading zeros (<= 6 bits), by bits 0-5
  uint16_t blackLong[512] = {};   // black codes with 4 to 6 leading zeros (<= 13 bits), by bits 4-12
  uint16_t extended[32] = {};     // the make-up codes of 7 leading zeros both colours share, by bits 8-12

  constexpr TRunTables() {
    for (const TCode& c : kWhiteCodes) Add(c, false);
    for (const TCode& c : kBlackCodes) Add(c, true);
    for (const TCode& c : kExtendedMakeup) Add(c, false);
  }

 private:
  constexpr void Add(const TCode& c, bool black) {
    int len = 0, zeros = 0;
    unsigned v = 0;
    for (; c.bits[len]; ++len) v = v << 1 | unsigned(c.bits[len] == '1');
    while (c.bits[zeros] == '0') ++zeros;
    const uint16_t e = uint16_t(c.run << 4 | len);
    // The code fills every entry whose index bits it is a prefix of.
    auto fill = [&](uint16_t* t, unsigned first, unsigned count) {
      for (unsigned k = 0; k < count; ++k) t[first + k] = e;
    };
    const unsigned window = v << (13 - len);  // the code in the top of 13 bits
    if (zeros == 7) fill(extended, window & 31, 1u << (13 - len));
    else if (!black) fill(white, window >> 4, 1u << (9 - len));
    else if (zeros < 4) fill(blackShort, window >> 7, 1u << (6 - len));
    else fill(blackLong, window & 511, 1u << (13 - len));
  }
};

constexpr TRunTables kRunTables;

// The two-dimensional mode codes by their first 7 bits: the mode in the low 4 bits (1 pass,
// 2 horizontal, 3-9 vertical with a1 - b1 = mode - 6), the code's length above. 0 for the
// two prefixes of 6 or more zeros (extensions, EOL, fill), which are read bit by bit.
struct TModeTable {
  uint8_t e[128] = {};
  constexpr TModeTable() {
    for (unsigned t = 2; t < 128; ++t) {
      unsigned mode, len;
      if (t >= 64) mode = 6, len = 1;
      else if (t >> 4 == 3) mode = 7, len = 3;
      else if (t >> 4 == 2) mode = 5, len = 3;
      else if (t >> 4 == 1) mode = 2, len = 3;
      else if (t >> 3 == 1) mode = 1, len = 4;
      else if (t >> 1 == 3) mode = 8, len = 6;
      else if (t >> 1 == 2) mode = 4, len = 6;
      else if (t == 3) mode = 9, len = 7;
      else mode = 3, len = 7;  // t == 2
      e[t] = uint8_t(len << 4 | mode);
    }
  }
};

constexpr TModeTable kModes;

// ---- bits

// Reads the block most significant bit first (FillOrder 1) or least significant first;
// bits past the end read as zeros. The next bits sit at the top of a 64-bit reservoir that
// is filled a word at a time.
class TBitReader {
 public:
  TBitReader(const uint8_t* d, size_t n, bool lsb) : d_(d), n_(n), lsb_(lsb), endBits_(uint64_t(n) * 8) { Refill(); }

  uint64_t Pos() const { return next_ * 8 - uint64_t(cnt_); }
  bool AtEnd() const { return Pos() >= endBits_; }
  uint64_t End() const { return endBits_; }
  void Seek(uint64_t pos) {
    next_ = pos >> 3;
    buf_ = 0;
    cnt_ = 0;
    Refill();
    Skip(unsigned(pos & 7));
  }
  // The next 32 bits, first bit highest.
  uint32_t Peek32() {
    if (cnt_ < 32) Refill();
    return uint32_t(buf_ >> 32);
  }
  // At most 32 bits.
  void Skip(unsigned bits) {
    if (cnt_ < int(bits)) Refill();
    buf_ <<= bits;
    cnt_ -= int(bits);
  }
  unsigned Bit() {
    const unsigned b = Peek32() >> 31;
    Skip(1);
    return b;
  }

 private:
  static uint64_t ReverseBitsOfBytes(uint64_t v) {
    v = (v >> 1 & 0x5555555555555555ull) | (v & 0x5555555555555555ull) << 1;
    v = (v >> 2 & 0x3333333333333333ull) | (v & 0x3333333333333333ull) << 2;
    return (v >> 4 & 0x0F0F0F0F0F0F0F0Full) | (v & 0x0F0F0F0F0F0F0F0Full) << 4;
  }
  // Tops the reservoir up to at least 57 bits. A whole-word load may put part of the next
  // byte below the counted bits; the next load ORs the same bits there again.
  void Refill() {
    if (next_ + 8 <= n_) {
      uint64_t v;
      std::memcpy(&v, d_ + next_, 8);
      if (lsb_) v = ReverseBitsOfBytes(v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      v = __builtin_bswap64(v);
#endif
      buf_ |= v >> cnt_;
      const int bytes = (63 - cnt_) >> 3;
      next_ += uint64_t(bytes);
      cnt_ += bytes * 8;
      return;
    }
    while (cnt_ <= 56) {
      const uint8_t b = next_ < n_ ? (lsb_ ? kTIFFBitReverse[d_[next_]] : d_[next_]) : 0;
      buf_ |= uint64_t(b) << (56 - cnt_);
      ++next_;
      cnt_ += 8;
    }
  }

  const uint8_t* d_;
  uint64_t n_;
  bool lsb_;
  uint64_t endBits_;
  uint64_t next_ = 0;  // the next byte to load (past the end: the zeros read there)
  uint64_t buf_ = 0;
  int cnt_ = 0;        // the bits of buf_ that count
};

struct TLookup {
  TRunKind kind;
  int run;
  unsigned len;
};

// One run code of the colour at the reader's position; at the end of the data an EOL.
// len 0 with kInvalid: no code within 32 bits.
inline TLookup LookupRun(TBitReader& br, bool black) {
  const uint32_t w = br.Peek32();
  const int zeros = w ? __builtin_clz(w) : 32;
  uint16_t e;
  if (zeros >= 7) [[unlikely]] {
    if (zeros >= 8) {
      // Past the end every bit reads as zero.
      if (br.AtEnd()) return {kEOL, 0, 0};
      if (zeros == 32) return {kInvalid, 0, 0};
      if (zeros <= 10) return {kNothing, 0, unsigned(zeros + 1)};  // 000000001 .. 00000000001
      return {kEOL, 0, unsigned(zeros + 1)};                       // EOL, with up to 20 fill zeros before it
    }
    e = kRunTables.extended[(w >> 19) & 31];
  } else if (!black) {
    e = kRunTables.white[w >> 23];
  } else if (zeros < 4) {
    e = kRunTables.blackShort[w >> 26];
  } else {
    e = kRunTables.blackLong[(w >> 19) & 511];
  }
  if (!e) return {kInvalid, 0, 0};
  const int run = e >> 4;
  return {run < 64 ? kTerminating : kMakeup, run, unsigned(e & 15)};
}

// ---- rows as changing elements

// Adds a changing element to the row list v[0, n): equal neighbours cancel, so that the
// list holds the row's true changing elements (what two-dimensional coding refers to), and
// one left of the last is moved onto it. The list so stays strictly increasing within
// [0, width] and never holds more than width + 1 elements.
inline void PushChange(int* v, size_t& n, int x, int width) {
  x = std::clamp(x, 0, width);
  if (n > 0 && x <= v[n - 1]) [[unlikely]] {
    --n;
    return;
  }
  v[n++] = x;
}

// A row as the positions where its colour changes, white first: [0] ends the first white
// run, [1] the first black one, and so on. [-1] holds -1, so that a search may step back
// from the first element.
class TChanges {
 public:
  void Reset(int width) {
    n_ = 0;
    width_ = width;
    if (v_.size() < size_t(width) + 8) v_.resize(size_t(width) + 8);
    v_[0] = -1;
  }
  void Push(int x) { PushChange(Data(), n_, x, width_); }
  size_t Count() const { return n_; }
  size_t& CountRef() { return n_; }
  // Ends the list with the width, repeated, so that searches always find an element.
  void Seal() {
    for (int k = 0; k < 3; ++k) Data()[n_ + k] = width_;
  }
  const int* Data() const { return v_.data() + 1; }
  int* Data() { return v_.data() + 1; }

 private:
  std::vector<int> v_;
  size_t n_ = 0;
  int width_ = 0;
};

// Paints a row (1 = white, most significant bit first) from its changing elements. Each
// element flips the colour from its pixel on, so a pixel is black where an odd number of
// elements lie at or left of it: 64 pixels at a time, the elements in them are marked in a
// word (they come in order, so each word's are gathered in a register) and the word becomes
// the running parity of its marks.
// The parity of each bit and all the bits above it.
inline uint64_t ParityFromTop(uint64_t y) {
  y ^= y >> 1;
  y ^= y >> 2;
  y ^= y >> 4;
  y ^= y >> 8;
  y ^= y >> 16;
  y ^= y >> 32;
  return y;
}

void PaintRow(const int* v, size_t n, int width, uint8_t* row) {
  const size_t words = (size_t(width) + 63) / 64;
  const size_t bytes = (size_t(width) + 7) / 8;
  uint64_t carry = 0;  // all ones while the colour coming in from the left is black
  size_t i = 0;
  for (size_t k = 0; k < words; ++k) {
    const unsigned limit = unsigned(k + 1) * 64;
    uint64_t y = 0;
    for (; i < n && unsigned(v[i]) < limit; ++i)
      if (unsigned(v[i]) < unsigned(width)) y ^= uint64_t(1) << (63 - (unsigned(v[i]) & 63));
    y = ParityFromTop(y);
    y ^= carry;
    carry = uint64_t(0) - (y & 1);
    // Bits past the width stay white.
    if (k + 1 == words && (width & 63)) y &= ~(~uint64_t(0) >> (width & 63));
    uint64_t out = ~y;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    out = __builtin_bswap64(out);
#endif
    const size_t at = k * 8;
    if (at + 8 <= bytes) std::memcpy(row + at, &out, 8);
    else std::memcpy(row + at, &out, bytes - at);
  }
}

class TPainter {
 public:
  void Paint(const TChanges& c, int width, uint8_t* row) { PaintRow(c.Data(), c.Count(), width, row); }
};

// ---- the row decoders

class TFaxDecoder {
 public:
  TFaxDecoder(const TTIFFFaxParams& p, const uint8_t* d, size_t n)
      : br_(d, n, p.FillOrder == 2), width_(std::max(p.Width, 0)) {
    cur_.Reset(width_);
    ref_.Reset(width_);
    ref_.Seal();
  }

  TBitReader& Bits() { return br_; }
  // The row decoded last (which is also the reference of the next).
  const TChanges& Row() const { return ref_; }

  // One row coded one-dimensionally from the reader's position. Answers false when the data
  // ended before the row did.
  bool Decode1D() {
    cur_.Reset(width_);
    bool black = false;
    int a0 = 0;
    bool makeup = false;
    uint64_t rowStart = br_.Pos();
    for (;;) {
      if (a0 >= width_ && !makeup) break;
      const TLookup c = LookupRun(br_, black);
      if (c.kind == kInvalid) [[unlikely]] {
        // Resynchronise one bit at a time.
        if (br_.AtEnd()) return false;
        br_.Skip(1);
        ++rowStart;
        continue;
      }
      if (c.kind == kEOL) [[unlikely]] {
        const bool atEnd = c.len == 0;
        const bool inFront = br_.Pos() == rowStart;
        br_.Skip(c.len);
        if (inFront && !atEnd) {
          rowStart = br_.Pos();
          continue;
        }
        // The row ends: a black run open runs to the end.
        if (black) cur_.Push(width_);
        Keep();
        return !atEnd || a0 >= width_;
      }
      br_.Skip(c.len);
      if (c.kind == kNothing) {
        makeup = true;
        continue;
      }
      a0 = int(std::min<int64_t>(int64_t(a0) + c.run, width_));
      if (c.kind == kMakeup) {
        makeup = true;
        continue;
      }
      makeup = false;
      cur_.Push(a0);
      black = !black;
    }
    Keep();
    return true;
  }

  // One run length (make-up codes and a terminating code) of the colour; -1 for an EOL or
  // the end of the data.
  static int ReadRun(TBitReader& br, bool black) {
    int run = 0;
    for (;;) {
      const TLookup c = LookupRun(br, black);
      if (c.kind == kTerminating) [[likely]] {
        br.Skip(c.len);
        return run + c.run;
      }
      if (c.kind == kInvalid) {
        if (br.AtEnd()) return -1;
        br.Skip(1);
        continue;
      }
      br.Skip(c.len);
      if (c.kind == kEOL) return -1;
      run += c.run;
      if (run > (1 << 24)) return -1;
    }
  }

  // One row coded two-dimensionally against the reference row. eolFlag: EOLs (and fill
  // before them) may stand in the data, each followed by a bit that says how the row is coded.
  bool Decode2D(bool eolFlag) {
    cur_.Reset(width_);
    // The loop works on copies of the reader and the row list, which the compiler can keep
    // in registers (stores into the list could otherwise alias the members); the rare codes
    // hand them back to the members first.
    TBitReader br = br_;
    int* c = cur_.Data();
    size_t nc = 0;
    const int width = width_;
    // The reference row is sealed with the width, so that the searches below always stop.
    const int* r = ref_.Data();
    // b1 is the first reference element right of a0 whose colour is the opposite of ours:
    // elements at even places turn the row black, so b1 sits at an even place while we are
    // white and at an odd one while we are black. a0 only grows, so k does too, by steps of
    // two while the colour holds, and from one place back when it changes.
    ptrdiff_t k = 0;
    int a0 = -1;    // before the row
    bool black = false;
    const uint64_t rowStart = br.Pos();
    bool complete = true;
    while (a0 < width) {
      while (r[k] <= a0) k += 2;
      const uint32_t w = br.Peek32();
      const uint8_t m = kModes.e[w >> 25];
      if (!m) [[unlikely]] {
        // Six or more zeros: extensions, EOL, fill, or the end of the data (which reads as zeros).
        if (br.AtEnd()) {
          complete = false;
          break;
        }
        unsigned mode, len;
        if ((w >> 22) == 0xF) {
          mode = 10;  // two-dimensional extension
          len = 10;
        } else if ((w >> 20) == 0xF) {
          mode = 11;  // one-dimensional extension
          len = 12;
        } else if ((w >> 20) == 1) {
          mode = 12;  // EOL
          len = 12;
        } else {
          mode = 0;
          len = 12;
        }
        const uint64_t codeStart = br.Pos();
        br.Skip(len);
        if (mode == 0) {
          if (!eolFlag) continue;
          // Fill: zeros up to and including the next 1 make an EOL.
          while (!br.AtEnd() && br.Bit() == 0) {
          }
          mode = 12;
        }
        if (mode == 12) {
          if (codeStart == rowStart) {
            if (br.AtEnd()) {
              complete = false;
              break;
            }
            if (br.Bit() == 1) {
              // This row is coded one-dimensionally.
              br_ = br;
              return Decode1D();
            }
            continue;
          }
          // An EOL inside the row ends it, and opens the next one.
          if (black) PushChange(c, nc, width, width);
          br.Seek(codeStart);
          a0 = width;
          break;
        }
        br_ = br;
        cur_.CountRef() = nc;
        const bool was = black;
        a0 = Uncompressed(a0 < 0 ? 0 : a0, black);
        br = br_;
        nc = cur_.Count();
        if (black != was) --k;
        continue;
      }
      br.Skip(m >> 4);
      const unsigned mode = m & 15;
      const int from = a0 < 0 ? 0 : a0;
      if (mode == 2) {  // horizontal: two runs, ours then the other colour
        const int r1 = ReadRun(br, black);
        const int r2 = r1 < 0 ? -1 : ReadRun(br, !black);
        if (r1 < 0 || r2 < 0) continue;
        const int e1 = int(std::min<int64_t>(int64_t(from) + r1, width));
        const int e2 = int(std::min<int64_t>(int64_t(e1) + r2, width));
        PushChange(c, nc, e1, width);
        PushChange(c, nc, e2, width);
        a0 = e2;
        continue;
      }
      const int b1 = r[k], b2 = r[k + 1];
      if (mode == 1) {  // pass
        a0 = std::max(b2, from);
      } else {  // vertical
        const int a1 = std::clamp(b1 + (int(mode) - 6), from, width);
        PushChange(c, nc, a1, width);
        a0 = a1;
        black = !black;
        --k;
      }
    }
    // A black run still open ends where the decoding did.
    if ((nc & 1) && a0 < width) PushChange(c, nc, std::max(a0, 0), width);
    br_ = br;
    cur_.CountRef() = nc;
    Keep();
    return complete;
  }

  // Uncompressed mode from `from`; answers the new a0. Colour changes become changing elements.
  int Uncompressed(int from, bool& black) {
    int a0 = from;
    auto emit = [&](bool b, int count) {
      for (int i = 0; i < count && a0 < width_; ++i) {
        if (b != black) {
          cur_.Push(a0);
          black = b;
        }
        ++a0;
      }
    };
    for (;;) {
      if (br_.AtEnd() || a0 >= width_) return a0;
      int zeros = 0;
      while (zeros < 11 && !br_.AtEnd() && (br_.Peek32() >> 31) == 0) {
        br_.Skip(1);
        ++zeros;
      }
      if (br_.AtEnd() || (br_.Peek32() >> 31) == 0) return a0;  // no 1 within 11 bits
      br_.Skip(1);
      const int count = zeros + 1;
      if (count <= 5) {
        emit(false, count - 1);
        emit(true, 1);
      } else if (count == 6) {
        emit(false, 5);
      } else {
        emit(false, count - 7);
        if (br_.AtEnd()) return a0;
        const bool next = br_.Bit() == 1;
        if (next != black) {
          cur_.Push(a0);
          black = next;
        }
        return a0;
      }
    }
  }

 private:
  // The row just decoded becomes the reference of the next.
  void Keep() {
    std::swap(ref_, cur_);
    ref_.Seal();
  }

  TBitReader br_;
  int width_;
  TChanges cur_, ref_;
};

}  // namespace

TTIFFFaxResult TIFFDecodeFax(const TTIFFFaxParams& p, const uint8_t* data, size_t n, uint8_t* out,
                             size_t rowBytes, int rows) {
  TTIFFFaxResult result;
  if (rows <= 0 || p.Width <= 0 || rowBytes < size_t((p.Width + 7) / 8)) return result;
  // Rows are painted whole as they are decoded; the ones the data do not reach stay white.
  int painted = 0;
  auto whiteFrom = [&](int y) {
    for (; y < rows; ++y) std::memset(out + size_t(y) * rowBytes, 0xFF, rowBytes);
  };
  if (!data || n == 0) {
    whiteFrom(0);
    return result;
  }
  TFaxDecoder dec(p, data, n);
  TBitReader& br = dec.Bits();
  TPainter painter;
  const size_t used = size_t((p.Width + 7) / 8);
  for (int y = 0; y < rows; ++y) {
    if (br.AtEnd()) break;
    bool ok;
    if (p.Compression == 2) {
      // Rows start on byte boundaries.
      ok = dec.Decode1D();
      br.Skip(unsigned(-br.Pos() & 7));
    } else if (p.Compression == 3 && !(p.T4Options & 1)) {
      ok = dec.Decode1D();
    } else if (p.Compression == 3) {
      ok = dec.Decode2D(true);
    } else {
      ok = dec.Decode2D((p.T4Options & 4) != 0);
    }
    uint8_t* row = out + size_t(y) * rowBytes;
    painter.Paint(dec.Row(), p.Width, row);
    if (rowBytes > used) std::memset(row + used, 0xFF, rowBytes - used);
    painted = y + 1;
    if (!ok) break;
    result.rows = y + 1;
  }
  whiteFrom(painted);
  return result;
}
