// The frame reader: one walk over the block sequence per call, decoding the selected image.
#include "gif.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "../../byteorder.h"
#include "../../sizelimits.h"
#include "gif_lzw.h"

namespace {

// Holds the graphic control values for one image. A default one, all zero, stands for an image
// without a control block: no transparency, no delay, action 0.
struct GraphicControl {
  uint8_t flags = 0;
  int delay = 0;
  uint8_t transparent = 0;
};

// A colour table of the file in the container's order (blue, green, red); entries the file
// does not give are black.
struct ColourTable {
  TRGB e[256];
  // The size field gives 2 << field entries: 0 means 2 entries (6 bytes), 7 means 256 (768 bytes,
  // the whole of raw).
  void Read(TLvStream& s, int sizeField) {
    int n = 2 << (sizeField & 7);
    // Zeroed first, so that a table cut short by the end of the file yields black for the entries
    // that were not read.
    uint8_t raw[768] = {};
    s.Read(raw, n * 3);
    // The same table object is read again for later images, so entries left from a longer table
    // have to be cleared.
    for (int i = 0; i < 256; ++i) e[i] = TRGB{0, 0, 0};
    for (int i = 0; i < n; ++i) e[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
  }
};

// Comment text: kept as it is when it is UTF-8, else read as Latin-1.
std::string CommentText(const uint8_t* p, size_t n) {
  // The text ends at its first zero byte, if it has one.
  n = static_cast<size_t>(std::find(p, p + n, 0) - p);
  bool utf8 = true;
  for (size_t i = 0; i < n && utf8;) {
    uint8_t c = p[i];
    // The lead byte tells how many continuation bytes follow: 0xC3 needs one, 0xE2 two. A byte
    // such as 0x80 cannot start a character, gives -1 and sends the whole text down the Latin-1
    // path.
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0) {
      utf8 = false;
      break;
    }
    for (int k = 1; k <= more && utf8; ++k)
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) utf8 = false;
    i += 1 + more;
  }
  if (utf8) return std::string(reinterpret_cast<const char*>(p), n);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      // Latin-1 codes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// Steps over the block structure for the frame reader. It shares the stream's position with its
// caller, so calls here and direct reads of the stream can be mixed freely. The size is taken
// once, at construction.
class Walker {
 public:
  Walker(TLvStream& s) : s_(s), size_(s.Size()) {
    // Every frame of an animation walks the whole file: in memory the walk skips blocks
    // without a call per block.
    mem_ = LvStreamMemory(s);
  }
  bool AtEnd() { return s_.Position() >= size_; }
  int64_t Left() { return std::max<int64_t>(0, size_ - s_.Position()); }
  // Reads a byte; 0 past the end.
  uint8_t Byte() {
    uint8_t b = 0;
    s_.Read(&b, 1);
    return b;
  }
  // A sub-block is a length byte and that many data bytes, and a zero length ends the chain. With
  // 03 a b c 02 d e 00 the position moves from 0 to 4, then 7, and stops at 8, just after the
  // terminator.
  void SkipSubBlocks() {
    if (mem_) {
      int64_t p = s_.Position();
      while (p < size_) {
        uint8_t len = mem_[p++];
        if (len == 0) break;
        p += len;
      }
      // A length byte near the end of the file can carry p past it, so the position is held to the
      // size.
      s_.SetPosition(std::min(p, size_));
      return;
    }
    for (;;) {
      uint8_t len = 0;
      if (s_.Read(&len, 1) != 1 || len == 0) return;
      s_.Seek(len, soCurrent);
      if (AtEnd()) return;
    }
  }
  // Each sub-block becomes a comment of its own. Lengths go up to 255, so block can hold any of
  // them.
  void ReadComments(std::vector<std::string>& out) {
    uint8_t block[256];
    for (;;) {
      uint8_t len = 0;
      if (s_.Read(&len, 1) != 1 || len == 0) return;
      int64_t got = s_.Read(block, len);
      // A short read still delivers the bytes it got; a block that starts with a zero byte has no
      // text and is left out.
      if (got > 0 && block[0] != 0) out.push_back(CommentText(block, static_cast<size_t>(got)));
      if (got < len || AtEnd()) return;
    }
  }

 private:
  TLvStream& s_;
  int64_t size_;
  const uint8_t* mem_ = nullptr;
};

// The order matters: a one-bit picture is written without a palette, so index 0 must already mean
// black and index 1 white.
bool IsBlackAndWhite(const ColourTable& t) {
  return t.e[0] == TRGB{0, 0, 0} && t.e[1] == TRGB{255, 255, 255};
}

// The selected image, once its parameters are set: decode the indices and fill the
// container and the mask. Answers false when the walk is to end.
bool DecodeSelected(TLvStream& Stream, Walker& w, TLvBitmap* Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress, int& lastPer, const ColourTable& table, int bits,
                    int width, int height, bool interlaced, uint8_t transparent,
                    std::unique_ptr<TLvMask>& AlphaMask, bool IgnoreAlpha) {
  const int entries = 1 << bits;
  TLvPixelFormat pf = (bits == 1 && IsBlackAndWhite(table)) ? lv1g
                      : IOParams.NativePixelFormat          ? lv8p
                                                            : lv24RGB;
  // The size is checked against what is left of the file before anything is allocated.
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  const int64_t left = w.Left();
  // Sides come from 16-bit fields and so end at 65535. A side this long with hardly any data left
  // is refused here with a message that names both figures.
  if (pf != lv1g && (width > 65000 || height > 65000) && left < 2000) {
    Progress.Fail(lvlrTooLarge, "The GIF image claims " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels with " + std::to_string(left) + " bytes of data left");
    return false;
  }
  TLvPixelClaim claim;
  claim.Width = width;
  claim.Height = height;
  // The index buffer, the container and the transparency mask.
  claim.BytesPerPixel = 1 + (pf == lv1g ? 1.0 / 8 : pf == lv8p ? 1 : 3) + (IOParams.GIF_FlagTranspColor ? 1 : 0);
  // The claim weighs the pixel count against the bytes left, allowing each byte at most
  // kLvLZWMaxRatio pixels. A colour image with transparency counts 1 + 3 + 1 = 5 bytes a pixel, a
  // black and white one without it 1.125.
  claim.BytesLeft = left;
  claim.PixelsPerByte = kLvLZWMaxRatio;
  if (!LvCheckPixelClaim(claim, Progress)) return false;
  std::unique_ptr<uint8_t[]> index(new (std::nothrow) uint8_t[pixels]);
  if (!index) {
    Progress.Fail(lvlrOutOfMemory, "Not enough memory for the GIF image's " + std::to_string(pixels) + " pixels");
    return false;
  }
  // A decoder that leaves the stream where it was has consumed nothing, and this is taken as
  // damaged data. Data that merely stop early only give a warning below: 250 pixels at width 100
  // are reported as 2 rows.
  int64_t before = Stream.Position();
  uint64_t produced = 0;
  DecodeLZWGIF(Stream, height, width, false, index.get(), interlaced, &produced);
  if (Stream.Position() == before) {
    Progress.Fail(lvlrInvalidData, "The GIF image data are damaged");
    return false;
  }
  // Pixels the codes did not reach show the first colour, as the file's frames are drawn.
  if (produced < pixels)
    Progress.Warn("The GIF image data end after " + std::to_string(produced / uint64_t(width)) + " of " +
                  std::to_string(height) + " rows");
  if (!ReportProgress(Progress, 70, lastPer)) return false;

  IOParams.ColorMap.assign(table.e, table.e + entries);
  IOParams.BitsPerSample = bits;

  if (!Bitmap) {
    Progress.Fail(lvlrInvalidData, "There is no picture to read the GIF into");
    return false;
  }
  if (!LvAllocateBitmap(*Bitmap, width, height, pf, Progress)) return false;
  AlphaMask.reset();
  // The mask starts fully opaque, so rows without the transparent index need no writing, nor do
  // the pixels before the first hit in a row.
  bool makeMask = !IgnoreAlpha && IOParams.GIF_FlagTranspColor;
  if (makeMask) {
    AlphaMask = std::make_unique<TLvMask>();
    if (!AlphaMask->Allocate(width, height, 8)) {
      AlphaMask.reset();
      Progress.Fail(lvlrOutOfMemory, "Not enough memory for the GIF image's transparency");
      return false;
    }
    AlphaMask->Fill(255);
  }
  // Packed so that a little-endian store puts blue, green, red and a zero byte in memory, which is
  // the container's pixel order plus one spare byte.
  uint32_t pal32[256];
  for (int i = 0; i < 256; ++i)
    pal32[i] = table.e[i].b | uint32_t(table.e[i].g) << 8 | uint32_t(table.e[i].r) << 16;
  if (pf == lv8p) {
    for (int i = 0; i < entries; ++i) Bitmap->SetPalette(i, table.e[i]);
    Bitmap->SetPaletteUsed(entries);
  }
  bool anyTransparent = false;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = index.get() + uint64_t(y) * width;
    uint8_t* d = Bitmap->GetScanline(y);
    switch (pf) {
      case lv1g:
        // Only set bits are written below, so the row has to be cleared first. Pixel 10 is bit
        // 0x20 of byte 1.
        std::memset(d, 0, static_cast<size_t>((width + 7) / 8));
        for (int x = 0; x < width; ++x)
          if (src[x] & 1) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        break;
      case lv8p:
        std::memcpy(d, src, static_cast<size_t>(width));
        break;
      default: {
        int x = 0;
        // Four-byte stores; the spare byte is overwritten by the next pixel.
        for (; x + 1 < width; ++x) std::memcpy(d + 3 * x, &pal32[src[x]], 4);
        // The last pixel is stored with three bytes, because a fourth would land beyond the row's
        // pixels.
        std::memcpy(d + 3 * x, &table.e[src[x]], 3);
        break;
      }
    }
    if (makeMask) {
      uint8_t* m = AlphaMask->GetScanline(y);
      const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(src, transparent, width));
      if (hit) {
        anyTransparent = true;
        for (int x = static_cast<int>(hit - src); x < width; ++x)
          m[x] = src[x] == transparent ? 0 : 255;
      }
    }
  }
  // Callers take a null mask to mean a fully opaque image, even when the file sets the
  // transparency flag.
  if (makeMask && !anyTransparent) AlphaMask.reset();
  return true;
}

}  // namespace

void ReadGIFStream(TLvStream& Stream, TLvBitmap* Bitmap, int& Count, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask,
                   bool IgnoreAlpha) {
  ReadGIFStream(Stream, Bitmap, Count, IOParams, Progress, ParamsOnly, AlphaMask, IgnoreAlpha, nullptr);
}

void ReadGIFStream(TLvStream& Stream, TLvBitmap* Bitmap, int& Count, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly, std::unique_ptr<TLvMask>& AlphaMask,
                   bool IgnoreAlpha, TLvGIFWalk* Walk) {
  Count = 0;
  int lastPer = -1;
  if (!ReportProgress(Progress, 0, lastPer)) return;
  Walker w(Stream);
  GraphicControl gc;
  const int64_t base = Stream.Position();  // recorded walks count from here
  // Zeroed, so that a file shorter than the header fails the signature test or reads as zero
  // fields.
  uint8_t header[13] = {};
  Stream.Read(header, 13);
  if (std::memcmp(header, "GIF", 3) != 0) {
    Progress.Fail(lvlrInvalidData, "The file does not start with the GIF signature");
    return;
  }
  IOParams.GIF_Version.assign(reinterpret_cast<const char*>(header), 6);
  // Cuts the six characters at the first zero byte, if there is one.
  IOParams.GIF_Version.resize(std::strlen(IOParams.GIF_Version.c_str()));
  IOParams.GIF_WinWidth = LvLoadU16LE(header + 6);
  IOParams.GIF_WinHeight = LvLoadU16LE(header + 8);
  IOParams.GIF_Ratio = header[12];
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.SamplesPerPixel = 1;
  const uint8_t screenFlags = header[10];
  ColourTable global{};
  if (screenFlags & 0x80) {
    global.Read(Stream, screenFlags & 7);
    IOParams.GIF_Background = global.e[header[11]];
  }
  // There is no return here: the abort flag keeps both kinds of walk below from starting, and the
  // count ends up as 0.
  if (w.AtEnd()) Progress.Fail(lvlrInvalidData, "The GIF file ends after its header");

  const int selected = IOParams.GIF_ImageIndex();
  int counter = 0;
  ColourTable local;
  // The selected image, from its descriptor on. Answers false when the walk is to end.
  auto image = [&]() -> bool {
    uint8_t d[9] = {};
    Stream.Read(d, 9);
    const int left = LvLoadU16LE(d), top = LvLoadU16LE(d + 2);
    const int width = LvLoadU16LE(d + 4), height = LvLoadU16LE(d + 6);
    const uint8_t flags = d[8];
    const bool hasLocal = flags & 0x80;
    // The local table is read for skipped images too, since the image data start only after it.
    if (hasLocal) local.Read(Stream, flags & 7);
    // The image is counted before the test, so the count includes the selected one. Skipping
    // passes the code size byte and then the data sub-blocks.
    if (counter++ != selected) {
      w.Byte();
      w.SkipSubBlocks();
      return true;
    }
    if (!ReportProgress(Progress, 30, lastPer)) return false;
    const ColourTable& table = hasLocal ? local : global;
    const int bits = (hasLocal ? (flags & 7) : (screenFlags & 7)) + 1;
    IOParams.GIF_TranspColor = table.e[gc.transparent];
    IOParams.GIF_XPos = left;
    IOParams.GIF_YPos = top;
    IOParams.Width = IOParams.OriginalWidth = width;
    IOParams.Height = IOParams.OriginalHeight = height;
    IOParams.GIF_DelayTime = gc.delay;
    IOParams.GIF_FlagTranspColor = gc.flags & 1;
    IOParams.GIF_Interlaced = flags & 0x40;
    // The flags byte holds transparency in bit 0 and the action in bits 2 to 4: 0x09 means
    // transparent with action 2.
    IOParams.GIF_Action = static_cast<TIOGIFAction>((gc.flags >> 2) & 7);
    // The data are stepped over rather than decoded, so the walk can go on and count the remaining
    // images.
    if (ParamsOnly) {
      w.Byte();
      w.SkipSubBlocks();
      IOParams.ColorMap.assign(table.e, table.e + (1 << bits));
      IOParams.BitsPerSample = bits;
      return true;
    }
    return DecodeSelected(Stream, w, Bitmap, IOParams, Progress, lastPer, table, bits, width,
                          height, flags & 0x40, gc.transparent, AlphaMask, IgnoreAlpha);
  };

  if (Walk && Walk->valid && !Progress.IsAborting()) {
    // A walk of this stream done before: go to the selected image straight away.
    const int n = static_cast<int>(Walk->images.size());
    if (selected >= 0 && selected < n) {
      const TLvGIFWalk::Image& im = Walk->images[selected];
      gc = GraphicControl{im.gcFlags, im.delay, im.transparent};
      // Makes the test in image() match, so that the image at this descriptor is treated as the
      // selected one.
      counter = selected;
      Stream.SetPosition(base + im.descriptor);
      image();
    }
    // The total comes from the recorded walk, also when the selected index lies outside it and no
    // image was read. The stream is then left where the full walk ended.
    counter = n;
    IOParams.GIF_Comments.insert(IOParams.GIF_Comments.end(), Walk->comments.begin(), Walk->comments.end());
    if (!Progress.IsAborting()) Stream.SetPosition(base + Walk->end);
  } else {
    // Record the walk when asked: where each image starts and the graphic control block
    // that comes with it. It can stand for later walks only when every graphic control
    // block has its usual length, so that reading and skipping it end at the same byte.
    const bool record = Walk != nullptr;
    bool regular = true, complete = false;
    // The control block seen since the last image. It is cleared once an image has taken it, so it
    // never carries over to the next one.
    GraphicControl pending;
    if (record) *Walk = TLvGIFWalk{};
    while (!Progress.IsAborting()) {
      uint8_t introducer = 0;
      if (Stream.Read(&introducer, 1) != 1 || w.AtEnd() || introducer == 0x3B) {
        if (introducer != 0x3B) Progress.Warn("The GIF file ends without its trailer");
        // Reaching the end of the data counts as complete even without a trailer, as a later walk
        // would stop there too.
        complete = true;
        break;
      }
      if (introducer == 0x21) {
        uint8_t label = w.Byte();
        if (label == 0xF9 && (counter == selected || record)) {
          const int64_t at = Stream.Position();
          uint8_t b[6] = {};
          Stream.Read(b, 6);  // size, flags, delay (2), transparent index, terminator
          GraphicControl read{b[1], LvLoadU16LE(b + 2), b[4]};
          pending = read;
          if (b[0] != 4 || b[5] != 0) regular = false;
          if (counter == selected) {
            gc = read;
          } else {
            // For images other than the selected one the block is passed by its real sub-block
            // lengths, as it would be without recording.
            Stream.SetPosition(at);
            w.SkipSubBlocks();
          }
        } else if (label == 0xFE) {
          // GIF_Comments may already hold entries from the caller, so only those added by this
          // block go into the walk.
          size_t before = IOParams.GIF_Comments.size();
          w.ReadComments(IOParams.GIF_Comments);
          if (record)
            Walk->comments.insert(Walk->comments.end(), IOParams.GIF_Comments.begin() + before,
                                  IOParams.GIF_Comments.end());
        } else {
          w.SkipSubBlocks();
        }
        continue;
      }
      // An unknown byte is passed over and the next one tried, so stray bytes between blocks do
      // not end the walk.
      if (introducer != 0x2C) continue;
      if (record) {
        Walk->images.push_back(TLvGIFWalk::Image{Stream.Position() - base, pending.flags,
                                                 static_cast<uint16_t>(pending.delay), pending.transparent});
        pending = GraphicControl{};
      }
      // A false answer leaves complete unset, so a walk that stopped at a failed or cancelled
      // image is not reused.
      if (!image()) break;
    }
    if (record) {
      Walk->end = Stream.Position() - base;
      Walk->valid = regular && complete && !Progress.IsAborting();
    }
  }
  IOParams.SetGIF_ImageCount(counter);
  Count = counter;
  if (!Progress.IsAborting()) ReportProgress(Progress, 100, lastPer);
}
