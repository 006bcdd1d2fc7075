#include "pxm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../byteorder.h"
#include "../sizelimits.h"

namespace {

bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the header and the plain samples: tokens are runs of letters and digits, anything
// else separates them, and "#" starts a comment that runs to the end of the line. Bytes come
// through a buffer of its own; Position() tells where raw data start.
class TPXMTokenizer {
 public:
  TPXMTokenizer(TLvStream& s, std::vector<std::string>* comments) : s_(s), comments_(comments) {
    base_ = s_.Position();
  }

  int Get() {
    if (pos_ == len_ && !Fill()) return -1;
    return buf_[pos_++];
  }
  int64_t Position() const { return base_ + pos_; }

  std::string Next() {
    int c = SkipToToken();
    std::string tok;
    while (c >= 0 && IsAlnum(c)) {
      if (tok.size() < 64) tok += static_cast<char>(c);
      c = Get();
    }
    EndToken(c);
    return tok;
  }

  // The next plain sample: its value (saturating), 0 for a token that is not a number, or
  // -1 at the end of the stream.
  int64_t NextSample() {
    int c = SkipToToken();
    if (c < 0) return -1;
    int64_t v = 0;
    bool number = true;
    while (c >= 0 && IsAlnum(c)) {
      if (c >= '0' && c <= '9') v = std::min<int64_t>(v * 10 + (c - '0'), INT64_C(1) << 40);
      else number = false;
      c = Get();
    }
    EndToken(c);
    return number ? v : 0;
  }

  // A decimal token's value, saturating; notANumber when it is not a number (or absent).
  static int64_t Number(const std::string& t, int64_t notANumber) {
    if (t.empty()) return notANumber;
    int64_t v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return notANumber;
      v = std::min<int64_t>(v * 10 + (ch - '0'), INT64_C(1) << 40);
    }
    return v;
  }

 private:
  bool Fill() {
    base_ += len_;
    pos_ = 0;
    len_ = s_.Read(buf_, sizeof buf_);
    if (len_ < 0) len_ = 0;
    return len_ > 0;
  }
  // Reads a comment after its "#" up to and including the line end; answers the line end
  // (or -1).
  int Comment() {
    std::string text;
    int c = Get();
    while (c >= 0 && c != '\n' && c != '\r') {
      if (text.size() < 4096) text += static_cast<char>(c);
      c = Get();
    }
    if (comments_) comments_->push_back(Trim(text));
    return c;
  }
  // The character that ended a token has been consumed as its separator; a "#" written
  // against the token still starts a comment, and the comment's line end is the separator.
  void EndToken(int c) {
    if (c == '#') Comment();
  }
  // Skips separators and comments; answers the first character of the token, or -1.
  int SkipToToken() {
    int c = Get();
    while (c >= 0 && !IsAlnum(c)) {
      if (c == '#' && Comment() < 0) return -1;
      c = Get();
    }
    return c;
  }
  static std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\v\f");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\v\f");
    return s.substr(a, b - a + 1);
  }
  TLvStream& s_;
  std::vector<std::string>* comments_;
  uint8_t buf_[65536];
  int64_t pos_ = 0, len_ = 0, base_ = 0;
};

// trunc(v / maxval * scale), clamped to scale: samples above maxval saturate.
inline uint32_t Scale(int64_t v, int64_t maxval, uint32_t scale) {
  if (v >= maxval) return scale;
  if (v <= 0) return 0;
  return static_cast<uint32_t>(v * scale / maxval);
}

// One lv24RGB pixel from a grey sample or from red, green and blue samples.
inline void PutPixel(uint8_t* row, int x, const uint8_t* s, int spp) {
  uint8_t* d = row + 3 * int64_t(x);
  if (spp == 1) {
    d[0] = d[1] = d[2] = s[0];
  } else {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

inline int ClampInt(int64_t v) { return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v); }

}  // namespace

void ReadPXMStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress) {
  IOParams.PXM_Comments.clear();
  auto tokens = std::make_unique<TPXMTokenizer>(Stream, &IOParams.PXM_Comments);
  TPXMTokenizer& tk = *tokens;

  std::string magic = tk.Next();
  int64_t width = TPXMTokenizer::Number(tk.Next(), -1);
  int64_t height = TPXMTokenizer::Number(tk.Next(), -1);
  bool bitmapMagic = magic == "P1" || magic == "P4";
  int64_t maxval = bitmapMagic ? 1 : TPXMTokenizer::Number(tk.Next(), -1);
  // The token reader has consumed the one separator after the last header token: raw data
  // start there. Plain data go on through the token reader's buffer.
  const bool plain = magic == "P1" || magic == "P2" || magic == "P3";
  if (!plain) Stream.SetPosition(tk.Position());

  const bool valid = magic.size() == 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6';
  if (width <= 0 || height <= 0) {
    Progress.Fail(lvlrInvalidData, valid ? "The portable-map header gives no size"
                                         : "The file does not start with a portable-map magic number (P1 to P6)");
    return;
  }
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
    Progress.Fail(lvlrTooLarge, "The portable-map header claims " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels; at most 2147483647 a side are read");
    return;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  if (!valid) {
    Progress.Fail(lvlrInvalidData, "The file does not start with a portable-map magic number (P1 to P6)");
    return;
  }
  // A maxval of 0, or one that is not a number, would divide by zero: refuse it with the
  // other impossible headers.
  if (maxval < 1 || maxval > 65535) {
    Progress.Fail(lvlrInvalidData, maxval < 0 ? std::string("The portable-map header gives no maximum sample value")
                                              : "The portable-map maximum sample value " + std::to_string(maxval) +
                                                    " is outside 1 to 65535");
    return;
  }

  IOParams.ColorMap.clear();
  IOParams.Width = IOParams.OriginalWidth = ClampInt(width);
  IOParams.Height = IOParams.OriginalHeight = ClampInt(height);
  IOParams.SetImageCount(1);
  IOParams.UpdateDpi(dpiResetToDefault);
  const char kind = magic[1];
  const bool wide = maxval > 255;
  IOParams.BitsPerSample = bitmapMagic ? 1 : ((kind == '5' || kind == '6') && wide ? 16 : 8);
  IOParams.SamplesPerPixel = (kind == '3' || kind == '6') ? 3 : 1;
  if (ParamsOnly) return;

  TLvPixelFormat fmt = lv24RGB;
  if (bitmapMagic) fmt = lv1g;
  else if (kind == '5' && wide && IOParams.NativePixelFormat) fmt = lv16g;
  else if (kind == '6' && wide && IOParams.NativePixelFormat) fmt = lv48RGB;
  if (!Bitmap) {
    Progress.Fail(lvlrInvalidData, "There is no picture to read the portable map into");
    return;
  }
  {
    // Raw samples take their bytes; a plain sample takes a digit and a separator at least
    // (a bitmap's digits may touch).
    const int sampleBytes = wide ? 2 : 1;
    double bytesPerPixel = 0;
    switch (kind) {
      case '1': bytesPerPixel = 1; break;
      case '2': bytesPerPixel = 2; break;
      case '3': bytesPerPixel = 6; break;
      case '4': bytesPerPixel = 1.0 / 8; break;
      case '5': bytesPerPixel = sampleBytes; break;
      default: bytesPerPixel = 3.0 * sampleBytes; break;
    }
    TLvPixelClaim claim;
    claim.Width = w;
    claim.Height = h;
    claim.BytesPerPixel = fmt == lv1g ? 1.0 / 8 : fmt == lv16g ? 2 : fmt == lv48RGB ? 6 : 3;
    claim.BytesLeft = std::max<int64_t>(0, Stream.Size() - tk.Position());
    claim.PixelsPerByte = 1 / bytesPerPixel;
    if (!LvCheckPixelClaim(claim, Progress)) return;
  }
  if (!LvAllocateBitmap(*Bitmap, w, h, fmt, Progress)) return;

  Progress.per1 = 100.0 / h;
  int last = -1;
  // 8-bit results for every possible sample of the raw forms.
  std::vector<uint8_t> lut;
  if (!wide) {
    lut.resize(256);
    for (int v = 0; v < 256; ++v) lut[v] = static_cast<uint8_t>(Scale(v, maxval, 255));
  }
  std::vector<uint8_t> raw;
  auto report = [&](int row) { return ReportProgress(Progress, static_cast<int>(Progress.per1 * (row + 1)), last); };
  // The data end before row y is whole: the rows before it are delivered.
  auto ended = [&](int y) { Progress.FailIncomplete("The portable-map data end early", y, h); };

  struct LeaveStream {
    TLvStream& s;
    TPXMTokenizer& tk;
    bool plain;
    ~LeaveStream() {
      if (plain) s.SetPosition(tk.Position());
    }
  } leave{Stream, tk, plain};
  switch (kind) {
    case '1': {
      int c = 0;
      for (int y = 0; y < h && c >= 0; ++y) {
        uint8_t* row = Bitmap->GetScanline(y);
        std::memset(row, 0, static_cast<size_t>(Bitmap->RowLen()));
        for (int x = 0; x < w;) {
          c = tk.Get();
          if (c < 0) {
            ended(y);
            break;
          }
          if (c == '0') {
            row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            ++x;
          } else if (c == '1') {
            ++x;
          }
        }
        if (!report(y)) return;
      }
      break;
    }
    case '2':
    case '3': {
      const int spp = kind == '3' ? 3 : 1;
      bool end = false;
      for (int y = 0; y < h && !end; ++y) {
        uint8_t* row = Bitmap->GetScanline(y);
        for (int x = 0; x < w && !end; ++x) {
          uint8_t s[3];
          for (int c = 0; c < spp; ++c) {
            int64_t v = tk.NextSample();
            if (v < 0) {
              end = true;
              ended(y);
              break;
            }
            s[c] = lut.empty() ? static_cast<uint8_t>(Scale(v, maxval, 255)) : (v > 255 ? 255 : lut[v]);
          }
          if (end) break;
          PutPixel(row, x, s, spp);
        }
        if (!report(y)) return;
      }
      break;
    }
    case '4': {
      const int64_t n = (int64_t(w) + 7) / 8;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = Bitmap->GetScanline(y);
        int64_t got = Stream.Read(row, n);
        for (int64_t i = 0; i < got; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        if (got < n) {
          ended(y);
          break;
        }
        if (!report(y)) return;
      }
      break;
    }
    case '5':
    case '6': {
      const int spp = kind == '6' ? 3 : 1;
      const int64_t pixelBytes = spp * (wide ? 2 : 1);
      const int64_t n = int64_t(w) * pixelBytes;
      raw.resize(static_cast<size_t>(n));
      for (int y = 0; y < h; ++y) {
        const int64_t got = std::max<int64_t>(0, Stream.Read(raw.data(), n));
        // Where the data end, the pixels they reach are delivered and the rest of the
        // picture keeps its contents.
        const int have = static_cast<int>(got / pixelBytes);
        if (have == 0) {
          ended(y);
          break;
        }
        uint8_t* row = Bitmap->GetScanline(y);
        const uint8_t* p = raw.data();
        if (!wide) {
          if (spp == 1) {
            for (int x = 0; x < have; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = lut[p[x]];
          } else {
            for (int x = 0; x < have; ++x, p += 3) {
              row[3 * x] = lut[p[2]];
              row[3 * x + 1] = lut[p[1]];
              row[3 * x + 2] = lut[p[0]];
            }
          }
        } else if (fmt == lv16g) {
          auto* d = reinterpret_cast<uint16_t*>(row);
          for (int x = 0; x < have; ++x) d[x] = static_cast<uint16_t>(Scale(LvLoadU16BE(p + 2 * x), maxval, 65535));
        } else if (fmt == lv48RGB) {
          auto* d = reinterpret_cast<uint16_t*>(row);
          for (int64_t i = 0; i < int64_t(have) * 3; ++i)
            d[i] = static_cast<uint16_t>(Scale(LvLoadU16BE(p + 2 * i), maxval, 65535));
        } else {
          for (int x = 0; x < have; ++x) {
            uint8_t s[3];
            for (int c = 0; c < spp; ++c) {
              const uint8_t* q = p + 2 * (int64_t(x) * spp + c);
              s[c] = static_cast<uint8_t>(Scale(LvLoadU16BE(q), maxval, 255));
            }
            PutPixel(row, x, s, spp);
          }
        }
        if (got < n) {
          ended(y);
          break;
        }
        if (!report(y)) return;
      }
      break;
    }
  }
}

void LoadPXM(TLvLoadContext& ctx) { ReadPXMStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.ParamsOnly, ctx.Progress); }
