/*
 * Decodes a Huffman-coded lossless JPEG stream into rows of 16-bit samples that are handed to a
 * sink. ReadHeaders must succeed first: it walks the markers, fills frame_, has ReadHuffman build
 * tables_ and notes where the scan's data starts. Decode then loads that data into an LJBitReader
 * and rebuilds each sample as a prediction from its neighbours plus a coded difference, holding
 * only the current row and the one above. ReadHeaders keeps a pointer to the caller's bytes, not a
 * copy, so they must stay valid until Decode is done with them.
 */
#include "ljpeg.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Codes of up to this many bits are resolved by one lookup in Fast, which is indexed by the next 9
// bits; longer ones take the search in Difference.
constexpr int kFastBits = 9;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// The entropy-coded data with the stuffed zero bytes taken out and split at the restart
// markers, so that bits can be read with plain loads. Past the end of a segment it yields
// zero bits; reading there is caught by Overrun.
class LJBitReader {
 public:
  // Copies whole runs between FF bytes and looks at what follows each FF. The bytes 12 FF 00 34
  // become 12 FF 34, while FF D0 to FF D7 leave no bytes and only record a segment boundary.
  LJBitReader(const uint8_t* p, const uint8_t* end) {
    buf_.reserve(size_t(end - p) + kPad);
    while (p < end) {
      const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(p, 0xFF, size_t(end - p)));
      const uint8_t* stop = ff ? ff : end;
      buf_.insert(buf_.end(), p, stop);
      p = stop;
      if (!ff) break;
      if (p + 1 >= end) break;
      const uint8_t m = p[1];
      if (m == 0x00) {
        buf_.push_back(0xFF);
        p += 2;
      } else if (m >= 0xD0 && m <= 0xD7) {
        starts_.push_back(buf_.size());
        p += 2;
      } else if (m == 0xFF) {
        ++p;  // fill bytes before a marker
      } else {
        break;  // end of image or another marker ends the scan
      }
    }
    // The closing entry is the end of the data, so starts_ is never empty and starts_[0] is the
    // end of the first segment, with or without restart markers.
    starts_.push_back(buf_.size());
    // The padding lets Peek32 load 8 bytes at once near the end of the data without leaving the
    // buffer.
    buf_.insert(buf_.end(), kPad, 0);
    segEnd_ = int64_t(starts_[0]) * 8;
  }

  // The next 32 bits (n <= 32 may be taken from them).
  uint32_t Peek32() const {
    const size_t byte = size_t(pos_ >> 3);
    // A scan that runs on past its data reads zeros (the row's end catches it).
    if (byte > buf_.size() - 8) return 0;
    uint64_t v;
    std::memcpy(&v, buf_.data() + byte, 8);
    // The swap puts the first stream byte on top. The shift drops at most 7 used bits, so at least
    // 57 of the 64 are still valid, enough for the 32 returned.
    v = __builtin_bswap64(v) << (pos_ & 7);
    return uint32_t(v >> 32);
  }
  void Skip(int n) { pos_ += n; }
  // Bits were taken from past the segment's data.
  bool Overrun() const { return pos_ > segEnd_; }
  // On to the segment after the next restart marker.
  bool Restart() {
    // With segments ending at bytes 100 and 250, starts_ is {100, 250}: the first call moves to
    // bit 800 and sets the end to 2000, the second returns false. Unread bits of the old segment
    // are dropped.
    if (seg_ + 1 >= starts_.size()) return false;
    pos_ = int64_t(starts_[seg_]) * 8;
    ++seg_;
    segEnd_ = int64_t(starts_[seg_]) * 8;
    return true;
  }

 private:
  static constexpr size_t kPad = 16;
  std::vector<uint8_t> buf_;
  std::vector<size_t> starts_;  // where each segment after a restart marker begins; last: the end
  size_t seg_ = 0;
  int64_t pos_ = 0, segEnd_ = 0;
};

// Builds the lookup tables for each Huffman table in one segment, which may hold several back to
// back: a class and number byte, 16 counts by code length, then the symbols.
bool TLvLosslessJPEGDecoder::ReadHuffman(const uint8_t* p, size_t len, std::string& error) {
  size_t i = 0;
  while (i < len) {
    const int tc = p[i] >> 4, th = p[i] & 15;
    if (i + 17 > len) return error = "Lossless JPEG: a Huffman table is cut short", false;
    int total = 0;
    uint8_t counts[17] = {};
    for (int l = 1; l <= 16; ++l) total += counts[l] = p[i + l];
    // Difference categories run from 0 to 16, so 17 codes are enough for a table.
    if (total > 17) return error = "Lossless JPEG: a Huffman table holds " + std::to_string(total) + " codes", false;
    if (i + 17 + size_t(total) > len) return error = "Lossless JPEG: a Huffman table is cut short", false;
    if (tc != 0 || th > 3) return error = "Lossless JPEG: a Huffman table of class " + std::to_string(tc) + ", number " + std::to_string(th), false;
    HuffmanTable& h = tables_[th];
    h = HuffmanTable{};
    for (int k = 0; k < total; ++k) {
      h.Symbols[k] = p[i + 17 + size_t(k)];
      if (h.Symbols[k] > 16) return error = "Lossless JPEG: a difference category above 16", false;
    }
    int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
      // Codes of one length are consecutive, so adding this offset to a code gives its symbol's
      // index. With one code of length 2 (00), the first of length 3 is 010: k is 1 and code is 2,
      // so the offset is -1 and code 2 finds Symbols[1].
      h.ValOffset[l] = k - code;
      for (int n = 0; n < counts[l]; ++n, ++k, ++code) {
        if (code >= (1 << l)) return error = "Lossless JPEG: a Huffman table's codes do not fit their lengths", false;
        if (l <= kFastBits) {
          const int shift = kFastBits - l;
          // Each short code fills every index that begins with it: a 2-bit code takes 128 entries.
          // The length in the high byte is at least 1, so a zero entry means that no short code
          // matches.
          for (int f = 0; f < (1 << shift); ++f) h.Fast[(code << shift) + f] = uint16_t(l << 8 | h.Symbols[k]);
        }
      }
      // With -1 for an unused length, the search in Difference can't match there, since codes are
      // not negative.
      h.MaxCode[l] = counts[l] ? code - 1 : -1;
      code <<= 1;
    }
    h.Defined = true;
    i += 17 + size_t(total);
  }
  return true;
}

bool TLvLosslessJPEGDecoder::ReadHeaders(const uint8_t* d, size_t n, std::string& error) {
  data_ = d;
  len_ = n;
  if (n < 32) return error = "Lossless JPEG: the code stream is only " + std::to_string(n) + " bytes", false;
  size_t i = 0;
  while (i + 1 < n && !(d[i] == 0xFF && d[i + 1] == 0xD8)) ++i;
  if (i + 1 >= n) return error = "Lossless JPEG: no start of image", false;
  i += 2;
  bool haveFrame = false;
  while (true) {
    while (i < n && d[i] != 0xFF) ++i;  // bytes between segments are passed over
    while (i < n && d[i] == 0xFF) ++i;
    if (i >= n) return error = "Lossless JPEG: the code stream ends before its scan", false;
    const uint8_t m = d[i++];
    // These markers stand alone, with no length field to read.
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9) return error = "Lossless JPEG: the image ends before its scan", false;
    if (i + 2 > n) return error = "Lossless JPEG: a marker segment is cut short", false;
    const size_t segLen = U16(d + i);
    // The length includes its own two bytes, and i points at them, so i + segLen is the end of the
    // segment.
    if (segLen < 2 || i + segLen > n) return error = "Lossless JPEG: a marker segment is longer than the data", false;
    const uint8_t* p = d + i + 2;
    const size_t len = segLen - 2;
    if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (m != 0xC3 && m != 0xC7 && m != 0xCB && m != 0xCF)
        return error = "Lossless JPEG: the frame is not lossless (marker FF" + std::to_string(m) + ")", false;
      if (m != 0xC3) return error = "Lossless JPEG: only the Huffman-coded, non-hierarchical process is decoded", false;
      if (len < 6) return error = "Lossless JPEG: the frame header is cut short", false;
      frame_.Precision = p[0];
      frame_.Height = U16(p + 1);
      frame_.Width = U16(p + 3);
      const int nf = p[5];
      if (len < 6 + size_t(nf) * 3) return error = "Lossless JPEG: the frame header is cut short", false;
      if (nf != 1 && nf != 3) return error = "Lossless JPEG: " + std::to_string(nf) + " components", false;
      if (frame_.Precision < 2 || frame_.Precision > 16) return error = "Lossless JPEG: a precision of " + std::to_string(frame_.Precision) + " bits", false;
      if (frame_.Width == 0 || frame_.Height == 0) return error = "Lossless JPEG: the frame has no size", false;
      // Decode reads one sample of each component per pixel, so several components must all have
      // 1x1 sampling. For a single component the factors make no difference.
      for (int c = 0; c < nf; ++c)
        if (nf > 1 && p[6 + 3 * c + 1] != 0x11) return error = "Lossless JPEG: subsampled components", false;
      frame_.Components = nf;
      haveFrame = true;
    } else if (m == 0xC4) {
      if (!ReadHuffman(p, len, error)) return false;
    } else if (m == 0xDD) {
      if (len < 2) return error = "Lossless JPEG: the restart interval is cut short", false;
      frame_.RestartInterval = U16(p);
    } else if (m == 0xDA) {
      if (!haveFrame) return error = "Lossless JPEG: a scan before the frame header", false;
      if (len < 1) return error = "Lossless JPEG: the scan header is cut short", false;
      const int ns = p[0];
      // The count byte is followed by two bytes for each component and three closing bytes.
      if (len < 1 + size_t(ns) * 2 + 3) return error = "Lossless JPEG: the scan header is cut short", false;
      if (ns != frame_.Components) return error = "Lossless JPEG: scans of single components are not decoded", false;
      for (int c = 0; c < ns; ++c) {
        const int td = p[2 + 2 * c] >> 4;
        if (td > 3 || !tables_[td].Defined) return error = "Lossless JPEG: the scan names an undefined Huffman table", false;
        componentTable_[c] = td;
      }
      // In a lossless scan the byte that otherwise starts the spectral selection holds the
      // predictor.
      frame_.Predictor = p[1 + 2 * ns];
      frame_.PointTransform = p[3 + 2 * ns] & 15;
      if (frame_.Predictor < 1 || frame_.Predictor > 7) return error = "Lossless JPEG: predictor " + std::to_string(frame_.Predictor), false;
      // Keeps the shift that makes the initial prediction in Decode from going negative.
      if (frame_.PointTransform >= frame_.Precision) return error = "Lossless JPEG: a point transform of " + std::to_string(frame_.PointTransform) + " bits", false;
      scanStart_ = i + segLen;
      return true;
    }
    i += segLen;
  }
}

namespace {

// One difference: the category from the table, then its extra bits. `bad` is set for a code
// the table does not hold.
inline int Difference(LJBitReader& br, const TLvLosslessJPEGDecoder::HuffmanTable& t, bool& bad) {
  // Nothing is consumed until the code is known. An unknown code leaves the position where it is
  // and returns 0, and Decode rejects the row when it is finished.
  const uint32_t v = br.Peek32();
  int len, s;
  const uint16_t f = t.Fast[v >> (32 - kFastBits)];
  if (f) {
    len = f >> 8;
    s = f & 0xFF;
  } else {
    len = 0;
    s = 0;
    for (int l = kFastBits + 1; l <= 16; ++l) {
      const int32_t code = int32_t(v >> (32 - l));
      if (code <= t.MaxCode[l]) {
        len = l;
        s = t.Symbols[t.ValOffset[l] + code];
        break;
      }
    }
    if (!len) {
      bad = true;
      return 0;
    }
  }
  // Neither category has extra bits: 0 means no change and 16 stands for 32768 alone.
  if (s == 0 || s == 16) {
    br.Skip(len);
    return s == 0 ? 0 : 32768;
  }
  // len + s <= 31: both come from the one look-ahead.
  int d = int((v << len) >> (32 - s));
  br.Skip(len + s);
  // A leading 0 bit marks a negative difference. In category 3 the bits 101 give 5, while 010 is
  // 2, below 4, and becomes 2 + 1 - 8 = -5.
  if (d < (1 << (s - 1))) d += 1 - (1 << s);
  return d;
}

// ra is the sample to the left, rb the one above and rc the one above left. The switch in Decode
// holds the same formulas, so the two must change together.
template <int Pred>
inline int Predict(int ra, int rb, int rc) {
  if constexpr (Pred == 1) return ra;
  else if constexpr (Pred == 2) return rb;
  else if constexpr (Pred == 3) return rc;
  else if constexpr (Pred == 4) return ra + rb - rc;
  else if constexpr (Pred == 5) return ra + ((rb - rc) >> 1);
  else if constexpr (Pred == 6) return rb + ((ra - rc) >> 1);
  else return (ra + rb) >> 1;
}

// Samples 1.. of a row of one component whose first sample is done, by the predictor.
template <int Pred>
void RowTail(LJBitReader& br, const TLvLosslessJPEGDecoder::HuffmanTable& t, const uint16_t* prev, uint16_t* cur,
             int from, int to, bool& bad) {
  // Sums wrap modulo 65536, so 65535 plus a difference of 1 is 0. The wrapped value is also what
  // the next prediction starts from.
  int ra = cur[from - 1];
  for (int x = from; x < to; ++x) {
    const int p = Predict<Pred>(ra, prev[x], prev[x - 1]);
    ra = uint16_t(p + Difference(br, t, bad));
    cur[x] = uint16_t(ra);
  }
}

using RowTailFn = void (*)(LJBitReader&, const TLvLosslessJPEGDecoder::HuffmanTable&, const uint16_t*, uint16_t*,
                           int, int, bool&);
// Indexed by the predictor number. ReadHeaders refuses 0, so the null entry is not called.
constexpr RowTailFn kRowTails[8] = {nullptr,       &RowTail<1>, &RowTail<2>, &RowTail<3>,
                                    &RowTail<4>,   &RowTail<5>, &RowTail<6>, &RowTail<7>};

}  // namespace

// The sink gets a pointer into buffers that later rows overwrite, so it must use or copy the
// samples during the call. After a failure rowsDone tells how many rows it was given.
bool TLvLosslessJPEGDecoder::Decode(RowSink& sink, int& rowsDone, std::string& error) {
  rowsDone = 0;
  const int w = frame_.Width, h = frame_.Height, nc = frame_.Components;
  const int pt = frame_.PointTransform, pred = frame_.Predictor;
  const int ri = frame_.RestartInterval;
  const size_t rowLen = size_t(w) * size_t(nc);
  std::vector<uint16_t> bufA(rowLen), bufB(rowLen), out(rowLen);
  uint16_t* prev = bufA.data();
  uint16_t* cur = bufB.data();
  // Half the range of the samples as coded: 2048 for 12 bits without a point transform, 512 with
  // one of 2.
  const uint16_t initial = uint16_t(1u << (frame_.Precision - pt - 1));
  LJBitReader br(data_ + scanStart_, data_ + len_);
  // Missing components repeat the first one's table, so that unset entries of componentTable_ are
  // not used.
  const HuffmanTable* tab[3] = {&tables_[componentTable_[0]], &tables_[componentTable_[nc > 1 ? 1 : 0]],
                                &tables_[componentTable_[nc > 2 ? 2 : 0]]};
  int mcusLeft = ri;
  bool freshLine = true;  // the first line of the scan or of a restart interval
  bool freshSample = true;
  bool bad = false;
  for (int y = 0; y < h; ++y) {
    int x = 0;
    // One component, no restart in the row and a line above: the predictor's own loop.
    if (nc == 1 && !freshLine && (ri == 0 || mcusLeft >= w)) {
      cur[0] = uint16_t(prev[0] + Difference(br, *tab[0], bad));
      kRowTails[pred](br, *tab[0], prev, cur, 1, w, bad);
      if (ri) mcusLeft -= w;
      x = w;
    }
    for (; x < w; ++x) {
      if (ri) {
        // The restart waits until another sample is needed, so an interval that ends with the last
        // row asks for no further marker.
        if (mcusLeft == 0) {
          if (!br.Restart()) {
            error = "Lossless JPEG: a restart marker is missing";
            return false;
          }
          mcusLeft = ri;
          freshSample = true;
          // A restart at the start of a row makes that row predict from the left only, like the
          // first row of the scan.
          if (x == 0) freshLine = true;
        }
        --mcusLeft;
      }
      for (int c = 0; c < nc; ++c) {
        const size_t i = size_t(x) * size_t(nc) + size_t(c);
        int p;
        // The order matters: the first sample after a start takes the fixed value, the rest of a
        // fresh line the left neighbour, and the first column of other rows the sample above. Only
        // then do all three neighbours exist for the chosen predictor.
        if (freshSample) p = initial;
        else if (freshLine) p = cur[i - size_t(nc)];
        else if (x == 0) p = prev[i];
        else {
          const int ra = cur[i - size_t(nc)], rb = prev[i], rc = prev[i - size_t(nc)];
          switch (pred) {
            case 1: p = ra; break;
            case 2: p = rb; break;
            case 3: p = rc; break;
            case 4: p = ra + rb - rc; break;
            case 5: p = ra + ((rb - rc) >> 1); break;
            case 6: p = rb + ((ra - rc) >> 1); break;
            default: p = (ra + rb) >> 1; break;
          }
        }
        cur[i] = uint16_t(p + Difference(br, *tab[c], bad));
      }
      freshSample = false;
    }
    // One check for the whole row is enough to keep reads in bounds, as Peek32 gives zeros past
    // the data. A row that fails is not handed on.
    if (bad || br.Overrun()) {
      error = bad ? "Lossless JPEG: a code no Huffman table holds" : "Lossless JPEG: the scan ends early";
      return false;
    }
    // The shifted samples go to a separate buffer because the next row must be predicted from the
    // unshifted ones.
    if (pt)
      for (size_t i = 0; i < rowLen; ++i) out[i] = uint16_t(cur[i] << pt);
    sink.Row(y, pt ? out.data() : cur);
    rowsDone = y + 1;
    std::swap(prev, cur);
    freshLine = false;
  }
  return true;
}
