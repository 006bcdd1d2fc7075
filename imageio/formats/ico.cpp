/*
 * Loads one image of an icon or cursor container into a bitmap and an 8-bit mask, where 0 is
 * transparent and 255 opaque. The two readers find the chosen image through the directory, or take
 * a bare resource, then settle size and bit count from its 40-byte header. Both then share one
 * decoder, while icon data that prove to be BMP or PNG go to those readers instead. Everything
 * comes off one moving stream position, so header, palette, colour rows and mask must be read in
 * that order. The load wrapper finally copies the mask, if any is left, into the bitmap's alpha
 * channel.
 */
#include "ico.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <string>

#include "../byteorder.h"
#include "../sizelimits.h"
#include "bmp.h"
#include "imageio/errors.h"
#include "png.h"

namespace {

// An icon entry that starts with these bytes holds a complete PNG rather than a bitmap header.
constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};


// One 16-byte directory record. A width or height of 0 stands for 256, which a byte cannot hold.
struct TEntry {
  uint8_t width, height, colors, reserved;
  uint16_t planes, bitCount;  // hot spot X and Y for cursors
  uint32_t size, offset;
};

// Goes through a byte buffer, so neither struct padding nor the machine's byte order matters. On a
// short read e keeps its old value.
bool ReadEntry(TLvStream& s, TEntry& e) {
  uint8_t b[16];
  if (s.Read(b, 16) != 16) return false;
  e = TEntry{b[0], b[1], b[2], b[3], LvLoadU16LE(b + 4), LvLoadU16LE(b + 6), LvLoadU32LE(b + 8), LvLoadU32LE(b + 12)};
  return true;
}

// The bit count a colour count stands for: k for 2^k, else one more than the highest set
// bit; 0 for none.
int BitsForColors(int n) {
  if (n <= 0) return 0;
  int k = 0;
  while ((1 << (k + 1)) <= n) ++k;
  // Both 16 and 20 stop at k = 4: 16 is exactly 2^4 and gives 4, while 20 needs one more bit and
  // gives 5.
  return (1 << k) == n ? k : k + 1;
}

// The header fields used here. The stored height of an icon or cursor covers the colour rows and
// the mask rows together, so the readers halve it.
struct TInfo {
  int32_t width, height;
  int bitCount;
  int32_t ppmX, ppmY;
};

// Needs 40 readable bytes at h. The callers zero the buffer first, so that a short header shows up
// as zero fields, which the later size and bit count checks refuse.
TInfo ParseInfo(const uint8_t* h) {
  return TInfo{static_cast<int32_t>(LvLoadU32LE(h + 4)), static_cast<int32_t>(LvLoadU32LE(h + 8)), LvLoadU16LE(h + 14),
               static_cast<int32_t>(LvLoadU32LE(h + 24)), static_cast<int32_t>(LvLoadU32LE(h + 28))};
}

// Up to n bytes from the stream; the block never holds more than the stream has, and
// bytes it lacks read as 0.
class TBlock {
 public:
  TBlock(TLvStream& s, int64_t n) {
    // Capping by what the stream still has keeps a header with an enormous size from causing an
    // equally enormous allocation.
    int64_t have = std::min(n, s.Remaining());
    if (have > 0) {
      data_.resize(static_cast<size_t>(have));
      // Shrinks the block to what was really delivered, so that Row and Size never count bytes
      // that were not read; a negative answer empties it.
      data_.resize(static_cast<size_t>(std::max<int64_t>(0, s.Read(data_.data(), have))));
    }
  }
  // Address of row r of `stride` bytes, or null when the stream did not reach its end.
  const uint8_t* Row(int64_t r, int64_t stride) const {
    // With 8-byte rows, row 2 starts at 16 and is answered only if the block holds at least 24
    // bytes; a partly read row counts as missing.
    int64_t off = r * stride;
    return off + stride <= static_cast<int64_t>(data_.size()) ? data_.data() + off : nullptr;
  }
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::vector<uint8_t> data_;
};

enum class Kind { Icon, Cursor };

// The state one decoding run shares. It holds references to the reader's arguments, so it must not
// outlive that call, and both readers fill it by position, so the order of the members matters.
struct TDecode {
  TLvStream& s;
  TLvBitmap* bmp;
  TIOParams& params;
  TProgressRec& progress;
  std::unique_ptr<TLvMask>& mask;
  bool ignoreAlpha;
  Kind kind;
  int width, height, bitCount;
  bool native;
  std::array<TRGB, 256> palette{};  // padded: indices past the file's palette read black
  int paletteSize = 0;
};

// The leftmost pixel is the highest bit: x = 10 tests 0x20 in byte 1. A missing row reads as
// opaque.
inline bool MaskBit(const uint8_t* row, int x) { return row && (row[x >> 3] & (0x80 >> (x & 7))); }

// Decodes the colour rows and the mask; answers the colour rows the data held whole, and
// says when the mask ends early.
int Decode(TDecode& d) {
  const int w = d.width, h = d.height;
  // Rows are padded to whole 32-bit words: 17 pixels of 4 bits are 68 bits, so 3 words or 12
  // bytes. The 64-bit arithmetic keeps wide images from overflowing.
  const int64_t stride = (int64_t(w) * d.bitCount + 31) / 32 * 4;
  const int64_t maskStride = (int64_t(w) + 31) / 32 * 4;
  TRGB background = d.kind == Kind::Icon ? d.params.ICO_Background : d.params.CUR_Background;
  // The mask may not exist when alpha is ignored, so every use of this row must allow for null.
  auto maskRow = [&](int y) { return d.ignoreAlpha ? nullptr : d.mask->GetScanline(y); };
  // Counts only complete rows: 100 bytes of 12-byte rows give 8, and never more than the picture's
  // height.
  auto rowsIn = [&](const TBlock& b, int64_t rowBytes) {
    return static_cast<int>(std::min<int64_t>(h, rowBytes > 0 ? b.Size() / rowBytes : h));
  };
  // A short mask is only worth a warning, because the rows it lacks stay at the opaque value the
  // mask was filled with.
  auto maskShort = [&](const TBlock& b) {
    if (!d.ignoreAlpha && rowsIn(b, maskStride) < h) d.progress.Warn("The icon's transparency mask ends early");
  };

  switch (d.bitCount) {
    case 1: {
      // The colour block has to be taken before the mask block, since the mask starts where the
      // colour rows end.
      TBlock colour(d.s, stride * h);
      TBlock andMask(d.s, maskStride * h);
      const bool whiteBack = background == TRGB{255, 255, 255};
      // The file's rows and the bitmap's may be padded differently, so only the length both have
      // is copied.
      const int64_t n = std::min<int64_t>(stride, d.bmp->RowLen());
      for (int i = 0; i < h; ++i) {
        // The file stores the bottom row first: row 0 of the data lands on y = h - 1.
        const int y = h - 1 - i;
        const uint8_t* src = colour.Row(i, stride);
        const uint8_t* m = andMask.Row(i, maskStride);
        uint8_t* row = d.bmp->GetScanline(y);
        if (src) std::memcpy(row, src, static_cast<size_t>(n));
        if (!m) continue;
        uint8_t* a = maskRow(y);
        for (int x = 0; x < w; ++x) {
          if (!MaskBit(m, x)) continue;
          if (a) a[x] = 0;
          // Inverts the stored bit instead of setting it, so a 0 under the mask becomes 1. With
          // any other background colour the bits stay as stored.
          if (whiteBack) row[x >> 3] ^= static_cast<uint8_t>(0x80 >> (x & 7));
        }
      }
      maskShort(andMask);
      return rowsIn(colour, stride);
    }
    case 4:
    case 8: {
      TBlock colour(d.s, stride * h);
      TBlock andMask(d.s, maskStride * h);
      bool outOfRange = false;
      for (int i = 0; i < h; ++i) {
        const int y = h - 1 - i;
        const uint8_t* src = colour.Row(i, stride);
        const uint8_t* m = andMask.Row(i, maskStride);
        if (!src) continue;
        uint8_t* row = d.bmp->GetScanline(y);
        uint8_t* a = maskRow(y);
        for (int x = 0; x < w; ++x) {
          // At 4 bits the high half of a byte is the left pixel: 0x3A gives 3 for even x and 10
          // for odd x.
          int index = d.bitCount == 8 ? src[x] : (x & 1 ? src[x >> 1] & 0x0F : src[x >> 1] >> 4);
          bool transparent = MaskBit(m, x);
          // An index can pass the palette when the file gives fewer entries than its bit count
          // allows, such as 20 with 16 entries. It cannot pass the array, which has 256.
          if (index >= d.paletteSize) outOfRange = true;
          if (transparent && a) a[x] = 0;
          // Native output keeps the index even for transparent pixels, leaving transparency to the
          // mask alone; otherwise the background colour is painted in.
          if (d.native) {
            row[x] = static_cast<uint8_t>(index);
          } else {
            TRGB c = transparent ? background : d.palette[index];
            std::memcpy(row + 3 * x, &c, 3);
          }
        }
      }
      // The picture is delivered, but a pixel that names no palette entry means damage.
      if (outOfRange) d.progress.Fail(lvlrInvalidData, "The icon's pixels name colours past its palette");
      maskShort(andMask);
      return rowsIn(colour, stride);
    }
    case 24: {
      TBlock colour(d.s, stride * h);
      // The mask is read only if all of it is there. Otherwise the empty block yields null rows
      // and the picture stays opaque, without a warning.
      const bool haveMask = d.s.Remaining() >= maskStride * h;
      TBlock andMask(d.s, haveMask ? maskStride * h : 0);
      const int64_t n = std::min<int64_t>(int64_t(w) * 3, d.bmp->RowLen());
      for (int i = 0; i < h; ++i) {
        const int y = h - 1 - i;
        if (const uint8_t* src = colour.Row(i, stride)) std::memcpy(d.bmp->GetScanline(y), src, static_cast<size_t>(n));
        const uint8_t* m = andMask.Row(i, maskStride);
        uint8_t* a = maskRow(y);
        if (m && a)
          for (int x = 0; x < w; ++x) a[x] = MaskBit(m, x) ? 0 : 255;
      }
      return rowsIn(colour, stride);
    }
    case 32: {
      TBlock colour(d.s, stride * h);
      // Stays true if no pixel read has a nonzero fourth byte; taken as alpha, such data would
      // make the whole picture invisible.
      bool allZero = true;
      for (int i = 0; i < h; ++i) {
        const uint8_t* src = colour.Row(i, stride);
        if (!src) continue;
        const int y = h - 1 - i;
        uint8_t* row = d.bmp->GetScanline(y);
        uint8_t* a = maskRow(y);
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = src + 4 * int64_t(x);
          row[3 * x] = p[0];
          row[3 * x + 1] = p[1];
          row[3 * x + 2] = p[2];
          if (a) a[x] = p[3];
          if (p[3]) allZero = false;
        }
      }
      // Only then does the 1-bit mask that follows the colour rows replace the alpha values just
      // written. The rows from maskRow cannot be null here, as alpha is not ignored.
      if (allZero && !d.ignoreAlpha && d.s.Remaining() >= maskStride * h) {
        TBlock andMask(d.s, maskStride * h);
        for (int i = 0; i < h; ++i) {
          const uint8_t* m = andMask.Row(i, maskStride);
          uint8_t* a = maskRow(h - 1 - i);
          for (int x = 0; x < w; ++x) a[x] = MaskBit(m, x) ? 0 : 255;
        }
      }
      return rowsIn(colour, stride);
    }
    default:
      return h;  // refused before allocation
  }
}

// The bit counts an icon's colour bitmap is decoded from.
bool DecodedBitCount(int bitCount) {
  return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 24 || bitCount == 32;
}

// Stops at the first value other than 255. The icon reader uses it to drop a mask that carries no
// information.
bool MaskAllOpaque(const TLvMask& m) {
  for (int y = 0; y < m.Height(); ++y) {
    const uint8_t* r = m.GetScanline(y);
    for (int x = 0; x < m.Width(); ++x)
      if (r[x] != 255) return false;
  }
  return true;
}

// Reads the palette of `entries` 4-byte entries into the decode state and the colour map.
void ReadPalette(TDecode& d, int entries) {
  // Zero-filled, so entries the stream lacks come out black. The palette array bounds entries at
  // 256, which both callers keep to.
  std::vector<uint8_t> raw(static_cast<size_t>(entries) * 4, 0);
  d.s.Read(raw.data(), static_cast<int64_t>(raw.size()));
  d.params.ColorMap.clear();
  for (int i = 0; i < entries; ++i) {
    // The fourth byte of each entry is dropped; the first three keep the order they have in the
    // file.
    TRGB c{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
    d.palette[i] = c;
    d.params.ColorMap.push_back(c);
  }
  d.paletteSize = entries;
}

// Allocates, decodes and hands back the mask: the part both containers share.
void AllocateAndDecode(TDecode& d, TLvPixelFormat format) {
  if (!DecodedBitCount(d.bitCount)) {
    d.progress.Fail(lvlrUnsupported, std::string(d.kind == Kind::Icon ? "Icon" : "Cursor") + " images of " +
                                         std::to_string(d.bitCount) + " bits a pixel are not supported");
    return;
  }
  TLvPixelClaim claim;
  claim.Width = d.width;
  claim.Height = d.height;
  // Counts the mask as one more byte a pixel: a 1-bit icon with its mask costs 1.125 bytes, a
  // 24-bit one 4.
  claim.BytesPerPixel = (format == lv1g ? 1.0 / 8 : format == lv8p ? 1 : 3) + (d.ignoreAlpha ? 0 : 1);
  claim.BytesLeft = LvBytesLeft(d.s);
  claim.PixelsPerByte = LvRawPixelsPerByte(d.bitCount);
  if (!LvCheckPixelClaim(claim, d.progress)) return;
  if (!LvAllocateBitmap(*d.bmp, d.width, d.height, format, d.progress)) return;
  if (format == lv8p) {
    for (int i = 0; i < 256; ++i) d.bmp->SetPalette(i, d.palette[i]);
    d.bmp->SetPaletteUsed(d.paletteSize);
  }
  if (!d.ignoreAlpha) {
    if (!d.mask) d.mask = std::make_unique<TLvMask>();
    if (!d.mask->Allocate(d.width, d.height, 8)) {
      d.mask.reset();
      d.progress.Fail(lvlrOutOfMemory, "Not enough memory for the icon's transparency");
      return;
    }
    // Decoding relies on this: at 1, 4 and 8 bits only transparent pixels are written, and rows
    // the data lack are not touched.
    d.mask->Fill(255);
    d.mask->Full = false;
  }
  // Rows decoded before the data ran out stay in the bitmap; the load is reported as incomplete,
  // not thrown away.
  const int rows = Decode(d);
  if (rows < d.height && !d.progress.IsAborting())
    d.progress.FailIncomplete(std::string("The ") + (d.kind == Kind::Icon ? "icon" : "cursor") + "'s data end early",
                              rows, d.height);
}

}  // namespace

void ReadICOStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha) {
  // Directory offsets count from here, so a container may start in the middle of a larger stream.
  const int64_t P = Stream.Position();
  TEntry entry{};
  int count = 1;
  if (!IOParams.IsResource) {
    uint8_t head[6];
    if (Stream.Read(head, 6) != 6) {
      Progress.Fail(lvlrInvalidData, "The file ends inside the icon header");
      return;
    }
    // The letters BM, read as a little-endian number: the stream is a plain BMP, which is read
    // again from its first byte.
    if (LvLoadU16LE(head) == 0x4D42) {
      Stream.SetPosition(P);
      ReadBMPStream(Stream, Bitmap, Stream.Size() - P, IOParams, Progress, ParamsOnly, false, AlphaMask, IgnoreAlpha);
      return;
    }
    count = LvLoadU16LE(head + 4);
    const int index = IOParams.ICO_ImageIndex();
    if (index < 0 || index >= count) {
      Progress.Fail(lvlrInvalidData, "The icon holds " + std::to_string(count) + " images; image " +
                                         std::to_string(index) + " is not among them");
      return;
    }
    IOParams.SetImageCount(count);
    IOParams.ICO_Sizes.fill({0, 0});
    IOParams.ICO_BitCount.fill(0);
    const int64_t dir = Stream.Position();
    // Lists at most 32 images for the caller. A short directory only ends the list here; whether
    // the chosen entry exists is tested below.
    for (int i = 0; i < std::min(count, 32); ++i) {
      TEntry e;
      if (!ReadEntry(Stream, e)) break;
      if (e.reserved != 0 && e.width != e.height) {
        Progress.Fail(lvlrInvalidData, "The icon directory is damaged at entry " + std::to_string(i));
        return;
      }
      IOParams.ICO_Sizes[i] = {e.width ? e.width : 256, e.height ? e.height : 256};
      // The directory's bit count wins, then the colour count (16 colours give 4), and with
      // neither the list says 24.
      int bc = e.bitCount ? e.bitCount : BitsForColors(e.colors);
      IOParams.ICO_BitCount[i] = bc ? bc : 24;
    }
    // Walks the directory again from its first entry, because the chosen image may lie beyond the
    // 32 listed or before the place where the listing stopped.
    Stream.SetPosition(dir);
    for (int i = 0; i <= index; ++i)
      if (!ReadEntry(Stream, entry)) {
        Progress.Fail(lvlrInvalidData, "The file ends inside the icon directory");
        return;
      }
    // At least one byte must follow the 40-byte header: with an offset of 22 the container needs
    // 63 bytes or more.
    if (Stream.Size() - P <= int64_t(entry.offset) + 40) {
      Progress.Fail(lvlrInvalidData, "The icon's image data lie beyond the end of the file");
      return;
    }
    Stream.SetPosition(P + entry.offset);
  }

  uint8_t info[40] = {};
  Stream.Read(info, 40);
  if (std::memcmp(info, kPNGSignature, 8) == 0) {
    // The PNG reader has to start at the signature, so the 40 bytes taken for the header are given
    // back.
    Stream.Seek(-40, soCurrent);
    // A PNG entry is decoded in full, unless there is nothing to decode into.
    ReadPNGStream(Stream, Bitmap, IOParams, Progress, Bitmap == nullptr);
    // Set after the PNG reader, which works on the same parameters, so that the container's own
    // image count stands at the end.
    IOParams.SetImageCount(count);
    IOParams.ICO_Format = lvifPNG;
    return;
  }
  IOParams.ICO_Format = lvifICO;
  const TInfo hdr = ParseInfo(info);
  if (IOParams.IsResource) {
    IOParams.SetImageIndex(0);
    // The one image stands for the whole list: nothing of an earlier read may remain.
    IOParams.ICO_Sizes.fill({0, 0});
    IOParams.ICO_Sizes[0] = {hdr.width, hdr.height / 2};
    // A width of 256 wraps to 0 and 300 to 44; the size choice below notices both and falls back
    // on the header.
    entry.width = static_cast<uint8_t>(hdr.width);
    entry.height = static_cast<uint8_t>(hdr.height / 2);
  }
  // Pixels per metre to dots per inch: 3780 gives about 96.
  IOParams.UpdateDpi(hdr.ppmX / 100.0 * 2.54, hdr.ppmY / 100.0 * 2.54);

  int bitCount = entry.bitCount;
  // The image's own header outranks the directory, and the colour count is the last resort.
  if (hdr.bitCount) bitCount = hdr.bitCount;
  if (!bitCount) bitCount = BitsForColors(entry.colors);
  if (!bitCount) {
    Progress.Fail(lvlrInvalidData, "The icon gives no bit count");
    return;
  }

  int width = entry.width, height = entry.height;
  // The directory's size holds unless a side is 0 or it disagrees with a plausible header. An
  // entry of 0 x 0 with a header of 256 x 512 gives 256 x 256; an entry 32 wide with a header of
  // 48 x 96 gives 48 x 48.
  if ((entry.width != hdr.width && hdr.width > 255) || (entry.height != hdr.height && hdr.height > 255) ||
      entry.width == 0 || entry.height == 0 ||
      (entry.width != hdr.width && entry.width != 0 && hdr.width != 0 && hdr.width < 2048 && hdr.height < 2048)) {
    width = hdr.width;
    height = hdr.height >> 1;
  }
  if (width <= 0 || height <= 0) {
    Progress.Fail(lvlrInvalidData, "The icon's size is empty (" + std::to_string(width) + " x " +
                                       std::to_string(height) + ")");
    return;
  }

  TDecode d{Stream, Bitmap, IOParams, Progress, AlphaMask, IgnoreAlpha, Kind::Icon, width, height, bitCount,
            IOParams.NativePixelFormat};
  IOParams.ColorMap.clear();
  // Needed even when only parameters are wanted, since it fills the colour map; it also moves the
  // stream on to the colour rows.
  if (bitCount <= 8) ReadPalette(d, 1 << bitCount);
  IOParams.Width = IOParams.OriginalWidth = width;
  IOParams.Height = IOParams.OriginalHeight = height;
  IOParams.BitsPerSample = bitCount <= 8 ? bitCount : 8;
  IOParams.SamplesPerPixel = bitCount <= 8 ? 1 : (bitCount == 32 ? 4 : 3);
  if (ParamsOnly || !Bitmap) return;

  TLvPixelFormat format;
  if (d.native) {
    switch (bitCount) {
      case 1: format = lv1g; break;
      case 4: case 8: format = lv8p; break;
      case 24: case 32: format = lv24RGB; break;
      default:
        Progress.Fail(lvlrUnsupported, "Icons of " + std::to_string(bitCount) + " bits a pixel are not read natively");
        // This path both records the failure and throws, so callers asking for native formats must
        // expect an exception. Without native formats the same bit count is only recorded, in
        // AllocateAndDecode.
        throw ELvException("Unsupported pixel format");
    }
  } else {
    format = bitCount == 1 ? lv1g : lv24RGB;
  }
  AllocateAndDecode(d, format);
  // With the mask gone, the load wrapper gives the bitmap no alpha channel.
  if (!IgnoreAlpha && AlphaMask && MaskAllOpaque(*AlphaMask)) AlphaMask.reset();
}

void ReadCURStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha) {
  const int64_t P = Stream.Position();
  TEntry entry{};
  uint8_t info[40] = {};
  int width, height;
  // A cursor resource has no directory: it starts with the hot spot in 4 bytes, and its size comes
  // from the header alone.
  if (IOParams.IsResource) {
    uint8_t hot[4];
    if (Stream.Read(hot, 4) != 4) {
      Progress.Fail(lvlrInvalidData, "The file ends inside the cursor header");
      return;
    }
    IOParams.CUR_XHotSpot = LvLoadU16LE(hot);
    IOParams.CUR_YHotSpot = LvLoadU16LE(hot + 2);
    Stream.Read(info, 40);
    const TInfo hdr = ParseInfo(info);
    width = hdr.width;
    height = hdr.height / 2;
  } else {
    uint8_t head[6];
    if (Stream.Read(head, 6) != 6) {
      Progress.Fail(lvlrInvalidData, "The file ends inside the cursor header");
      return;
    }
    const int count = LvLoadU16LE(head + 4);
    const int index = IOParams.CUR_ImageIndex();
    // A cursor index outside the directory loads nothing: say so rather than answering
    // success with the container as it was.
    if (index < 0 || index >= count) {
      Progress.Fail(lvlrInvalidData, "The cursor holds " + std::to_string(count) + " images; image " +
                                         std::to_string(index) + " is not among them");
      return;
    }
    IOParams.SetImageCount(count);
    // The entries directly follow the 6 header bytes, so reading up to the chosen one needs no
    // seek.
    for (int i = 0; i <= index; ++i)
      if (!ReadEntry(Stream, entry)) {
        Progress.Fail(lvlrInvalidData, "The file ends inside the cursor directory");
        return;
      }
    width = entry.width ? entry.width : 256;
    height = entry.height ? entry.height : 256;
    // In a cursor these two fields hold the hot spot, which is why the bit count below never comes
    // from the directory's bitCount.
    IOParams.CUR_XHotSpot = entry.planes;
    IOParams.CUR_YHotSpot = entry.bitCount;
    if (Stream.Size() - P <= int64_t(entry.offset) + 40) {
      Progress.Fail(lvlrInvalidData, "The cursor's image data lie beyond the end of the file");
      return;
    }
    Stream.SetPosition(P + entry.offset);
    Stream.Read(info, 40);
  }
  const TInfo hdr = ParseInfo(info);
  // A count of 255 is taken as a full palette, so 256 entries or 1024 bytes are read and the
  // colour rows start in the right place.
  const int colors = entry.colors == 255 ? 256 : entry.colors;
  int bitCount = hdr.bitCount ? hdr.bitCount : BitsForColors(colors);
  if (!bitCount) {
    Progress.Fail(lvlrInvalidData, "The cursor gives no bit count");
    return;
  }
  if (width <= 0 || height <= 0) {
    Progress.Fail(lvlrInvalidData, "The cursor's size is empty (" + std::to_string(width) + " x " +
                                       std::to_string(height) + ")");
    return;
  }
  IOParams.UpdateDpi(hdr.ppmX / 100.0 * 2.54, hdr.ppmY / 100.0 * 2.54);

  TDecode d{Stream, Bitmap, IOParams, Progress, AlphaMask, IgnoreAlpha, Kind::Cursor, width, height, bitCount, false};
  // Bitmaps of more than 8 bits carry no palette, whatever the directory's colour count says.
  int paletteSize = bitCount > 8 ? 0 : (colors ? colors : 1 << bitCount);
  IOParams.ColorMap.clear();
  // The upper bound protects the 256-entry palette array; above 8 bits the size is 0 and the
  // stream already stands at the colour rows.
  if (paletteSize > 0 && paletteSize <= 256) ReadPalette(d, paletteSize);
  IOParams.Width = IOParams.OriginalWidth = width;
  IOParams.Height = IOParams.OriginalHeight = height;
  IOParams.BitsPerSample = bitCount;
  IOParams.SamplesPerPixel = 1;
  if (ParamsOnly || !Bitmap) return;
  // The container follows the bit count: a colour count of 2 with 24- or 32-bit data
  // would otherwise write whole pixels into 1-bit rows.
  AllocateAndDecode(d, bitCount == 1 ? lv1g : lv24RGB);
}

namespace {

// The mask lives only for this call. When only parameters are wanted, alpha is ignored as well.
void LoadIcon(TLvLoadContext& ctx, bool cursor) {
  std::unique_ptr<TLvMask> mask;
  const bool ignoreAlpha = ctx.ParamsOnly;
  if (cursor) ReadCURStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress, ctx.ParamsOnly, mask, ignoreAlpha);
  else ReadICOStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress, ctx.ParamsOnly, mask, ignoreAlpha);
  // The alpha channel is asked for only when a mask came back, so opaque icons do not get one
  // here.
  if (mask && ctx.Bitmap && !ctx.ParamsOnly) ctx.Bitmap->AlphaChannel()->CopyFromTLvMask(mask.get());
}

}  // namespace

void LoadICO(TLvLoadContext& ctx) { LoadIcon(ctx, false); }
void LoadCUR(TLvLoadContext& ctx) { LoadIcon(ctx, true); }
