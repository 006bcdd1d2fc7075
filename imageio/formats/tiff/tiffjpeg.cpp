#include "tiffjpeg.h"

#include <algorithm>
#include <cstring>

#include "../../colorconv.h"
#include "../../sizelimits.h"
#include "tiff.h"

// Hands out the worker returned last, or a new one when none is idle, so the pool grows to the
// number of jobs that decode at the same time. The caller owns the worker until Return.
std::unique_ptr<TTIFFJPEGPage::TWorker> TTIFFJPEGPage::Borrow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<TWorker> w = std::move(idle_.back());
      idle_.pop_back();
      return w;
    }
  }
  // Made after the lock is released, so other jobs do not wait for the construction.
  auto w = std::make_unique<TWorker>();
  w->block.SetLocation(lvMemory);
  return w;
}

// Puts the worker back with its decoder state intact for the next Borrow. A worker that is not
// returned, because decoding threw, is freed by its unique_ptr and a later Borrow makes another.
void TTIFFJPEGPage::Return(std::unique_ptr<TWorker> w) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(w));
}

namespace {

// Copies the decoded block into the page, clipped to it. CMYK blocks hold the inks as the
// file stores them; the container holds 255 minus each.
void CopyBlock(TLvBitmap& block, TLvBitmap& target, int row0, int col0, int rows, int width, int photometric,
               TIOParams* params) {
  // The copy is limited by the decoded picture, the block's nominal size and what is left of the
  // page. A 16-pixel-wide block at column 96 of a page 100 wide copies min(16, 16, 4) = 4 pixels a
  // row.
  const int h = std::min({block.Height(), rows, target.Height() - row0});
  const int w = std::min({block.Width(), width, target.Width() - col0});
  // Zero or negative when the block starts on or past the page's edge; the casts to size_t below
  // rely on this return.
  if (h <= 0 || w <= 0) return;
  const TLvPixelFormat from = block.PixelFormat(), to = target.PixelFormat();
  std::vector<uint8_t> inks;
  for (int y = 0; y < h; ++y) {
    uint8_t* s = block.GetScanline(y);
    uint8_t* d = target.GetScanline(row0 + y);
    if (from == lvCMYK) {
      inks.resize(size_t(w) * 4);
      // The inversion goes into a separate row, so the decoded block keeps its values and both the
      // plain copy and the colour conversion start from the container's form.
      for (size_t i = 0; i < inks.size(); ++i) inks[i] = static_cast<uint8_t>(255 - s[i]);
      if (to == lvCMYK) std::memcpy(d + int64_t(col0) * 4, inks.data(), inks.size());
      else ConvertColorFunction(inks.data(), lvcmsCMYK, d + int64_t(col0) * 3, lvcmsBGR, w, params);
    } else if (from == lv8g && to == lv8g) {
      // Photometric 0 means white is zero, so grey values are flipped: a stored 0 becomes 255.
      for (int x = 0; x < w; ++x) d[col0 + x] = photometric == 0 ? static_cast<uint8_t>(255 - s[x]) : s[x];
    } else if (from == lv24RGB && to == lv24RGB) {
      if (photometric == 0)
        for (int x = 0; x < 3 * w; ++x) d[int64_t(col0) * 3 + x] = static_cast<uint8_t>(255 - s[x]);
      else
        std::memcpy(d + int64_t(col0) * 3, s, size_t(w) * 3);
    } else {
      // Formats that do not pair up are shown as the container shows them.
      std::vector<TRGB> rgb(size_t(block.Width()));
      // RowRGB fills a row of the whole block, so the buffer is sized by the block's width and not
      // by the clipped w.
      block.RowRGB(y, rgb.data());
      if (to == lv24RGB) std::memcpy(d + int64_t(col0) * 3, rgb.data(), size_t(w) * 3);
    }
  }
}

// Decodes a whole JPEG stream in memory into `out`; answers false with the reason.
// With opt.DirectTarget set the rows may go straight there (then *direct is set).
bool DecodeJPEG(TLvStream& s, TLvStream* tables, TLvBitmap& out, TLvJPEGDecompressorSlot* slot, bool keep,
                const TLvJPEGReadOptions& base, TIOParams& p, std::string& message, int* rowsDecoded = nullptr,
                bool* direct = nullptr) {
  TLvJPEGReadOptions opt = base;
  opt.ErrorMessage = &message;
  bool wroteDirect = false;
  opt.WroteDirect = &wroteDirect;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec pr;
  pr.Aborting = &aborting;
  pr.Status = &status;
  out.SetLocation(lvMemory);
  ReadJPEGStream(s, tables, &out, keep, slot, p, pr, opt);
  if (rowsDecoded) *rowsDecoded = status.RowsDecoded >= 0 ? int(status.RowsDecoded) : (aborting ? 0 : p.Height);
  if (aborting && message.empty()) message = status.Message.empty() ? "JPEG data are damaged" : status.Message;
  if (direct) *direct = wroteDirect;
  return !aborting && (wroteDirect || !out.IsEmpty());
}

}  // namespace

bool DecodeTIFFJPEGBlock(TTIFFJPEGPage& page, TLvBitmap& target, const uint8_t* data, size_t n, int row0,
                         int col0, int rows, int width, std::string& message, size_t readableAfter) {
  std::unique_ptr<TTIFFJPEGPage::TWorker> worker = page.Borrow();
  // libjpeg-turbo takes its fast Huffman path only while several kilobytes of data lie
  // ahead in its buffer, so the last ones of a block would go the slow way. A block that
  // ends with its end-of-image marker is handed over with zeros after it: the decoder stops
  // at the marker and never reads them. Where the file's own bytes follow the block, they
  // serve as well.
  const uint8_t* bytes = data;
  size_t length = n;
  constexpr size_t kPad = 8192;
  const bool endsWithEOI = n >= 4 && data[n - 2] == 0xFF && data[n - 1] == 0xD9;
  if (endsWithEOI && readableAfter >= kPad) {
    length = n + kPad;
  } else if (endsWithEOI && n <= (size_t(1) << 20)) {
    std::vector<uint8_t>& padded = worker->padded;
    if (padded.size() < n + kPad) padded.resize(n + kPad);
    std::memcpy(padded.data(), data, n);
    std::memset(padded.data() + n, 0, kPad);
    bytes = padded.data();
    length = n + kPad;
  }
  TLvReadOnlyMemoryStream s(bytes, int64_t(length));
  const bool haveTables = page.tables && !page.tables->empty();
  TLvReadOnlyMemoryStream t(haveTables ? page.tables->data() : nullptr, haveTables ? int64_t(page.tables->size()) : 0);
  TLvJPEGReadOptions opt;
  opt.NativePixelFormat = page.native || page.photometric == 5;
  opt.ReadICC = false;
  opt.ReleaseICC = false;
  opt.ReadMetadata = false;
  opt.ComponentsAreRGB = page.photometric == 2;
  TIOParams& p = worker->params;
  if (!worker->profileSet) {
    if (page.params) p.InputICCProfile = page.params->InputICCProfile;
    worker->profileSet = true;
  }
  // Only the part of the block on the page is decoded; a block whose rows need no change
  // is decoded in place.
  const int wantRows = std::min(rows, target.Height() - row0), wantCols = std::min(width, target.Width() - col0);
  if (wantRows > 0 && wantCols > 0) {
    opt.RowsWanted = wantRows;
    opt.ColumnsWanted = wantCols;
  }
  if (page.photometric != 0 && target.PixelFormat() != lvCMYK && row0 >= 0 && col0 >= 0) {
    opt.DirectTarget = &target;
    opt.DirectCol = col0;
    opt.DirectRow = row0;
    opt.DirectWidth = wantCols;
    opt.DirectHeight = wantRows;
  }
  bool direct = false;
  const bool ok =
      DecodeJPEG(s, haveTables ? &t : nullptr, worker->block, &worker->slot, true, opt, p, message, nullptr, &direct);
  if (ok && !direct) CopyBlock(worker->block, target, row0, col0, rows, width, page.photometric, page.params);
  page.Return(std::move(worker));
  return ok;
}

// Compression 6 is old-style JPEG. An interchange-format offset also marks a page as such, unless
// its compression is 5 (LZW) or 7 (new-style JPEG), where the tag is ignored. A JPEGProc of 2 or
// more, such as 14 for the lossless process, rules the page out in both cases.
bool IsOldStyleJPEG(const TTIFFReaderContext& c) {
  return (c.Compression == 6 || (c.JPEGInterchangeFormat != 0 && c.Compression != 5 && c.Compression != 7)) &&
         c.JPEGProc < 2;
}

namespace {

// Bytes of the file at [pos, pos + n), clipped to the file; empty when pos lies outside.
std::vector<uint8_t> ReadAt(TLvStream& s, int64_t base, int64_t pos, int64_t n) {
  // The result may be shorter than asked for; callers that need an exact length compare its size.
  // An n of 0 gives an empty vector, which is what a Huffman table without values expects.
  std::vector<uint8_t> v;
  int64_t at;
  // Offsets come from the file, so the sum with the base is checked for overflow before it is
  // compared with the size.
  if (pos < 0 || n <= 0 || __builtin_add_overflow(base, pos, &at)) return v;
  const int64_t size = s.Size();
  if (at >= size) return v;
  n = std::min(n, size - at);
  v.resize(size_t(n));
  s.Seek(at, soBeginning);
  // Shrinks the buffer to what was really read; a negative answer from Read counts as nothing.
  v.resize(size_t(std::max<int64_t>(0, s.Read(v.data(), n))));
  return v;
}

// Starts with a start-of-image marker and the next marker.
bool IsWholeStream(const std::vector<uint8_t>& d) { return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

void PutMarker(std::vector<uint8_t>& o, uint8_t m) {
  o.push_back(0xFF);
  o.push_back(m);
}
// The length counts its own two bytes but not the marker. A quantisation table of 64 bytes plus
// its id byte is a payload of 65, written as length 67 (0x00 0x43). Payloads must stay below 65534
// bytes to fit the 16-bit field.
void PutSegment(std::vector<uint8_t>& o, uint8_t m, const std::vector<uint8_t>& payload) {
  PutMarker(o, m);
  const size_t len = payload.size() + 2;
  o.push_back(uint8_t(len >> 8));
  o.push_back(uint8_t(len));
  o.insert(o.end(), payload.begin(), payload.end());
}

// A JPEG stream of one block from the table tags: quantisation tables of 64 bytes, Huffman
// tables of 16 counts and their values, then the block's scan data. Answers false when a
// table does not lie in the file.
bool BuildJPEGFromTables(const TTIFFReaderContext& c, TLvStream& s, int blockW, int blockH,
                         const std::vector<uint8_t>& scan, std::vector<uint8_t>& out) {
  // Writes the segments in the order a decoder needs them: quantisation tables, frame header,
  // Huffman tables, restart interval, scan header, scan data. The number of quantisation tables
  // found also serves as the number of components.
  const int64_t base = c.MainIFD->StreamBase;
  out.clear();
  PutMarker(out, 0xD8);
  PutSegment(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0});
  int comps = 0;
  for (int i = 0; i < 4 && i < 7; ++i) {
    if (c.JPEGQTables[i] <= 0) continue;
    std::vector<uint8_t> q = ReadAt(s, base, c.JPEGQTables[i], 64);
    if (q.size() != 64) return false;
    // The byte in front of a table holds its precision in the upper half (0 for 8 bits) and its id
    // in the lower.
    q.insert(q.begin(), uint8_t(comps));
    PutSegment(out, 0xDB, q);
    ++comps;
  }
  if (comps == 0) return false;
  // The frame header stores height and width in 16 bits each.
  if (blockW < 1 || blockH < 1 || blockW > 65535 || blockH > 65535) return false;
  // The luminance of subsampled YCbCr covers a larger block.
  uint8_t luma = 0x11;
  if (c.PhotometricInterpretation == 6 && comps == 3) {
    // JPEG allows sampling factors from 1 to 4. Subsampling 2 by 2 gives 2 << 4 | 2 = 0x22 for
    // luminance, while the other components stay at 0x11.
    const int h = std::clamp(c.YCbCrSubSampling[0], 1, 4), v = std::clamp(c.YCbCrSubSampling[1], 1, 4);
    luma = uint8_t(h << 4 | v);
  }
  // Sample precision of 8 bits, then height before width, high byte first, then the number of
  // components.
  std::vector<uint8_t> sof = {8, uint8_t(blockH >> 8), uint8_t(blockH), uint8_t(blockW >> 8), uint8_t(blockW),
                              uint8_t(comps)};
  for (int i = 0; i < comps; ++i) {
    sof.push_back(uint8_t(i + 1));
    sof.push_back(i == 0 ? luma : 0x11);
    sof.push_back(uint8_t(i));
  }
  PutSegment(out, 0xC0, sof);
  // Class 0 holds the DC tables and class 1 the AC tables, one of each per component.
  for (int cls = 0; cls < 2; ++cls)
    for (int i = 0; i < comps; ++i) {
      const int32_t off = cls == 0 ? c.JPEGDCTables[i] : c.JPEGACTables[i];
      std::vector<uint8_t> counts = ReadAt(s, base, off, 16);
      if (counts.size() != 16) return false;
      int total = 0;
      for (uint8_t k : counts) total += k;
      // Sixteen counts can add up to 4080, but the symbols are single bytes, so more than 256
      // values cannot be a valid table.
      if (total > 256) return false;
      std::vector<uint8_t> values = ReadAt(s, base, int64_t(off) + 16, total);
      if (int(values.size()) != total) return false;
      std::vector<uint8_t> seg;
      // Class in the upper half, id in the lower: the AC table of the second component gets 0x11.
      seg.push_back(uint8_t(cls << 4 | i));
      seg.insert(seg.end(), counts.begin(), counts.end());
      seg.insert(seg.end(), values.begin(), values.end());
      PutSegment(out, 0xC4, seg);
    }
  if (c.JPEGRestartInterval > 0 && c.JPEGRestartInterval <= 65535)
    PutSegment(out, 0xDD, {uint8_t(c.JPEGRestartInterval >> 8), uint8_t(c.JPEGRestartInterval)});
  std::vector<uint8_t> sos = {uint8_t(comps)};
  for (int i = 0; i < comps; ++i) {
    sos.push_back(uint8_t(i + 1));
    // The DC table id goes into the upper half and the AC id into the lower, so the third
    // component (i = 2) gets 0x22 and uses its own pair.
    sos.push_back(uint8_t(i * 16 + i));
  }
  // Coefficients 0 to 63 with no successive approximation, the fixed values of a baseline scan.
  sos.insert(sos.end(), {0, 63, 0});
  PutSegment(out, 0xDA, sos);
  out.insert(out.end(), scan.begin(), scan.end());
  PutMarker(out, 0xD9);
  return true;
}

}  // namespace

void ReadOldJPEG(TTIFFReaderContext& c, TLvBitmap& Bitmap, TLvStream& Stream, TProgressRec& Progress,
                 TIOParams& Params) {
  const int W = c.ImageWidth, H = c.ImageHeight;
  const int64_t base = c.MainIFD->StreamBase;
  const int64_t size = Stream.Size();
  TLvPixelClaim claim;
  claim.Width = W;
  claim.Height = H;
  claim.BytesPerPixel = 3;
  claim.BytesLeft = size;
  claim.PixelsPerByte = 512;
  if (!LvCheckPixelClaim(claim, Progress)) return;
  TLvJPEGReadOptions opt;
  opt.ReadICC = false;
  opt.ReleaseICC = true;
  opt.ReadMetadata = false;
  opt.InvertCMYK = true;
  opt.ComponentsAreRGB = c.PhotometricInterpretation == 2;
  const bool tables = c.JPEGQTables[0] > 0 && c.JPEGDCTables[0] > 0 && c.JPEGACTables[0] > 0;
  std::string message;

  // Blocks each decoded on their own: strips or tiles that are whole JPEG streams, strips
  // after an interchange-format header, or strips and tiles rebuilt from the table tags.
  const bool tiles = c.TileWidth >= 1 && c.TileLength >= 1 && c.TileOffsets_Num > 0;
  bool streams = false;
  if ((tiles ? c.TileOffsets_Num : c.StripOffsets_Num) > 1) {
    const std::vector<uint8_t> head = ReadAt(Stream, base, (tiles ? c.TileOffsets : c.StripOffsets)[0], 3);
    streams = IsWholeStream(head);
  }
  const bool blockwise = streams ||
                         (c.StripByteCounts_Num > 0 && !tiles && (c.JPEGInterchangeFormat != 0 || tables)) ||
                         (c.JPEGInterchangeFormat == 0 && tables && (tiles || c.StripOffsets_Num > 0));
  if (blockwise) {
    if (!LvAllocateBitmap(Bitmap, W, H, lv24RGB, Progress)) return;
    Bitmap.Fill(0);
    const std::vector<int64_t>& offs = tiles ? c.TileOffsets : c.StripOffsets;
    const std::vector<int64_t>& counts = tiles ? c.TileByteCounts : c.StripByteCounts;
    const int bw = tiles ? c.TileWidth : W, bh = tiles ? c.TileLength : std::max(c.RowsPerStrip, 1);
    const int64_t across = tiles ? (int64_t(W) + bw - 1) / bw : 1;
    const int64_t needed = across * ((int64_t(H) + bh - 1) / bh);
    const int64_t n = std::min<int64_t>(int64_t(offs.size()), needed);
    std::vector<uint8_t> header, firstSegment;
    if (c.JPEGInterchangeFormat != 0 && !tiles) {
      // The interchange-format header cannot be longer than the file.
      header = ReadAt(Stream, base, c.JPEGInterchangeFormat, std::min<int64_t>(c.JPEGInterchangeFormatLength, size));
      if (!offs.empty()) {
        std::vector<uint8_t> head = ReadAt(Stream, base, offs[0], 4);
        if (head.size() == 4 && head[0] == 0xFF) {
          const int len = head[2] << 8 | head[3];
          firstSegment = ReadAt(Stream, base, offs[0], 2 + len);
        }
      }
    }
    int last = 0;
    int64_t badRow = -1;
    for (int64_t i = 0; i < n; ++i) {
      const int row0 = int(tiles ? (i / across) * bh : i * bh), col0 = int(tiles ? (i % across) * bw : 0);
      const int64_t count = i < int64_t(counts.size()) && counts[size_t(i)] > 0 ? counts[size_t(i)] : size;
      std::vector<uint8_t> data = ReadAt(Stream, base, offs[size_t(i)], count);
      std::vector<uint8_t> jpeg;
      if (IsWholeStream(data)) {
        // A block of its own start of image needs no header: one put before it would be
        // decoded in its place.
        jpeg = std::move(data);
      } else if (!header.empty()) {
        jpeg = header;
        if (i > 0) jpeg.insert(jpeg.end(), firstSegment.begin(), firstSegment.end());
        jpeg.insert(jpeg.end(), data.begin(), data.end());
      } else if (!BuildJPEGFromTables(c, Stream, bw, tiles ? bh : std::min(bh, H - row0), data, jpeg)) {
        Progress.Fail(lvlrInvalidData, "The JPEG tables do not lie in the file");
        return;
      }
      TLvReadOnlyMemoryStream js(jpeg.data(), int64_t(jpeg.size()));
      TLvBitmap block;
      TIOParams jp;
      // A strip's rows past the page are not needed (the last strip holds fewer).
      opt.MaxRows = tiles ? -1 : std::min(bh, H - row0);
      int rows = 0;
      std::string why;
      const bool ok = DecodeJPEG(js, nullptr, block, nullptr, false, opt, jp, why, &rows);
      // A strip that gave more than half its rows counts as read.
      if (!block.IsEmpty()) CopyBlock(block, Bitmap, row0, col0, bh, bw, c.PhotometricInterpretation, &Params);
      if (!ok && !(rows > bh / 2) && badRow < 0) {
        badRow = row0;
        message = why;
      }
      if (!ReportProgress(Progress, int((i + 1) * 100 / std::max<int64_t>(n, 1)), last)) return;
    }
    if (n < needed && badRow < 0) {
      badRow = n * bh;
      message = "Strips of the page are missing";
    }
    if (badRow >= 0) Progress.FailIncomplete(message.empty() ? "JPEG data are damaged" : message, badRow, H);
    return;
  }

  // One JPEG stream for the whole page.
  int64_t start = c.JPEGInterchangeFormat != 0 ? c.JPEGInterchangeFormat : c.StripOffsets_Num > 0 ? c.StripOffsets[0] : -1;
  int64_t at;
  if (start <= 0 || __builtin_add_overflow(base, start, &at) || at >= size) {
    Progress.Fail(lvlrInvalidData, "The old-style JPEG data do not lie in the file");
    return;
  }
  Stream.Seek(at, soBeginning);
  const int64_t len = JPEGStreamLength(Stream);
  if (len <= 0 || len > size - at) {
    Progress.Fail(lvlrIncomplete, "The old-style JPEG data end early");
    return;
  }
  std::vector<uint8_t> bytes = ReadAt(Stream, base, start, len);
  TLvReadOnlyMemoryStream js(bytes.data(), int64_t(bytes.size()));
  TLvBitmap whole;
  TIOParams jp;
  if (!DecodeJPEG(js, nullptr, whole, nullptr, false, opt, jp, message)) {
    Progress.Fail(lvlrInvalidData, message);
    return;
  }
  if (!LvAllocateBitmap(Bitmap, W, H, lv24RGB, Progress)) return;
  Bitmap.Fill(0);
  CopyBlock(whole, Bitmap, 0, 0, H, W, c.PhotometricInterpretation, &Params);
  if (whole.Width() < W || whole.Height() < H) Progress.FailIncomplete("The JPEG picture is smaller than the page", whole.Height(), H);
}
