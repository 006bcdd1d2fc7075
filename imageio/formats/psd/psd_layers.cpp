// The layer and mask section of Photoshop documents: the layer records, their channels
// decoded in parallel, and the layer masks.
#include <algorithm>
#include <climits>
#include <cstring>

#include "../../byteorder.h"
#include "../../sizelimits.h"
#include "psd_internal.h"

namespace lvpsd {
namespace {

// Reads the layer and mask section in two passes: the layer records first, then the channel data
// that follow them. ReadLayerSection bounds the section and hands the layer information to a
// TSectionReader, whose ReadInfo collects the records, works out where each channel lies and lists
// the layers in the parameters. Decode then allocates the containers, queues raw and PackBits rows
// for DecodeRows and zlib channels for batches of parallel jobs, and passes finished layers to the
// caller, a mask right after its layer. Lengths are cut to or checked against the enclosing block
// before use, so parsing has to go from the outside in. Damaged structure ends the read, while
// short pixel data give a warning and a partly blank layer.
struct TChannel {
  int id = 0;
  uint64_t length = 0;
  int64_t offset = 0;
};

// One layer record as stored. Right and bottom are exclusive edges, so left 10 and right 15 give a
// width of 5. The values come straight from the file and may describe an empty or negative
// rectangle; Decode sorts those out.
struct TRecord {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<TChannel> channels;
  char key[4] = {'n', 'o', 'r', 'm'};
  int opacity = 255;
  int flags = 0;
  bool hasMask = false;
  int32_t mtop = 0, mleft = 0, mbottom = 0, mright = 0;
  int mdefault = 0, mflags = 0;
  std::string name;
  // The edges are widened before subtracting: right 2147483647 with left -1 gives 2147483648 here,
  // where 32-bit arithmetic would overflow.
  int64_t Width() const { return int64_t(right) - left; }
  int64_t Height() const { return int64_t(bottom) - top; }
  int64_t MaskWidth() const { return int64_t(mright) - mleft; }
  int64_t MaskHeight() const { return int64_t(mbottom) - mtop; }
};

// Keys whose length is 8 bytes in a large document.
bool IsWideKey(const char* k) {
  // Keys are four bytes without a terminator, hence memcmp. Callers ask only for large documents;
  // a key missing here would have its length read as 4 bytes, and the walk over the blocks would
  // lose its place.
  static const char* kKeys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  for (const char* w : kKeys)
    if (std::memcmp(k, w, 4) == 0) return true;
  return false;
}

// Maps the four-byte blend key to an operation. Short keys are padded with a space, which takes
// part in the comparison. A key that is not in the table gives lvlNormal, without a warning.
TLvRenderOperation OperationOf(const char* key) {
  static const struct {
    const char* key;
    TLvRenderOperation op;
  } kMap[] = {{"diff", lvlSub},        {"fdiv", lvlDiv},     {"mul ", lvlMul},       {"lite", lvlMAX},
              {"dark", lvlMIN},        {"scrn", lvlScreen},  {"smud", lvlExclusion}, {"over", lvlOverlay},
              {"hLit", lvlHardLight},  {"sLit", lvlXFader},  {"div ", lvlColorEdge}, {"idiv", lvlColorBurn},
              {"vLit", lvlGlow},       {"pLit", lvlEat},     {"lLit", lvlStamp},     {"hue ", lvlHue},
              {"sat ", lvlSaturation}, {"colr", lvlColor},   {"lum ", lvlLuminosity}, {"lddg", lvlAdd},
              {"lbrn", lvlLinearBurn}, {"fsub", lvlSubtract}, {"hMix", lvlHardMix}};
  for (const auto& m : kMap)
    if (std::memcmp(key, m.key, 4) == 0) return m.op;
  return lvlNormal;
}

// Appends one code point as one to four bytes, six bits to each trailing byte. For example 0xE9
// becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The legacy name is in a single-byte code page; Latin-1 is taken for it.
std::string Latin1ToUtf8(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) AppendUtf8(s, p[i]);
  return s;
}

// Here count is in 16-bit units, not bytes, so p must hold 2 * count bytes. The text ends at the
// first zero unit even when the count goes further.
std::string Utf16BEToUtf8(const uint8_t* p, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = LvLoadU16BE(p + 2 * i);
    // The test on i + 1 keeps the look-ahead inside the buffer when the last unit is a high
    // surrogate.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
      uint32_t v = LvLoadU16BE(p + 2 * i + 2);
      if (v >= 0xDC00 && v < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i then skips
        // the second unit, which would otherwise be appended again.
        u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
        ++i;
      }
    }
    if (u == 0) break;
    AppendUtf8(s, u);
  }
  return s;
}

// Holds references only, so the context must outlive it. The stream position is shared with the
// caller, who has to seek to a known place after ReadInfo, because that may stop anywhere in the
// section.
class TSectionReader {
 public:
  TSectionReader(TContext& c) : c_(c), in_(c.in) {}

  bool ReadInfo(int64_t end, std::vector<std::unique_ptr<TLvImageLayer>>* layers, bool all, TLayerSection& found);

 private:
  bool ReadRecord(int64_t end, TRecord& r);
  bool ReadExtra(int64_t end, TRecord& r);
  // alphaOnly: only the layer's coverage is wanted; its bitmap is an lv8g plane of it (none
  // for a layer without a transparency channel, which keeps its size in ResizedWidth and
  // ResizedHeight).
  bool Decode(std::vector<TRecord>& records, int64_t end, std::vector<std::unique_ptr<TLvImageLayer>>& layers,
              bool alphaOnly);
  // Tells whether n more bytes fit before end, without moving the stream. The section was cut to
  // the file's size beforehand, so reads covered by this test need no check of their own.
  bool Need(int64_t end, int64_t n) { return in_.Pos() + n <= end; }
  // Records the failure and answers false, so a caller can return its result directly.
  bool Broken(const std::string& what) {
    c_.progress.Fail(lvlrInvalidData, what);
    return false;
  }
  TContext& c_;
  TReader& in_;
};

bool TSectionReader::ReadRecord(int64_t end, TRecord& r) {
  const bool large = c_.header.Large();
  // A channel entry is a 2-byte ID and a length of 4 bytes, or 8 in a large document.
  const int channelEntry = large ? 10 : 6;
  // The four edges take 16 bytes and the channel count 2.
  if (!Need(end, 18)) return Broken("A layer record runs past its section");
  in_.S32(r.top);
  in_.S32(r.left);
  in_.S32(r.bottom);
  in_.S32(r.right);
  uint32_t n;
  in_.U16(n);
  // The 16 bytes beyond the channel entries are the 12-byte block read below and the 4-byte length
  // of the extra data. Checking before the resize also keeps the list no longer than the section
  // can back.
  if (!Need(end, int64_t(n) * channelEntry + 16)) return Broken("A layer record lists more channels than its section holds");
  r.channels.resize(n);
  for (auto& ch : r.channels) {
    int32_t id;
    in_.S16(id);
    ch.id = id;
    in_.Length(large, ch.length);
  }
  uint8_t b[12];
  in_.Get(b, 12);
  // The blend key is at bytes 4 to 7, the opacity at 8 and the flags at 10; the other bytes of the
  // block are not used.
  std::memcpy(r.key, b + 4, 4);
  r.opacity = b[8];
  r.flags = b[10];
  uint32_t extra;
  in_.U32(extra);
  if (!Need(end, extra)) return Broken("A layer record's extra data run past its section");
  const int64_t extraEnd = in_.Pos() + extra;
  if (!ReadExtra(extraEnd, r)) return false;
  // ReadExtra may stop before the end of its data, so the next record is found from the stored
  // length and not from where the parsing ended.
  in_.Seek(extraEnd);
  return true;
}

// Mask data, blending ranges, the name and the additional information blocks.
bool TSectionReader::ReadExtra(int64_t end, TRecord& r) {
  uint32_t maskLen = 0;
  if (!Need(end, 4) || !in_.U32(maskLen) || !Need(end, maskLen)) return Broken("A layer's mask data run past its record");
  const int64_t maskEnd = in_.Pos() + maskLen;
  // Four edges, the default level and the flags make 18 bytes. Longer mask data are accepted, and
  // what follows these fields is skipped by the seek to maskEnd.
  if (maskLen >= 18) {
    in_.S32(r.mtop);
    in_.S32(r.mleft);
    in_.S32(r.mbottom);
    in_.S32(r.mright);
    uint32_t d, f;
    in_.U8(d);
    in_.U8(f);
    r.mdefault = int(d);
    r.mflags = int(f);
    r.hasMask = true;
  } else if (maskLen > 0) {
    c_.progress.Warn("A layer's mask data are too short to read (" + std::to_string(maskLen) + " bytes); the mask is left out");
  }
  in_.Seek(maskEnd);
  uint32_t rangesLen = 0;
  if (!Need(end, 4) || !in_.U32(rangesLen) || !Need(end, rangesLen)) return Broken("A layer's blending ranges run past its record");
  in_.Seek(in_.Pos() + rangesLen);
  uint32_t nameLen = 0;
  if (!Need(end, 1) || !in_.U8(nameLen) || !Need(end, nameLen)) return Broken("A layer's name runs past its record");
  // The length is a single byte, at most 255, so the buffer always holds the name.
  uint8_t name[256];
  in_.Get(name, nameLen);
  r.name = Latin1ToUtf8(name, nameLen);
  // The length byte and the name take a multiple of four bytes.
  const int64_t pad = (4 - (int64_t(nameLen) + 1) % 4) % 4;
  // A name of 5 bytes takes 6 with its length byte, so 2 are skipped; one of 3 bytes needs none.
  // Padding missing at the end of the record is not a failure.
  in_.Seek(std::min(end, in_.Pos() + pad));
  // Additional information: only the Unicode name is used here.
  const bool large = c_.header.Large();
  // The smallest block header is 12 bytes: signature, key and a 4-byte length. A wide length needs
  // 4 more, which is tested once the key is known.
  while (Need(end, 12)) {
    uint8_t h[8];
    in_.Get(h, 8);
    // An unknown signature ends the walk quietly, since without a valid header the next block
    // cannot be found. What was read of the layer so far stays.
    if (std::memcmp(h, "8BIM", 4) != 0 && std::memcmp(h, "8B64", 4) != 0) break;
    uint64_t len;
    const bool wide = large && IsWideKey(reinterpret_cast<char*>(h + 4));
    if (!Need(end, wide ? 8 : 4)) break;
    in_.Length(wide, len);
    // Compared as unsigned before any cast, because a huge 64-bit length would turn negative as
    // int64_t. The test also bounds the buffer allocated below.
    if (len > uint64_t(end - in_.Pos())) {
      c_.progress.Warn("A layer's additional information block runs past its record; the rest are skipped");
      break;
    }
    const int64_t at = in_.Pos();
    if (std::memcmp(h + 4, "luni", 4) == 0 && len >= 4) {
      std::vector<uint8_t> d(static_cast<size_t>(len));
      in_.Get(d.data(), int64_t(len));
      // The stored count of units is held to what the block contains: a block of 12 bytes has room
      // for (12 - 4) / 2 = 4 units, whatever its count says.
      uint64_t count = std::min<uint64_t>(LvLoadU32BE(d.data()), (len - 4) / 2);
      std::string u = Utf16BEToUtf8(d.data() + 4, size_t(count));
      // An empty Unicode name leaves the legacy one in place.
      if (!u.empty()) r.name = u;
    }
    in_.Seek(at + int64_t(len));
  }
  return true;
}

bool ValidSide(int64_t v, int64_t maxSide) { return v > 0 && v <= maxSide; }

// Works in stages: containers and work lists for all layers, then the raw and PackBits rows, then
// the zlib channels, and last the hand-over to out. A false answer before the hand-over leaves out
// as it was.
bool TSectionReader::Decode(std::vector<TRecord>& records, int64_t end,
                            std::vector<std::unique_ptr<TLvImageLayer>>& out, bool alphaOnly) {
  const THeader& h = c_.header;
  const TLvPixelFormat format = FormatFor(h.Depth, h.Mode);
  if (format == lvNull) {
    c_.progress.Fail(lvlrUnsupported, "Photoshop layers in " + ModeName(h.Mode) + " mode with " +
                                          std::to_string(h.Depth) + " bits a channel are not read");
    return false;
  }
  const int64_t maxSide = h.Large() ? kMaxSidePSB : kMaxSidePSD;
  const std::string& select = c_.params.PSD_SelectLayer;
  // Has the same index as the layer's record, also for layers that are skipped. These keep an
  // empty bitmap and are dropped at the end.
  struct TDecoded {
    std::unique_ptr<TLvImageLayer> layer, mask;
    bool shortData = false;
  };
  std::vector<TDecoded> decoded(records.size());
  std::vector<TRowTask> tasks;
  // The lists targets, packBits and targetLayer grow together, one entry for each channel that is
  // decoded. Tasks and zlib jobs refer to them by index, so nothing may be added to one list
  // alone.
  std::vector<TRowTarget> targets;
  std::vector<bool> packBits;
  std::vector<size_t> targetLayer;  // which record a target belongs to
  // The offset and length leave out the 2-byte compression code at the start of the channel.
  struct TZipJob {
    int64_t offset, length;
    bool predicted;
    size_t target;
    int rows;
  };
  std::vector<TZipJob> zips;
  int64_t total = 0;
  double budget = 0;  // bytes the layers claim, against what their data can yield
  int64_t dataBytes = 0;
  const int wide = h.Large() ? 4 : 2;

  for (size_t i = 0; i < records.size(); ++i) {
    TRecord& r = records[i];
    auto layer = std::make_unique<TLvImageLayer>(false);
    layer->PosX = r.left;
    layer->PosY = r.top;
    layer->Name = r.name;
    layer->Opacity = r.opacity / 255.0;
    layer->Visible = (r.flags & 2) == 0;
    layer->Operation = OperationOf(r.key);
    decoded[i].layer = std::move(layer);
    // With a name selected, the other layers get no pixels, though ReadInfo has already listed
    // them in the parameters. The comparison is exact and uses the Unicode name when there was
    // one.
    if (!select.empty() && r.name != select) continue;
    if (r.Width() == 0 || r.Height() == 0) continue;
    if (r.Width() < 0 || r.Height() < 0) {
      c_.progress.Warn("Layer \"" + r.name + "\" has a negative size; it is left out");
      continue;
    }
    if (!ValidSide(r.Width(), maxSide) || !ValidSide(r.Height(), maxSide)) {
      c_.progress.Warn("Layer \"" + r.name + "\" is larger than a document may be; it is left out");
      continue;
    }
    int64_t bytes = 0;  // no more than the section: the lengths were cut to it
    // The channels are looked through before anything is allocated, because the transparency and
    // mask channels may stand anywhere in the list and the size claim depends on them.
    bool hasAlpha = false, hasMaskChannel = false;
    for (const TChannel& ch : r.channels) {
      bytes += int64_t(ch.length);
      hasAlpha |= ch.id == -1;
      hasMaskChannel |= ch.id == -2;
    }
    TLvPixelClaim claim;
    claim.Width = r.Width();
    claim.Height = r.Height();
    claim.MaxSide = maxSide;
    claim.BytesPerPixel = BitCountOf(format) / 8.0 + (hasAlpha ? 1 : 0);
    claim.BytesLeft = bytes;
    // One stored byte can inflate to kLvDeflateMaxRatio bytes. With 4 channels of 8 bits a pixel
    // takes 4 of these, so the formula gives kLvDeflateMaxRatio * 8 / 32, a quarter of the ratio.
    claim.PixelsPerByte = kLvDeflateMaxRatio * 8.0 / (double(h.Depth) * std::max<size_t>(1, r.channels.size()));
    if (!LvCheckPixelClaim(claim, c_.progress)) return false;
    // Both sums run over the layers so far, so many layers that each pass the check above are
    // still refused together when their data cannot back them. The floor spares small documents.
    budget += double(claim.Width) * double(claim.Height) * claim.BytesPerPixel;
    dataBytes += bytes;
    const double allowed = std::max(double(kLvClaimFloorBytes),
                                    kLvClaimYieldMultiple * double(dataBytes) * kLvDeflateMaxRatio);
    if (budget > allowed) {
      c_.progress.Fail(lvlrTooLarge, "The layers claim more pixels than their " + std::to_string(dataBytes) +
                                         " bytes of data can hold");
      return false;
    }
    TLvImageLayer& L = *decoded[i].layer;
    TLvBitmap& bmp = L.Bitmap();
    if (alphaOnly) {
      // Set before the test for transparency, since a layer without it has no bitmap and the size
      // is all that is delivered. The hand-over at the end recognises such a layer by
      // ResizedWidth.
      L.ResizedWidth = int(r.Width());
      L.ResizedHeight = int(r.Height());
      if (!hasAlpha) continue;
    }
    if (!LvAllocateBitmap(bmp, int(r.Width()), int(r.Height()), alphaOnly ? lv8g : format, c_.progress)) return false;
    if (format == lv8p)
      for (int k = 0; k < 256; ++k)
        bmp.SetPalette(k, k < int(c_.colormap.size()) ? c_.colormap[k] : TRGB{uint8_t(k), uint8_t(k), uint8_t(k)});
    TLvBitmap* alpha = nullptr;
    if (alphaOnly) {
      alpha = &bmp;
    } else if (hasAlpha) {
      alpha = bmp.AlphaChannel();
      alpha->Full = false;
    }
    TLvBitmap* maskBmp = nullptr;
    // A mask needs both its rectangle from the record and a channel with the ID -2; with only one
    // of them there is nothing to decode.
    if (r.hasMask && hasMaskChannel) {
      if (ValidSide(r.MaskWidth(), maxSide) && ValidSide(r.MaskHeight(), maxSide)) {
        auto m = std::make_unique<TLvImageLayer>(false);
        m->PosX = r.mleft;
        m->PosY = r.mtop;
        m->IsMask = true;
        m->Visible = false;
        m->MaskOutside = r.mdefault;
        m->MaskEnabled = (r.mflags & 2) == 0;
        m->Name = r.name;
        // A mask takes one byte per pixel and counts against the limit worked out for its layer
        // above.
        budget += double(r.MaskWidth()) * double(r.MaskHeight());
        if (budget > allowed) {
          c_.progress.Fail(lvlrTooLarge, "The layer masks claim more pixels than their data can hold");
          return false;
        }
        if (!LvAllocateBitmap(m->Bitmap(), int(r.MaskWidth()), int(r.MaskHeight()), lv8g, c_.progress)) return false;
        // This pointer survives the move of m on the next line, because only the ownership changes
        // hands and the object stays where it is.
        maskBmp = &m->Bitmap();
        decoded[i].mask = std::move(m);
      } else if (r.MaskWidth() != 0 || r.MaskHeight() != 0) {
        c_.progress.Warn("Layer \"" + r.name + "\" has a mask of impossible size; it is left out");
      }
    }

    for (const TChannel& ch : r.channels) {
      const bool isMask = ch.id == -2;
      if (isMask && !maskBmp) continue;
      // The mask has a rectangle of its own, so its row width and count come from its own bitmap
      // and not from the layer's.
      const int W = isMask ? maskBmp->Width() : bmp.Width();
      const int H = isMask ? maskBmp->Height() : bmp.Height();
      TRowTarget t;
      t.width = W;
      if (isMask) t.places.push_back(MaskPlacement(h.Depth, *maskBmp));
      else if (alphaOnly && ch.id == -1) t.places.push_back(MaskPlacement(h.Depth, bmp));
      else if (!alphaOnly) t.places = PlacementsFor(h.Depth, h.Mode, ch.id, bmp, alpha, c_.transpIndex);
      // Channels that are not wanted, such as the colours when only the coverage is read, have no
      // placement and are skipped without touching their data.
      if (t.places.empty()) continue;
      // The channel's bytes, as far as the section holds them.
      const int64_t chEnd = ch.offset + int64_t(std::min<uint64_t>(ch.length, uint64_t(std::max<int64_t>(0, end - ch.offset))));
      const int64_t rb = RowBytes(W, h.Depth);
      uint8_t cb[2] = {0, 0};
      // Without the 2-byte compression code there is no telling how to decode the channel, so it
      // counts as short data and the layer's other channels go on.
      if (chEnd - ch.offset < 2) {
        decoded[i].shortData = true;
        continue;
      }
      in_.Seek(ch.offset);
      in_.Get(cb, 2);
      const uint32_t comp = LvLoadU16BE(cb);
      // The index that this channel's entry will get when it is pushed below. Any way out between
      // here and the push must come before tasks or jobs are added, or they would refer to another
      // channel.
      const size_t target = targets.size();
      if (comp == kRaw || comp == kPackBits) {
        int64_t at = ch.offset + 2;
        std::vector<uint32_t> counts;
        if (comp == kPackBits) {
          const int64_t tableBytes = int64_t(H) * wide;
          // Without the whole table of row lengths the rows cannot be located, so the channel is
          // given up instead of being decoded in part.
          if (chEnd - at < tableBytes) {
            decoded[i].shortData = true;
            continue;
          }
          std::vector<uint8_t> table(static_cast<size_t>(tableBytes));
          in_.Get(table.data(), tableBytes);
          counts.resize(size_t(H));
          for (int y = 0; y < H; ++y)
            counts[size_t(y)] = wide == 2 ? LvLoadU16BE(&table[size_t(y) * 2]) : LvLoadU32BE(&table[size_t(y) * 4]);
          at += tableBytes;
        }
        for (int y = 0; y < H; ++y) {
          const int64_t want = comp == kRaw ? rb : int64_t(counts[size_t(y)]);
          // Cut to what is left of the channel: with 30 bytes left and rows of 20, the first row
          // gets 20 bytes, the second 10 and the later ones 0.
          const int64_t len = std::clamp<int64_t>(chEnd - at, 0, want);
          if (len < want) decoded[i].shortData = true;
          tasks.push_back({at, uint32_t(len), y, int(target)});
          // Moves on by the full row even past the channel's end, so every later row is seen to be
          // short. Such offsets can reach into the next channel's range, which is why the tasks
          // are sorted before decoding.
          at += want;
        }
      } else if (comp == kZip || comp == kZipPredicted) {
        zips.push_back({ch.offset + 2, chEnd - ch.offset - 2, comp == kZipPredicted, target, H});
      } else {
        c_.progress.Warn("Layer \"" + r.name + "\" has a channel of unknown compression " + std::to_string(comp));
        continue;
      }
      targets.push_back(std::move(t));
      packBits.push_back(comp == kPackBits);
      targetLayer.push_back(i);
      total += H;
    }
  }

  // Rows in stream order, then the deflated channels.
  std::stable_sort(tasks.begin(), tasks.end(), [](const TRowTask& a, const TRowTask& b) { return a.offset < b.offset; });
  int64_t done = 0;
  // Counts its rows into done, and the zlib batches carry on from there; total covers both kinds.
  TRowDecodeResult res = DecodeRows(c_, tasks, targets, packBits, done, total);
  if (res.cancelled) return false;
  for (size_t t = 0; t < targets.size(); ++t)
    if (res.firstShort[t] != INT_MAX) decoded[targetLayer[t]].shortData = true;

  std::vector<char> zipShort(zips.size(), 0);  // written by the jobs: no packed bits
  constexpr int64_t kBatchBytes = int64_t(64) << 20;
  // A batch takes channels up to 64 MiB of coded data, but at least one, so that a larger channel
  // still gets through. Lengths of 40, 30 and 100 MiB make three batches, since 40 + 30 is already
  // too much.
  for (size_t z0 = 0; z0 < zips.size();) {
    size_t z1 = z0;
    int64_t bytes = 0;
    while (z1 < zips.size() && (z1 == z0 || bytes + zips[z1].length <= kBatchBytes)) bytes += zips[z1++].length;
    // The batch's bytes are read here, in stream order; the jobs only inflate.
    std::vector<std::vector<uint8_t>> held(z1 - z0);
    std::vector<const uint8_t*> srcs(z1 - z0);
    std::vector<size_t> lens(z1 - z0);
    for (size_t k = z0; k < z1; ++k) {
      const TZipJob& j = zips[k];
      size_t len = size_t(std::max<int64_t>(0, std::min(j.length, c_.in.Size() - j.offset)));
      if (c_.memory) {
        // With the stream in memory nothing is copied and held stays empty. The offset is capped
        // so that the pointer never passes the end of the data.
        srcs[k - z0] = c_.memory + std::min(j.offset, c_.in.Size());
      } else {
        auto& v = held[k - z0];
        v.resize(len);
        in_.Seek(j.offset);
        // A short read shortens the input, and the inflater then runs dry and reports it; a failed
        // read counts as no data.
        len = size_t(std::max<int64_t>(0, in_.Stream().Read(v.data(), int64_t(len))));
        srcs[k - z0] = v.data();
      }
      lens[k - z0] = len;
    }
    c_.Pool().ParallelFor(int64_t(z1 - z0), [&](int64_t i) {
      const size_t k = z0 + size_t(i);
      const TZipJob& job = zips[k];
      const TRowTarget& t = targets[job.target];
      TInflater inf(srcs[size_t(i)], lens[size_t(i)]);
      // The row and scratch buffers belong to the job, because jobs run at the same time.
      std::vector<uint8_t> row(static_cast<size_t>(RowBytes(t.width, c_.header.Depth))), scratch;
      bool ok = true;
      for (int y = 0; y < job.rows; ++y) {
        // The read stands before the && so that it runs even after a failure. It then fills the
        // row with zeros; the other way round, the previous row would be placed again.
        ok = inf.Read(row.data(), row.size()) && ok;
        if (job.predicted) UnpredictRow(row.data(), t.width, c_.header.Depth, scratch);
        for (const TPlacement& p : t.places) PlaceRow(p, row.data(), t.width, y);
      }
      if (!ok) zipShort[k] = 1;
    });
    // The jobs set only their own zipShort entry; layer flags are set here on the calling thread,
    // since several channels may belong to one layer.
    for (size_t k = z0; k < z1; ++k) {
      done += zips[k].rows;
      if (zipShort[k]) decoded[targetLayer[zips[k].target]].shortData = true;
    }
    if (!Advance(c_, done, total)) return false;
    z0 = z1;
  }

  for (size_t i = 0; i < decoded.size(); ++i) {
    TDecoded& d = decoded[i];
    // Empty layers go, and their masks with them.
    if (d.layer->Bitmap().IsEmpty() && !(alphaOnly && d.layer->ResizedWidth > 0)) continue;
    if (d.shortData) c_.progress.Warn("The data of layer \"" + d.layer->Name + "\" end early; the rest of it is blank");
    out.push_back(std::move(d.layer));
    // A mask directly follows the layer it belongs to, and the order of the records is otherwise
    // kept.
    if (d.mask) out.push_back(std::move(d.mask));
  }
  // Into the delivered pixel form, a layer a job.
  std::vector<TLvImageLayer*> colour;
  // Masks are left out and stay lv8g. Coverage planes are lv8g too, so with alphaOnly nothing is
  // converted.
  for (auto& l : out)
    if (!l->IsMask) colour.push_back(l.get());
  if (!alphaOnly)
    c_.Pool().ParallelFor(int64_t(colour.size()), [&](int64_t k) { DeliverFormat(c_, colour[size_t(k)]->Bitmap()); });
  return true;
}

// Reads the layer count, the records and, when asked, the pixels. Data too short to hold a count
// mean no layers, not a failure, and found then stays unchanged.
bool TSectionReader::ReadInfo(int64_t end, std::vector<std::unique_ptr<TLvImageLayer>>* layers, bool all,
                              TLayerSection& found) {
  int32_t count;
  if (!Need(end, 2) || !in_.S16(count)) return true;
  // The sign of the count is a flag of its own: -3 means three layers with this parameter set.
  c_.params.PSD_HasPremultipliedAlpha = count < 0;
  const int n = count < 0 ? -count : count;
  // The smallest record takes 34 bytes.
  if (int64_t(n) * 34 > end - in_.Pos()) return Broken("The layer count " + std::to_string(n) + " is more than the layer section holds");
  // The count was checked against the bytes left, so 1000 records are allocated only when at least
  // 34000 bytes follow.
  std::vector<TRecord> records(static_cast<size_t>(n));
  for (auto& r : records)
    if (!ReadRecord(end, r)) return false;
  // The channel data follow the records, layer by layer, channel by channel.
  int64_t at = in_.Pos();
  bool past = false;
  for (auto& r : records)
    for (auto& ch : r.channels) {
      // A channel holds at most what is left of the section.
      ch.offset = at;
      // With 100 bytes left, a channel claiming 250 is cut to 100 and the channels after it get 0.
      // Thus at never passes end, and the unsigned difference cannot wrap.
      if (ch.length > uint64_t(end - at)) {
        ch.length = uint64_t(end - at);
        past = true;
      }
      at += int64_t(ch.length);
    }
  if (past) c_.progress.Warn("The layers' channel data run past their section");
  // A count of zero leaves this false, which lets ReadLayerSection go on to look for layers in the
  // tagged blocks.
  found.present = n > 0;
  found.count = n;
  for (const auto& r : records) {
    TLvLayerInfo info;
    info.Name = r.name;
    info.PosX = r.left;
    info.PosY = r.top;
    // Sizes are listed even for layers that Decode leaves out, so extreme rectangles are clamped
    // here instead of wrapping round in the cast.
    info.Width = int(std::clamp<int64_t>(r.Width(), INT_MIN, INT_MAX));
    info.Height = int(std::clamp<int64_t>(r.Height(), INT_MIN, INT_MAX));
    info.Operation = OperationOf(r.key);
    info.Opacity = r.opacity / 255.0;
    info.Visible = (r.flags & 2) == 0;
    c_.params.PSD_Layers.push_back(info);
  }
  // Without a layer list only the parameters are filled. When not all layers are wanted, a
  // document with one record still has its coverage decoded, which is what the last argument asks
  // for.
  if (!layers || (!all && n != 1)) return true;
  return Decode(records, end, *layers, !all);
}

}  // namespace

bool ReadLayerSection(TContext& c, std::vector<std::unique_ptr<TLvImageLayer>>* layers, bool all,
                      TLayerSection& found) {
  TReader& in = c.in;
  const bool large = c.header.Large();
  uint64_t len;
  if (!in.Length(large, len)) return true;  // no section: the merged picture may still follow
  if (len == 0) return true;
  // From here on the section ends inside the file, and the bounds checks of the parsing rest on
  // that. The cut is noted in found for the caller.
  if (len > uint64_t(in.Left())) {
    c.progress.Warn("The layer section runs past the end of the file");
    found.cutShort = true;
    len = uint64_t(in.Left());
  }
  const int64_t sectionEnd = in.Pos() + int64_t(len);
  TSectionReader reader(c);
  uint64_t infoLen = 0;
  bool ok = true;
  if (in.Pos() + (large ? 8 : 4) <= sectionEnd && in.Length(large, infoLen)) {
    // Cut quietly to the section; damage this causes shows up when the records are read.
    infoLen = std::min<uint64_t>(infoLen, uint64_t(sectionEnd - in.Pos()));
    const int64_t infoEnd = in.Pos() + int64_t(infoLen);
    if (infoLen > 0) ok = reader.ReadInfo(infoEnd, layers, all, found);
    // ReadInfo leaves the stream among the records or channel data, so the part that follows is
    // reached from the stored length.
    in.Seek(infoEnd);
    // The global mask information, then tagged blocks; deep documents keep their layers in one.
    uint32_t globalLen;
    // Looked at only when the first place held no layers and nothing failed. A mask length that
    // does not fit skips the tagged blocks without a warning.
    if (ok && !found.present && in.Pos() + 4 <= sectionEnd && in.U32(globalLen) &&
        int64_t(globalLen) <= sectionEnd - in.Pos()) {
      in.Seek(in.Pos() + globalLen);
      while (ok && !found.present && in.Pos() + 12 <= sectionEnd) {
        uint8_t h[8];
        in.Get(h, 8);
        if (std::memcmp(h, "8BIM", 4) != 0 && std::memcmp(h, "8B64", 4) != 0) break;
        const bool wide = large && IsWideKey(reinterpret_cast<char*>(h + 4));
        uint64_t blen;
        if (in.Pos() + (wide ? 8 : 4) > sectionEnd || !in.Length(wide, blen) ||
            blen > uint64_t(sectionEnd - in.Pos()))
          break;
        const int64_t at = in.Pos();
        // These blocks hold the same layout as the ordinary layer information, starting with the
        // count, so the same method reads them. The loop ends at the first block that yields
        // records.
        if (std::memcmp(h + 4, "Lr16", 4) == 0 || std::memcmp(h + 4, "Lr32", 4) == 0 ||
            std::memcmp(h + 4, "Layr", 4) == 0)
          ok = reader.ReadInfo(at + int64_t(blen), layers, all, found);
        in.Seek(at + int64_t(blen));
      }
    }
  }
  // Done after a failure as well, so the stream stands at the end of the section whatever the
  // parsing did.
  in.Seek(sectionEnd);
  return ok;
}

}  // namespace lvpsd
