// Layer files: the header with its thumbnail, the framing and common part of every layer
// record, and the pixels of image layers (the container's raw form, deflated or not, or an
// embedded picture file).
#include "layers.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "../byteorder.h"
#include "../loadcontext.h"
#include "../loaders.h"
#include "../sizelimits.h"

namespace {

// Reads a layered picture file front to back: a signature and header, an optional thumbnail, then
// a chain of records that state their own size. Bounded readers feed the record parser, whose
// image layers get their pixels from a raw block, a deflated raw block or an embedded picture file
// handed to another format's loader. The load operation at the end either takes the thumbnail,
// hands the layers to the caller with placement rules, or merges them into one bitmap. The bounded
// readers share one underlying stream, so its position is reset explicitly between header,
// thumbnail and records.
constexpr char kMagic[] = "LORVANELAYERS";
// Compared over exactly 12 bytes, so the terminating zero of the literal is not expected in the
// data.
constexpr char kRawMagic[] = "TLvBITMAPRAW";
// Layer files embedded in layers are read to this depth.
constexpr int kMaxDepth = 4;

// The values are those of the record's kind byte and also index the name table in
// ReadLayerFileStream, so the order must not change. lvlkAngle must stay last because it is the
// upper bound for known kinds.
enum TLvLayerKind { lvlkImage = 0, lvlkShape, lvlkLine, lvlkPolyline, lvlkText, lvlkAngle };

// Little-endian reads bounded by an end position; a read past it fails and stays failed.
class TIn {
 public:
  // The end is an absolute position in the stream, not a length. The stream is held by reference
  // and shared, so several readers with different ends can work on it in turn.
  TIn(TLvStream& s, int64_t end) : s_(s), end_(end) {}
  bool Get(void* p, int64_t n) {
    // The failed state is sticky: after one failure no further byte is consumed, which lets
    // callers read a run of fields and test Ok() once at the end. The range test comes before the
    // read, so a read that would cross the end leaves the stream where it was.
    if (!ok_ || n < 0 || s_.Position() + n > end_ || s_.Read(p, n) != n) return ok_ = false;
    return true;
  }
  bool Skip(int64_t n) {
    if (!ok_ || n < 0 || s_.Position() + n > end_) return ok_ = false;
    s_.Seek(n, soCurrent);
    return true;
  }
  uint8_t U8() {
    // The zero start value is what the caller gets once the reader has failed, so a zero result
    // proves nothing without Ok().
    uint8_t b = 0;
    Get(&b, 1);
    return b;
  }
  int32_t S32() {
    uint8_t b[4] = {};
    Get(b, 4);
    return LvLoadS32LE(b);
  }
  double F64() {
    uint8_t b[8] = {};
    Get(b, 8);
    double d = LvLoadF64LE(b);
    // NaN and infinities become 0, because later clamps and comparisons would not behave sensibly
    // with a NaN. Ok() stays true in that case.
    return std::isfinite(d) ? d : 0;
  }
  // A signed character count, then that many UTF-16 characters, as UTF-8.
  bool String(std::string& out) {
    int32_t n = S32();
    // The length is checked against what is left before the buffer is allocated, so a false count
    // cannot request gigabytes. The product is formed in 64 bits because a count above 1073741823
    // would overflow 32.
    if (!ok_ || n < 0 || int64_t(n) * 2 > end_ - s_.Position()) return ok_ = false;
    std::vector<uint8_t> b(size_t(n) * 2);
    if (!Get(b.data(), int64_t(b.size()))) return false;
    out.clear();
    for (int32_t i = 0; i < n; ++i) {
      uint32_t u = LvLoadU16LE(&b[size_t(i) * 2]);
      // A high surrogate joins the following low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, written as F0 9F 98 80. An unpaired surrogate is not rejected; it falls
      // through to the three-byte form, which strict UTF-8 readers refuse.
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
        uint32_t v = LvLoadU16LE(&b[size_t(i + 1) * 2]);
        if (v >= 0xDC00 && v < 0xE000) {
          u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
          ++i;
        }
      }
      if (u < 0x80) {
        out += char(u);
      } else if (u < 0x800) {
        out += char(0xC0 | (u >> 6));
        out += char(0x80 | (u & 0x3F));
      } else if (u < 0x10000) {
        out += char(0xE0 | (u >> 12));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
      } else {
        out += char(0xF0 | (u >> 18));
        out += char(0x80 | ((u >> 12) & 0x3F));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
      }
    }
    return true;
  }
  bool Ok() const { return ok_; }
  int64_t Pos() { return s_.Position(); }
  int64_t End() const { return end_; }
  TLvStream& Stream() { return s_; }

 private:
  TLvStream& s_;
  int64_t end_;
  bool ok_ = true;
};

// A zlib stream read forward as a stream, with an upper bound on what it may yield.
class TInflateStream : public TLvStream {
 public:
  // The source bytes are not copied, so they must outlive this object. The structure is zeroed by
  // its initialiser, which makes zlib use its default allocator.
  TInflateStream(const uint8_t* src, size_t len, int64_t limit) : limit_(limit) {
    ok_ = inflateInit(&z_) == Z_OK;
    z_.next_in = const_cast<Bytef*>(src);
    z_.avail_in = static_cast<uInt>(std::min<size_t>(len, UINT_MAX));
  }
  ~TInflateStream() override {
    // inflateEnd may run only on a state that inflateInit set up.
    if (ok_) inflateEnd(&z_);
  }
  int64_t Read(void* buffer, int64_t count) override {
    if (!ok_ || ended_ || count <= 0) return 0;
    // Output stops at the limit even if the compressed data could yield more, which bounds the
    // work a small input can cause.
    count = std::min(count, limit_ - pos_);
    if (count <= 0) return 0;
    int64_t done = 0;
    while (done < count) {
      z_.next_out = static_cast<Bytef*>(buffer) + done;
      z_.avail_out = static_cast<uInt>(std::min<int64_t>(count - done, INT_MAX));
      uInt before = z_.avail_out;
      int r = inflate(&z_, Z_NO_FLUSH);
      done += before - z_.avail_out;
      if (r == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Damaged or exhausted input ends the loop, but the bytes produced before that are still
      // counted and returned. The test for no output prevents an endless loop when inflate makes
      // no headway.
      if (r != Z_OK || before == z_.avail_out) break;
    }
    pos_ += done;
    return done;
  }
  int64_t Seek(int64_t offset, TLvSeekOrigin origin) override {
    // Forward only: skipping reads through.
    int64_t target = origin == soBeginning ? offset : origin == soCurrent ? pos_ + offset : limit_ + offset;
    uint8_t junk[4096];
    // A target behind the current position leaves the loop unentered, so a backward seek does
    // nothing and returns the unchanged position. A target beyond the data stops where the data
    // end; callers must look at the returned position.
    while (pos_ < target) {
      int64_t got = Read(junk, std::min<int64_t>(sizeof junk, target - pos_));
      if (got <= 0) break;
    }
    return pos_;
  }
  // This is the upper bound, not the true inflated length, which is unknown until the data have
  // been read through.
  int64_t Size() override { return limit_; }

 private:
  z_stream z_{};
  bool ok_ = false, ended_ = false;
  int64_t pos_ = 0, limit_;
};

bool ValidFormat(int f) { return f >= lv1g && f <= lv32RGB; }

// The container's raw form: header, palette, rows from the top, then the alpha channel.
// Answers false (recorded) when the data are not a raw image or break its rules.
class TRawImage {
 public:
  TRawImage(TIn& in, const TProgressRec& progress, const std::string& layer, int64_t bytesBehind, double expansion)
      : in_(in), progress_(progress), layer_(layer), bytesBehind_(bytesBehind), expansion_(expansion) {}

  bool Read(TLvBitmap& bmp) {
    char magic[12];
    if (!in_.Get(magic, 12) || std::memcmp(magic, kRawMagic, 12) != 0) {
      // A wrong signature is a warning and not a failure, so the caller can go on to the next
      // layer. Broken rules further down go through Bad, which records a failure.
      progress_.Warn("Layer \"" + layer_ + "\" holds no raw picture; it is left empty");
      return false;
    }
    const int32_t version = in_.S32();
    const int32_t paletteCount = in_.S32();
    if (!in_.Ok() || version < 0) return Bad("a raw picture of version " + std::to_string(version));
    if (paletteCount < 0 || paletteCount > 256) return Bad("a palette of " + std::to_string(paletteCount) + " entries");
    // The entries are read for every pixel format, since the fields behind them could not be found
    // otherwise; they are applied to lv8p alone.
    std::vector<uint8_t> pal(size_t(paletteCount) * 3);
    in_.Get(pal.data(), int64_t(pal.size()));
    const int32_t w = in_.S32(), h = in_.S32();
    const int format = in_.U8();
    const bool full = in_.U8() != 0;
    const int32_t used = in_.S32();
    in_.F64();  // black and white levels: display settings of the container
    in_.F64();
    // The channel offsets take 12 bytes from raw version 13610 on, 16 before. The alignment
    // that follows them tells the two apart when a writer stamped the other version.
    uint8_t t[25];
    // The fields since the palette were read unchecked. As a failed reader stays failed, this one
    // test covers them too, before any of them is used.
    if (!in_.Get(t, 25)) return Bad("a raw picture header that ends early");
    const bool newLayout = version >= 13610;
    // The alignment follows the offsets: 5 bytes plus 12 puts it at byte 17, 5 plus 16 at byte 21.
    auto alignAt = [&](bool shortOffsets) { return LvLoadS32LE(t + (shortOffsets ? 17 : 21)); };
    auto sound = [](int32_t a) { return a > 0 && a % 8 == 0 && a <= 1024; };
    bool shortOffsets = newLayout;
    // The version decides when both places hold a plausible alignment; the other layout is taken
    // if it alone does. If neither does, the test below rejects the picture.
    if (!sound(alignAt(shortOffsets)) && sound(alignAt(!shortOffsets))) {
      shortOffsets = !shortOffsets;
      progress_.Warn("Layer \"" + layer_ + "\": the raw picture's offsets do not match its version; read by its layout");
    }
    const int32_t align = alignAt(shortOffsets);
    if (!sound(align)) return Bad("a row bit alignment of " + std::to_string(align));
    // Must come before the cast and before BitCountOf, as the byte from the file can hold values
    // outside the enumeration.
    if (!ValidFormat(format)) return Bad("pixel format " + std::to_string(format));
    const TLvPixelFormat f = TLvPixelFormat(format);
    TLvPixelClaim claim;
    claim.Width = w;
    claim.Height = h;
    claim.BytesPerPixel = BitCountOf(f) / 8.0 + 1;
    // For deflated layers this is the compressed size, and the expansion factor below allows for
    // what it can inflate to. The claim is checked before allocation, so that dimensions out of
    // proportion to the data are turned down without reserving memory.
    claim.BytesLeft = std::max<int64_t>(bytesBehind_, 1);
    claim.PixelsPerByte = LvRawPixelsPerByte(BitCountOf(f)) * expansion_;
    if (!LvCheckPixelClaim(claim, progress_)) return false;
    // Row lengths are rounded up to the alignment in bits. With a width of 5, 24 bits and
    // alignment 32: (120 + 31) / 32 = 4 units of 4 bytes, so 16 bytes. The alpha row is (40 + 31)
    // / 32 = 2 units, so 8 bytes.
    const int64_t rowLen = ((int64_t(w) * BitCountOf(f) + align - 1) / align) * (align / 8);
    const int64_t alphaLen = ((int64_t(w) * 8 + align - 1) / align) * (align / 8);
    if (!LvAllocateBitmap(bmp, w, h, f, progress_)) return false;
    if (f == lv8p) {
      for (int i = 0; i < paletteCount; ++i) bmp.SetPalette(i, TRGB{pal[size_t(i) * 3], pal[size_t(i) * 3 + 1], pal[size_t(i) * 3 + 2]});
      bmp.SetPaletteUsed(std::clamp(used, 0, 256));
    }
    // Rows: the bytes already taken with the header's tail come first.
    std::vector<uint8_t> pending(t + (shortOffsets ? 21 : 25), t + 25);
    // One buffer serves both kinds of row, hence the larger of the two lengths.
    std::vector<uint8_t> row(size_t(std::max(rowLen, alphaLen)));
    auto readRow = [&](int64_t n) {
      // Pending bytes may span several rows: with 4 pending and rows of 3, the first row takes 3
      // and the second takes 1 plus 2 from the stream.
      size_t k = std::min(pending.size(), size_t(n));
      if (k) {
        std::memcpy(row.data(), pending.data(), k);
        pending.erase(pending.begin(), pending.begin() + ptrdiff_t(k));
      }
      return in_.Get(row.data() + k, n - int64_t(k));
    };
    // Copies the bytes that hold pixels and leaves out the file's padding, because the bitmap's
    // rows need not be padded like the file's. For a width of 5 at 24 bits that is 15 of the 16
    // bytes.
    const size_t meaningful = size_t((int64_t(w) * BitCountOf(f) + 7) / 8);
    for (int y = 0; y < h; ++y) {
      if (!readRow(rowLen)) return Short(y, h);
      std::memcpy(bmp.GetScanline(y), row.data(), meaningful);
    }
    bmp.Full = full;
    uint8_t hasAlpha = 0;
    // A tiny picture can end before the pending bytes are used up, in which case the alpha flag is
    // among them.
    if (!pending.empty()) {
      hasAlpha = pending[0];
      pending.erase(pending.begin());
    } else if (!in_.Get(&hasAlpha, 1)) {
      return true;  // no alpha flag: the picture is whole, opaque
    }
    if (hasAlpha) {
      TLvBitmap& a = *bmp.AlphaChannel();
      for (int y = 0; y < h; ++y) {
        if (!readRow(alphaLen)) return Short(y, h);
        std::memcpy(a.GetScanline(y), row.data(), size_t(w));
      }
      uint8_t alphaFull = 0;
      in_.Get(&alphaFull, 1);
      a.Full = alphaFull != 0;
    }
    return true;
  }

 private:
  bool Bad(const std::string& what) {
    progress_.Fail(lvlrInvalidData, "Layer \"" + layer_ + "\" has " + what);
    return false;
  }
  bool Short(int y, int h) {
    // Returns true on purpose: a truncated picture keeps the rows read so far and counts as read,
    // with a warning.
    progress_.Warn("The pixels of layer \"" + layer_ + "\" end after " + std::to_string(y) + " of " +
                   std::to_string(h) + " rows; the rest is blank");
    return true;
  }
  TIn& in_;
  const TProgressRec& progress_;
  std::string layer_;
  int64_t bytesBehind_;
  double expansion_;
};

// Bytes from a PNG signature to the end of its IEND chunk (for thumbnails that carry no size).
int64_t PngLength(TLvStream& s, int64_t end) {
  // The caller has placed the stream at the PNG signature, and the position is put back there on
  // both ways out.
  const int64_t start = s.Position();
  int64_t at = start + 8;
  uint8_t h[8];
  while (at + 12 <= end) {
    s.SetPosition(at);
    if (s.Read(h, 8) != 8) break;
    const int64_t len = LvLoadU32BE(h);
    // A chunk takes 12 bytes besides its data: length, type and checksum of 4 each. An IHDR chunk
    // with 13 data bytes thus moves from offset 8 to 33.
    at += 12 + len;
    if (std::memcmp(h + 4, "IEND", 4) == 0) {
      s.SetPosition(start);
      return std::min(at, end) - start;
    }
  }
  s.SetPosition(start);
  // Without an IEND chunk, everything up to the end counts as the picture.
  return end - start;
}

// Decodes an embedded picture file of a format code from [from, to) of the stream.
bool ReadEmbedded(TLvStream& s, int64_t from, int64_t to, TIOFileType code, TLvBitmap& bmp, bool native,
                  const TProgressRec& outer, const std::string& what, int depth) {
  if (to <= from) return false;
  std::vector<uint8_t> bytes(size_t(to - from));
  s.SetPosition(from);
  if (s.Read(bytes.data(), int64_t(bytes.size())) != int64_t(bytes.size())) return false;
  // The loader works on a private copy of the bytes, so it cannot read beyond the picture or move
  // the outer stream.
  TLvReadOnlyMemoryStream m(bytes.data(), int64_t(bytes.size()));
  TIOParams p;
  p.NativePixelFormat = native;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec prog;
  // The embedded picture gets its own progress, status and abort flag. A failure inside it
  // therefore reaches the outer load as a warning and does not end it.
  InitProgress(prog, nullptr, &aborting, nullptr, &status);
  bmp.SetLocation(lvMemory);
  if (code == ioLYR) {
    // The depth is passed on increased by one, which stops layer files nested in layer files from
    // recursing without bound. From depth 3 one more level is read; from depth 4 it is refused.
    if (depth + 1 > kMaxDepth) {
      outer.Warn(what + ": layer files nested deeper than " + std::to_string(kMaxDepth) + " are not read");
      return false;
    }
    std::vector<std::unique_ptr<TLvImageLayer>> inner;
    TLvLayerFileHeader h;
    if (ReadLayerFileStream(m, p, prog, &inner, nullptr, h, depth + 1) && !inner.empty()) {
      TLvLayerList list(false);
      TLvLayerPlacement how;
      how.Kind = TLvLayerPlacement::lvlpLayerFile;
      how.FirstIntoBackground = true;
      LvPlaceLayers(list, inner, how);
      if (list.MergeAll()) bmp.Assign(list[0].Bitmap());
    }
  } else if (const TLvFormatLoader* l = FindFormatLoader(code)) {
    std::string none;
    TLvLoadContext ctx{m, &bmp, p, prog, false, none};
    ctx.FileType = code;
    // Loaders may throw; the exception is turned into a recorded failure here so that the
    // remaining layers can still be read.
    try {
      l->Load(ctx);
    } catch (const std::exception& e) {
      status.Set(lvlrInvalidData, e.what());
      aborting = true;
    }
  } else {
    outer.Warn(what + ": pictures of format " + std::to_string(code) + " are not read");
    return false;
  }
  if (aborting || bmp.IsEmpty()) {
    outer.Warn(what + " could not be read" + (status.Message.empty() ? "" : ": " + status.Message));
    // A partly decoded picture is kept and reported as a success, after the warning.
    return !bmp.IsEmpty();
  }
  return true;
}

struct TRecordHead {
  // Both are absolute stream positions, and the end is the start plus the record's size, which
  // counts its own size field.
  int64_t start = 0, end = 0;
  int version = 0;
  int kind = 0;
};

// The common part of a layer record, into the layer; false when the record breaks its rules.
bool ReadCommon(TIn& in, const TRecordHead& r, TLvImageLayer& l, const TProgressRec& progress) {
  // The fields have no tags, so each version condition must match the layout exactly: one wrong
  // skip shifts everything behind it. Reads are mostly unchecked here and settled by the Ok() test
  // near the end.
  const int v = r.version;
  in.Skip(12 + 16);  // size, version and kind; the GUID
  l.ResizedWidth = std::max(0, in.S32());
  l.ResizedHeight = std::max(0, in.S32());
  l.Visible = in.U8() != 0;
  in.Skip(2);  // box shown, selectable
  l.Transparency = std::clamp(in.S32(), 0, 255);
  l.Opacity = std::clamp(in.F64(), 0.0, 1.0);
  if (v >= 8003) in.F64();  // fill opacity: of shape layers
  l.PosX = in.S32();
  l.PosY = in.S32();
  in.Skip(16 + 1);  // client area, cropped
  l.Locked = in.U8() != 0;
  const int op = in.U8();
  // Unknown operations fall back to normal. Those from 128 up do so without a warning.
  l.Operation = op < lvlOperationCount ? TLvRenderOperation(op) : lvlNormal;
  if (op >= lvlOperationCount && op < 128) progress.Warn("A layer has blend operation " + std::to_string(op) + ", drawn as normal");
  const int32_t userData = in.S32();
  if (!in.Ok() || userData < 0 || userData > in.End() - in.Pos()) return false;
  in.Skip(userData);
  std::string s;
  if (!in.String(l.Name)) return false;
  // The text is discarded, but it must be read because its length is variable.
  if (v >= 10100 && !in.String(s)) return false;  // hint
  if (v >= 10000 && !in.String(s)) return false;  // link
  l.IsMask = in.U8() != 0;
  if (v >= 8003) l.MaskInverted = in.U8() != 0;
  in.Skip(1);  // outer drawing
  const double rotate = in.F64();
  in.Skip(16);  // rotation centre
  bool flip = false;
  if (v >= 9000) flip = in.U8() != 0;
  in.Skip(4 + 1 + 4 + 1 + 1 + 8);  // feathering, selected, group, aspect lock, antialias, ratio
  if (v >= 7001) in.Skip(4);         // tag
  in.Skip(4 * 4 + 1);                // border colour and width, fill colours, gradient
  auto shadow = [&] {
    bool on = in.U8() != 0;
    // The block takes 24 bytes with its flag before version 10101 and 32 from then on.
    in.Skip(8 + (v >= 10101 ? 16 : 8) + 4 + 3);
    return on;
  };
  bool shadows = shadow();
  // The |= operator evaluates its right side even if the first shadow was on. A short-circuiting
  // || would leave the second block unread and misplace the fields that follow.
  if (v >= 9010) shadows |= shadow();
  if (v >= 10000) in.Skip(25);
  if (v >= 10101) in.Skip(2);
  if (v >= 10310) in.Skip(1);
  if (v >= 11450) in.Skip(8);
  if (!in.Ok()) return false;
  if (rotate != 0 || flip) progress.Warn("Layer \"" + l.Name + "\" is rotated or flipped; it is drawn upright");
  if (shadows) progress.Warn("Layer \"" + l.Name + "\" has a shadow or glow; it is not drawn");
  return true;
}

}  // namespace

// Works in three modes. With Thumbnail set it stops after the thumbnail and answers whether there
// is one; with Layers set it also decodes pixels; with neither it still walks the records to fill
// p.LYR_Layers. On a false answer, Layers keeps what was read before the failure.
bool ReadLayerFileStream(TLvStream& Stream, TIOParams& p, TProgressRec& Progress,
                         std::vector<std::unique_ptr<TLvImageLayer>>* Layers, TLvBitmap* Thumbnail,
                         TLvLayerFileHeader& H, int Depth) {
  int last = -1;
  ReportProgress(Progress, 0, last);
  const int64_t fileEnd = Stream.Size();
  TIn in(Stream, fileEnd);
  char magic[13];
  if (!in.Get(magic, 13) || std::memcmp(magic, kMagic, 13) != 0) {
    Progress.Fail(lvlrInvalidData, "Not a layer file: the signature is not LORVANELAYERS");
    return false;
  }
  H.Version = in.S32();
  H.Compression = in.S32();
  H.LayerCount = in.S32();
  if (!in.Ok()) {
    Progress.Fail(lvlrInvalidData, "The layer file ends inside its header");
    return false;
  }
  p.LYR_Version = H.Version;
  p.LYR_Compression = H.Compression;
  p.LYR_LayerCount = H.LayerCount;
  p.LYR_Description.clear();
  p.LYR_Layers.clear();
  p.SetImageCount(1);
  // The smallest record takes more than 100 bytes.
  if (H.LayerCount < 0 || int64_t(H.LayerCount) * 100 > fileEnd) {
    Progress.Fail(lvlrInvalidData, "The layer file claims " + std::to_string(H.LayerCount) + " layers");
    return false;
  }
  if (H.Version >= 7000) {
    H.Width = in.S32();
    H.Height = in.S32();
    if (!in.String(H.Description)) {
      Progress.Fail(lvlrInvalidData, "The layer file's description runs past its end");
      return false;
    }
    p.LYR_Description = H.Description;
    p.Width = p.OriginalWidth = H.Width;
    p.Height = p.OriginalHeight = H.Height;
    H.Background = H.Version >= 8002 ? in.U8() != 0 : true;
    const bool hasThumb = in.U8() != 0;
    if (!in.Ok()) {
      Progress.Fail(lvlrInvalidData, "The layer file ends inside its header");
      return false;
    }
    if (hasThumb) {
      int64_t from = in.Pos(), to;
      // From version 7003 a size precedes the thumbnail. Earlier files carry none, so its end is
      // found by walking the PNG chunks.
      if (H.Version >= 7003) {
        const int32_t size = in.S32();
        from = in.Pos();
        if (!in.Ok() || size < 0 || size > fileEnd - from) {
          Progress.Fail(lvlrInvalidData, "The layer file's thumbnail runs past its end");
          return false;
        }
        to = from + size;
      } else {
        to = from + PngLength(Stream, fileEnd);
      }
      if (Thumbnail) {
        const TIOFileType code = H.Version >= 9030 ? ioJPEG : ioPNG;
        if (!ReadEmbedded(Stream, from, to, code, *Thumbnail, false, Progress, "The thumbnail", Depth))
          Progress.Warn("The layer file's thumbnail could not be read");
        return !Thumbnail->IsEmpty();
      }
      // Nothing has consumed the thumbnail here, so the stream must be moved to the first record.
      Stream.SetPosition(to);
    } else if (Thumbnail) {
      return false;
    }
  } else if (Thumbnail) {
    return false;
  }

  for (int i = 0; i < H.LayerCount; ++i) {
    // The divisor is one more than the count, so four layers report 20, 40, 60 and 80. A false
    // answer means the load is to stop.
    if (!ReportProgress(Progress, int(int64_t(i + 1) * 100 / (H.LayerCount + 1)), last)) return false;
    TRecordHead r;
    r.start = Stream.Position();
    // This first look is bounded by the file, since the record's own end is not known until its
    // size has been read.
    TIn head(Stream, fileEnd);
    const int32_t size = head.S32();
    r.version = head.S32();
    r.kind = head.S32() & 0xFF;
    if (!head.Ok() || size < 12 || size > fileEnd - r.start) {
      Progress.FailIncomplete("Layer record " + std::to_string(i + 1) + " runs past the end of the file", i, H.LayerCount);
      return false;
    }
    if (r.version >= 13601 && r.version <= 99999) {
      Progress.Fail(lvlrUnsupported, "Unsupported LYR file version. Update software to newer version");
      return false;
    }
    if (r.version < 6400 || r.version > 99999) {
      Progress.Fail(lvlrInvalidData, "File stream is corrupt");
      return false;
    }
    r.end = r.start + size;
    // Back to the record's start, because ReadCommon skips the 12 bytes just read. The new reader
    // ends with the record, so a damaged one cannot take bytes from the next.
    Stream.SetPosition(r.start);
    TIn in(Stream, r.end);
    auto layer = std::make_unique<TLvImageLayer>(false);
    if (!ReadCommon(in, r, *layer, Progress)) {
      Progress.Fail(lvlrInvalidData, "Layer record " + std::to_string(i + 1) + " breaks its own size");
      return false;
    }
    if (r.kind > lvlkAngle) {
      Progress.Warn("Layer \"" + layer->Name + "\" is of unknown kind " + std::to_string(r.kind) + "; it is left out");
    } else if (r.kind != lvlkImage) {
      static const char* kKinds[] = {"image", "shape", "line", "polyline", "text", "angle"};
      // Kinds above lvlkAngle were caught above, which keeps the index within the table.
      Progress.Warn("Layer \"" + layer->Name + "\" is a " + kKinds[r.kind] + " layer, which is not drawn; it is left out");
    } else {
      in.Skip(24 + 2);  // magnification, resampling
      const bool hasBitmap = in.U8() != 0;
      const int32_t storage = in.S32();
      if (!in.Ok()) {
        Progress.Fail(lvlrInvalidData, "Layer record " + std::to_string(i + 1) + " breaks its own size");
        return false;
      }
      if (hasBitmap && Layers) {
        TLvBitmap& bmp = layer->Bitmap();
        const std::string what = "The picture of layer \"" + layer->Name + "\"";
        // The storage code selects the form: -1 is a raw picture deflated behind its length, -2 a
        // plain raw picture, and other values are the format code of an embedded file that fills
        // the rest of the record.
        if (storage == -1) {
          const int32_t n = in.S32();
          if (!in.Ok() || n < 0 || n > r.end - in.Pos()) {
            Progress.Fail(lvlrInvalidData, "Layer \"" + layer->Name + "\" has deflated data that run past its record");
            return false;
          }
          std::vector<uint8_t> z(static_cast<size_t>(n));
          in.Get(z.data(), n);
          // What the data can hold at deflate's largest expansion.
          const int64_t limit = std::min<int64_t>(int64_t(n) * int64_t(kLvDeflateMaxRatio) + 4096, INT64_MAX / 2);
          TInflateStream zs(z.data(), z.size(), limit);
          TIn raw(zs, limit);
          TRawImage ri(raw, Progress, layer->Name, n, kLvDeflateMaxRatio);
          // A false answer ends the load only if a failure was recorded. A layer without the raw
          // signature merely stays empty.
          if (!ri.Read(bmp) && Progress.IsAborting()) return false;
        } else if (storage == -2) {
          TRawImage ri(in, Progress, layer->Name, r.end - in.Pos(), 1);
          if (!ri.Read(bmp) && Progress.IsAborting()) return false;
        } else {
          // The answer can be ignored: an unreadable picture has been warned about, and its empty
          // bitmap keeps the layer out of Layers below.
          ReadEmbedded(Stream, in.Pos(), r.end, storage, bmp, layer->IsMask, Progress, what, Depth);
        }
      }
      TLvLayerInfo info;
      info.Name = layer->Name;
      info.PosX = layer->PosX;
      info.PosY = layer->PosY;
      info.Width = layer->ShownWidth();
      info.Height = layer->ShownHeight();
      info.Operation = layer->Operation;
      // Two opacities are combined into one: 0.5 with a transparency of 128 gives 0.5 * 128 / 255,
      // about 0.25.
      info.Opacity = layer->Opacity * layer->Transparency / 255.0;
      info.Visible = layer->Visible;
      info.IsMask = layer->IsMask;
      p.LYR_Layers.push_back(info);
      // The information above is listed even for a layer without pixels, so indexes into
      // p.LYR_Layers and Layers need not agree.
      if (Layers && !layer->Bitmap().IsEmpty()) Layers->push_back(std::move(layer));
    }
    // Goes by the stated size whatever was consumed, which passes over unread fields and undrawn
    // layer kinds.
    Stream.SetPosition(r.end);
  }
  // Headers before version 7000 hold no dimensions, so the first layer's picture supplies them.
  // They stay unset here when no pixels were asked for.
  if (H.Version < 7000 && Layers && !Layers->empty()) {
    p.Width = p.OriginalWidth = Layers->front()->Width();
    p.Height = p.OriginalHeight = Layers->front()->Height();
  }
  return true;
}

void LoadLYR(TLvLoadContext& ctx) {
  TIOParams& p = ctx.Params;
  TLvLayerFileHeader h;
  const int64_t start = ctx.Stream.Position();
  if (ctx.ParamsOnly || !ctx.Bitmap) {
    ReadLayerFileStream(ctx.Stream, p, ctx.Progress, nullptr, nullptr, h);
    return;
  }
  if (p.LYR_GetThumbnail) {
    TLvBitmap thumb;
    thumb.SetLocation(lvMemory);
    if (ReadLayerFileStream(ctx.Stream, p, ctx.Progress, nullptr, &thumb, h) && thumb.Width() > 1) {
      ctx.Bitmap->Assign(thumb);
      return;
    }
    // No usable thumbnail was found, so the whole file is read again from its signature.
    ctx.Stream.SetPosition(start);
  }
  std::vector<std::unique_ptr<TLvImageLayer>> layers;
  const bool ok = ReadLayerFileStream(ctx.Stream, p, ctx.Progress, &layers, nullptr, h);
  // A load that broke off partway still delivers the layers completed before the failure.
  if (!ok && layers.empty()) return;
  TLvLayerPlacement how;
  how.Kind = TLvLayerPlacement::lvlpLayerFile;
  how.Append = ctx.AppendLayers;
  how.FirstIntoBackground = h.Background;
  if (ctx.ViewLayers) {
    // Ownership of the layers passes to the context, and whoever takes them applies the placement;
    // nothing is merged here.
    ctx.Layers = std::move(layers);
    ctx.LayersFound = true;
    ctx.LayersPlace = how;
    return;
  }
  if (layers.empty()) {
    ctx.Progress.Fail(lvlrInvalidData, "The layer file holds no layer with a picture");
    return;
  }
  // Without a view: the layers merged over the document's extent.
  TLvLayerList list(false);
  // The list is new and local, so there is nothing to append to, whatever the caller asked for.
  how.Append = false;
  LvPlaceLayers(list, layers, how);
  // The background has no picture of its own here, so a canvas is made: the header's size, or for
  // a dimension that is not positive, that of the first layer. At least one layer exists because
  // of the test above.
  if (list[0].Bitmap().IsEmpty()) {
    const int w = h.Width > 0 ? h.Width : list[1].ShownWidth(), hh = h.Height > 0 ? h.Height : list[1].ShownHeight();
    list[0].Bitmap().Allocate(w, hh, lv24RGB, double(0x1FFFFFFF), 255);
  }
  if (!list.MergeAll()) {
    ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory to merge the layer file's layers");
    return;
  }
  ctx.Bitmap->Assign(list[0].Bitmap());
}
