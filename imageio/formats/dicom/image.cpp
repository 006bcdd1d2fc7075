// Image decoding: the frame locator, the decoding paths by transfer syntax and the mapping of
// stored values to display values (rescale and window).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../../byteorder.h"
#include "../../colorconv.h"
#include "../../errors.h"
#include "../../settings.h"
#include "../../sizelimits.h"
#include "../../workpool.h"
#include "codecs.h"
#include "context.h"
#include "rle.h"

namespace {

// Tags with the group in the high half, the form in which the fragment loop puts them together
// from two words.
constexpr uint32_t kItem = 0xFFFEE000, kSequenceEnd = 0xFFFEE0DD;

// The encapsulated transfer syntaxes, by what decodes them.
enum class Syntax { Native, JPEG, JPEGLossless, JPEGLS, JPEG2000, RLE, Video, OtherEncapsulated };

// An empty UID counts as native, so a data set that names no transfer syntax is read as raw
// samples. The strings are compared exactly: a UID with a trailing pad byte would end as
// OtherEncapsulated.
Syntax SyntaxOf(const std::string& ts) {
  if (ts.empty() || ts == "1.2.840.10008.1.2" || ts == "1.2.840.10008.1.2.1" || ts == "1.2.840.10008.1.2.2" ||
      ts == "1.2.840.10008.1.2.1.99")
    return Syntax::Native;
  if (ts == "1.2.840.10008.1.2.5") return Syntax::RLE;
  const std::string jp = "1.2.840.10008.1.2.4.";
  // The comparison also fails for a string shorter than the prefix, so the substr below cannot
  // start past the end.
  if (ts.compare(0, jp.size(), jp) != 0) return Syntax::OtherEncapsulated;
  const std::string n = ts.substr(jp.size());
  // Processes 1, 2 and 4 and the retired lossy ones; 14 and its first-order prediction.
  if (n == "50" || n == "51" || n == "52" || n == "53" || n == "54" || n == "55" || n == "56" || n == "59" ||
      n == "60" || n == "61" || n == "62" || n == "63" || n == "64")
    return Syntax::JPEG;
  if (n == "57" || n == "58" || n == "65" || n == "66" || n == "70") return Syntax::JPEGLossless;
  if (n == "80" || n == "81") return Syntax::JPEGLS;
  if (n == "90" || n == "91" || n == "92" || n == "93") return Syntax::JPEG2000;
  if (n == "100" || n == "101" || n == "102" || n == "103" || n == "104" || n == "105" || n == "106" ||
      n == "107" || n == "108")
    return Syntax::Video;
  return Syntax::OtherEncapsulated;
}

uint16_t Swap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// The window: stored values through rescale to display values.
struct Window {
  // kDicomNoWindow in either field means there is no window; ComputeWindow then replaces both.
  double Center = kDicomNoWindow, Width = kDicomNoWindow;
};

// Decodes one frame into one bitmap. Run places the stream, picks the native or the compressed
// path, and the grey paths finish by mapping stored values to display values. The object holds
// references only, so the context, its stream and the bitmap must outlive it. The cut-off state
// and the progress state are not reset, so use one object for one Run.
class ImageDecoder {
 public:
  ImageDecoder(TDicomReadContext& c, TLvBitmap& bmp) : c_(c), s_(*c.Stream), bmp_(bmp), p_(c.IOParams) {}

  // The pixel data win over the thumbnail when both are there. At least one of the two positions
  // must be known, which DicomGetImage checks before it calls.
  void Run() {
    const Syntax syntax = SyntaxOf(c_.TransferSyntax);
    const int64_t start = c_.ImagePos >= 0 ? c_.ImagePos : c_.ThumbPos;
    s_.SetPosition(start);
    // Runs before a path is chosen, because the grey paths read the window from the context at
    // their end.
    ApplyVOISequence();
    // Peeks at the first four bytes: FE FF 00 E0 is a little-endian item tag and marks
    // encapsulated data. The position goes back so that the chosen path starts at the first byte
    // of the value.
    if (Left() >= 4) {
      uint8_t head[4];
      s_.ReadBuffer(head, 4);
      s_.SetPosition(start);
      if (LvLoadU16LE(head) == 0xFFFE && LvLoadU16LE(head + 2) == 0xE000) {
        if (syntax == Syntax::Native) {
          Unsupported("Encapsulated pixel data under the uncompressed transfer syntax \"" + c_.TransferSyntax + "\"");
          return;
        }
        std::vector<uint8_t> frame;
        if (!LocateEncapsulated(frame)) return;
        DecodeCompressed(syntax, frame);
        return;
      }
    }
    if (syntax == Syntax::Native) {
      DecodeNative();
      return;
    }
    // A compressed stream stored straight in the element (a JPEG thumbnail, or a writer that
    // did not encapsulate): the element's value is the frame.
    int64_t len = c_.ImageLength;
    // 0xFFFFFFFF is the undefined length. Like a negative or too large one, it becomes the rest of
    // the stream, so the read below stays inside the data.
    if (len < 0 || len == 0xFFFFFFFF || len > Left()) len = Left();
    std::vector<uint8_t> frame(size_t(std::max<int64_t>(len, 0)));
    s_.ReadBuffer(frame.data(), int64_t(frame.size()));
    DecodeCompressed(syntax, frame);
  }

 private:
  // Counts from the current position to the end of the stream, so the result shrinks with each
  // read. The paths take it before they read the bytes it is meant to bound.
  int64_t Left() { return c_.StreamSize - s_.Position(); }
  void Fail(TLvLoadResult r, const std::string& m) { c_.Progress.Fail(r, m); }
  void Unsupported(const std::string& m) { Fail(lvlrUnsupported, m); }
  bool Monochrome1() const { return c_.PhotometricInterpretation == "MONOCHROME1"; }
  bool Palette() const { return c_.PhotometricInterpretation == "PALETTE COLOR"; }
  std::string Layout() const {
    return std::to_string(c_.SamplesPerPixel) + " sample(s) of " + std::to_string(c_.BitsAllocated) + " bits (" +
           std::to_string(c_.BitsStored) + " stored), " +
           (c_.PhotometricInterpretation.empty() ? std::string("no photometric interpretation")
                                                 : "\"" + c_.PhotometricInterpretation + "\"");
  }
  void Progress(int row, int rows) {
    // The product is taken in 64 bits so that row * 100 cannot overflow an int.
    if (rows > 0) ReportProgress(c_.Progress, int(int64_t(row) * 100 / rows), lastPer_);
  }

  // The claim check and the container, before any pixel is read.
  bool Allocate(TLvPixelFormat f, double bytesPerPixel, int64_t bytesLeft, double pixelsPerByte) {
    // Must succeed before a path writes to a scanline; on false the callers return without a
    // message of their own. bytesPerPixel describes the output, pixelsPerByte the most pixels one
    // input byte can give: 8 for 1-bit data, 0.5 for 16-bit samples, a third for 8-bit RGB.
    TLvPixelClaim claim;
    claim.Width = c_.Width;
    claim.Height = c_.Height;
    claim.BytesPerPixel = bytesPerPixel;
    claim.BytesLeft = bytesLeft;
    claim.PixelsPerByte = pixelsPerByte;
    if (!LvCheckPixelClaim(claim, c_.Progress)) return false;
    return LvAllocateBitmap(bmp_, c_.Width, c_.Height, f, c_.Progress);
  }

  // A window in the VOI LUT sequence replaces the data set's.
  void ApplyVOISequence() {
    // A tag that is absent from the sequence leaves the data set's value in place. One that is
    // there but does not parse becomes kDicomNoWindow, and ComputeWindow then drops the pair.
    const auto* items = p_.DICOM_Tags.GetTagChildren(0x0028, 0x3110);
    if (!items) return;
    int i;
    double v;
    if (const TLvDicomTags* t = TLvDicomTags::FindNestedTag(0x0028, 0x1050, *items, i))
      c_.WindowCenter = DicomParseNumber(t->GetTagString(i), v) ? v : kDicomNoWindow;
    if (const TLvDicomTags* t = TLvDicomTags::FindNestedTag(0x0028, 0x1051, *items, i))
      c_.WindowWidth = DicomParseNumber(t->GetTagString(i), v) ? v : kDicomNoWindow;
  }

  // ---- the frame locator for encapsulated data

  struct Fragment {
    int64_t Pos;     // of the value
    uint32_t Length;
    // Item headers are included, as in the basic offset table: a first fragment of 100 bytes puts
    // the second at 108.
    int64_t Offset;  // of the item, from the first fragment's item
  };

  // Fills frame with the joined fragments of the selected frame; on false the reason is already
  // recorded. It reads the offset table, lists the fragments, and then chooses among them by the
  // table, by matching counts, or by start markers, in that order.
  bool LocateEncapsulated(std::vector<uint8_t>& frame) {
    const int index = p_.ImageIndex();
    // Steps over the item tag that Run has matched. The length that follows is the table's own,
    // and 0 means an empty table.
    s_.Seek(4, soCurrent);
    const uint32_t tableLen = s_.ReadDWordLE();
    if (tableLen > uint64_t(Left()) || tableLen % 4) {
      Fail(lvlrInvalidData, "The basic offset table's length " + std::to_string(tableLen) + " does not fit the data");
      return false;
    }
    const int64_t tablePos = s_.Position();
    const int64_t firstItem = tablePos + tableLen;
    // Only the selected frame's offset and the next one are needed.
    int64_t frameStart = -1, frameEnd = -1;
    // The 64-bit sums keep a large index from wrapping. Index 2 needs 12 bytes of table for its
    // start and 16 for its end. With just 12 it is the last frame, and frameEnd stays -1, which
    // means up to the last fragment.
    if (tableLen >= 4 * uint64_t(index) + 4) {
      s_.SetPosition(tablePos + 4 * int64_t(index));
      frameStart = s_.ReadDWordLE();
      if (tableLen >= 4 * uint64_t(index) + 8) frameEnd = s_.ReadDWordLE();
    }
    s_.SetPosition(firstItem);
    std::vector<Fragment> frags;
    while (Left() >= 8) {
      const int64_t itemPos = s_.Position();
      // The tag is stored as two 16-bit words with the group first, so one little-endian
      // doubleword read would swap the halves.
      uint32_t t = uint32_t(s_.ReadWordLE()) << 16;
      t |= s_.ReadWordLE();
      const uint32_t len = s_.ReadDWordLE();
      if (t == kSequenceEnd) break;
      if (t != kItem) {
        if (frags.empty()) {
          Fail(lvlrInvalidData, "The encapsulated pixel data hold no item where a fragment belongs");
          return false;
        }
        // Anything else after at least one fragment ends the list without an error, so a missing
        // sequence delimiter does not lose the frames already found.
        break;
      }
      Fragment f{s_.Position(), len, itemPos - firstItem};
      if (len > uint64_t(Left())) {
        // The last fragment is cut short; what there is may still decode.
        f.Length = uint32_t(Left());
        frags.push_back(f);
        truncated_ = true;
        break;
      }
      frags.push_back(f);
      s_.Seek(len, soCurrent);
    }
    std::vector<const Fragment*> mine;
    // A fragment belongs to the frame if its item starts at frameStart or later and before
    // frameEnd. With table offsets 0 and 208 and items at 0, 108 and 208, frame 0 takes the first
    // two fragments.
    if (frameStart >= 0) {
      for (const auto& f : frags)
        if (f.Offset >= frameStart && (frameEnd < 0 || f.Offset < frameEnd)) mine.push_back(&f);
    } else if (int(frags.size()) == c_.FrameCount || c_.FrameCount == 1) {
      // A single frame owns all the fragments. Otherwise the counts are equal, and the fragment at
      // the index is the frame.
      if (c_.FrameCount == 1) {
        for (const auto& f : frags) mine.push_back(&f);
      } else if (size_t(index) < frags.size()) {
        mine.push_back(&frags[size_t(index)]);
      }
    } else {
      // More fragments than frames and no table: a frame starts where a fragment begins with
      // its code stream's start marker.
      std::vector<size_t> starts;
      for (size_t k = 0; k < frags.size(); ++k) {
        uint8_t b[2] = {0, 0};
        if (frags[k].Length >= 2) {
          s_.SetPosition(frags[k].Pos);
          s_.ReadBuffer(b, 2);
        }
        // FF D8 opens a JPEG or JPEG-LS stream and FF 4F a JPEG 2000 one. The first fragment
        // counts as a start whatever it holds; a later one under two bytes leaves b at zero and so
        // continues the frame before it.
        if (k == 0 || (b[0] == 0xFF && (b[1] == 0xD8 || b[1] == 0x4F))) starts.push_back(k);
      }
      // The markers decide only if they give exactly one start for each frame. With starts 0, 3
      // and 5 among 8 fragments, frame 1 takes fragments 3 and 4, and frame 2 takes 5 to 7. Any
      // other count falls back to the fragment at the index.
      if (int(starts.size()) == c_.FrameCount) {
        const size_t from = starts[size_t(index)];
        const size_t to = size_t(index) + 1 < starts.size() ? starts[size_t(index) + 1] : frags.size();
        for (size_t k = from; k < to; ++k) mine.push_back(&frags[k]);
      } else if (size_t(index) < frags.size()) {
        mine.push_back(&frags[size_t(index)]);
      }
    }
    if (mine.empty()) {
      Fail(lvlrInvalidData, "The encapsulated pixel data hold no fragment for frame " + std::to_string(index + 1));
      return false;
    }
    // The lengths are added first so that the buffer is sized once. The values are then joined
    // without their item headers, because the decoders take one unbroken stream.
    uint64_t total = 0;
    for (const Fragment* f : mine) total += f->Length;
    frame.resize(size_t(total));
    size_t at = 0;
    for (const Fragment* f : mine) {
      s_.SetPosition(f->Pos);
      s_.ReadBuffer(frame.data() + at, f->Length);
      at += f->Length;
    }
    return true;
  }

  // ---- uncompressed data

  void DecodeNative() {
    // The checks follow the needs of the arithmetic: first the size, then the layout, and only
    // then the bits of a frame, whose product the first two have bounded. The stream stands at the
    // first byte of the value and is moved to the selected frame before a path takes over.
    const int spp = c_.SamplesPerPixel, ba = c_.BitsAllocated, bs = c_.BitsStored;
    const int64_t w = c_.Width, h = c_.Height;
    if (w <= 0 || h <= 0) {
      Fail(lvlrInvalidData, "The image has no size (" + std::to_string(w) + " x " + std::to_string(h) + ")");
      return;
    }
    const bool ybr422 = spp == 3 && c_.PhotometricInterpretation == "YBR_FULL_422" && c_.PlanarConfiguration == 0;
    // Only these layouts have a path below; the frame size of any other is not needed.
    if ((spp != 1 && spp != 3) || ba < 1 || ba > 32) {
      Unsupported("Uncompressed pixel data of " + Layout());
      return;
    }
    // Bits of one frame (at most 2^16 * 2^16 * 3 * 32); frames of 1-bit data follow one
    // another without padding.
    int64_t frameBits;
    // Two pixels share one Cb and one Cr here, so a pixel takes 16 bits and not 24: 4 x 2 pixels
    // make 128 bits, or 16 bytes.
    if (ybr422) frameBits = w * h * 16;
    else if (ba == 12) frameBits = w * h * 12;
    else frameBits = w * h * spp * ba;
    const int index = p_.ImageIndex();
    // The division tests index * frameBits for overflow without computing it. Index 0 is left out
    // because it would divide by zero.
    if (index > 0 && frameBits > std::numeric_limits<int64_t>::max() / index) {
      Fail(lvlrInvalidData, "Frame " + std::to_string(index + 1) + " lies beyond the end of the pixel data");
      return;
    }
    // Counted in bits because a 1-bit frame may start inside a byte: frames of 3 x 3 pixels hold 9
    // bits, so frame 1 starts at bit 9, which is a skip of 1 byte and a phase of 1.
    const int64_t startBit = int64_t(index) * frameBits;
    const int64_t skip = startBit / 8;
    if (skip > Left()) {
      Fail(lvlrInvalidData, "Frame " + std::to_string(index + 1) + " lies beyond the end of the pixel data");
      return;
    }
    s_.Seek(skip, soCurrent);
    const int bitPhase = int(startBit % 8);

    // The order of these tests matters. Palette data go before the grey paths so that indices are
    // not windowed, and 16-bit words with at most 8 stored bits go to Native8 before Native16
    // could take them.
    if (spp == 1) {
      if (ba == 1) return Native1Bit(bitPhase);
      if (Palette()) return NativePalette();
      if ((ba == 8 || ba == 16) && bs >= 1 && bs <= 8) return Native8();
      if (ba == 12 && bs <= 12) return Native12Packed();
      if (ba == 16 && bs <= 16) return Native16();
      if (ba == 32 && bs <= 32) return Native32();
    } else if (spp == 3 && ba == 8 && bs <= 8) {
      if (c_.PlanarConfiguration == 1) return NativePlanar();
      if (ybr422) return NativeYBR422();
      if (c_.PhotometricInterpretation == "YBR_FULL") return NativeRGB(true);
      // An empty photometric interpretation is read as RGB.
      if (c_.PhotometricInterpretation == "RGB" || c_.PhotometricInterpretation.empty()) return NativeRGB(false);
    } else if (spp == 3 && ba == 16 && c_.PlanarConfiguration == 0 && c_.PhotometricInterpretation == "RGB") {
      return NativeRGB48();
    }
    Unsupported("Uncompressed pixel data of " + Layout());
  }

  // Rows of rowBytes the data still hold (all of them when the frame fits).
  int RowsPresent(double rowBytes) {
    // Stays in double until the height has capped it, so a huge quotient cannot overflow the int.
    // 1000 bytes at 300 a row give 3 rows, and the part row is dropped. rowBytes is not 0, since
    // DecodeNative has refused an empty image.
    const double rows = std::floor(double(Left()) / rowBytes);
    return int(std::min<double>(rows, c_.Height));
  }
  // Does nothing when every row was read, so the native paths can call it last without a test of
  // their own.
  void Cut(int rowsRead) {
    if (rowsRead < c_.Height)
      c_.Progress.FailIncomplete("The pixel data end after " + std::to_string(rowsRead) + " of " +
                                     std::to_string(c_.Height) + " rows",
                                 rowsRead, c_.Height);
  }
  // Blanks the rows that the data did not reach. The grey paths call it before the mapping, which
  // measures the range over the rows read but converts the whole bitmap, so the blank rows show
  // whatever a stored 0 maps to.
  void ZeroRows(int from) {
    for (int y = from; y < bmp_.Height(); ++y) std::memset(bmp_.GetScanline(y), 0, size_t(bmp_.RowLen()));
  }

  void Native1Bit(int bitPhase) {
    const int64_t w = c_.Width;
    if (!Allocate(lv1g, 1.0 / 8, Left(), 8)) return;
    // The first pixel is the lowest bit of its byte, and rows are not padded: the frame is one
    // run of bits.
    const int64_t totalBits = w * c_.Height;
    // The phase counts as bits in front of the frame: phase 1 and 9 pixels need (1 + 9 + 7) / 8 =
    // 2 bytes.
    const int64_t bytes = (bitPhase + totalBits + 7) / 8;
    const int64_t have = std::min<int64_t>(bytes, Left());
    std::vector<uint8_t> bits(size_t(have) + 1, 0);
    s_.ReadBuffer(bits.data(), have);
    const int rows = int(std::min<int64_t>(c_.Height, (have * 8 - bitPhase) / std::max<int64_t>(w, 1)));
    const bool invert = Monochrome1();
    for (int y = 0; y < c_.Height; ++y) {
      uint8_t* d = bmp_.GetScanline(y);
      std::memset(d, 0, size_t(bmp_.RowLen()));
      // Rows past the data stay 0, for MONOCHROME1 too, because they are skipped before the
      // inversion.
      if (y >= rows) continue;
      int64_t bit = bitPhase + int64_t(y) * w;
      for (int64_t x = 0; x < w; ++x, ++bit) {
        // The source counts from the low bit and the bitmap from the high one, so source bit 0
        // lands on mask 0x80. Inversion happens here because 1-bit images do not go through the
        // window mapping.
        bool on = (bits[size_t(bit >> 3)] >> (bit & 7)) & 1;
        if (on != invert) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
      Progress(y + 1, c_.Height);
    }
    Cut(rows);
  }

  // Serves 8-bit samples (step 1) and 16-bit words with at most 8 stored bits (step 2). Words lose
  // their high byte, and both end in an 8-bit grey bitmap that Grey8 maps.
  void Native8() {
    const int step = c_.BitsAllocated == 16 ? 2 : 1;
    if (!Allocate(lv8g, 1, Left(), 1.0 / step)) return;
    const int64_t w = c_.Width;
    const int rows = RowsPresent(double(w * step));
    std::vector<uint8_t> row(size_t(w * step));
    // In 16-bit words the value sits in the low byte: the first in little-endian data.
    const int low = step == 2 && !c_.LittleEndian ? 1 : 0;
    for (int y = 0; y < rows; ++y) {
      s_.ReadBuffer(row.data(), int64_t(row.size()));
      uint8_t* d = bmp_.GetScanline(y);
      if (step == 1) std::memcpy(d, row.data(), size_t(w));
      else for (int64_t x = 0; x < w; ++x) d[x] = row[size_t(2 * x + low)];
      Progress(y + 1, c_.Height);
    }
    ZeroRows(rows);
    Grey8(rows);
    Cut(rows);
  }

  void Native12Packed() {
    if (!Allocate(lv16g, 2, Left(), 2.0 / 3)) return;
    const int64_t w = c_.Width;
    // The frame is one run of 3-byte pairs; rows of odd width start in the middle of one.
    const int64_t total = w * c_.Height;
    // Rounds up for an odd count: 3 samples need (9 + 1) / 2 = 5 bytes.
    const int64_t need = (total * 3 + 1) / 2;
    const int64_t have = std::min(need, Left());
    std::vector<uint8_t> data(size_t(have) + 2, 0);
    s_.ReadBuffer(data.data(), have);
    // Counts whole samples first and whole rows second: 8 bytes hold 5 samples, which is one row
    // of width 4.
    const int rows = int(std::min<int64_t>(c_.Height, (have * 2 / 3) / std::max<int64_t>(w, 1)));
    for (int y = 0; y < rows; ++y) {
      auto* d = reinterpret_cast<uint16_t*>(bmp_.GetScanline(y));
      for (int64_t x = 0; x < w; ++x) {
        const int64_t i = int64_t(y) * w + x;
        const uint8_t* t = &data[size_t(i / 2 * 3)];
        // The middle byte is shared: its low half is the top of the even sample, its high half the
        // bottom of the odd one. Bytes 34 12 56 (hex) give 0x234 and 0x561.
        d[x] = i % 2 == 0 ? uint16_t((t[1] & 15) << 8 | t[0]) : uint16_t(t[1] >> 4 | t[2] << 4);
      }
      Progress(y + 1, c_.Height);
    }
    ZeroRows(rows);
    Grey16(rows);
    Cut(rows);
  }

  // Rows are read straight into the bitmap, since file and container both hold 16-bit words.
  // Swapping for big-endian data alone takes the host to be little-endian. Bits above the stored
  // ones remain until Grey16 masks them.
  void Native16() {
    if (!Allocate(lv16g, 2, Left(), 0.5)) return;
    const int64_t w = c_.Width;
    const int rows = RowsPresent(double(w * 2));
    for (int y = 0; y < rows; ++y) {
      uint8_t* d = bmp_.GetScanline(y);
      s_.ReadBuffer(d, w * 2);
      if (!c_.LittleEndian) {
        auto* v = reinterpret_cast<uint16_t*>(d);
        for (int64_t x = 0; x < w; ++x) v[x] = Swap16(v[x]);
      }
      Progress(y + 1, c_.Height);
    }
    ZeroRows(rows);
    Grey16(rows);
    Cut(rows);
  }

  void Native32() {
    const std::string& pi = c_.PhotometricInterpretation;
    // Only the two monochrome interpretations are taken here, while Native8 and Native16 accept
    // any that is not a palette.
    if (pi != "MONOCHROME2" && pi != "MONOCHROME1") {
      Unsupported("Uncompressed pixel data of " + Layout());
      return;
    }
    if (!Allocate(lv32f, 4, Left(), 0.25)) return;
    const int64_t w = c_.Width;
    const int rows = RowsPresent(double(w * 4));
    const bool isSigned = c_.PixelRepresentation == 1;
    // Integer samples become floats by their value.
    for (int y = 0; y < rows; ++y) {
      uint8_t* d = bmp_.GetScanline(y);
      s_.ReadBuffer(d, w * 4);
      auto* f = reinterpret_cast<float*>(d);
      for (int64_t x = 0; x < w; ++x) {
        // The integer is loaded before the float overwrites the same four bytes, so the row
        // converts in place. A float has 24 significant bits, so 16777217 becomes 16777216.
        const uint32_t u = LvLoadU32(d + 4 * x, !c_.LittleEndian);
        f[x] = isSigned ? float(int32_t(u)) : float(u);
      }
      Progress(y + 1, c_.Height);
    }
    ZeroRows(rows);
    Float32(rows);
    Cut(rows);
  }

  // Has to pass before Entry8 or Entry16 is called. Those index a map with v & 0xFFFF and no
  // bounds check, so a map in use must span 65536 entries.
  bool HavePalette() {
    if (c_.PaletteMap[0].empty() || c_.PaletteMap[1].empty() || c_.PaletteMap[2].empty()) {
      Fail(lvlrInvalidData, "The palette colour image has no complete palette");
      return false;
    }
    return true;
  }
  uint8_t Entry8(int k, uint32_t v) const {
    const uint16_t e = c_.PaletteMap[k][v & 0xFFFF];
    // Entries up to 8 bits deep sit in the low byte. Deeper ones are scaled down by 257, which
    // takes 65535 to 255 and 32896 to 128.
    return c_.PaletteDepth <= 8 ? uint8_t(e) : uint8_t(e / 257);
  }
  uint16_t Entry16(int k, uint32_t v) const {
    const uint16_t e = c_.PaletteMap[k][v & 0xFFFF];
    // Multiplying by 257 repeats the byte in both halves: 0x80 becomes 0x8080, and 255 reaches the
    // full 65535.
    return c_.PaletteDepth <= 8 ? uint16_t((e & 0xFF) * 257) : e;
  }

  void NativePalette() {
    if (!HavePalette()) return;
    const int ba = c_.BitsAllocated;
    if (ba != 8 && ba != 16) {
      Unsupported("Uncompressed pixel data of " + Layout());
      return;
    }
    // The width of the index decides the output depth, not the depth of the palette. Up to 8
    // stored bits give a 24-bit bitmap even from 16-bit words.
    const bool deep = ba == 16 && c_.BitsStored > 8;
    if (!Allocate(deep ? lv48RGB : lv24RGB, deep ? 6 : 3, Left(), ba == 16 ? 0.5 : 1)) return;
    const int64_t w = c_.Width;
    const int step = ba / 8;
    const int rows = RowsPresent(double(w * step));
    std::vector<uint8_t> row(size_t(w * step));
    for (int y = 0; y < rows; ++y) {
      s_.ReadBuffer(row.data(), int64_t(row.size()));
      uint8_t* d = bmp_.GetScanline(y);
      for (int64_t x = 0; x < w; ++x) {
        const uint32_t v = step == 1 ? row[size_t(x)] : LvLoadU16(&row[size_t(2 * x)], !c_.LittleEndian);
        if (deep) {
          auto* px = reinterpret_cast<TRGB48*>(d) + x;
          *px = TRGB48{Entry16(0, v), Entry16(1, v), Entry16(2, v)};
        } else {
          // 24-bit rows are stored blue first, so map 0, the red one, fills the third byte, while
          // TRGB48 above takes red first.
          d[3 * x] = Entry8(2, v);
          d[3 * x + 1] = Entry8(1, v);
          d[3 * x + 2] = Entry8(0, v);
        }
      }
      Progress(y + 1, c_.Height);
    }
    ZeroRows(rows);
    Cut(rows);
  }

  void NativePlanar() {
    if (!Allocate(lv24RGB, 3, Left(), 1.0 / 3)) return;
    const int64_t w = c_.Width;
    const int h = c_.Height;
    // Moves the stored bits to the top of the byte: with 6 stored bits the shift is 2, and 63
    // becomes 252.
    const int shift = 8 - std::max(c_.BitsStored, 1);
    std::vector<uint8_t> row(static_cast<size_t>(w));
    int done = h;
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = RowsPresent(double(w));
      for (int y = 0; y < rows; ++y) {
        s_.ReadBuffer(row.data(), w);
        // The planes come as red, green and blue, and the pixel is stored blue first, so plane 0
        // starts at byte 2 and plane 2 at byte 0.
        uint8_t* d = bmp_.GetScanline(y) + (2 - plane);
        for (int64_t x = 0; x < w; ++x) d[3 * x] = uint8_t(row[size_t(x)] << shift);
        // The three planes share one percentage: with 100 rows, row 49 of plane 1 reports 150 of
        // 300.
        Progress(plane * h + y + 1, 3 * h);
      }
      for (int y = rows; y < h; ++y) {
        uint8_t* d = bmp_.GetScanline(y) + (2 - plane);
        for (int64_t x = 0; x < w; ++x) d[3 * x] = 0;
      }
      if (rows < h) {
        done = plane == 0 ? rows : done;
        if (plane > 0) done = 0;
        break;
      }
    }
    Cut(done);
  }

  void NativeRGB(bool ybr) {
    if (!Allocate(lv24RGB, 3, Left(), 1.0 / 3)) return;
    const int64_t w = c_.Width;
    const int rows = RowsPresent(double(w * 3));
    const int shift = 8 - std::max(c_.BitsStored, 1);
    std::vector<uint8_t> row(size_t(w * 3));
    for (int y = 0; y < rows; ++y) {
      s_.ReadBuffer(row.data(), int64_t(row.size()));
      uint8_t* d = bmp_.GetScanline(y);
      // The converter turns Y, Cb, Cr into blue-first pixels by itself. RGB rows are turned round
      // by hand and shifted up as in the planar path.
      if (ybr) {
        ConvertColorFunction(row.data(), lvcmsYCBCR, d, lvcmsBGR, int(w), &p_);
      } else {
        for (int64_t x = 0; x < w; ++x) {
          d[3 * x] = uint8_t(row[size_t(3 * x + 2)] << shift);
          d[3 * x + 1] = uint8_t(row[size_t(3 * x + 1)] << shift);
          d[3 * x + 2] = uint8_t(row[size_t(3 * x)] << shift);
        }
      }
      Progress(y + 1, c_.Height);
    }
    ZeroRows(rows);
    Cut(rows);
  }

  void NativeRGB48() {
    if (!Allocate(lv48RGB, 6, Left(), 1.0 / 6)) return;
    const int64_t w = c_.Width;
    const int rows = RowsPresent(double(w * 6));
    for (int y = 0; y < rows; ++y) {
      uint8_t* d = bmp_.GetScanline(y);
      // The words of the file already have the order of TRGB48, so the row needs no second buffer.
      // Big-endian data swap three words for each pixel.
      s_.ReadBuffer(d, w * 6);
      if (!c_.LittleEndian) {
        auto* v = reinterpret_cast<uint16_t*>(d);
        for (int64_t x = 0; x < 3 * w; ++x) v[x] = Swap16(v[x]);
      }
      Progress(y + 1, c_.Height);
    }
    ZeroRows(rows);
    Cut(rows);
  }

  // Groups of Y1 Y2 Cb Cr give two pixels; the frame is one run of groups, so a row of odd
  // width ends in the middle of one. The frame holds two bytes a pixel; with an odd count
  // the last pixel has no group of its own and stays black.
  void NativeYBR422() {
    if (!Allocate(lv24RGB, 3, Left(), 0.5)) return;
    const int64_t w = c_.Width, total = w * c_.Height;
    const int64_t need = total * 2;
    const int64_t have = std::min(need, Left());
    std::vector<uint8_t> data(size_t(have) + 4, 0);
    s_.ReadBuffer(data.data(), have);
    const int64_t pixels = have / 4 * 2;  // pixels whose group is all there
    // An odd count leaves the last pixel without a group, so a complete 3 x 3 frame has 18 bytes
    // but just 8 such pixels. Comparing the bytes keeps that frame from being reported as cut
    // after 2 rows.
    const int rows = have == need ? c_.Height : int(std::min<int64_t>(c_.Height, pixels / std::max<int64_t>(w, 1)));
    std::vector<uint8_t> ycc(size_t(w * 3));
    for (int y = 0; y < c_.Height; ++y) {
      uint8_t* d = bmp_.GetScanline(y);
      for (int64_t x = 0; x < w; ++x) {
        const int64_t i = int64_t(y) * w + x;
        if (i >= pixels) {
          ycc[size_t(3 * x)] = ycc[size_t(3 * x + 1)] = ycc[size_t(3 * x + 2)] = 0;
          continue;
        }
        const uint8_t* g = &data[size_t(i / 2 * 4)];
        // i % 2 picks Y1 or Y2, and both pixels of the group take the same Cb and Cr. i counts
        // through the frame, so a pair may span two rows.
        ycc[size_t(3 * x)] = g[i % 2];
        ycc[size_t(3 * x + 1)] = g[2];
        ycc[size_t(3 * x + 2)] = g[3];
      }
      ConvertColorFunction(ycc.data(), lvcmsYCBCR, d, lvcmsBGR, int(w), &p_);
      // Zero in all three YCbCr components converts to green, not black, so pixels past the data
      // are blackened after the conversion.
      for (int64_t x = 0; x < w; ++x)
        if (int64_t(y) * w + x >= pixels) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = 0;
      Progress(y + 1, c_.Height);
    }
    Cut(rows);
  }

  // ---- compressed data

  void DecodeCompressed(Syntax syntax, std::vector<uint8_t>& frame) {
    // Native does not arrive here, since Run handles it before; the default case serves the
    // encapsulated syntaxes that have no decoder.
    switch (syntax) {
      case Syntax::RLE: return DecodeRLE(frame);
      case Syntax::JPEG: return DecodeJPEG(frame);
      case Syntax::JPEGLossless: return DecodeLossless(frame);
      case Syntax::JPEGLS: return DecodeJPEGLS(frame);
      case Syntax::JPEG2000: return DecodeJ2K(frame);
      case Syntax::Video:
        Unsupported("Video pixel data (transfer syntax " + c_.TransferSyntax + ") are not decoded");
        return;
      default:
        Unsupported("Pixel data in transfer syntax \"" + c_.TransferSyntax + "\" are not decoded");
        return;
    }
  }

  // After a decoder: a cut last fragment turns a failure into a cut picture.
  void DecoderFailed(const std::string& what, int rowsDone) {
    // Rows already decoded make a partial picture even if no fragment was cut.
    if (rowsDone > 0 || truncated_) {
      c_.Progress.FailIncomplete(what, rowsDone, c_.Height);
    } else {
      Fail(lvlrInvalidData, what);
    }
  }

  // Works in three steps: check the header against the layout, unpack each segment into a byte
  // plane of its own, then weave the planes into pixels. The high byte of a sample comes before
  // its low one, so 16-bit RGB needs six segments: red high, red low, green high, green low, blue
  // high, blue low.
  void DecodeRLE(const std::vector<uint8_t>& frag) {
    const int spp = c_.SamplesPerPixel, bs = c_.BitsStored, ba = c_.BitsAllocated;
    const int bytesPerSample = (ba + 7) / 8;
    const bool grey = spp == 1;
    if (!((grey && (ba == 8 || ba == 16)) || (spp == 3 && (ba == 8 || ba == 16)))) {
      Unsupported("RLE pixel data of " + Layout());
      return;
    }
    TLvDicomRLEHeader h;
    std::string err;
    if (!DicomReadRLEHeader(frag.data(), frag.size(), h, err)) {
      Fail(lvlrInvalidData, err);
      return;
    }
    const int need = spp * bytesPerSample;
    // Surplus segments are ignored; only too few of them is an error.
    if (h.Segments < need) {
      Fail(lvlrInvalidData, "The RLE fragment holds " + std::to_string(h.Segments) + " segments; " + Layout() +
                                " needs " + std::to_string(need));
      return;
    }
    const bool palette = Palette();
    // HavePalette records its own failure, so a message is needed only for a palette image with
    // several samples.
    if (palette && (!grey || !HavePalette())) {
      if (!grey) Unsupported("RLE pixel data of " + Layout());
      return;
    }
    TLvPixelFormat f = grey ? (palette ? (ba == 16 && bs > 8 ? lv48RGB : lv24RGB) : (ba == 16 ? lv16g : lv8g))
                            : (ba == 16 ? lv48RGB : lv24RGB);
    // Words with at most 8 stored bits shrink to an 8-bit bitmap. Both planes are still unpacked,
    // and the weave takes the low one.
    if (grey && !palette && ba == 16 && bs <= 8) f = lv8g;
    const double outBytes = BitCountOf(f) / 8.0;
    // PackBits expands a byte to at most 128/2 bytes.
    if (!Allocate(f, outBytes, int64_t(frag.size()), 64.0 / need)) return;
    const int64_t plane = int64_t(c_.Width) * c_.Height;
    std::vector<uint8_t> planes(size_t(plane * need));
    // The segments are independent byte planes: a small pool unpacks them side by side.
    std::vector<size_t> got(size_t(need), 0);
    TLvWorkPool pool(std::min(need, 4));
    // The first callback runs for several segments at once and writes only to its own entry of got
    // and its own slice of planes, so it needs no lock. The shared state, shortRows_ and the
    // progress, is left to the second callback.
    pool.ForEachOrdered(
        need,
        [&](int64_t k) {
          size_t b, e;
          DicomRLESegment(h, frag.size(), int(k), b, e);
          got[size_t(k)] = DicomUnpackRLESegment(frag.data() + b, e - b, planes.data() + plane * k, size_t(plane));
          std::fill(planes.begin() + plane * k + int64_t(got[size_t(k)]), planes.begin() + plane * (k + 1), 0);
        },
        [&](int64_t k) {
          // A short segment counts by its whole rows: 1050 bytes at width 100 make 10. The
          // smallest count wins, because a pixel needs all of its planes.
          if (got[size_t(k)] < size_t(plane))
            shortRows_ = std::min<int64_t>(shortRows_, int64_t(got[size_t(k)]) / std::max(c_.Width, 1));
          Progress(int(k) + 1, need);
          return true;
        });
    const int w = c_.Width;
    for (int y = 0; y < c_.Height; ++y) {
      uint8_t* d = bmp_.GetScanline(y);
      const int64_t o = int64_t(y) * w;
      auto byteOf = [&](int seg, int x) { return planes[size_t(plane * seg + o + x)]; };
      for (int x = 0; x < w; ++x) {
        if (f == lv8g) {
          d[x] = byteOf(need - 1, x);  // the low byte is the last segment
        } else if (f == lv16g) {
          // The planes fix the byte order, high byte first, so c_.LittleEndian plays no part here.
          reinterpret_cast<uint16_t*>(d)[x] = uint16_t(byteOf(0, x) << 8 | byteOf(1, x));
        } else if (palette) {
          const uint32_t v = bytesPerSample == 1 ? byteOf(0, x) : uint32_t(byteOf(0, x) << 8 | byteOf(1, x));
          if (f == lv48RGB) reinterpret_cast<TRGB48*>(d)[x] = TRGB48{Entry16(0, v), Entry16(1, v), Entry16(2, v)};
          else {
            d[3 * x] = Entry8(2, v);
            d[3 * x + 1] = Entry8(1, v);
            d[3 * x + 2] = Entry8(0, v);
          }
        } else if (f == lv24RGB) {
          d[3 * x] = byteOf(2, x);
          d[3 * x + 1] = byteOf(1, x);
          d[3 * x + 2] = byteOf(0, x);
        } else {
          auto* px = reinterpret_cast<TRGB48*>(d) + x;
          *px = TRGB48{uint16_t(byteOf(0, x) << 8 | byteOf(1, x)), uint16_t(byteOf(2, x) << 8 | byteOf(3, x)),
                       uint16_t(byteOf(4, x) << 8 | byteOf(5, x))};
        }
      }
      // The weave has put Y, Cb and Cr where red, green and blue belong, so Y sits in the third
      // byte. The row is copied back into Y, Cb, Cr order, since the converter should not read the
      // row it is writing.
      if (f == lv24RGB && !palette && c_.PhotometricInterpretation == "YBR_FULL") {
        std::vector<uint8_t> ycc(size_t(w) * 3);
        for (int x = 0; x < w; ++x) {
          ycc[size_t(3 * x)] = d[3 * x + 2];
          ycc[size_t(3 * x + 1)] = d[3 * x + 1];
          ycc[size_t(3 * x + 2)] = d[3 * x];
        }
        ConvertColorFunction(ycc.data(), lvcmsYCBCR, d, lvcmsBGR, w, &p_);
      }
    }
    const int rows = int(std::min<int64_t>(shortRows_, c_.Height));
    // The full height is mapped, and bytes a segment did not deliver take part as zeros.
    if (f == lv8g) Grey8(c_.Height);
    else if (f == lv16g) Grey16(c_.Height);
    if (rows < c_.Height)
      c_.Progress.FailIncomplete("An RLE segment ends after " + std::to_string(rows) + " of " +
                                     std::to_string(c_.Height) + " rows",
                                 rows, c_.Height);
  }

  // Only the two integer grey containers are mapped; other formats pass unchanged. rows limits the
  // measuring of the range, not the conversion.
  void Finish(TLvPixelFormat f, int rows) {
    if (f == lv8g) Grey8(rows);
    else if (f == lv16g) Grey16(rows);
  }

  void DecodeJPEG(std::vector<uint8_t>& frame) {
    TLvDicomDecoded out(bmp_);
    std::string err;
    // The precision found in the stream picks the decoder, not BitsStored, because the two may
    // differ.
    const int precision = DicomJPEGPrecision(frame.data(), frame.size());
    bool ok;
    if (precision > 8) ok = DicomDecodeJPEG12(frame.data(), frame.size(), c_, out, err);
    else ok = DicomDecodeJPEG8(frame.data(), frame.size(), c_, out, err);
    if (!ok) {
      // An abort is not a decoding error, so no failure is added for it.
      if (c_.Progress.IsAborting()) return;
      DecoderFailed(err, out.RowsDone);
      return;
    }
    AfterDecoder(out);
  }

  void DecodeLossless(std::vector<uint8_t>& frame) {
    TLvDicomDecoded out(bmp_);
    std::string err;
    if (!DicomDecodeLossless(frame.data(), frame.size(), c_, out, err)) {
      // Unlike the other decoders, this one keeps a part picture after an abort. It returns
      // quietly only if no row is done; otherwise the rows are reported, and Finish maps them so
      // that they look like those of a whole image.
      if (c_.Progress.IsAborting() && out.RowsDone == 0) return;
      DecoderFailed(err, out.RowsDone);
      Finish(bmp_.PixelFormat(), out.RowsDone);
      return;
    }
    AfterDecoder(out);
  }

  void DecodeJPEGLS(std::vector<uint8_t>& frame) {
    TLvDicomDecoded out(bmp_);
    std::string err;
    if (!DicomDecodeJPEGLS(frame.data(), frame.size(), c_, out, err)) {
      if (c_.Progress.IsAborting()) return;
      // Passing 0 rows means that only a cut last fragment makes this an incomplete picture; any
      // other failure counts as invalid data.
      DecoderFailed(err, 0);
      return;
    }
    AfterDecoder(out);
  }

  void DecodeJ2K(std::vector<uint8_t>& frame) {
    TLvDicomDecoded out(bmp_);
    std::string err;
    if (!DicomDecodeJPEG2000(frame.data(), frame.size(), c_, out, err)) {
      if (c_.Progress.IsAborting()) return;
      if (err.empty()) err = "The JPEG 2000 code stream could not be decoded";
      // The decoder tells an unsupported stream from a broken one through out.Unsupported. A cut
      // fragment does not soften the result here, because DecoderFailed is not used.
      Fail(out.Unsupported ? lvlrUnsupported : lvlrInvalidData, err);
      return;
    }
    AfterDecoder(out);
  }

  // Common end of the JPEG family of decoders. The size is settled first, then the colour is
  // converted, and the grey mapping comes last.
  void AfterDecoder(TLvDicomDecoded& out) {
    if (bmp_.Width() != c_.Width || bmp_.Height() != c_.Height) {
      c_.Progress.Warn("The code stream's size " + std::to_string(bmp_.Width()) + " x " +
                       std::to_string(bmp_.Height()) + " differs from the data set's");
      // The bitmap's size wins. DicomGetImage stored the data set's size in the parameters before
      // decoding, so both the context and the parameters have to follow.
      c_.Width = bmp_.Width();
      c_.Height = bmp_.Height();
      p_.Width = p_.OriginalWidth = c_.Width;
      p_.Height = p_.OriginalHeight = c_.Height;
    }
    if (out.IsYBR && bmp_.PixelFormat() == lv24RGB) {
      // The decoder left the components as coded.
      std::vector<uint8_t> ycc(size_t(bmp_.Width()) * 3);
      for (int y = 0; y < bmp_.Height(); ++y) {
        uint8_t* d = bmp_.GetScanline(y);
        for (int x = 0; x < bmp_.Width(); ++x) {
          ycc[size_t(3 * x)] = d[3 * x + 2];
          ycc[size_t(3 * x + 1)] = d[3 * x + 1];
          ycc[size_t(3 * x + 2)] = d[3 * x];
        }
        ConvertColorFunction(ycc.data(), lvcmsYCBCR, d, lvcmsBGR, bmp_.Width(), &p_);
      }
    }
    Finish(bmp_.PixelFormat(), bmp_.Height());
  }

  // ---- rescale and window

  int StoredBits(int containerBits) const {
    // A depth of 0, or one above the container's, becomes the container's own: 12 in an 8-bit
    // container gives 8. The shifts by bs - 1 rely on at least 1.
    int bs = c_.BitsStored;
    if (bs < 1 || bs > containerBits) bs = containerBits;
    return bs;
  }
  // A stored value as the number it stands for: its stored bits only, signed when the pixel
  // representation says so.
  int32_t StoredValue(uint32_t raw, int bs) const {
    // A shift by 32 is undefined, hence the separate mask. With 12 stored bits, raw 0xFFFF is
    // masked to 4095; in signed data its top stored bit is set, so the result is 4095 - 4096 = -1.
    const uint32_t mask = bs >= 32 ? 0xFFFFFFFFu : (1u << bs) - 1;
    uint32_t v = raw & mask;
    if (c_.PixelRepresentation == 1 && bs < 32 && (v >> (bs - 1)) & 1) return int32_t(v) - int32_t(1u << bs);
    return int32_t(v);
  }

  // D1: the window for `rows` rows of grey samples in the container.
  Window ComputeWindow(int containerBits, int rows) {
    // Yields a window in rescaled units. A usable window of the data set comes first, then the one
    // the strategy setting asks for. Measuring the pixels is the last resort, and it also catches
    // a strategy whose values are not there.
    Window win{c_.WindowCenter, c_.WindowWidth};
    const auto strategy = LvGlobalSettings().DICOMWindowingStrategy;
    const int bs = StoredBits(containerBits);
    const double slope = c_.RescaleSlope, icpt = c_.RescaleIntercept;
    // A width below 1 is no window.
    if (!(win.Width >= 1) || win.Width == kDicomNoWindow || !std::isfinite(win.Center) ||
        (containerBits == 8 && strategy == lvwsCalculateFromActualPixels)) {
      // The negated comparison also rejects a width that is not a number. For 8-bit samples the
      // actual-pixels strategy discards even a usable window; for 16-bit ones it has no effect
      // while a window exists.
      win.Center = win.Width = kDicomNoWindow;
    }
    const bool none = win.Center == kDicomNoWindow || win.Width == kDicomNoWindow;
    if (none && strategy == lvwsUseProvidedPixelRanges && c_.SmallestImagePixelValue != kDicomNoPixelValue &&
        c_.LargestImagePixelValue != kDicomNoPixelValue) {
      // The range is in stored values; the window is in rescaled ones.
      const double a = double(c_.SmallestImagePixelValue) * slope + icpt;
      const double b = double(c_.LargestImagePixelValue) * slope + icpt;
      // A negative slope turns the range round, hence min and max.
      const double lo = std::min(a, b), hi = std::max(a, b);
      // The width counts both ends: stored values 0 to 4095 with slope 1 and intercept -1024 run
      // from -1024 to 3071, which gives width 4096 and center 1024.
      win.Width = hi - lo + 1;
      win.Center = lo + win.Width / 2;
    } else if (none && strategy == lvwsCalculateFromBitsStored) {
      // ldexp(1, n) is 2 to the power n: 12 stored bits give center 2048 and width 4096.
      win.Center = std::ldexp(1.0, bs - 1);
      win.Width = std::ldexp(1.0, bs);
    }
    if (win.Center == kDicomNoWindow || win.Width == kDicomNoWindow) {
      int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
      for (int y = 0; y < rows; ++y) {
        const uint8_t* r = bmp_.GetScanline(y);
        const int w = bmp_.Width();
        for (int x = 0; x < w; ++x) {
          const int32_t v = StoredValue(containerBits == 8 ? r[x] : reinterpret_cast<const uint16_t*>(r)[x], bs);
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
      // With no rows to measure, lo is still above hi. The range then becomes the single value 0,
      // and the window gets width 1.
      if (lo > hi) lo = hi = 0;
      const double a = lo * slope + icpt, b = hi * slope + icpt;
      const double h = std::min(a, b);
      win.Width = std::max(a, b) - h + 1;
      win.Center = h + win.Width / 2;
    }
    return win;
  }

  // Builds the map from every container value to its display value and applies it.
  void ApplyWindow(int containerBits, int rows) {
    // The table has an entry for each raw value the container can hold, so masking, sign and
    // rescale are worked out once per value and a pixel costs one lookup. The window must be
    // computed before the pixels are converted, because it may be measured from them.
    const int n = containerBits == 8 ? 256 : 65536;
    const int bs = StoredBits(containerBits);
    const double top = containerBits == 8 ? 255 : 65535;
    const double slope = c_.RescaleSlope, icpt = c_.RescaleIntercept;
    const bool mono1 = Monochrome1();
    std::vector<uint16_t> lut(static_cast<size_t>(n));
    const Window win = ComputeWindow(containerBits, rows);
    if (p_.DICOM_Range == lvdrAdjust) {
      // a and b are the rescaled values that become black and white. Center 1024 and width 4096
      // give trunc(1023.5 - 2047.5) = -1024 and trunc(2047.5 + 1023.5) = 3071.
      const double a = std::trunc(win.Center - 0.5 - (win.Width - 1) / 2);
      const double b = std::trunc((win.Width - 1) / 2 + win.Center - 0.5);
      // a equals b for a width of 1, for example. A span of 2 avoids the division by zero, and
      // each value, clamped to a, then gives 0.
      const double span = b - a == 0 ? 2 : b - a;
      for (int raw = 0; raw < n; ++raw) {
        double f = StoredValue(uint32_t(raw), bs) * slope + icpt;
        f = std::clamp(f, std::min(a, b), std::max(a, b));
        // With that window and an 8-bit top, the value 1023 gives 2047 / 4095 * 255 = 127.47,
        // which is cut to 127.
        double out = std::trunc((f - a) / span * top);
        out = std::clamp(out, 0.0, top);
        lut[size_t(raw)] = uint16_t(mono1 ? top - out : out);
      }
      p_.DICOM_RangeAdjusted = true;
    } else {
      // The samples keep their units; the view gets the window as black and white values.
      const double half = std::ldexp(1.0, bs - 1);
      const double storedTop = std::ldexp(1.0, bs) - 1;
      const bool isSigned = c_.PixelRepresentation != 0;
      const bool transform = isSigned || slope != 1;
      for (int raw = 0; raw < n; ++raw) {
        const int32_t sv = StoredValue(uint32_t(raw), bs);
        double v = sv;
        // MONOCHROME1 turns over within the stored range (for signed values: -1 - v).
        if (containerBits == 16 && mono1) v = isSigned ? -1.0 - sv : storedTop - sv;
        // Signed values are lifted by half the stored range to fit an unsigned container: with 12
        // bits and slope 1, -2048 becomes 0 and 2047 becomes 4095. The intercept is left out here
        // and goes into the offset below.
        if (transform) v = std::trunc((isSigned ? v + half : v) * slope);
        if (containerBits == 8 && mono1) v = top - v;
        lut[size_t(raw)] = uint16_t(std::clamp(v, 0.0, top));
      }
      if (transform) p_.DICOM_RangeAdjusted = true;
      // The offset is what must be added to a rescaled value to reach the sample's scale. For
      // signed data that is (v + half) * slope - (v * slope + icpt) = half * slope - icpt. For
      // unsigned data with intercept -1024 it is 1024, so a center of 40 moves to 1064.
      const double offset = isSigned ? half * slope - icpt : -icpt;
      p_.DICOM_WindowCenterOffset = offset;
      const double centre = win.Center + offset;
      // Center 1064 and width 400 give black 864 and white 1263, which is 400 values with both
      // ends counted.
      bmp_.BlackValue = centre - win.Width * 0.5;
      bmp_.WhiteValue = win.Width * 0.5 + centre - 1;
    }
    for (int y = 0; y < bmp_.Height(); ++y) {
      uint8_t* r = bmp_.GetScanline(y);
      const int w = bmp_.Width();
      if (containerBits == 8) for (int x = 0; x < w; ++x) r[x] = uint8_t(lut[r[x]]);
      else {
        auto* v = reinterpret_cast<uint16_t*>(r);
        for (int x = 0; x < w; ++x) v[x] = lut[v[x]];
      }
    }
  }

  void Grey8(int rows) { ApplyWindow(8, rows); }
  void Grey16(int rows) { ApplyWindow(16, rows); }

  // D4: float samples to 0..1 through the rescale and their own range.
  void Float32(int rows) {
    // Goes over the pixels twice, first to find the range of the rescaled values and then to map
    // them. The window and the strategy setting play no part for floats.
    const double slope = c_.RescaleSlope, icpt = c_.RescaleIntercept;
    double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
    for (int y = 0; y < rows; ++y) {
      const auto* f = reinterpret_cast<const float*>(bmp_.GetScanline(y));
      for (int x = 0; x < bmp_.Width(); ++x) {
        // A NaN or an infinity would spoil the range, so it is skipped here and takes the lowest
        // value in the second pass.
        if (!std::isfinite(f[x])) continue;
        const double v = f[x] * slope + icpt;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    if (lo > hi) lo = hi = 0;
    // An image of one value has no range; the span of 2 avoids dividing by zero and gives 0 for
    // each pixel, or 1 when inverted.
    const double span = hi - lo == 0 ? 2 : hi - lo;
    const bool mono1 = Monochrome1();
    // Blanked rows are converted as well, and the clamp holds their zeros inside the range
    // measured from the rows read.
    for (int y = 0; y < bmp_.Height(); ++y) {
      auto* f = reinterpret_cast<float*>(bmp_.GetScanline(y));
      for (int x = 0; x < bmp_.Width(); ++x) {
        const double v = std::isfinite(f[x]) ? std::clamp(f[x] * slope + icpt, lo, hi) : lo;
        const double n = (v - lo) / span;
        f[x] = float(mono1 ? 1 - n : n);
      }
    }
    p_.DICOM_RangeAdjusted = true;
  }

  TDicomReadContext& c_;
  TLvStream& s_;
  TLvBitmap& bmp_;
  TIOParams& p_;
  int lastPer_ = -1;
  // Set by LocateEncapsulated when the last fragment runs past the end of the stream;
  // DecoderFailed reads it.
  bool truncated_ = false;
  // Fewest whole rows in any short RLE segment. The starting maximum means none was short, and the
  // minimum with the height then gives the full height.
  int64_t shortRows_ = std::numeric_limits<int64_t>::max();
};

}  // namespace

// Publishes the image's parameters first, so a call for parameters alone still gets size, frame
// count and window, and then decodes the selected frame. The context must come from a successful
// DicomReadDataSet, and its stream must still be usable.
void DicomGetImage(TDicomReadContext& c, TLvBitmap* bitmap, bool paramsOnly) {
  TIOParams& p = c.IOParams;
  p.BitsPerSample = c.BitsStored;
  p.SamplesPerPixel = c.SamplesPerPixel;
  p.Width = p.OriginalWidth = c.Width;
  p.Height = p.OriginalHeight = c.Height;
  p.SetImageCount(c.FrameCount);
  p.DICOM_RescaleIntercept = c.RescaleIntercept;
  p.DICOM_RescaleSlope = c.RescaleSlope;
  p.DICOM_WindowCenter = c.WindowCenter;
  p.DICOM_WindowWidth = c.WindowWidth;
  p.DICOM_ContainsImage = c.ImagePos >= 0 || c.ThumbPos >= 0;
  p.DICOM_RangeAdjusted = false;
  // Replaces the count set above, so a file without an image reports 0 frames whatever its data
  // set says.
  if (!p.DICOM_ContainsImage) p.SetImageCount(0);
  // Frames are counted from 0; an index outside the file reads the nearest frame.
  p.SetImageIndex(std::clamp(p.ImageIndex(), 0, std::max(c.FrameCount - 1, 0)));
  if (paramsOnly || !bitmap) return;
  if (!p.DICOM_ContainsImage) {
    bitmap->Assign(TLvBitmap());  // an empty source empties the destination
    c.Progress.Fail(lvlrUnsupported, "The DICOM file holds no image");
    return;
  }
  // Cleared for each decode, because only the mapping that keeps the samples' units sets these
  // again; values of an earlier image would otherwise remain.
  p.DICOM_WindowCenterOffset = 0;
  bitmap->BlackValue = bitmap->WhiteValue = 0;
  if (bitmap->Location() == lvTBitmap) {
    // The legacy storage takes only displayable formats: decode apart, then copy as shown.
    TLvBitmap work;
    work.SetLocation(lvMemory);
    try {
      ImageDecoder(c, work).Run();
    } catch (...) {
      // Hands over what was decoded before the exception, so the caller keeps a part picture just
      // as when decoding goes straight into its bitmap.
      if (!work.IsEmpty()) bitmap->Assign(work);
      throw;
    }
    if (!work.IsEmpty()) {
      bitmap->Assign(work);
      // Black and white carry the window of a grey image that kept its units, so they go along
      // with the pixels.
      bitmap->BlackValue = work.BlackValue;
      bitmap->WhiteValue = work.WhiteValue;
    }
    return;
  }
  ImageDecoder(c, *bitmap).Run();
}
