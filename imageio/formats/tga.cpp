/*
 * Decodes Targa images, raw or run-length packed, into one-bit or 24-bit bitmaps, with alpha
 * gathered in a separate mask. ReadTGAStream first lets ReadExtension look for optional data near
 * the end of the stream, then goes back to the start for the header, identifier and colour map.
 * Pixels flow from ByteReader through RowDecoder into a row buffer, which is mirrored if asked and
 * copied to the scanline that the row direction selects. ByteReader reads ahead, so it has to
 * release its surplus before the stream is used directly again. LoadTGA runs this for a load
 * context and attaches the mask.
 */
#include "tga.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../byteorder.h"
#include "../loadcontext.h"
#include "../sizelimits.h"

namespace {

constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
// Seventeen characters; with the closing zero they fill the 18 bytes compared at offset 8 of the
// footer, which gives the 26 bytes of kFooterSize.
constexpr char kSignature[] = "TRUEVISION-XFILE.";


// Text of a fixed field, up to its first zero byte.
std::string FieldText(const uint8_t* p, size_t n) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(p, 0, n));
  return std::string(reinterpret_cast<const char*>(p), end ? size_t(end - p) : n);
}

// Blue sits in the low five bits, then green, then red; the top bit is ignored. Shifting left by 3
// leaves the low bits zero, so full intensity is 31 * 8 = 248, not 255.
TRGB From16(uint16_t v) {
  return TRGB{uint8_t((v & 31) << 3), uint8_t(((v >> 5) & 31) << 3), uint8_t(((v >> 10) & 31) << 3)};
}

// The month must already be 1 to 12, because it indexes the table. February gets its 29th day in
// 2000 (divisible by 400) but not in 1900.
bool ValidDate(int y, int m, int d) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int limit = days[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= limit;
}

TLvDateTime Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  TLvDateTime d;
  d.Year = tm.tm_year + 1900;
  d.Month = tm.tm_mon + 1;
  d.Day = tm.tm_mday;
  return d;
}

// Buffered forward reader; past the end of the stream it yields zeros and remembers it.
class ByteReader {
 public:
  explicit ByteReader(TLvStream& s) : s_(s) {}
  // A zero is also a legitimate byte, so only Ended() tells real data from padding.
  uint8_t Byte() {
    if (pos_ == len_ && !Fill()) return 0;
    return buf_[pos_++];
  }
  void Read(uint8_t* dst, size_t n) {
    while (n) {
      if (pos_ == len_ && !Fill()) {
        std::memset(dst, 0, n);
        return;
      }
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_ + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
  }
  // Within the buffer this only moves the index. Beyond it the buffer is dropped and the stream is
  // moved by the rest: with 100 bytes buffered, Skip(250) seeks 150 further. A target past the end
  // is clamped to the end and counts as ended.
  void Skip(int64_t n) {
    int64_t inBuf = int64_t(len_ - pos_);
    if (n <= inBuf) {
      pos_ += size_t(n);
      return;
    }
    n -= inBuf;
    pos_ = len_ = 0;
    int64_t target = s_.Position() + n;
    if (target > s_.Size()) {
      target = s_.Size();
      ended_ = true;
    }
    s_.SetPosition(target);
  }
  // Becomes true only when something past the end was asked for; consuming exactly the last byte
  // leaves it false. The header check and the count of whole rows rely on that.
  bool Ended() const { return ended_; }
  // Puts the stream back at the first byte not consumed.
  void Release() {
    // The stream itself stands after the buffered block. If 8192 bytes were buffered and 18
    // consumed, this steps back 8174.
    if (pos_ < len_) s_.Seek(-int64_t(len_ - pos_), soCurrent);
    pos_ = len_ = 0;
  }

 private:
  bool Fill() {
    pos_ = 0;
    int64_t got = ended_ ? 0 : s_.Read(buf_, sizeof buf_);
    len_ = got > 0 ? size_t(got) : 0;
    if (len_ == 0) ended_ = true;
    return len_ > 0;
  }
  TLvStream& s_;
  uint8_t buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
};

// The defaults are set first, so each early return below leaves a complete set of values. The
// stream position is moved and not restored; the caller does that.
void ReadExtension(TLvStream& Stream, int64_t start, TIOParams& p) {
  p.TGA_Author.clear();
  p.TGA_ImageName.clear();
  p.TGA_Date = Today();
  p.TGA_Background = TRGB{0, 0, 0};
  p.TGA_AspectRatio = 1.0;
  p.TGA_Gamma = 2.2;

  const int64_t size = Stream.Size();
  if (size - start < kFooterSize) return;
  uint8_t f[kFooterSize];
  Stream.SetPosition(size - kFooterSize);
  if (Stream.Read(f, kFooterSize) != kFooterSize) return;
  if (FieldText(f + 8, 18) != kSignature) return;
  // The offset counts from the start of the image, not of the stream, so an image embedded further
  // in still finds its area. Zero means there is none.
  const int64_t offset = LvLoadU32LE(f);
  // The area must lie whole inside the stream.
  if (offset == 0 || start + offset + kExtensionSize > size) return;
  uint8_t e[kExtensionSize];
  Stream.SetPosition(start + offset);
  if (Stream.Read(e, kExtensionSize) != kExtensionSize) return;

  p.TGA_Author = FieldText(e + 2, 41);
  const int month = LvLoadU16LE(e + 367), day = LvLoadU16LE(e + 369), year = LvLoadU16LE(e + 371);
  const int hour = LvLoadU16LE(e + 373), minute = LvLoadU16LE(e + 375), second = LvLoadU16LE(e + 377);
  // The range checks must come before ValidDate, which uses the month as an index. If one part is
  // out of range, today's date stays.
  if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1 && year <= 2499 &&
      hour < 24 && minute < 60 && second < 60 && ValidDate(year, month, day))
    p.TGA_Date = TLvDateTime{year, month, day, hour, minute, second};
  p.TGA_ImageName = FieldText(e + 379, 41);
  // The area holds red, green, blue in ascending order, while TRGB is filled blue first, hence the
  // descending indexes.
  p.TGA_Background = TRGB{e[473], e[472], e[471]};
  const int an = LvLoadU16LE(e + 474), ad = LvLoadU16LE(e + 476);
  // A zero in either half of the ratio keeps the default, which also rules out a division by zero.
  if (an && ad) p.TGA_AspectRatio = double(an) / ad;
  const int gn = LvLoadU16LE(e + 478), gd = LvLoadU16LE(e + 480);
  if (gn && gd) p.TGA_Gamma = double(gn) / gd;
}

// Progress through the current run-length packet. It outlives a single Row call, since a packet
// may continue into the next row.
struct Packet {
  bool run = false;
  int remaining = 0;
  uint8_t value[4] = {};
};

// Works in units: one pixel, or at depth 1 a byte of eight pixels. It keeps references to the
// reader and both tables, so they must outlive it, and rows must be requested in file order
// because packet state carries over.
class RowDecoder {
 public:
  RowDecoder(ByteReader& rd, int depth, bool rle, int width, const TRGB* table,
             const uint8_t* tableAlpha)
      : rd_(rd), depth_(depth), rle_(rle), table_(table), tableAlpha_(tableAlpha) {
    // Width 10 at depth 1 gives 2 units of 1 byte; at depth 24 it gives 10 units of 3 bytes. Depth
    // 4 would give units of no bytes, so the caller turns it away beforehand.
    unitBytes_ = depth == 1 ? 1 : depth / 8;
    units_ = depth == 1 ? (width + 7) / 8 : width;
    raw_.resize(size_t(units_) * unitBytes_);
  }

  // Fills one row: packed bits at depth 1, else blue-green-red pixels and their alpha.
  void Row(uint8_t* rgb, uint8_t* alpha) {
    if (!rle_) {
      rd_.Read(raw_.data(), raw_.size());
      Convert(raw_.data(), units_, rgb, alpha);
      return;
    }
    int x = 0;
    while (x < units_) {
      if (pkt_.remaining == 0) {
        uint8_t hd = rd_.Byte();
        pkt_.run = hd & 0x80;
        // The low seven bits hold the count less one: 0x83 is a run of 4 units sharing one value,
        // 0x03 announces 4 literal units.
        pkt_.remaining = (hd & 0x7F) + 1;
        if (pkt_.run) rd_.Read(pkt_.value, size_t(unitBytes_));
      }
      // Limits the step to the current row. With width 100, a run of 128 fills this row and leaves
      // 28 units for the next. It also keeps literal reads within raw_, which holds one row.
      const int k = std::min(pkt_.remaining, units_ - x);
      if (pkt_.run) {
        Fill(pkt_.value, x, k, rgb, alpha);
      } else {
        rd_.Read(raw_.data(), size_t(k) * unitBytes_);
        Convert(raw_.data(), k, rgb + Offset(x), alpha ? alpha + x : nullptr);
      }
      x += k;
      pkt_.remaining -= k;
    }
  }

 private:
  size_t Offset(int x) const { return depth_ == 1 ? size_t(x) : size_t(x) * 3; }

  // Depths 16 and 24 don't touch the alpha output, so the caller's initial 255 stays in place. At
  // depth 8 a byte index can't leave the 256-entry tables.
  void Convert(const uint8_t* s, int n, uint8_t* d, uint8_t* a) {
    switch (depth_) {
      case 1:
        std::memcpy(d, s, size_t(n));
        break;
      case 8:
        for (int i = 0; i < n; ++i, d += 3) {
          const TRGB c = table_[s[i]];
          d[0] = c.b, d[1] = c.g, d[2] = c.r;
          if (a) a[i] = tableAlpha_[s[i]];
        }
        break;
      case 16:
        for (int i = 0; i < n; ++i, d += 3, s += 2) {
          const TRGB c = From16(LvLoadU16LE(s));
          d[0] = c.b, d[1] = c.g, d[2] = c.r;
        }
        break;
      case 24:
        std::memcpy(d, s, size_t(n) * 3);
        break;
      case 32:
        if (a) {
          for (int i = 0; i < n; ++i, d += 3, s += 4) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
            a[i] = s[3];
          }
        } else {
          for (int i = 0; i < n; ++i, d += 3, s += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2];
        }
        break;
    }
  }

  void Fill(const uint8_t* v, int x, int n, uint8_t* rgb, uint8_t* alpha) {
    if (depth_ == 1) {
      std::memset(rgb + x, v[0], size_t(n));
      return;
    }
    uint8_t px[3] = {};
    uint8_t pa = 255;
    // The run's value is converted once and then repeated; pa stays 255 for depths that supply no
    // alpha.
    Convert(v, 1, px, alpha ? &pa : nullptr);
    uint8_t* d = rgb + size_t(x) * 3;
    for (int i = 0; i < n; ++i, d += 3) d[0] = px[0], d[1] = px[1], d[2] = px[2];
    if (alpha) std::memset(alpha + x, pa, size_t(n));
  }

  ByteReader& rd_;
  int depth_;
  bool rle_;
  const TRGB* table_;
  const uint8_t* tableAlpha_;
  int unitBytes_ = 1;
  int units_ = 0;
  std::vector<uint8_t> raw_;
  Packet pkt_;
};

}  // namespace

void ReadTGAStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask,
                   bool IgnoreAlpha) {
  const int64_t start = Stream.Position();
  ReadExtension(Stream, start, IOParams);

  Stream.SetPosition(start);
  ByteReader rd(Stream);
  uint8_t h[18];
  rd.Read(h, 18);
  if (rd.Ended()) {  // not even a header
    rd.Release();
    Progress.Fail(lvlrInvalidData, "The file ends inside the TGA header");
    return;
  }
  IOParams.TGA_XPos = LvLoadU16LE(h + 8);
  IOParams.TGA_YPos = LvLoadU16LE(h + 10);
  const int idLen = h[0];
  const bool hasMap = h[1] == 1;
  const int type = h[2];
  const int firstEntry = LvLoadU16LE(h + 3);
  const int mapLen = LvLoadU16LE(h + 5);
  const int entryBits = h[7];
  const int width = LvLoadU16LE(h + 12);
  const int height = LvLoadU16LE(h + 14);
  const int depth = h[16];
  const int desc = h[17];
  // From here on the type only decides whether the data are packed; the depth and the colour map
  // decide how pixels are read.
  const bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  if (!typeOk || !depthOk) {
    rd.Release();
    Progress.Fail(lvlrUnsupported, !typeOk ? "TGA image type " + std::to_string(type) + " is not supported"
                                           : "TGA depth " + std::to_string(depth) + " is not supported");
    return;
  }

  uint8_t id[255];
  rd.Read(id, size_t(idLen));
  IOParams.TGA_Descriptor = FieldText(id, size_t(idLen));

  TRGB table[256];
  uint8_t tableAlpha[256];
  bool mapAlpha = false;
  // A fallback palette of 8 reds, 8 greens and 4 blues, indexed as r * 32 + g * 4 + b. It remains
  // visible in entries that a colour map leaves undefined; index 255 gives 252 in all three
  // channels.
  for (int r = 0; r < 8; ++r)
    for (int g = 0; g < 8; ++g)
      for (int b = 0; b < 4; ++b)
        table[r * 32 + g * 4 + b] = TRGB{uint8_t(b * 64 + 60), uint8_t(g * 32 + 28), uint8_t(r * 32 + 28)};
  std::memset(tableAlpha, 255, sizeof tableAlpha);
  if (hasMap) {
    const int entryBytes = entryBits == 15 || entryBits == 16 ? 2 : entryBits == 24 ? 3 : entryBits == 32 ? 4 : 0;
    if (entryBytes == 0) {
      // An entry layout we cannot decode: step over the map so that the pixels still line up.
      rd.Skip(int64_t(mapLen) * ((entryBits + 7) / 8));
    } else {
      mapAlpha = entryBytes == 4;
      for (int i = 0; i < mapLen; ++i) {
        uint8_t e[4];
        rd.Read(e, size_t(entryBytes));
        // Entries that would land beyond the table are read past, not stored.
        const int at = firstEntry + i;
        if (at > 255) continue;
        if (entryBytes == 2) table[at] = From16(LvLoadU16LE(e));
        else table[at] = TRGB{e[0], e[1], e[2]};
        if (entryBytes == 4) tableAlpha[at] = e[3];
      }
    }
    IOParams.ColorMap.assign(table, table + std::min(mapLen, 256));
    IOParams.TGA_GrayLevel = false;
  } else if (depth == 8) {
    for (int i = 0; i < 256; ++i) table[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    IOParams.TGA_GrayLevel = true;
  } else if (depth == 1) {
    table[0] = TRGB{0, 0, 0};
    table[1] = TRGB{255, 255, 255};
  }
  const bool rle = type >= 9;
  IOParams.TGA_Compressed = rle;

  IOParams.Width = IOParams.OriginalWidth = width;
  IOParams.Height = IOParams.OriginalHeight = height;
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.SetImageCount(1);
  switch (depth) {
    case 1: IOParams.BitsPerSample = 1, IOParams.SamplesPerPixel = 1; break;
    case 8: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 1; break;
    case 16: IOParams.BitsPerSample = 5, IOParams.SamplesPerPixel = 3; break;
    case 24: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 3; break;
    case 32: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 4; break;
    default: break;
  }
  if (ParamsOnly || !Bitmap) {
    rd.Release();
    return;
  }

  // The position must be back at the first pixel byte, because the size check measures what is
  // left and a new reader starts from there.
  rd.Release();
  if (width == 0 || height == 0) {
    Progress.Fail(lvlrInvalidData, "The TGA header gives an empty picture (" + std::to_string(width) + " x " +
                                       std::to_string(height) + " pixels)");
    return;
  }
  if (depth == 4) {
    Progress.Fail(lvlrUnsupported, "TGA depth 4 is not supported");
    return;
  }
  const bool wantMask = !IgnoreAlpha && (depth == 32 || (hasMap && entryBits == 32));
  {
    // What is left of the stream bounds what the pixels can be: a run packet of 128 units
    // costs a header byte and one unit.
    const int unitBytes = depth == 1 ? 1 : depth / 8;
    const double pixelsPerUnit = depth == 1 ? 8 : 1;
    TLvPixelClaim claim;
    claim.Width = width;
    claim.Height = height;
    claim.BytesPerPixel = (depth == 1 ? 1.0 / 8 : 3) + (wantMask ? 1 : 0);
    claim.BytesLeft = LvBytesLeft(Stream);
    // Upper bound on pixels per stored byte: packed 24-bit data reach 128 / (1 + 3) = 32, raw
    // 24-bit data 1/3, and packed one-bit data 8 * 128 / 2 = 512.
    claim.PixelsPerByte = pixelsPerUnit * (rle ? 128.0 / (1 + unitBytes) : 1.0 / unitBytes);
    if (!LvCheckPixelClaim(claim, Progress)) return;
  }
  if (!LvAllocateBitmap(*Bitmap, width, height, depth == 1 ? lv1g : lv24RGB, Progress)) return;

  std::unique_ptr<TLvMask> mask;
  std::vector<uint8_t> alphaRow;
  if (wantMask) {
    mask = std::make_unique<TLvMask>();
    if (!mask->Allocate(width, height, 8)) {
      Progress.Fail(lvlrOutOfMemory, "Not enough memory for the TGA picture's alpha");
      return;
    }
    mask->Fill(255);
    alphaRow.assign(size_t(width), 255);
  }
  uint8_t* alpha = alphaRow.empty() ? nullptr : alphaRow.data();
  // Palette alpha only means something for indexed pixels.
  const uint8_t* entryAlpha = mapAlpha ? tableAlpha : nullptr;
  uint8_t opaque[256];
  std::memset(opaque, 255, sizeof opaque);

  const size_t rowBytes = depth == 1 ? (size_t(width) + 7) / 8 : size_t(width) * 3;
  std::vector<uint8_t> row(rowBytes);
  ByteReader pix(Stream);
  RowDecoder dec(pix, depth, rle, width, table, entryAlpha ? entryAlpha : opaque);
  const bool topDown = desc & 0x20;
  const bool mirror = desc & 0x10;
  Progress.per1 = 100.0 / height;
  int whole = height;  // rows before the first the data did not fill
  for (int i = 0; i < height; ++i) {
    dec.Row(row.data(), alpha);
    // Notes the first row that needed padding. Decoding goes on with zeros, so the remaining
    // scanlines still get defined contents.
    if (pix.Ended() && whole == height) whole = i;
    if (mirror && depth != 1) {
      TRGB* p = reinterpret_cast<TRGB*>(row.data());
      // Alpha is reversed along with the colours so that each value stays with its pixel.
      std::reverse(p, p + width);
      if (alpha) std::reverse(alpha, alpha + width);
    }
    // Without the top-down bit the first stored row is the bottom one: at height 480, row 0 goes
    // to scanline 479.
    const int y = topDown ? i : height - 1 - i;
    std::memcpy(Bitmap->GetScanline(y), row.data(), rowBytes);
    if (mask) std::memcpy(mask->GetScanline(y), alpha, size_t(width));
    // Every row is reported, also when the percentage has not moved.
    if (!ReportProgress(Progress, int((i + 1) * 100.0 / height))) {
      // Rows never reached show black, not whatever the memory held.
      for (int j = i + 1; j < height; ++j)
        std::memset(Bitmap->GetScanline(topDown ? j : height - 1 - j), 0, rowBytes);
      break;
    }
  }
  pix.Release();
  // An abort takes precedence; otherwise the failure reports how many rows were filled entirely
  // from data.
  if (whole < height && !Progress.IsAborting()) Progress.FailIncomplete("The TGA data end early", whole, height);

  if (mask) {
    bool any = false;
    for (int y = 0; y < height && !any; ++y) {
      const uint8_t* m = mask->GetScanline(y);
      for (int x = 0; x < width; ++x)
        if (m[x]) {
          any = true;
          break;
        }
    }
    // When all alpha is zero, AlphaMask is left as it was, so LoadTGA sees a null mask and adds no
    // alpha channel.
    if (any) AlphaMask = std::move(mask);
  }
}

void LoadTGA(TLvLoadContext& ctx) {
  std::unique_ptr<TLvMask> mask;
  ReadTGAStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress, ctx.ParamsOnly, mask, false);
  if (mask && ctx.Bitmap) ctx.Bitmap->AlphaChannel()->CopyFromTLvMask(mask.get());
}
