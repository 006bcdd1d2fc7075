/*
 * Decodes single PCX pictures and multi-page DCX files into a bitmap and a parameter record.
 * LoadPCX and LoadDCX take their arguments from the load context; the DCX path picks one page from
 * the offset table, moves the stream there and hands over to ReadPCXStream, which also serves
 * plain PCX. That function checks the header, fills the parameters, loads the image data into
 * memory and pulls plane lines out of a LineDecoder row by row. Lines must be requested in file
 * order, since the decoder carries its position and any unfinished run from one call to the next.
 */
#include "pcx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <string>

#include "../byteorder.h"
#include "../loadcontext.h"
#include "../registry.h"
#include "../sizelimits.h"

namespace {

constexpr uint32_t kDCXMagic = 0x3ADE68B1;
// Bounds the page table: reading stops after this many entries even when no zero entry has ended
// it.
constexpr int kDCXMaxPages = 1024;


// Produces plane lines from the image data. A run may straddle lines: what does not fit is
// written first into the next line. Past the end of the data, lines are filled with zeros.
class LineDecoder {
 public:
  // The decoder keeps the pointer and copies nothing, so the buffer must outlive it.
  LineDecoder(const uint8_t* data, size_t size, bool rle) : src_(data), len_(size), rle_(rle) {}

  // True once a line needed more than the data held.
  bool Exhausted() const { return exhausted_; }

  // Writes exactly n bytes to dst, whether or not the data suffice. With the bytes C5 07 and n =
  // 3, the run is five 7s: three go into this line, carry_ becomes 2, and the next call starts
  // with two 7s.
  void Line(uint8_t* dst, int n) {
    if (!rle_) {
      size_t take = std::min<size_t>(size_t(n), len_ - pos_);
      // A picture with no image data has no source at all.
      if (take > 0) std::memcpy(dst, src_ + pos_, take);
      pos_ += take;
      if (take < size_t(n)) {
        std::memset(dst + take, 0, size_t(n) - take);
        exhausted_ = true;
      }
      return;
    }
    int i = 0;
    if (carry_) {
      // One run can cover several lines: 63 bytes at 10 a line leave a carry of 53, then 43, and
      // so on. When the carry fills the whole line, i equals n and the loop below reads nothing.
      int k = std::min(carry_, n);
      std::memset(dst, carryValue_, size_t(k));
      i = k;
      carry_ -= k;
    }
    while (i < n) {
      if (pos_ >= len_) {
        std::memset(dst + i, 0, size_t(n - i));
        exhausted_ = true;
        return;
      }
      uint8_t b = src_[pos_++];
      // The two top bits mark a run, so a byte below C0 stands for itself. A single pixel of value
      // C0 or more therefore arrives as a run of one, such as C1 FF.
      if (b < 0xC0) {
        dst[i++] = b;
        continue;
      }
      int count = b & 0x3F;
      if (pos_ >= len_) {  // a run without its value byte
        std::memset(dst + i, 0, size_t(n - i));
        exhausted_ = true;
        return;
      }
      uint8_t v = src_[pos_++];
      // A count of zero (byte C0) writes nothing but still uses up its value byte; the loop goes
      // on with the next byte.
      int k = std::min(count, n - i);
      std::memset(dst + i, v, size_t(k));
      i += k;
      if (count > k) {
        carry_ = count - k;
        carryValue_ = v;
      }
    }
  }

 private:
  const uint8_t* src_;
  size_t len_;
  // Never passes len_, which keeps the unsigned len_ - pos_ from wrapping round.
  size_t pos_ = 0;
  bool rle_;
  int carry_ = 0;
  uint8_t carryValue_ = 0;
  // Never cleared once set, so the row loop can test it after each row and still find the first
  // short one.
  bool exhausted_ = false;
};

// How a row's plane lines become pixels. None means no decoding fits and is refused before any
// allocation.
enum class Layout { None, Indexed8, Indexed4, Indexed2, Bilevel, RGB, BitPlanes };

}  // namespace

// Works in stages: header checks, palettes, parameters, layout choice, size check, then rows. The
// parameters are filled before the layout is judged, so a ParamsOnly call can succeed on a plane
// and bit combination that a full load refuses.
void ReadPCXStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, int64_t Size,
                   TProgressRec& Progress, bool ParamsOnly) {
  int64_t start = 0;
  uint8_t h[128];
  try {
    start = Stream.Position();
    if (Stream.Read(h, 128) != 128) {
      Progress.Fail(lvlrInvalidData, "The file ends inside the PCX header");
      return;
    }
  } catch (const std::exception& e) {
    Progress.Fail(lvlrInvalidData, std::string("The PCX header could not be read: ") + e.what());
    return;
  }
  const int bits = h[3];
  if (h[0] != 10) {
    Progress.Fail(lvlrInvalidData, "The file does not start with the PCX manufacturer byte 10");
    return;
  }
  if (bits > 8 || h[2] > 1) {
    Progress.Fail(lvlrUnsupported, bits > 8 ? "PCX of " + std::to_string(bits) + " bits a plane is not supported"
                                            : "PCX encoding " + std::to_string(h[2]) + " is not supported");
    return;
  }
  const bool rle = h[2] == 1;
  // Both corners belong to the picture, hence the + 1 in the size below: 0 to 639 is 640 pixels
  // wide, and equal corners give one pixel.
  const int xmin = LvLoadU16LE(h + 4), ymin = LvLoadU16LE(h + 6), xmax = LvLoadU16LE(h + 8), ymax = LvLoadU16LE(h + 10);
  // An inverted window would make a negative size.
  if (xmax < xmin || ymax < ymin) {
    Progress.Fail(lvlrInvalidData, "The PCX picture window is inverted");
    return;
  }
  // The caller's size may come from a page table or a stream header: never trust it beyond
  // the bytes that are there.
  int64_t avail = 0;
  try {
    avail = Stream.Size() - start;
  } catch (const std::exception& e) {
    Progress.Fail(lvlrInvalidData, std::string("The PCX data could not be read: ") + e.what());
    return;
  }
  // Callers may pass the size of the whole stream even when the picture starts further in; this
  // cuts it to what remains. A negative Size falls to the next test.
  if (Size > avail) Size = avail;
  if (Size < 128) {
    Progress.Fail(lvlrInvalidData, "The PCX data are shorter than their header");
    return;
  }
  const int width = xmax - xmin + 1;
  const int height = ymax - ymin + 1;
  const int hres = LvLoadU16LE(h + 12), vres = LvLoadU16LE(h + 14);
  const int planes = h[65];
  const int lineLen = LvLoadU16LE(h + 66);

  IOParams.SetImageCount(1);
  // Some writers store the screen size in the resolution fields.
  if (hres == width || vres == height)
    IOParams.UpdateDpi(dpiResetToDefault);
  else
    IOParams.UpdateDpi(hres, vres);

  try {
    uint8_t raw256[768] = {};
    const bool palette256 = planes == 1 && bits > 4;
    if (palette256) {
      if (Size < 768) {
        Progress.Fail(lvlrInvalidData, "The PCX file is too short for its 256-colour palette");
        return;
      }
      // The 256-colour table is the last 768 bytes of the picture's Size, not of the stream, so a
      // DCX page finds its own. The stream must then return to the byte after the header for the
      // image data.
      Stream.SetPosition(start + Size - 768);
      Stream.ReadBuffer(raw256, 768);
      Stream.SetPosition(start + 128);
    }
    TRGB pal16[16], pal256[256];
    // Files store red, green, blue, while TRGB is filled blue first, the same byte order the RGB
    // rows are written in below.
    for (int i = 0; i < 16; ++i) pal16[i] = TRGB{h[16 + i * 3 + 2], h[16 + i * 3 + 1], h[16 + i * 3]};
    for (int i = 0; i < 256; ++i) pal256[i] = TRGB{raw256[i * 3 + 2], raw256[i * 3 + 1], raw256[i * 3]};

    // Size is at least 128 here, so the subtraction can't go negative; a bare header gives an
    // empty buffer.
    std::vector<uint8_t> data(static_cast<size_t>(Size - 128));
    Stream.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));

    // Four one-bit planes are reported as one sample of 4 bits, matching the 16-colour map they
    // index.
    const bool ega = bits == 1 && planes == 4;
    IOParams.BitsPerSample = ega ? 4 : bits;
    IOParams.SamplesPerPixel = ega ? 1 : planes;
    IOParams.Width = IOParams.OriginalWidth = width;
    IOParams.Height = IOParams.OriginalHeight = height;
    IOParams.PCX_Version = h[1];
    IOParams.ColorMap.clear();
    if (bits == 8) {
      // A multi-plane 8-bit file is true colour: the 256-entry table is never read for it.
      if (planes == 1) IOParams.ColorMap.assign(pal256, pal256 + 256);
    } else if (ega) {
      IOParams.ColorMap.assign(pal16, pal16 + 16);
    } else {
      // The header holds only 16 entries, whatever the depth claims.
      IOParams.ColorMap.assign(pal16, pal16 + std::min(1 << bits, 16));
    }
    if (ParamsOnly) return;

    Layout layout = Layout::None;
    int needed = 0;  // bytes a plane line must hold for the layout's decoding
    // The needed length rounds up to whole bytes. A width of 5 takes 5 bytes at 8 bits, 3 at 4
    // bits, 2 at 2 bits and 1 at 1 bit.
    if (planes == 1 && bits == 8) layout = Layout::Indexed8, needed = width;
    else if (planes == 1 && bits == 4) layout = Layout::Indexed4, needed = (width + 1) / 2;
    else if (planes == 1 && bits == 2) layout = Layout::Indexed2, needed = (width + 3) / 4;
    else if (planes == 1 && bits == 1) layout = Layout::Bilevel, needed = (width + 7) / 8;
    // Two or three planes of one bit are 4- and 8-colour pictures, indexed like four planes.
    else if ((planes == 2 || planes == 3) && bits == 1) layout = Layout::BitPlanes, needed = (width + 7) / 8;
    else if (planes == 3) layout = Layout::RGB, needed = width;
    // Four byte planes are colour plus alpha, not 16-colour bit planes: show the colour.
    else if (planes == 4 && bits == 8) layout = Layout::RGB, needed = width;
    else if (planes == 4) layout = Layout::BitPlanes, needed = (width + 7) / 8;
    if (layout == Layout::None) {
      Progress.Fail(lvlrUnsupported, "PCX of " + std::to_string(planes) + " planes of " + std::to_string(bits) +
                                         " bits is not supported");
      return;
    }
    // The row loops index the line buffer by width without further checks; this test is what keeps
    // them inside each plane line.
    if (lineLen < needed) {
      Progress.Fail(lvlrInvalidData, "The PCX line length " + std::to_string(lineLen) + " is too short for " +
                                         std::to_string(width) + " pixels");
      return;
    }
    // The image data stop where the 256-colour palette starts.
    const size_t dataLen = palette256 ? data.size() - std::min<size_t>(data.size(), 768) : data.size();
    {
      // A run of 63 bytes costs two bytes of data; a row takes a plane line of each plane.
      const int64_t rowBytes = std::max<int64_t>(int64_t(planes) * lineLen, 1);
      TLvPixelClaim claim;
      claim.Width = width;
      claim.Height = height;
      claim.BytesPerPixel = layout == Layout::Bilevel ? 1.0 / 8 : 3;
      claim.BytesLeft = int64_t(dataLen);
      // The most pixels one data byte can yield, used to refuse sizes the data can't back. For 640
      // pixels in three planes of 640 bytes, a row takes 1920 bytes: 31.5 * 640 / 1920 = 10.5 with
      // runs, or 1/3 without.
      claim.PixelsPerByte = (rle ? 63.0 / 2 : 1.0) * double(width) / double(rowBytes);
      if (!LvCheckPixelClaim(claim, Progress)) return;
    }

    // Without a bitmap the call ends here, after the layout and size checks have had their say.
    if (!Bitmap) return;
    const TLvPixelFormat fmt = layout == Layout::Bilevel ? lv1g : lv24RGB;
    if (!LvAllocateBitmap(*Bitmap, width, height, fmt, Progress)) return;

    std::vector<uint8_t> lineBuf(size_t(lineLen) * planes * 2 + 32);
    uint8_t* line = lineBuf.data();
    LineDecoder dec(data.data(), dataLen, rle);
    int whole = height;  // rows before the first the data did not fill
    Progress.per1 = 100.0 / height;
    int last = 0;
    for (int y = 0; y < height; ++y) {
      if (!ReportProgress(Progress, int(y * Progress.per1), last)) {
        // Rows never reached show black, not whatever the memory held.
        for (; y < height; ++y) std::memset(Bitmap->GetScanline(y), 0, size_t(Bitmap->RowLen()));
        return;
      }
      uint8_t* row = Bitmap->GetScanline(y);
      switch (layout) {
        case Layout::Indexed8: {
          dec.Line(line, lineLen);
          TRGB* d = reinterpret_cast<TRGB*>(row);
          for (int x = 0; x < width; ++x) d[x] = pal256[line[x]];
          break;
        }
        case Layout::Indexed4: {
          dec.Line(line, lineLen);
          TRGB* d = reinterpret_cast<TRGB*>(row);
          for (int x = 0; x < width; ++x) {
            uint8_t b = line[x >> 1];
            // The left pixel of each pair sits in the high four bits.
            d[x] = pal16[(x & 1) ? (b & 15) : (b >> 4)];
          }
          break;
        }
        case Layout::Indexed2: {
          dec.Line(line, lineLen);
          TRGB* d = reinterpret_cast<TRGB*>(row);
          // Four pixels share a byte, leftmost in the top bits. For x = 5 that is byte 1, shifted
          // right by 4.
          for (int x = 0; x < width; ++x) d[x] = pal16[(line[x >> 2] >> (6 - 2 * (x & 3))) & 3];
          break;
        }
        case Layout::Bilevel:
          dec.Line(line, lineLen);
          // Copies just the bytes the width needs, because lineLen may include padding that the
          // bitmap row has no room for.
          std::memcpy(row, line, size_t(needed));
          break;
        case Layout::RGB: {
          // All planes are decoded even when there are four and the last is not shown; skipping it
          // would leave the decoder out of step for the next row.
          for (int p = 0; p < planes; ++p) dec.Line(line + size_t(p) * lineLen, lineLen);
          const uint8_t* r = line;
          const uint8_t* g = line + lineLen;
          const uint8_t* b = line + 2 * size_t(lineLen);
          for (int x = 0; x < width; ++x) {
            row[0] = b[x];
            row[1] = g[x];
            row[2] = r[x];
            row += 3;
          }
          break;
        }
        case Layout::BitPlanes: {
          for (int p = 0; p < planes; ++p) dec.Line(line + size_t(p) * lineLen, lineLen);
          TRGB* d = reinterpret_cast<TRGB*>(row);
          for (int x = 0; x < width; ++x) {
            const int byte = x >> 3;
            const int shift = 7 - (x & 7);
            int idx = 0;
            // Plane p supplies bit p of the colour index. For x = 10 the bit is in byte 1 at shift
            // 5; planes 0 and 2 set and the others clear give index 5.
            for (int p = 0; p < planes; ++p) idx |= ((line[size_t(p) * lineLen + byte] >> shift) & 1) << p;
            d[x] = pal16[idx];
          }
          break;
        }
        case Layout::None:
          break;
      }
      // Keeps the first short row only, as whole differs from height afterwards. A partly filled
      // row counts as not whole.
      if (dec.Exhausted() && whole == height) whole = y;
    }
    if (whole < height) Progress.FailIncomplete("The PCX data end early", whole, height);
  } catch (const std::exception& e) {
    Progress.Fail(lvlrInvalidData, std::string("The PCX data could not be read: ") + e.what());
  }
}

void ReadDCXStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly) {
  std::vector<int64_t> offsets;
  int64_t start = 0, size = 0;
  try {
    if (!IsDCXStream(Stream)) {
      Progress.Fail(lvlrInvalidData, "The file does not start with the DCX signature");
      return;
    }
    // The check above has to leave the stream at the signature, because page offsets count from
    // this position and the signature is read again to step past it.
    start = Stream.Position();
    size = Stream.Size() - start;
    uint8_t b[4];
    if (Stream.Read(b, 4) != 4 || LvLoadU32LE(b) != kDCXMagic) {
      Progress.Fail(lvlrInvalidData, "The file does not start with the DCX signature");
      return;
    }
    for (int i = 0; i < kDCXMaxPages; ++i) {
      // A table cut off by the end of the file is accepted with the entries read so far, like one
      // ended by zero.
      if (Stream.Read(b, 4) != 4) break;
      int64_t off = int64_t(LvLoadU32LE(b));
      if (off == 0) break;
      if (off >= size) {
        Progress.Fail(lvlrInvalidData, "DCX page " + std::to_string(i) + " lies beyond the end of the file");
        return;
      }
      offsets.push_back(off);
    }
  } catch (const std::exception& e) {
    Progress.Fail(lvlrInvalidData, std::string("The DCX page table could not be read: ") + e.what());
    return;
  }
  // A table without pages has nothing to show.
  if (offsets.empty()) {
    Progress.Fail(lvlrInvalidData, "The DCX page table lists no page");
    return;
  }
  const int count = int(offsets.size());
  int index = std::clamp(IOParams.ImageIndex(), 0, count - 1);
  IOParams.SetImageIndex(index);
  const int64_t off = offsets[size_t(index)];
  // A page runs to the nearest higher offset, or to the end of the file. Pages need not be in
  // order: with offsets 100, 5000 and 3000, the first is 2900 bytes long. Equal offsets are passed
  // over, so duplicates don't give a size of zero.
  int64_t pageSize = size - off;
  for (int64_t o : offsets)
    if (o > off) pageSize = std::min(pageSize, o - off);
  try {
    Stream.SetPosition(start + off);
  } catch (const std::exception& e) {
    Progress.Fail(lvlrInvalidData, std::string("The DCX page could not be reached: ") + e.what());
    return;
  }
  ReadPCXStream(Stream, Bitmap, IOParams, pageSize, Progress, ParamsOnly);
  // Must follow the read, since ReadPCXStream sets the image count to 1.
  IOParams.SetImageCount(count);
}

// Files, and streams without headers, start directly with the picture. Otherwise a tag comes
// first: "PCX2" has 12 bytes with the picture's length in the last four, while other tags starting
// with "PCX" take 4 bytes and give no length.
void LoadPCX(TLvLoadContext& ctx) {
  TLvStream& s = ctx.Stream;
  if (!ctx.FileName.empty() || !ctx.StreamHeaders) {
    ReadPCXStream(s, ctx.Bitmap, ctx.Params, s.Size(), ctx.Progress, ctx.ParamsOnly);
    return;
  }
  const int64_t headerStart = s.Position();
  uint8_t tag[12];
  if (s.Read(tag, 12) != 12) {
    ctx.Progress.Fail(lvlrInvalidData, "The stream ends inside its PCX tag");
    return;
  }
  // The tag is text in the first five bytes, zero-ended when shorter.
  std::string text(reinterpret_cast<const char*>(tag), 5);
  text = text.substr(0, text.find('\0'));
  if (text.compare(0, 3, "PCX") != 0) {
    ctx.Progress.Fail(lvlrInvalidData, "The stream does not start with its PCX tag");
    return;
  }
  if (text == "PCX2") {
    int32_t count = LvLoadS32LE(tag + 8);
    if (count < 0) {
      ctx.Progress.Fail(lvlrInvalidData, "The stream's PCX tag gives a negative length");
      return;
    }
    ReadPCXStream(s, ctx.Bitmap, ctx.Params, count, ctx.Progress, ctx.ParamsOnly);
    // Moves to the end of the tagged block wherever the reader stopped, so that what follows in
    // the stream can be read next; a length beyond the stream ends at its last byte.
    s.SetPosition(std::min(headerStart + 12 + int64_t(count), s.Size()));
  } else {
    // Twelve bytes were read to examine the tag, but the picture begins after the fourth, so the
    // stream steps back.
    s.SetPosition(headerStart + 4);
    ReadPCXStream(s, ctx.Bitmap, ctx.Params, s.Size(), ctx.Progress, ctx.ParamsOnly);
  }
}

void LoadDCX(TLvLoadContext& ctx) {
  ReadDCXStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress, ctx.ParamsOnly);
}
