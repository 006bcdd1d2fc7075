// Photoshop documents: the header, the colour table, the image resources, the merged
// picture and the load step that chooses between the merged picture and the layers.
#include "psd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../../byteorder.h"
#include "../../colorconv.h"
#include "../../loadcontext.h"
#include "../../settings.h"
#include "../../sizelimits.h"
#include "../jpeg.h"
#include "../../metadata/exif.h"
#include "psd_internal.h"

namespace lvpsd {
namespace {

// ---- header

bool ReadHeader(TContext& c) {
  // The signature, version, channel count, sides, depth and mode are picked out of one fixed
  // 26-byte block, so the read ends exactly at the colour mode section. Bytes 6 to 11 are not
  // looked at.
  uint8_t h[26];
  if (!c.in.Get(h, 26)) {
    c.progress.Fail(lvlrInvalidData, "The file is too short for a Photoshop header");
    return false;
  }
  if (std::memcmp(h, "8BPS", 4) != 0) {
    c.progress.Fail(lvlrInvalidData, "Not a Photoshop document: the signature is not 8BPS");
    return false;
  }
  THeader& hd = c.header;
  // All numbers in the format are big-endian. The version comes first because Large(), used below
  // for the side limit and later for the row table's entry size, concerns the large document
  // variant.
  hd.Version = LvLoadU16BE(h + 4);
  hd.Channels = LvLoadU16BE(h + 12);
  hd.Rows = LvLoadU32BE(h + 14);
  hd.Columns = LvLoadU32BE(h + 18);
  hd.Depth = LvLoadU16BE(h + 22);
  hd.Mode = LvLoadU16BE(h + 24);
  if (hd.Version != 1 && hd.Version != 2) {
    c.progress.Fail(lvlrUnsupported, "Photoshop document version " + std::to_string(hd.Version) + " is not read");
    return false;
  }
  if (hd.Channels < 1 || hd.Channels > 24) {
    c.progress.Fail(lvlrInvalidData, "The header gives " + std::to_string(hd.Channels) + " channels (1 to 24 are allowed)");
    return false;
  }
  // This admits depths from 1 to 16, and 32, even where no pixel format matches. FormatFor makes
  // the real choice in ReadMerged, so the parameters of such a document can still be listed.
  if (hd.Depth < 1 || (hd.Depth > 16 && hd.Depth != 32)) {
    c.progress.Fail(lvlrInvalidData, "The header gives " + std::to_string(hd.Depth) + " bits a channel");
    return false;
  }
  if (hd.Mode >= 10) {
    c.progress.Fail(lvlrInvalidData, "The header gives colour mode " + std::to_string(hd.Mode));
    return false;
  }
  // Only the sides are claimed here, since the compression is not known yet. ReadMerged makes a
  // second claim with bytes per pixel and the bytes left, before it allocates anything.
  TLvPixelClaim claim;
  claim.Width = hd.Columns;
  claim.Height = hd.Rows;
  claim.MaxSide = hd.Large() ? kMaxSidePSB : kMaxSidePSD;
  return LvCheckPixelClaim(claim, c.progress);
}

// Must run before ReadResources: the 96 dpi set here is a default that a resolution resource then
// replaces. Width and Height are also what DocumentPlacement later takes as the document's size.
void FillHeaderParams(TContext& c) {
  TIOParams& p = c.params;
  p.SetImageCount(1);
  p.Width = p.OriginalWidth = int(c.header.Columns);
  p.Height = p.OriginalHeight = int(c.header.Rows);
  p.BitsPerSample = c.header.Depth;
  p.SamplesPerPixel = c.header.Channels;
  p.UpdateDpi(96, 96);
}

// ---- colour mode data

bool ReadColorModeData(TContext& c) {
  uint32_t len;
  // The length is widened to 64 bits before the comparison, so a value above the signed 32-bit
  // range still counts as too long rather than negative.
  if (!c.in.U32(len) || int64_t(len) > c.in.Left()) {
    c.progress.Fail(lvlrInvalidData, "The colour mode data run past the end of the file");
    return false;
  }
  const int64_t end = c.in.Pos() + len;
  // Only a table of exactly 768 bytes is taken as a palette. Data of another length are skipped
  // and the colour map stays as it was, which ReadMerged answers with a grey ramp.
  if (len == 768) {
    uint8_t t[768];
    if (!c.in.Get(t, 768)) return false;
    c.colormap.resize(256);
    // The file stores 256 reds, then 256 greens, then 256 blues, while TRGB is filled blue first.
    // Entry 5 is thus built from bytes 517, 261 and 5.
    for (int i = 0; i < 256; ++i) c.colormap[i] = TRGB{t[512 + i], t[256 + i], t[i]};
  }
  // Seeking to the stated end, whatever was used of the data, keeps the next section's start
  // right.
  c.in.Seek(end);
  return true;
}

// ---- image resources

void ReadThumbnail(TContext& c, const std::vector<uint8_t>& d, TLvBitmap* merged) {
  // The JPEG stream starts after a 28-byte header of the resource; anything shorter has no picture
  // to decode.
  if (d.size() < 28) return;
  TLvReadOnlyMemoryStream js(d.data() + 28, int64_t(d.size() - 28));
  TLvBitmap& thumb = c.params.EXIF_Bitmap.Create();
  thumb.SetLocation(lvMemory);
  TIOParams tp;
  // The thumbnail gets its own abort flag, progress record and parameters. A damaged one therefore
  // costs only a warning and does not abort the document or overwrite its parameters.
  bool aborting = false;
  TProgressRec tprog;
  InitProgress(tprog, nullptr, &aborting, nullptr);
  TLvJPEGReadOptions opt;
  opt.ReadMetadata = false;
  ReadJPEGStream(js, nullptr, &thumb, false, nullptr, tp, tprog, opt);
  if (aborting || thumb.IsEmpty()) {
    c.params.EXIF_Bitmap.reset();
    c.progress.Warn("The thumbnail resource could not be decoded");
    return;
  }
  // When the caller asked for the thumbnail, it becomes the result. The flag set here makes
  // ReadDocument skip both the layers' pixels and the merged picture, which would otherwise
  // replace it.
  if (c.params.GetThumbnail && merged) {
    merged->Assign(thumb);
    c.thumbnailLoaded = true;
  }
}

// Takes one whole resource and stores what it holds in the parameters or the context. Each case
// checks the size it needs itself, because d may have any length, zero included. An id handled
// here must also be listed in IsWanted, or its data never arrive.
void HandleResource(TContext& c, uint32_t id, const std::vector<uint8_t>& d, TLvBitmap* merged) {
  TIOParams& p = c.params;
  switch (id) {
    case 1005:
      if (d.size() >= 16) {
        // Both resolutions are 16.16 fixed point, at offsets 0 and 8, and the fraction is dropped:
        // 0x00480000 / 65536 gives 72, and 72.9 would also give 72.
        double x = std::trunc(LvLoadU32BE(d.data()) / 65536.0), y = std::trunc(LvLoadU32BE(d.data() + 8) / 65536.0);
        p.UpdateDpi(x, y);
      }
      break;
    case 1028:
      p.IPTC_Info.LoadFromStandardBuffer(d.data(), int64_t(d.size()));
      break;
    case 1036:
      ReadThumbnail(c, d, merged);
      break;
    case 1039:
      p.InputICCProfile = d;
      c.hasICC = true;
      break;
    case 1047:
      // The index is only kept here. ReadMerged uses it for indexed documents alone, and only when
      // it lies between 0 and 255.
      if (d.size() >= 2) c.transpIndex = LvLoadU16BE(d.data());
      break;
    case 1057:
      // Byte 4, after a four-byte version number, tells whether the merged picture is a real one.
      // Zero makes ReadDocument decode all layers instead of relying on the merged data.
      if (d.size() >= 5) p.PSD_HasMergedImage = d[4] != 0;
      else c.progress.Warn("The version information resource is too short to read");
      break;
    case 1058:
      if (p.GetMetaData && !d.empty()) {
        // The block may or may not begin with the six-byte Exif marker of JPEG files; it is
        // stepped over so that LoadEXIFBlock gets the data in the same form either way.
        size_t skip = d.size() >= 6 && std::memcmp(d.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
        // The resolution is saved and put back around the EXIF read, so that the EXIF block's own
        // values do not displace the one set from the header default or resource 1005.
        int dx = p.DpiX(), dy = p.DpiY();
        if (LoadEXIFBlock(d.data() + skip, d.size() - skip, p)) p.UpdateDpi(dx, dy);
      }
      break;
    case 1060:
      p.XMP_Info.assign(reinterpret_cast<const char*>(d.data()), d.size());
      break;
    default:
      break;
  }
}

// Decides which resources are read into memory at all; the others are passed over by a seek. Keep
// it in step with the cases of HandleResource.
bool IsWanted(uint32_t id) {
  return id == 1005 || id == 1028 || id == 1036 || id == 1039 || id == 1047 || id == 1057 || id == 1058 ||
         id == 1060;
}

// Walks the resource blocks and always leaves the stream at the section's end once the length has
// proved valid. Damage inside the section merely stops the walk and still returns true, since the
// picture can be read without the remaining resources.
bool ReadResources(TContext& c, TLvBitmap* merged) {
  uint32_t len;
  if (!c.in.U32(len) || int64_t(len) > c.in.Left()) {
    c.progress.Fail(lvlrInvalidData, "The image resources run past the end of the file");
    return false;
  }
  const int64_t end = c.in.Pos() + len;
  // Twelve bytes is the smallest block: signature 4, id 2, an empty padded name 2 and the data
  // size 4.
  while (c.in.Pos() + 12 <= end) {
    uint8_t sig[4];
    uint32_t id, nameLen;
    if (!c.in.Get(sig, 4) || std::memcmp(sig, "8BIM", 4) != 0 || !c.in.U16(id) || !c.in.U8(nameLen)) break;
    // The name and its length byte take an even number of bytes.
    int64_t skip = nameLen + ((nameLen + 1) & 1);
    // The padded name and the size field after it must still lie inside the section. An empty name
    // gives skip 0 + 1 = 1, a name of three bytes gives 3 + 0 = 3.
    if (c.in.Pos() + skip + 4 > end) break;
    c.in.Seek(c.in.Pos() + skip);
    uint32_t size;
    if (!c.in.U32(size)) break;
    const int64_t dataAt = c.in.Pos();
    // Checked before the buffer is made, so a false size cannot ask for more memory than the
    // section has bytes.
    if (int64_t(size) > end - dataAt) {
      c.progress.Warn("Image resource " + std::to_string(id) + " runs past its section; the rest are skipped");
      break;
    }
    if (IsWanted(id)) {
      std::vector<uint8_t> d(size);
      if (!c.in.Get(d.data(), size)) break;
      HandleResource(c, id, d, merged);
    }
    // Resource data are padded to an even size.
    c.in.Seek(dataAt + size + (size & 1));
  }
  c.in.Seek(end);
  return true;
}

// ---- merged picture

double BytesPerPixelOf(TLvPixelFormat f) { return BitCountOf(f) / 8.0; }

// The merged data of a document: compression, then (PackBits) the row byte counts of every
// channel, then the channels one after another.
bool ReadMerged(TContext& c, TLvBitmap& bmp) {
  // Decodes into bmp and returns true only if every row came whole. On false, bmp may still hold
  // the rows placed so far, so callers judge by whether it is empty as well as by the result.
  const THeader& h = c.header;
  const TLvPixelFormat format = FormatFor(h.Depth, h.Mode);
  if (format == lvNull) {
    c.progress.Fail(lvlrUnsupported, "Photoshop documents in " + ModeName(h.Mode) + " mode with " +
                                         std::to_string(h.Depth) + " bits a channel are not read");
    return false;
  }
  uint32_t comp;
  if (!c.in.U16(comp)) {
    c.progress.FailIncomplete("The file ends before the merged picture", 0, h.Rows);
    return false;
  }
  if (comp > kZipPredicted) {
    c.progress.Fail(lvlrUnsupported, "Merged picture compression " + std::to_string(comp) + " is not read");
    return false;
  }
  const int W = int(h.Columns), H = int(h.Rows);
  const int colours = ColourChannelsFor(h.Mode);
  // A channel beyond the colour channels is taken as transparency, except in indexed and 1-bit
  // documents. An 8-bit RGB document with 4 channels thus has alpha, one with 3 has not.
  const bool alpha = h.Mode != kModeIndexed && h.Depth != 1 && h.Channels > colours;
  const bool indexAlpha = h.Mode == kModeIndexed && c.transpIndex >= 0 && c.transpIndex <= 255;
  // Only the first channels are decoded: the colours and at most one alpha. For RGB with 6
  // channels that is 4; the other two still count in the row table and in the size estimate.
  const int used = std::min(h.Channels, colours + (alpha ? 1 : 0));

  TLvPixelClaim claim;
  claim.Width = W;
  claim.Height = H;
  claim.MaxSide = h.Large() ? kMaxSidePSB : kMaxSidePSD;
  claim.BytesPerPixel = BytesPerPixelOf(format) + ((alpha || indexAlpha) ? 1 : 0);
  claim.BytesLeft = c.in.Left();
  // The claim weighs the sides against the bytes left. For 8-bit RGB one raw byte covers 8 / 24, a
  // third of a pixel. PackBits can turn 2 bytes into 128, hence the factor 64, giving about 21
  // pixels a byte.
  const double rawPixelsPerByte = 8.0 / (double(h.Depth) * h.Channels);
  claim.PixelsPerByte = rawPixelsPerByte * (comp == kRaw ? 1 : comp == kPackBits ? 64 : kLvDeflateMaxRatio);
  if (!LvCheckPixelClaim(claim, c.progress)) return false;
  if (!LvAllocateBitmap(bmp, W, H, format, c.progress)) return false;
  if (format == lv8p) {
    // Entries that the colour table does not supply become grey levels equal to their index, so an
    // indexed picture without a table still shows.
    for (int i = 0; i < 256; ++i) bmp.SetPalette(i, i < int(c.colormap.size()) ? c.colormap[i] : TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
  }
  TLvBitmap* a = (alpha || indexAlpha) ? bmp.AlphaChannel() : nullptr;
  if (a) a->Full = false;

  std::vector<TRowTarget> targets(static_cast<size_t>(used));
  for (int ch = 0; ch < used; ++ch) {
    // One channel may feed several places, which is why the row loops walk a list. The alpha plane
    // and the transparent index go in too, for an index channel that also yields coverage.
    targets[size_t(ch)].places = PlacementsFor(h.Depth, h.Mode, ch, bmp, a, c.transpIndex);
    targets[size_t(ch)].width = W;
  }

  const int64_t rb = RowBytes(W, h.Depth);
  int64_t done = 0;
  const int64_t total = int64_t(used) * H;
  int rowsDecoded = H;

  if (comp == kZip || comp == kZipPredicted) {
    // One stream for all channels, in order: read out row by row.
    TInflater z(c.in.Stream(), c.in.Left());
    std::vector<uint8_t> row(static_cast<size_t>(rb)), scratch;
    // Channels after the used ones come last in the stream, so they are simply never inflated.
    for (int ch = 0; ch < used && rowsDecoded == H; ++ch) {
      for (int y = 0; y < H; ++y) {
        // Channels come one after another: rows above the first short one are whole in all.
        if (!z.Read(row.data(), row.size())) rowsDecoded = std::min(rowsDecoded, y);
        // Prediction is undone on the whole row before it is placed, because the stored values are
        // differences and not samples.
        if (comp == kZipPredicted) UnpredictRow(row.data(), W, h.Depth, scratch);
        for (const TPlacement& p : targets[size_t(ch)].places) PlaceRow(p, row.data(), W, y);
        if (!Advance(c, ++done, total)) return false;
      }
    }
  } else {
    std::vector<TRowTask> tasks;
    tasks.reserve(size_t(used) * H);
    if (comp == kRaw) {
      const int64_t start = c.in.Pos();
      // Raw rows have a fixed length, so each offset is computed. With rows of 10 bytes and H = 4,
      // row 2 of channel 1 starts at (1 * 4 + 2) * 10 = 60 bytes after the start.
      for (int ch = 0; ch < used; ++ch)
        for (int y = 0; y < H; ++y)
          tasks.push_back({start + (int64_t(ch) * H + y) * rb, uint32_t(rb), y, ch});
    } else {
      // Row byte counts take four bytes in large documents and two otherwise. The table covers all
      // channels of the file, not just the used ones, and the row data begin only after all of it.
      const int wide = h.Large() ? 4 : 2;
      const int64_t tableBytes = int64_t(h.Channels) * H * wide;
      if (tableBytes > c.in.Left()) {
        c.progress.FailIncomplete("The file ends inside the merged picture's row table", 0, H);
        return false;
      }
      std::vector<uint8_t> table(static_cast<size_t>(tableBytes));
      if (!c.in.Get(table.data(), tableBytes)) return false;
      // Packed rows have no offsets of their own, so each start is the sum of the counts before
      // it. Counts of 20, 35 and 12 put the rows at 0, 20 and 55 from the end of the table.
      int64_t at = c.in.Pos();
      for (int ch = 0; ch < h.Channels; ++ch)
        for (int y = 0; y < H; ++y) {
          const uint8_t* e = table.data() + (int64_t(ch) * H + y) * wide;
          uint32_t n = wide == 2 ? LvLoadU16BE(e) : LvLoadU32BE(e);
          if (ch < used) tasks.push_back({at, n, y, ch});
          at += n;
        }
    }
    // Every used channel gets the same packed flag, since the merged picture has one compression
    // for all. The rows carry their own offsets and targets, so they need not be read in sequence.
    TRowDecodeResult r = DecodeRows(c, tasks, targets, std::vector<bool>(size_t(used), comp == kPackBits), done, total);
    if (r.cancelled) return false;
    // A row is whole only if every channel has it, so the smallest first short row counts: 80, 100
    // and 95 give 80.
    for (int s : r.firstShort) rowsDecoded = std::min(rowsDecoded, s);
  }
  if (rowsDecoded < H) {
    c.progress.FailIncomplete("The merged picture ends early", rowsDecoded, H);
    return false;
  }
  return true;
}

// Where a bitmap of these formats may live in legacy storage as it is.
bool LegacyHolds(TLvPixelFormat f) {
  return f == lv1g || f == lv8p || f == lv8g || f == lv24RGB || f == lv32RGB;
}

// Names the sample layout of a source row for the colour conversion in DeliverFormat. 24-bit rows
// lie blue first in memory, hence lvcmsBGR; formats not listed are passed as lvcmsRGB.
TLvCMSColorSpace SpaceOf(TLvPixelFormat f) {
  switch (f) {
    case lv24RGB: return lvcmsBGR;
    case lvCMYK: return lvcmsCMYK;
    case lvCIELab: return lvcmsCIELab;
    case lv8g: return lvcmsGray8;
    case lv16g: return lvcmsGray16;
    case lv48RGB: return lvcmsRGB48;
    default: return lvcmsRGB;
  }
}

}  // namespace

// Brings a decoded bitmap to 24-bit colour in place, through the file's profile if possible and by
// plain conversion otherwise. Empty and 1-bit bitmaps stay as they are, and so does everything
// when the caller asked for the native format.
void DeliverFormat(TContext& c, TLvBitmap& bmp) {
  const TLvPixelFormat f = bmp.PixelFormat();
  if (bmp.IsEmpty() || f == lv1g) return;
  TIOParams& p = c.params;
  if (p.NativePixelFormat) return;
  // Palette bitmaps are left out because their pixels are indexes, not colours a profile could
  // convert.
  bool cms = c.hasICC && LvGlobalSettings().EnableCMS && f != lv8p;
  if (cms) {
    TLvICC icc;
    // A profile that does not load, or is already marked as applied, drops the picture to the
    // plain conversion below instead of failing the read.
    cms = icc.LoadFromBuffer(p.InputICCProfile) && !icc.Applied;
  }
  if (!cms) {
    if (f != lv24RGB) bmp.SetPixelFormat(lv24RGB);
    return;
  }
  // Through the file's profile, a row at a time.
  const int w = bmp.Width(), h = bmp.Height();
  TLvBitmap out;
  out.SetLocation(lvMemory);
  if (!out.Allocate(w, h, lv24RGB)) {
    // Without memory for a second bitmap the picture is still delivered, only without its profile.
    bmp.SetPixelFormat(lv24RGB);
    return;
  }
  std::vector<uint8_t> row(size_t(bmp.RowLen()));
  for (int y = 0; y < h; ++y) {
    std::memcpy(row.data(), bmp.GetScanline(y), row.size());
    ConvertColorFunction(row.data(), SpaceOf(f), out.GetScanline(y), lvcmsBGR, w, &p);
  }
  // The row conversion handles colour only. The alpha channel has to be carried over before bmp is
  // replaced, or it would be lost.
  if (bmp.HasAlphaChannel()) out.AlphaChannel()->Assign(*bmp.AlphaChannel());
  bmp.Assign(out);
}

}  // namespace lvpsd

using namespace lvpsd;

namespace {

// What ReadDocument did, for LoadPSD to choose its after-steps by. The flags are not exclusive: a
// merged picture that ends early sets both mergedRead and failed.
struct TReadOutcome {
  bool allLayers = false;  // every layer was decoded in full (else at most one, for its coverage)
  bool mergedRead = false;
  bool failed = false;
  bool thumbnail = false;
  TLayerSection section;
};

// Photoshop keeps the merged picture of a document with transparency matted with white;
// the colours under partial cover are freed from it here.
void UnblendFromWhite(TLvBitmap& bmp) {
  if (bmp.PixelFormat() != lv24RGB || !bmp.HasAlphaChannel()) return;
  TLvBitmap& a = *bmp.AlphaChannel();
  for (int y = 0; y < bmp.Height(); ++y) {
    uint8_t* p = bmp.GetScanline(y);
    const uint8_t* al = a.GetScanline(y);
    for (int x = 0; x < bmp.Width(); ++x) {
      const int v = al[x];
      // Fully clear pixels have no colour to recover and would divide by zero; opaque ones contain
      // no white.
      if (v == 0 || v == 255) continue;
      for (int k = 0; k < 3; ++k) {
        // Solves stored = colour * v / 255 + (255 - v) for the colour, with v / 2 added for
        // rounding. With v = 128 and a stored 191: (48705 - 32385 + 64) / 128 = 128. Stored values
        // darker than the matte allows come out negative and are clamped to 0.
        const int c = (int(p[3 * x + k]) * 255 - 255 * (255 - v) + v / 2) / v;
        p[3 * x + k] = uint8_t(std::clamp(c, 0, 255));
      }
    }
  }
}

// Reads the sections in file order, since each one starts where the last ended, and decides from
// the request and the resources which pixels to decode. Without Bitmap and Layers it only fills
// the parameters.
TReadOutcome ReadDocument(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& p,
                          std::vector<std::unique_ptr<TLvImageLayer>>* Layers, bool LoadLayers,
                          TProgressRec& Progress) {
  TReadOutcome out;
  TContext c(Stream, p, Progress);
  if (const uint8_t* m = LvStreamMemory(Stream)) c.memory = m;
  // The parameters may carry results of an earlier read, so they are reset first. The merged
  // picture is assumed present, because a file without resource 1057 says nothing about it.
  p.PSD_Layers.clear();
  p.PSD_HasMergedImage = true;
  p.PSD_HasPremultipliedAlpha = false;
  ReportProgress(Progress, 0, c.lastPercent);
  if (!ReadHeader(c)) {
    out.failed = true;
    return out;
  }
  FillHeaderParams(c);
  if (!ReadColorModeData(c) || !ReadResources(c, Bitmap)) {
    out.failed = true;
    return out;
  }
  out.thumbnail = c.thumbnailLoaded;
  if (!Bitmap && !Layers) {
    // The parameter probe: the layer records are listed, their pixels are not read.
    ReadLayerSection(c, nullptr, false, out.section);
    return out;
  }
  const bool selecting = !p.PSD_SelectLayer.empty();
  // All layers are decoded when they are wanted, when one is to be selected, or when there is no
  // real merged picture to show. Otherwise the merged picture suffices, with at most one layer's
  // coverage.
  const bool all = (LoadLayers || selecting || !p.PSD_HasMergedImage) && !c.thumbnailLoaded;
  out.allLayers = all;
  // Kept so that the layer section can be read a second time if the merged data turn out to be
  // missing.
  const int64_t sectionAt = c.in.Pos();
  if (!ReadLayerSection(c, c.thumbnailLoaded ? nullptr : Layers, all, out.section)) {
    out.failed = true;
    return out;
  }
  const bool haveLayers = Layers && !Layers->empty();
  // The merged picture is skipped when layers will stand in for it. If the file says it has none
  // but no layers were found either, it is read anyway as the only picture left.
  const bool wantMerged = Bitmap && !c.thumbnailLoaded && !selecting && !(LoadLayers && haveLayers) &&
                          (p.PSD_HasMergedImage || !haveLayers);
  if (!wantMerged) return out;
  // Fewer than two bytes cannot even hold the compression field.
  if (c.in.Left() < 2 && out.section.present) {
    // Saved without its merged data: the load step composes the layers.
    p.PSD_HasMergedImage = false;
    // The first pass took no full layer pixels, so its results are dropped and the section is read
    // again in full. Both lists are cleared first, or every layer would appear twice.
    if (Layers && !all) {
      Layers->clear();
      p.PSD_Layers.clear();
      c.in.Seek(sectionAt);
      out.allLayers = true;
      if (!ReadLayerSection(c, Layers, true, out.section)) out.failed = true;
    }
    return out;
  }
  // Legacy storage holds only some formats: decode elsewhere and copy.
  TLvBitmap* target = Bitmap;
  TLvBitmap spare;
  const TLvPixelFormat f = FormatFor(c.header.Depth, c.header.Mode);
  const bool elsewhere = Bitmap->Location() == lvTBitmap && f != lvNull && !LegacyHolds(f);
  if (elsewhere) {
    spare.SetLocation(lvMemory);
    target = &spare;
  }
  bool ok = ReadMerged(c, *target);
  // Tested on the bitmap and not on ok, so that a picture cut short is still converted and
  // delivered. White is removed after the conversion because UnblendFromWhite works on 24-bit
  // pixels only.
  if (!target->IsEmpty()) {
    DeliverFormat(c, *target);
    if (p.PSD_HasPremultipliedAlpha) UnblendFromWhite(*target);
  }
  if (elsewhere && !target->IsEmpty()) Bitmap->Assign(*target);
  out.mergedRead = !target->IsEmpty();
  if (!ok) out.failed = true;
  return out;
}

// The document's transparency is its one layer's, placed where the layer stands. With
// `plane` the layer's bitmap is its coverage (or, empty, an opaque rectangle of the layer's
// ResizedWidth x ResizedHeight); else its alpha channel is.
void AlphaFromLayer(TLvBitmap& bmp, TLvImageLayer& layer, TLvImageLayer* mask, bool plane) {
  const int w = bmp.Width(), h = bmp.Height();
  TLvBitmap& lb = layer.Bitmap();
  const int lw = plane && lb.IsEmpty() ? layer.ResizedWidth : lb.Width();
  const int lh = plane && lb.IsEmpty() ? layer.ResizedHeight : lb.Height();
  // Three cases result: a coverage plane or alpha channel to copy from, no plane meaning opaque
  // within lw x lh, and outside that rectangle always clear.
  TLvBitmap* la = plane ? (lb.IsEmpty() ? nullptr : &lb) : (lb.HasAlphaChannel() ? lb.AlphaChannel() : nullptr);
  const bool masked = mask && mask->MaskEnabled;
  // An opaque layer over the whole document leaves it opaque.
  if (!la && !masked && layer.PosX <= 0 && layer.PosY <= 0 && int64_t(layer.PosX) + lw >= w &&
      int64_t(layer.PosY) + lh >= h)
    return;
  TLvBitmap& a = *bmp.AlphaChannel();
  for (int y = 0; y < h; ++y) {
    uint8_t* d = a.GetScanline(y);
    // Layer positions come from the file and may be negative or large, so the offsets are taken in
    // 64 bits.
    const int64_t ly = int64_t(y) - layer.PosY;
    const bool inside = ly >= 0 && ly < lh;
    const uint8_t* s = inside && la ? la->GetScanline(int(ly)) : nullptr;
    const uint8_t* m = nullptr;
    if (masked) {
      const int64_t my = int64_t(y) - mask->PosY;
      if (my >= 0 && my < mask->Height()) m = mask->Bitmap().GetScanline(int(my));
    }
    for (int x = 0; x < w; ++x) {
      const int64_t lx = int64_t(x) - layer.PosX;
      // Each alpha value is written anew, so whatever the merged picture's own alpha channel held
      // is replaced.
      int v = inside && lx >= 0 && lx < lw ? (s ? s[lx] : 255) : 0;
      if (masked && v) {
        const int64_t mx = int64_t(x) - mask->PosX;
        // Outside its rectangle the mask has one fixed value, and inversion applies to that value
        // too. Coverage 200 under a mask value of 128 becomes 200 * 128 / 255 = 100.
        int mv = (m && mx >= 0 && mx < mask->Width()) ? m[mx] : mask->MaskOutside;
        if (mask->MaskInverted) mv = 255 - mv;
        v = v * mv / 255;
      }
      d[x] = uint8_t(v);
    }
  }
  a.Full = false;
}

// Places layers relative to the document's full size. It reads Width and Height from the
// parameters, so the header must have been read before.
TLvLayerPlacement DocumentPlacement(const TIOParams& p, bool replace) {
  TLvLayerPlacement how;
  how.Kind = TLvLayerPlacement::lvlpDocument;
  how.Replace = replace;
  how.DocWidth = p.Width;
  how.DocHeight = p.Height;
  return how;
}

}  // namespace

// The outcome is dropped here: callers learn of failures through Progress and of results through
// Bitmap, Layers and IOParams.
void ReadPSDStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   std::vector<std::unique_ptr<TLvImageLayer>>* Layers, bool LoadLayers, TProgressRec& Progress) {
  ReadDocument(Stream, Bitmap, IOParams, Layers, LoadLayers, Progress);
}

// Runs ReadDocument once and then finishes in one of four ways, tried in this order: layers handed
// to the view, one selected layer, the merged picture, or the layers composed into one bitmap.
void LoadPSD(TLvLoadContext& ctx) {
  TIOParams& p = ctx.Params;
  if (ctx.ParamsOnly || !ctx.Bitmap) {
    ReadDocument(ctx.Stream, nullptr, p, nullptr, false, ctx.Progress);
    return;
  }
  const bool toView = p.PSD_LoadLayers && ctx.ViewLayers;
  std::vector<std::unique_ptr<TLvImageLayer>> layers;
  TReadOutcome o = ReadDocument(ctx.Stream, ctx.Bitmap, p, &layers, toView, ctx.Progress);
  // A thumbnail is already in the bitmap. A failed read goes on only if it left layers, since
  // those can still be shown.
  if (o.thumbnail || (o.failed && layers.empty())) return;
  // A file that ends inside its layers has lost their rest and the merged picture after them:
  // what was read is shown, and the read counts as cut short.
  auto cutShort = [&] {
    // Skipped if the read has already failed, so that the first error is the one reported.
    if (o.section.cutShort && !o.failed)
      ctx.Progress.FailIncomplete("The file ends inside the layer data; the layers are shown as far as they came", 0, 0);
  };
  if (toView && !layers.empty()) {
    ctx.Layers = std::move(layers);
    ctx.LayersFound = true;
    ctx.LayersPlace = DocumentPlacement(p, p.PSD_ReplaceLayers);
    cutShort();
    return;
  }
  if (!p.PSD_SelectLayer.empty()) {
    // The chosen layer alone, at its own size.
    if (layers.empty()) {
      if (!o.failed) ctx.Progress.Fail(lvlrInvalidData, "The document has no layer named \"" + p.PSD_SelectLayer + "\"");
      return;
    }
    TLvImageLayer& l = *layers.front();
    ctx.Bitmap->Assign(l.Bitmap());
    // A layer's mask, if it has one, follows it directly in the list.
    if (layers.size() > 1 && layers[1]->IsMask) {
      TLvImageLayer at;  // the layer placed at the origin, for its mask's sake
      at.AssignProperties(l);
      TLvImageLayer* mask = layers[1].get();
      // The result has the layer's size, so the mask is moved into the layer's own coordinates. A
      // layer at (100, 50) with a mask at (120, 40) puts the mask at (20, -10).
      mask->PosX -= l.PosX;
      mask->PosY -= l.PosY;
      at.PosX = at.PosY = 0;
      at.Bitmap().Assign(l.Bitmap());
      AlphaFromLayer(*ctx.Bitmap, at, mask, false);
    }
    return;
  }
  if (o.mergedRead) {
    int colourLayers = 0;
    for (auto& l : layers) colourLayers += l->IsMask ? 0 : 1;
    // With several colour layers no single one describes the document's transparency, so the
    // merged picture keeps the alpha it has.
    if (colourLayers == 1 && !p.GetThumbnail) {
      TLvImageLayer* mask = layers.size() > 1 && layers[1]->IsMask ? layers[1].get() : nullptr;
      // The last argument follows how the layer was read: if not all layers were decoded in full,
      // its bitmap is the coverage itself, else the coverage is in its alpha channel.
      AlphaFromLayer(*ctx.Bitmap, *layers.front(), mask, !o.allLayers);
    }
    return;
  }
  if (layers.empty()) return;
  // No merged picture: the layers composed, over a clear document.
  TLvLayerList list(false);
  LvPlaceLayers(list, layers, DocumentPlacement(p, true));
  if (!list.MergeAll()) {
    ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory to compose the document's layers");
    return;
  }
  // After merging, the one remaining layer is the first in the list.
  ctx.Bitmap->Assign(list[0].Bitmap());
  cutShort();
}
