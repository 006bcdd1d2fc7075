#pragma once
// What the parts of the Photoshop reader share: the header, the channel decoders and the
// placement of decoded samples into containers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../bitmap.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"

namespace lvpsd {

enum : int { kModeBitmap = 0, kModeGray = 1, kModeIndexed = 2, kModeRGB = 3, kModeCMYK = 4,
             kModeMultichannel = 7, kModeDuotone = 8, kModeLab = 9 };

struct THeader {
  int Version = 1;  // 2: large document
  int Channels = 0;
  int64_t Rows = 0, Columns = 0;
  int Depth = 8;
  int Mode = kModeRGB;
  bool Large() const { return Version == 2; }
};

constexpr int64_t kMaxSidePSD = 30000;
constexpr int64_t kMaxSidePSB = 300000;

// Checked big-endian reads from the stream; a short read answers false.
class TReader {
 public:
  explicit TReader(TLvStream& s) : s_(s), size_(s.Size()) {}
  bool Get(void* p, int64_t n) { return n >= 0 && s_.Read(p, n) == n; }
  bool U8(uint32_t& v);
  bool U16(uint32_t& v);
  bool S16(int32_t& v);
  bool U32(uint32_t& v);
  bool S32(int32_t& v);
  bool U64(uint64_t& v);
  // A length field: 4 bytes, or 8 in a large document when `wide`.
  bool Length(bool wide, uint64_t& v) {
    if (wide) return U64(v);
    uint32_t u;
    if (!U32(u)) return false;
    v = u;
    return true;
  }
  int64_t Pos() { return s_.Position(); }
  void Seek(int64_t p) { s_.SetPosition(p); }
  int64_t Size() const { return size_; }
  int64_t Left() {
    int64_t l = size_ - s_.Position();
    return l > 0 ? l : 0;
  }
  TLvStream& Stream() { return s_; }

 private:
  TLvStream& s_;
  int64_t size_;
};

enum TCompression { kRaw = 0, kPackBits = 1, kZip = 2, kZipPredicted = 3 };

// Bytes of one stored row of `width` samples of `depth` bits.
inline int64_t RowBytes(int64_t width, int depth) { return (width * depth + 7) / 8; }

// PackBits into a row of `rowBytes`: runs and literals that pass the row's end are cut there,
// and a row whose data end early is completed with zeros. Answers false for a short row.
bool UnpackBitsRow(const uint8_t* src, size_t srcLen, uint8_t* row, size_t rowBytes);

// A zlib stream read out a row at a time, from memory or from the stream.
class TInflater {
 public:
  TInflater(const uint8_t* src, size_t srcLen);
  // Reads at most `limit` bytes from the stream's position.
  TInflater(TLvStream& s, int64_t limit);
  ~TInflater();
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  // Fills n bytes; when the data are damaged or end, the rest is zero and the answer false.
  bool Read(uint8_t* out, size_t n);

 private:
  bool Refill();
  struct State;
  std::unique_ptr<State> z_;
  const uint8_t* mem_ = nullptr;
  size_t memLeft_ = 0;
  TLvStream* stream_ = nullptr;
  int64_t streamLeft_ = 0;
  std::vector<uint8_t> buf_;
  bool ended_ = false;
};
// Undoes the row prediction of ZIP-with-prediction data in one row of `width` samples.
void UnpredictRow(uint8_t* row, int64_t width, int depth, std::vector<uint8_t>& scratch);

// Where the samples of one channel go: a container row, at a byte offset and a step between
// pixels, converted from the file's sample form.
struct TPlacement {
  enum Kind {
    kInvertBits,    // 1-bit rows, inverted (the file's 1 is black)
    kByte,          // 8-bit samples, plus a bias (Lab's a and b)
    kWordLE,        // 16-bit samples kept whole, little-endian in the container
    kHighByte,      // 16-bit samples, their high byte, plus a bias
    kFloatGamma16,  // 32-bit floats, clamped to 0..1, gamma 1/2.2, 16 bits
    kFloatByte,     // 32-bit floats, clamped to 0..1, 8 bits (coverage: no gamma)
    kIndexAlpha,    // 8-bit indices: 0 where the index is the transparent one, else 255
  };
  Kind kind = kByte;
  TLvBitmap* target = nullptr;
  int offset = 0;  // in bytes for 8-bit targets, in 16-bit words for 16-bit targets
  int step = 1;    // likewise
  int bias = 0;
  int index = -1;  // kIndexAlpha: the transparent index
};

// Writes one decoded file row (of `width` samples) into row `y` of the placement's target.
void PlaceRow(const TPlacement& p, const uint8_t* src, int width, int y);

// How a document's channels go into a container: its format and, per channel number (the
// position in the merged data; for layers the channel ID, -1 for transparency), where the
// samples go. Built for a container that is already allocated.
struct TPlan {
  TLvPixelFormat format = lvNull;
  int colourChannels = 0;  // channels 0 .. colourChannels-1 carry colour
  bool alpha = false;      // a transparency channel is placed
  bool indexed = false;
};

// The container format of a depth and mode; lvNull when the combination is not read.
TLvPixelFormat FormatFor(int depth, int mode);
// Colour channels a mode places (1, 3 or 4).
int ColourChannelsFor(int mode);
// The placements of channel `channel` (-1: transparency) into `bmp` (colour) and `alpha`
// (may be null: no transparency wanted).
std::vector<TPlacement> PlacementsFor(int depth, int mode, int channel, TLvBitmap& bmp, TLvBitmap* alpha,
                                      int transpIndex);
// A mask channel's placement: its samples as 8-bit levels into an lv8g container.
TPlacement MaskPlacement(int depth, TLvBitmap& mask);

std::string ModeName(int mode);

}  // namespace lvpsd

#include <memory>

#include "../../layerlist.h"
#include "../../settings.h"
#include "../../workpool.h"

namespace lvpsd {

// The per-call state of one read.
struct TContext {
  TContext(TLvStream& s, TIOParams& p, TProgressRec& pr) : in(s), params(p), progress(pr) {}
  TReader in;
  TIOParams& params;
  TProgressRec& progress;
  THeader header;
  std::vector<TRGB> colormap;  // 256 entries when the file has a colour table
  int transpIndex = -1;
  bool thumbnailLoaded = false;
  bool hasICC = false;
  int lastPercent = -1;
  // The stream's bytes when it is in memory: channel data are then decoded where they are.
  const uint8_t* memory = nullptr;
  // Channels, rows and layers are decoded on it; small documents are decoded on the
  // caller's thread alone, where starting workers would cost more than they give.
  TLvWorkPool& Pool() {
    if (!pool) {
      const double bytes = double(header.Rows) * double(header.Columns) * header.Channels * header.Depth / 8;
      pool = std::make_unique<TLvWorkPool>(bytes >= double(1 << 20) ? LvGlobalSettings().LayerThreads : 1);
    }
    return *pool;
  }
  std::unique_ptr<TLvWorkPool> pool;
};

// How the layer section was read.
struct TLayerSection {
  bool present = false;  // records were found
  int count = 0;         // layer records
  bool cutShort = false;  // the file ends inside the section
};

// Reads the layer and mask section at the stream position and lists the records in the
// parameter record. With `layers`, decodes the layers' channels into new layer objects:
// all of them when `all`, else only the transparency of a one-layer document's layer (which
// becomes the document's): its bitmap is then an lv8g plane of its coverage, or empty, with
// the layer's size in ResizedWidth and ResizedHeight, when it has no transparency channel. Leaves the stream at the end of the section. Answers false after a
// failure that was recorded.
bool ReadLayerSection(TContext& c, std::vector<std::unique_ptr<TLvImageLayer>>* layers, bool all,
                      TLayerSection& found);

// Turns a decoded container into the delivered form: lv24RGB through the file's profile
// when colour management applies, else by the container's format change; lv1g stays.
void DeliverFormat(TContext& c, TLvBitmap& bmp);

}  // namespace lvpsd

namespace lvpsd {

// One stored row of a channel: where its coded bytes lie in the stream, and where it goes.
struct TRowTask {
  int64_t offset = 0;
  uint32_t length = 0;
  int row = 0;
  int target = 0;  // index into the target table the decoder is given
};

// Where the rows of one channel go: rows of `width` samples, each placed by every placement.
struct TRowTarget {
  std::vector<TPlacement> places;
  int width = 0;
};

// Decodes rows stored raw or PackBits-coded, in parallel. The rows are read in bounded
// chunks, the next chunk while the last one is decoded (or used in place when the stream is
// in memory). Answers per target the first row whose data were short (INT_MAX when none).
struct TRowDecodeResult {
  std::vector<int> firstShort;
  bool cancelled = false;
};
// Tasks come in stream order; `packBits` per target says how its rows are coded.
TRowDecodeResult DecodeRows(TContext& c, const std::vector<TRowTask>& tasks, const std::vector<TRowTarget>& targets,
                            const std::vector<bool>& packBits, int64_t& progressDone, int64_t progressTotal);

// Reports done/total as a whole percentage (only when it changes); false when aborting.
bool Advance(TContext& c, int64_t done, int64_t total);

}  // namespace lvpsd
