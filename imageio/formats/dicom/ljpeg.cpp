#include "ljpeg.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int kFastBits = 9;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Reads entropy-coded bits: stuffed zero bytes after 0xFF are dropped, and a marker or the end
// of the data yields zero bits, counted so that a scan that runs past its data is caught.
class LJBitReader {
 public:
  LJBitReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  void Fill() {
    while (bits_ <= 56) {
      uint8_t b = 0;
      if (marker_ || p_ >= end_) {
        ++padded_;
      } else if (*p_ != 0xFF) {
        b = *p_++;
      } else if (p_ + 1 < end_ && p_[1] == 0x00) {
        b = 0xFF;
        p_ += 2;
      } else {
        marker_ = true;  // the marker stays for Restart to find
        ++padded_;
      }
      acc_ |= uint64_t(b) << (56 - bits_);
      bits_ += 8;
    }
  }
  void Need(int n) {
    if (bits_ < n) Fill();
  }
  uint32_t Peek(int n) const { return uint32_t(acc_ >> (64 - n)); }
  void Skip(int n) {
    acc_ <<= n;
    bits_ -= n;
  }
  uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // Bits were taken from past the data.
  bool Overrun() const { return int64_t(padded_) * 8 > bits_; }
  // Drops what is buffered and steps over the next restart marker.
  bool Restart() {
    acc_ = 0;
    bits_ = 0;
    padded_ = 0;
    marker_ = false;
    while (p_ + 1 < end_ && !(p_[0] == 0xFF && p_[1] >= 0xD0 && p_[1] <= 0xD7)) ++p_;
    if (p_ + 1 >= end_) return false;
    p_ += 2;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t acc_ = 0;
  int bits_ = 0;
  int padded_ = 0;
  bool marker_ = false;
};

bool TLvLosslessJPEGDecoder::ReadHuffman(const uint8_t* p, size_t len, std::string& error) {
  size_t i = 0;
  while (i < len) {
    const int tc = p[i] >> 4, th = p[i] & 15;
    if (i + 17 > len) return error = "Lossless JPEG: a Huffman table is cut short", false;
    int total = 0;
    uint8_t counts[17] = {};
    for (int l = 1; l <= 16; ++l) total += counts[l] = p[i + l];
    if (total > 17) return error = "Lossless JPEG: a Huffman table holds " + std::to_string(total) + " codes", false;
    if (i + 17 + size_t(total) > len) return error = "Lossless JPEG: a Huffman table is cut short", false;
    if (tc != 0 || th > 3) return error = "Lossless JPEG: a Huffman table of class " + std::to_string(tc) + ", number " + std::to_string(th), false;
    Huffman& h = tables_[th];
    h = Huffman{};
    for (int k = 0; k < total; ++k) {
      h.Symbols[k] = p[i + 17 + size_t(k)];
      if (h.Symbols[k] > 16) return error = "Lossless JPEG: a difference category above 16", false;
    }
    int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
      h.ValOffset[l] = k - code;
      for (int n = 0; n < counts[l]; ++n, ++k, ++code) {
        if (l <= kFastBits) {
          const int shift = kFastBits - l;
          for (int f = 0; f < (1 << shift); ++f) h.Fast[(code << shift) + f] = uint16_t(l << 8 | h.Symbols[k]);
        }
      }
      h.MaxCode[l] = counts[l] ? code - 1 : -1;
      if (code > (1 << l)) return error = "Lossless JPEG: a Huffman table's codes do not fit their lengths", false;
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
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9) return error = "Lossless JPEG: the image ends before its scan", false;
    if (i + 2 > n) return error = "Lossless JPEG: a marker segment is cut short", false;
    const size_t segLen = U16(d + i);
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
      if (len < 1 + size_t(ns) * 2 + 3) return error = "Lossless JPEG: the scan header is cut short", false;
      if (ns != frame_.Components) return error = "Lossless JPEG: scans of single components are not decoded", false;
      for (int c = 0; c < ns; ++c) {
        const int td = p[2 + 2 * c] >> 4;
        if (td > 3 || !tables_[td].Defined) return error = "Lossless JPEG: the scan names an undefined Huffman table", false;
        componentTable_[c] = td;
      }
      frame_.Predictor = p[1 + 2 * ns];
      frame_.PointTransform = p[3 + 2 * ns] & 15;
      if (frame_.Predictor < 1 || frame_.Predictor > 7) return error = "Lossless JPEG: predictor " + std::to_string(frame_.Predictor), false;
      if (frame_.PointTransform >= frame_.Precision) return error = "Lossless JPEG: a point transform of " + std::to_string(frame_.PointTransform) + " bits", false;
      scanStart_ = i + segLen;
      return true;
    }
    i += segLen;
  }
}

bool TLvLosslessJPEGDecoder::Decode(RowSink& sink, int& rowsDone, std::string& error) {
  rowsDone = 0;
  const int w = frame_.Width, h = frame_.Height, nc = frame_.Components;
  const int pt = frame_.PointTransform, pred = frame_.Predictor;
  const int ri = frame_.RestartInterval;
  const size_t rowLen = size_t(w) * size_t(nc);
  std::vector<uint16_t> bufA(rowLen), bufB(rowLen), out(rowLen);
  uint16_t* prev = bufA.data();
  uint16_t* cur = bufB.data();
  const uint16_t initial = uint16_t(1u << (frame_.Precision - pt - 1));
  LJBitReader br(data_ + scanStart_, data_ + len_);
  const Huffman* tab[3] = {&tables_[componentTable_[0]], &tables_[componentTable_[nc > 1 ? 1 : 0]],
                           &tables_[componentTable_[nc > 2 ? 2 : 0]]};
  int mcusLeft = ri;
  bool freshLine = true;  // the first line of the scan or of a restart interval
  bool freshSample = true;

  auto difference = [&](const Huffman& t, bool& bad) -> int {
    br.Need(32);
    int s;
    const uint16_t f = t.Fast[br.Peek(kFastBits)];
    if (f) {
      br.Skip(f >> 8);
      s = f & 0xFF;
    } else {
      s = -1;
      for (int l = kFastBits + 1; l <= 16; ++l) {
        const int32_t code = int32_t(br.Peek(l));
        if (code <= t.MaxCode[l]) {
          br.Skip(l);
          s = t.Symbols[t.ValOffset[l] + code];
          break;
        }
      }
      if (s < 0) {
        bad = true;
        return 0;
      }
    }
    if (s == 0) return 0;
    if (s == 16) return 32768;
    int v = int(br.Get(s));
    if (v < (1 << (s - 1))) v += 1 - (1 << s);
    return v;
  };

  bool bad = false;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (ri) {
        if (mcusLeft == 0) {
          if (!br.Restart()) {
            error = "Lossless JPEG: a restart marker is missing";
            return false;
          }
          mcusLeft = ri;
          freshSample = true;
          freshLine = x == 0;
          if (x == 0) freshLine = true;
        }
        --mcusLeft;
      }
      for (int c = 0; c < nc; ++c) {
        const size_t i = size_t(x) * size_t(nc) + size_t(c);
        int p;
        if (freshSample) p = initial;
        else if (freshLine || (y == 0)) p = cur[i - size_t(nc)];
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
        cur[i] = uint16_t(p + difference(*tab[c], bad));
      }
      freshSample = false;
    }
    if (bad || br.Overrun()) {
      error = bad ? "Lossless JPEG: a code no Huffman table holds" : "Lossless JPEG: the scan ends early";
      return false;
    }
    if (pt)
      for (size_t i = 0; i < rowLen; ++i) out[i] = uint16_t(cur[i] << pt);
    sink.Row(y, pt ? out.data() : cur);
    rowsDone = y + 1;
    std::swap(prev, cur);
    freshLine = false;
  }
  return true;
}
