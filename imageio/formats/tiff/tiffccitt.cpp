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

const TCode kWhiteCodes[] = {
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

const TCode kBlackCodes[] = {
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

const TCode kExtendedMakeup[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// What a run code is.
enum TRunKind : uint8_t { kInvalid = 0, kTerminating, kMakeup, kNothing, kEOL };

struct TRunEntry {
  uint16_t run = 0;
  uint8_t len = 0;
  TRunKind kind = kInvalid;
};

constexpr int kLookBits = 13;  // the longest run code

// Run codes looked up by their first 13 bits; codes with 8 or more leading zeros (EOL, the
// 9- to 11-bit codes that say nothing) are told apart by counting the zeros.
struct TRunTables {
  TRunEntry white[1 << kLookBits];
  TRunEntry black[1 << kLookBits];
  TRunTables() {
    auto add = [](TRunEntry* t, const TCode& c) {
      const int len = int(std::strlen(c.bits));
      unsigned v = 0;
      for (int i = 0; i < len; ++i) v = v << 1 | unsigned(c.bits[i] == '1');
      const unsigned first = v << (kLookBits - len), count = 1u << (kLookBits - len);
      for (unsigned k = 0; k < count; ++k) {
        TRunEntry& e = t[first + k];
        e.run = uint16_t(c.run);
        e.len = uint8_t(len);
        e.kind = c.run < 64 ? kTerminating : kMakeup;
      }
    };
    for (const TCode& c : kWhiteCodes) add(white, c);
    for (const TCode& c : kBlackCodes) add(black, c);
    for (const TCode& c : kExtendedMakeup) {
      add(white, c);
      add(black, c);
    }
  }
};

const TRunTables& RunTables() {
  static const TRunTables t;
  return t;
}

// ---- bits

// Reads the block most significant bit first (FillOrder 1) or least significant first;
// bits past the end read as zeros.
class TBitReader {
 public:
  TBitReader(const uint8_t* d, size_t n, bool lsb) : d_(d), n_(n), lsb_(lsb), endBits_(uint64_t(n) * 8) { Seek(0); }

  uint64_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= endBits_; }
  uint64_t End() const { return endBits_; }
  void Seek(uint64_t pos) {
    pos_ = pos;
    Load();
  }
  // The next 32 bits, first bit highest.
  uint32_t Peek32() const { return uint32_t(acc_ >> (32 - (pos_ - accStart_))) ; }
  void Skip(unsigned bits) {
    pos_ += bits;
    if (pos_ - accStart_ > 32) Load();
  }
  unsigned Bit() {
    const unsigned b = Peek32() >> 31;
    Skip(1);
    return b;
  }

 private:
  // acc_ holds 64 bits starting at accStart_ (a byte boundary): Peek32 works while at most
  // 32 of them are used.
  void Load() {
    accStart_ = pos_ & ~uint64_t(7);
    const size_t byte = size_t(accStart_ >> 3);
    uint64_t v = 0;
    if (byte + 8 <= n_) {
      uint64_t raw;
      std::memcpy(&raw, d_ + byte, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      raw = __builtin_bswap64(raw);
#endif
      if (lsb_) {
        for (int k = 0; k < 8; ++k) {
          const uint8_t b = uint8_t(raw >> (56 - 8 * k));
          v |= uint64_t(kTIFFBitReverse[b]) << (56 - 8 * k);
        }
      } else {
        v = raw;
      }
    } else {
      for (int k = 0; k < 8; ++k) {
        const size_t i = byte + size_t(k);
        const uint8_t b = i < n_ ? (lsb_ ? kTIFFBitReverse[d_[i]] : d_[i]) : 0;
        v |= uint64_t(b) << (56 - 8 * k);
      }
    }
    acc_ = v;
  }
  const uint8_t* d_;
  size_t n_;
  bool lsb_;
  uint64_t endBits_;
  uint64_t pos_ = 0;
  uint64_t accStart_ = 0;
  uint64_t acc_ = 0;
};

struct TLookup {
  TRunKind kind;
  int run;
  unsigned len;
};

// One run code of the colour at the reader's position; at the end of the data an EOL.
// len 0 with kInvalid: no code within 32 bits.
inline TLookup LookupRun(const TBitReader& br, bool black) {
  if (br.AtEnd()) return {kEOL, 0, 0};
  const uint32_t w = br.Peek32();
  const int zeros = w ? __builtin_clz(w) : 32;
  if (zeros >= 8) {
    if (zeros == 32) return {kInvalid, 0, 0};
    if (zeros <= 10) return {kNothing, 0, unsigned(zeros + 1)};  // 000000001 .. 00000000001
    return {kEOL, 0, unsigned(zeros + 1)};                       // EOL, with up to 20 fill zeros before it
  }
  const TRunEntry& e = (black ? RunTables().black : RunTables().white)[w >> (32 - kLookBits)];
  if (e.kind == kInvalid) return {kInvalid, 0, 0};
  return {e.kind, e.run, e.len};
}

// ---- rows as changing elements

// A row as the positions where its colour changes, white first: [0] ends the first white
// run, [1] the first black one, and so on. Equal neighbours cancel, so that the list holds
// the row's true changing elements (what two-dimensional coding refers to).
class TChanges {
 public:
  void Reset(int width) {
    n_ = 0;
    width_ = width;
    if (v_.size() < size_t(width) + 8) v_.resize(size_t(width) + 8);
  }
  void Push(int x) {
    x = std::clamp(x, 0, width_);
    if (n_ > 0 && v_[n_ - 1] == x) {
      --n_;
      return;
    }
    if (n_ > 0 && x < v_[n_ - 1]) x = v_[n_ - 1];
    if (n_ + 4 >= v_.size()) v_.resize(v_.size() * 2);
    v_[n_++] = x;
  }
  size_t Count() const { return n_; }
  int At(size_t i) const { return v_[i]; }
  // Ends the list with the width, repeated, so that searches always find an element.
  void Seal() {
    for (int k = 0; k < 3; ++k) v_[n_ + k] = width_;
  }
  const int* Data() const { return v_.data(); }

 private:
  std::vector<int> v_;
  size_t n_ = 0;
  int width_ = 0;
};

void Paint(const TChanges& c, int width, uint8_t* row) {
  std::memset(row, 0xFF, size_t((width + 7) / 8));
  for (size_t i = 0; i < c.Count(); i += 2) {
    const int from = c.At(i);
    const int to = i + 1 < c.Count() ? c.At(i + 1) : width;
    if (to <= from) continue;
    int x = from;
    // Single bits up to a byte boundary, whole bytes, single bits again.
    while (x < to && (x & 7)) {
      row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      ++x;
    }
    const int bytes = (to - x) >> 3;
    if (bytes > 0) {
      std::memset(row + (x >> 3), 0, size_t(bytes));
      x += bytes * 8;
    }
    while (x < to) {
      row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      ++x;
    }
  }
}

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
      if (c.kind == kInvalid) {
        // Resynchronise one bit at a time.
        if (br_.AtEnd()) return false;
        br_.Skip(1);
        ++rowStart;
        continue;
      }
      if (c.kind == kEOL) {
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
      a0 = std::min(a0 + c.run, width_);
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
  int ReadRun(bool black) {
    int run = 0;
    for (;;) {
      const TLookup c = LookupRun(br_, black);
      if (c.kind == kInvalid) {
        if (br_.AtEnd()) return -1;
        br_.Skip(1);
        continue;
      }
      if (c.kind == kEOL) {
        br_.Skip(c.len);
        return -1;
      }
      br_.Skip(c.len);
      run += c.run;
      if (c.kind == kTerminating) return run;
      if (run > (1 << 24)) return -1;
    }
  }

  // One row coded two-dimensionally against the reference row. eolFlag: EOLs (and fill
  // before them) may stand in the data, each followed by a bit that says how the row is coded.
  bool Decode2D(bool eolFlag) {
    cur_.Reset(width_);
    const int* r = ref_.Data();
    const size_t nref = ref_.Count();
    size_t k = 0;      // the reference element searches start from
    int a0 = -1;       // before the row
    bool black = false;
    const uint64_t rowStart = br_.Pos();
    bool complete = true;
    auto findB1 = [&](int& b1, int& b2) {
      // b1: the first changing element after a0 whose colour is the opposite of ours.
      while (k > 0 && r[k - 1] > a0) --k;
      while (k < nref && (r[k] <= a0 || ((k & 1) != 0) != black)) ++k;
      b1 = k < nref ? r[k] : width_;
      b2 = k + 1 < nref ? r[k + 1] : width_;
    };
    while (a0 < width_) {
      if (br_.AtEnd()) {
        complete = false;
        break;
      }
      const uint64_t codeStart = br_.Pos();
      const uint32_t w = br_.Peek32();
      int mode;
      unsigned len;
      if (w >> 31) {
        mode = 6;  // V0
        len = 1;
      } else if ((w >> 20) == 0) {
        mode = 0;
        len = 12;
      } else if ((w >> 28) == 1) {
        mode = 1;  // pass
        len = 4;
      } else if ((w >> 29) == 1) {
        mode = 2;  // horizontal
        len = 3;
      } else if ((w >> 29) == 2) {
        mode = 5;  // VL1
        len = 3;
      } else if ((w >> 29) == 3) {
        mode = 7;  // VR1
        len = 3;
      } else if ((w >> 26) == 2) {
        mode = 4;  // VL2
        len = 6;
      } else if ((w >> 26) == 3) {
        mode = 8;  // VR2
        len = 6;
      } else if ((w >> 25) == 2) {
        mode = 3;  // VL3
        len = 7;
      } else if ((w >> 25) == 3) {
        mode = 9;  // VR3
        len = 7;
      } else if ((w >> 22) == 0xF) {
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
      br_.Skip(len);
      if (mode == 0) {
        if (!eolFlag) continue;
        // Fill: zeros up to and including the next 1 make an EOL.
        while (!br_.AtEnd() && br_.Bit() == 0) {
        }
        mode = 12;
      }
      if (mode == 12) {
        if (codeStart == rowStart) {
          if (br_.AtEnd()) {
            complete = false;
            break;
          }
          if (br_.Bit() == 1) {
            // This row is coded one-dimensionally.
            return Decode1D();
          }
          continue;
        }
        // An EOL inside the row ends it, and opens the next one.
        if (black) cur_.Push(width_);
        br_.Seek(codeStart);
        a0 = width_;
        break;
      }
      int b1, b2;
      findB1(b1, b2);
      const int from = a0 < 0 ? 0 : a0;
      switch (mode) {
        case 1:  // pass
          a0 = b2;
          break;
        case 2: {  // horizontal: two runs, ours then the other colour
          const int r1 = ReadRun(black);
          const int r2 = r1 < 0 ? -1 : ReadRun(!black);
          if (r1 < 0 || r2 < 0) break;
          const int e1 = std::min(from + r1, width_);
          const int e2 = std::min(e1 + r2, width_);
          cur_.Push(e1);
          cur_.Push(e2);
          a0 = e2;
          break;
        }
        case 10:
        case 11:
          a0 = Uncompressed(from, black);
          break;
        default: {  // vertical
          const int a1 = std::clamp(b1 + (mode - 6), from, width_);
          cur_.Push(a1);
          a0 = a1;
          black = !black;
          break;
        }
      }
      if (mode == 1) a0 = std::max(a0, from);
    }
    // A black run still open ends where the decoding did.
    if ((cur_.Count() & 1) && a0 < width_) cur_.Push(std::max(a0, 0));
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
  for (int y = 0; y < rows; ++y) {
    if (br.AtEnd()) break;
    bool ok;
    if (p.Compression == 2) {
      // Rows start on byte boundaries.
      ok = dec.Decode1D();
      br.Seek((br.Pos() + 7) & ~uint64_t(7));
    } else if (p.Compression == 3 && !(p.T4Options & 1)) {
      ok = dec.Decode1D();
    } else if (p.Compression == 3) {
      ok = dec.Decode2D(true);
    } else {
      ok = dec.Decode2D((p.T4Options & 4) != 0);
    }
    uint8_t* row = out + size_t(y) * rowBytes;
    Paint(dec.Row(), p.Width, row);
    if (rowBytes > size_t((p.Width + 7) / 8)) std::memset(row + (p.Width + 7) / 8, 0xFF, rowBytes - size_t((p.Width + 7) / 8));
    painted = y + 1;
    if (!ok) break;
    result.rows = y + 1;
  }
  whiteFrom(painted);
  return result;
}
