#include "jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../byteorder.h"
#include "../errors.h"
#include "../loadcontext.h"
#include "../registry.h"
#include "../sizelimits.h"
#include "../workpool.h"

namespace {

// A code stream can describe a large flat area in a few bytes, so what the bytes can yield
// has no tight bound. Pictures compressed beyond a few thousand to one are of no use, though;
// this many pixels a byte (with the claim check's own slack on top) lets every such picture
// through and refuses a few hundred bytes that claim gigapixels.
constexpr double kMaxPixelsPerByte = 1024;
// OpenJPEG keeps a few kilobytes of coding state for every component of every tile.
constexpr int64_t kTileComponentFloor = 4096;
constexpr int kMaxPrecision = 31;  // OpenJPEG's own limit; the standard allows 38
constexpr int kBandRows = 32;      // rows converted together before they are stored
constexpr size_t kMaxMessages = 16;

enum class Kind { None, JP2, J2K };

// The codec is chosen by the registry's two content tests (big-endian signatures at the
// stream's position, which they leave where it was).
Kind KindAt(TLvStream& s) {
  if (IsJP2Stream(s)) return Kind::JP2;
  if (IsJ2KStream(s)) return Kind::J2K;
  return Kind::None;
}

// ---------------------------------------------------------------------------------------
// The image header, read before OpenJPEG is given the data, so that its claims are checked
// before the library allocates anything from them.

struct SizeHeader {
  int64_t codeStream = 0;  // offset of the code stream from the data's start
  int64_t codeBytes = 0;   // bytes of it that are there
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t tileW = 0, tileH = 0, tileX0 = 0, tileY0 = 0;
  struct Comp {
    int prec = 0;
    bool sgnd = false;
    int dx = 1, dy = 1;
  };
  std::vector<Comp> comps;
  int64_t tiles = 0;
};

bool ReadAt(TLvStream& s, int64_t pos, uint8_t* b, int64_t n) {
  s.SetPosition(pos);
  return s.Read(b, n) == n;
}

// Finds the contiguous code stream box of a JP2 file. Answers false when there is none.
bool FindCodeStreamBox(TLvStream& s, int64_t start, int64_t size, int64_t& at, int64_t& bytes) {
  int64_t pos = 0;
  while (pos + 8 <= size) {
    uint8_t h[16];
    if (!ReadAt(s, start + pos, h, 8)) return false;
    uint64_t len = LvLoadU32BE(h);
    uint32_t type = LvLoadU32BE(h + 4);
    int64_t header = 8;
    if (len == 1) {
      if (pos + 16 > size || !ReadAt(s, start + pos + 8, h + 8, 8)) return false;
      len = LvLoadU64BE(h + 8);
      header = 16;
    } else if (len == 0) {
      len = static_cast<uint64_t>(size - pos);
    }
    if (len < static_cast<uint64_t>(header)) return false;
    const int64_t room = size - pos;
    if (type == 0x6A703263) {  // 'jp2c'
      at = pos + header;
      bytes = std::min<int64_t>(room, len > static_cast<uint64_t>(room) ? room : static_cast<int64_t>(len)) - header;
      return bytes > 0;
    }
    if (len >= static_cast<uint64_t>(room)) return false;
    pos += static_cast<int64_t>(len);
  }
  return false;
}

// Reads SOC and SIZ. The error names what is wrong; empty on success.
std::string ReadSizeHeader(TLvStream& s, int64_t start, int64_t size, Kind kind, SizeHeader& h) {
  if (kind == Kind::JP2) {
    if (!FindCodeStreamBox(s, start, size, h.codeStream, h.codeBytes))
      return "The JP2 file holds no code stream";
  } else {
    h.codeStream = 0;
    h.codeBytes = size;
  }
  uint8_t b[42];
  if (h.codeBytes < 42 || !ReadAt(s, start + h.codeStream, b, 42)) return "The image header is cut short";
  if (LvLoadU16BE(b) != 0xFF4F || LvLoadU16BE(b + 2) != 0xFF51) return "The code stream does not start with an image header";
  const uint32_t lsiz = LvLoadU16BE(b + 4);
  h.x1 = LvLoadU32BE(b + 8);
  h.y1 = LvLoadU32BE(b + 12);
  h.x0 = LvLoadU32BE(b + 16);
  h.y0 = LvLoadU32BE(b + 20);
  h.tileW = LvLoadU32BE(b + 24);
  h.tileH = LvLoadU32BE(b + 28);
  h.tileX0 = LvLoadU32BE(b + 32);
  h.tileY0 = LvLoadU32BE(b + 36);
  const uint32_t csiz = LvLoadU16BE(b + 40);
  if (csiz == 0 || csiz > 16384 || lsiz != 38 + 3 * csiz) return "The image header is damaged";
  if (h.x1 <= h.x0 || h.y1 <= h.y0) return "The image header gives an empty picture";
  if (h.tileW == 0 || h.tileH == 0 || h.tileX0 > h.x0 || h.tileY0 > h.y0 ||
      uint64_t(h.tileX0) + h.tileW <= h.x0 || uint64_t(h.tileY0) + h.tileH <= h.y0)
    return "The image header gives an impossible tile grid";
  std::vector<uint8_t> c(size_t(csiz) * 3);
  if (h.codeBytes < 42 + int64_t(c.size()) || !ReadAt(s, start + h.codeStream + 42, c.data(), int64_t(c.size())))
    return "The image header is cut short";
  h.comps.resize(csiz);
  for (uint32_t i = 0; i < csiz; ++i) {
    auto& k = h.comps[i];
    k.prec = (c[3 * i] & 0x7F) + 1;
    k.sgnd = (c[3 * i] & 0x80) != 0;
    k.dx = c[3 * i + 1];
    k.dy = c[3 * i + 2];
    if (k.dx == 0 || k.dy == 0) return "The image header gives a component no sampling step";
  }
  const int64_t tx = (int64_t(h.x1) - h.tileX0 + h.tileW - 1) / h.tileW;
  const int64_t ty = (int64_t(h.y1) - h.tileY0 + h.tileH - 1) / h.tileH;
  h.tiles = tx * ty;
  return {};
}

// The tile parts of the code stream as far as the data hold them.
struct TilePartWalk {
  // Where the length of a tile part that runs past the end of the data is written (relative
  // to start), or -1. OpenJPEG holds a buffer of the length a tile part claims before it
  // finds the data short; a length of 0 says "to the end of the data", which is what a cut
  // tile part holds.
  int64_t cutLength = -1;
  // The end of the last tile part the data hold whole (relative to start), or -1 when none
  // is, and the tiles those whole tile parts belong to.
  int64_t wholeEnd = -1;
  std::vector<uint32_t> wholeTiles;
};

TilePartWalk WalkTileParts(TLvStream& s, int64_t start, const SizeHeader& h) {
  TilePartWalk w;
  const int64_t end = h.codeStream + h.codeBytes;
  int64_t pos = h.codeStream + 2;  // after SOC
  bool inTiles = false;
  for (int guard = 0; guard < (1 << 20) && pos + 4 <= end; ++guard) {
    uint8_t b[12];
    if (!ReadAt(s, start + pos, b, 4)) return w;
    const uint32_t marker = LvLoadU16BE(b);
    if (marker == 0xFF90) {  // SOT
      if (pos + 12 > end || !ReadAt(s, start + pos, b, 12)) return w;
      const uint64_t psot = LvLoadU32BE(b + 6);
      if (psot == 0) return w;
      if (psot > uint64_t(end - pos)) {
        w.cutLength = pos + 6;
        return w;
      }
      pos += int64_t(psot);
      w.wholeEnd = pos;
      if (w.wholeTiles.size() < size_t(1) << 16) w.wholeTiles.push_back(LvLoadU16BE(b + 4));
      inTiles = true;
      continue;
    }
    // Between tile parts only SOT or the end may follow; in the main header every marker
    // has a length.
    if (inTiles || marker < 0xFF01 || marker == 0xFFD9) return w;
    pos += 2 + LvLoadU16BE(b + 2);
  }
  return w;
}

// ---------------------------------------------------------------------------------------
// The stream OpenJPEG reads: our stream from a start position, bounded by its size. Errors of
// our stream must not unwind through the library's C frames: they end the data instead.

struct StreamAdapter {
  TLvStream* s = nullptr;
  int64_t start = 0;
  int64_t size = 0;
  int64_t pos = 0;
  bool hitEnd = false;
  std::string error;  // what our stream raised
  int64_t zeroAt = -1;  // four bytes read as 0 there: a cut tile part's length
  int64_t endAt = -1;   // the data end there with an end-of-code-stream marker of our own
};

OPJ_SIZE_T AdapterRead(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* a = static_cast<StreamAdapter*>(user);
  const int64_t want = std::min<int64_t>(static_cast<int64_t>(std::min<OPJ_SIZE_T>(n, INT64_MAX)), a->size - a->pos);
  if (want <= 0) {
    a->hitEnd = true;
    return static_cast<OPJ_SIZE_T>(-1);
  }
  if (a->endAt >= 0 && a->pos >= a->endAt) {
    // The made-up marker (the adapter's size ends after it).
    static const uint8_t kEOC[2] = {0xFF, 0xD9};
    std::memcpy(buffer, kEOC + (a->pos - a->endAt), size_t(want));
    a->pos += want;
    return static_cast<OPJ_SIZE_T>(want);
  }
  try {
    a->s->SetPosition(a->start + a->pos);
    const int64_t got = a->s->Read(buffer, a->endAt >= 0 ? std::min(want, a->endAt - a->pos) : want);
    if (got <= 0) {
      a->hitEnd = true;
      return static_cast<OPJ_SIZE_T>(-1);
    }
    if (a->zeroAt >= 0 && a->zeroAt + 4 > a->pos && a->zeroAt < a->pos + got) {
      auto* bytes = static_cast<uint8_t*>(buffer);
      for (int64_t i = std::max(a->zeroAt, a->pos); i < std::min(a->zeroAt + 4, a->pos + got); ++i) bytes[i - a->pos] = 0;
    }
    a->pos += got;
    return static_cast<OPJ_SIZE_T>(got);
  } catch (const std::exception& e) {
    if (a->error.empty()) a->error = e.what();
  } catch (...) {
    if (a->error.empty()) a->error = "Stream read error";
  }
  return static_cast<OPJ_SIZE_T>(-1);
}

OPJ_OFF_T AdapterSkip(OPJ_OFF_T n, void* user) {
  auto* a = static_cast<StreamAdapter*>(user);
  const int64_t to = std::clamp<int64_t>(a->pos + n, 0, a->size);
  const int64_t moved = to - a->pos;
  if (n > 0 && moved == 0) {
    a->hitEnd = true;
    return -1;
  }
  a->pos = to;
  return moved;
}

OPJ_BOOL AdapterSeek(OPJ_OFF_T to, void* user) {
  auto* a = static_cast<StreamAdapter*>(user);
  if (to < 0 || to > a->size) return OPJ_FALSE;
  a->pos = to;
  return OPJ_TRUE;
}

struct Messages {
  std::string error;
  std::vector<std::string> warnings;
};

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void OnError(const char* msg, void* user) {
  auto* m = static_cast<Messages*>(user);
  if (m->error.empty()) m->error = Trimmed(msg);
}

void OnWarning(const char* msg, void* user) {
  auto* m = static_cast<Messages*>(user);
  if (m->warnings.size() < kMaxMessages) m->warnings.push_back(Trimmed(msg));
}

void OnInfo(const char*, void*) {}

struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using OpjStreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

int DecodeThreads() {
  int n = LvGlobalSettings().JPEG2000Threads;
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(n, 64);
}

// ---------------------------------------------------------------------------------------
// The decoder over the adapter

const char* const kNoMemory = "Not enough memory for the JPEG 2000 decoder";

// A decoder and its stream over the adapter, from the adapter's start; the reason when they
// cannot be made.
std::string OpenDecoder(Kind kind, StreamAdapter& adapter, Messages& messages, bool threads, CodecPtr& codec,
                        OpjStreamPtr& os) {
  adapter.pos = 0;
  adapter.hitEnd = false;
  codec.reset(opj_create_decompress(kind == Kind::JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  os.reset(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
  if (!codec || !os) return kNoMemory;
  opj_set_info_handler(codec.get(), OnInfo, &messages);
  opj_set_warning_handler(codec.get(), OnWarning, &messages);
  opj_set_error_handler(codec.get(), OnError, &messages);
  opj_stream_set_user_data(os.get(), &adapter, nullptr);
  opj_stream_set_user_data_length(os.get(), static_cast<OPJ_UINT64>(adapter.size));
  opj_stream_set_read_function(os.get(), AdapterRead);
  opj_stream_set_skip_function(os.get(), AdapterSkip);
  opj_stream_set_seek_function(os.get(), AdapterSeek);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(codec.get(), &dp)) return "The JPEG 2000 decoder could not be set up";
  if (threads && opj_has_thread_support()) opj_codec_set_threads(codec.get(), DecodeThreads());
  // The decoder stays strict. Its lenient mode (which decodes a cut stream to the layers that
  // came) keeps the lengths of code-block segments whose data it dropped and later decodes
  // them from a shorter buffer: damaged files had it write past its heap blocks.
  return {};
}

// A stream cut inside its tile parts, decoded as if it ended after the last one the data hold
// whole (OpenJPEG leaves the tiles that then have no data blank, and decodes the others at
// the layers of their whole tile parts). Answers the image, or null when that fails too.
ImagePtr DecodeWholeTileParts(Kind kind, const StreamAdapter& adapter, const TilePartWalk& walk) {
  if (walk.wholeEnd < 0) return nullptr;
  StreamAdapter cut = adapter;
  cut.zeroAt = -1;
  cut.endAt = walk.wholeEnd;
  cut.size = walk.wholeEnd + 2;
  Messages messages;
  CodecPtr codec;
  OpjStreamPtr os;
  if (!OpenDecoder(kind, cut, messages, true, codec, os).empty()) return nullptr;
  opj_image_t* raw = nullptr;
  const bool headerOk = opj_read_header(os.get(), codec.get(), &raw);
  ImagePtr image(raw);
  if (!headerOk || !image || image->numcomps == 0 || !image->comps) return nullptr;
  if (!opj_decode(codec.get(), os.get(), image.get()) || !opj_end_decompress(codec.get(), os.get())) return nullptr;
  if (!cut.error.empty()) return nullptr;
  return image;
}

// The rows that whole rows of tiles fill from the top, of the tiles named.
int64_t RowsOfTiles(const SizeHeader& h, const std::vector<uint32_t>& tiles) {
  if (h.tileW == 0 || h.tileH == 0 || h.tiles <= 0 || h.x1 <= h.tileX0 || h.y1 <= h.y0) return 0;
  const uint64_t across = (uint64_t(h.x1) - h.tileX0 + h.tileW - 1) / h.tileW;
  std::vector<bool> have(size_t(h.tiles), false);
  for (uint32_t t : tiles)
    if (t < have.size()) have[t] = true;
  int64_t rows = 0;
  for (uint64_t row = 0; row * across < have.size(); ++row) {
    for (uint64_t t = row * across; t < std::min<uint64_t>((row + 1) * across, have.size()); ++t)
      if (!have[t]) return rows;
    rows = int64_t(std::min<uint64_t>(uint64_t(h.tileY0) + (row + 1) * h.tileH, h.y1)) - int64_t(h.y0);
  }
  return std::clamp<int64_t>(rows, 0, int64_t(h.y1) - h.y0);
}

// ---------------------------------------------------------------------------------------
// From components to rows

enum class Family { Grey, RGB, YCbCr };

struct Plan {
  Family family = Family::Grey;
  int colour[3] = {0, 0, 0};
  int ncolour = 1;
  int alpha = -1;
  TLvPixelFormat format = lv8g;
  bool stored = false;  // samples keep their coded values
  bool convertYCbCr = true;
};

// The colour family by the file's colour space; a code stream says nothing, and its number
// of components decides, with a subsampled second or third component taken as chroma.
bool FamilyOf(const opj_image_t& img, Family& f, std::string& why) {
  switch (img.color_space) {
    case OPJ_CLRSPC_GRAY: f = Family::Grey; return true;
    case OPJ_CLRSPC_SRGB: f = Family::RGB; return true;
    case OPJ_CLRSPC_SYCC: f = Family::YCbCr; return true;
    case OPJ_CLRSPC_EYCC:
      why = "JPEG 2000 pictures in the e-sYCC colour space are not read";
      return false;
    case OPJ_CLRSPC_CMYK:
      why = "JPEG 2000 pictures in the CMYK colour space are not read";
      return false;
    default: break;
  }
  if (img.numcomps < 3) {
    f = Family::Grey;
    return true;
  }
  const auto& c = img.comps;
  const bool chroma = c[1].dx != c[0].dx || c[1].dy != c[0].dy || c[2].dx != c[0].dx || c[2].dy != c[0].dy;
  f = chroma ? Family::YCbCr : Family::RGB;
  return true;
}

TIOJ2000ColorSpace ColorSpaceOf(Family f) {
  return f == Family::Grey ? ioJ2000_GrayScale : f == Family::RGB ? ioJ2000_RGB : ioJ2000_YCbCr;
}

// One component's samples as they land in the picture's rows.
struct CompMap {
  const int32_t* data = nullptr;
  int64_t w = 0, h = 0;
  int64_t dy = 1, y0 = 0, imgY0 = 0;
  std::vector<int32_t> xIndex;  // column of every output pixel; empty when they agree
  int prec = 8;
  bool sgnd = false;
  int32_t offset = 0;  // added before reduction: half the range for signed samples shown
  int32_t maxv = 255;

  void Init(const opj_image_t& img, const opj_image_comp_t& c, int64_t width, bool display) {
    data = c.data;
    w = c.w;
    h = c.h;
    dy = c.dy;
    y0 = c.y0;
    imgY0 = img.y0;
    prec = static_cast<int>(c.prec);
    sgnd = c.sgnd != 0;
    offset = (display && sgnd) ? int32_t(1) << (prec - 1) : 0;
    maxv = static_cast<int32_t>((int64_t(1) << prec) - 1);
    // Pixel x of the picture lies at x0 + x on the reference grid, where the component's
    // samples sit every dx; the sample that covers it is the last one at or before it. A
    // component that the header makes smaller than the area repeats its edge.
    const bool same = c.dx == 1 && c.x0 == img.x0 && int64_t(c.w) == width;
    xIndex.clear();
    if (!same) {
      xIndex.resize(static_cast<size_t>(width));
      for (int64_t x = 0; x < width; ++x) {
        int64_t cx = (int64_t(img.x0) + x) / c.dx - int64_t(c.x0);
        xIndex[static_cast<size_t>(x)] = static_cast<int32_t>(std::clamp<int64_t>(cx, 0, w - 1));
      }
    }
  }
  const int32_t* Row(int64_t y) const {
    const int64_t cy = std::clamp<int64_t>((imgY0 + y) / dy - y0, 0, h - 1);
    return data + cy * w;
  }
  // The row's samples, one a picture pixel.
  const int32_t* Gather(int64_t y, std::vector<int32_t>& scratch) const {
    const int32_t* r = Row(y);
    if (xIndex.empty()) return r;
    scratch.resize(xIndex.size());
    for (size_t x = 0; x < xIndex.size(); ++x) scratch[x] = r[xIndex[x]];
    return scratch.data();
  }
  uint32_t Unsigned(int32_t v) const { return static_cast<uint32_t>(std::clamp(v + offset, 0, maxv)); }
  uint8_t To8(int32_t v) const {
    const uint32_t u = Unsigned(v);
    return static_cast<uint8_t>(prec >= 8 ? u >> (prec - 8) : u << (8 - prec));
  }
  uint16_t To16(int32_t v) const {
    const uint32_t u = Unsigned(v);
    return static_cast<uint16_t>(prec >= 16 ? u >> (prec - 16) : u << (16 - prec));
  }
  // The coded value in 8 or 16 bits, two's complement for signed samples.
  uint8_t Stored8(int32_t v) const { return static_cast<uint8_t>(prec > 8 ? v >> (prec - 8) : v); }
  uint16_t Stored16(int32_t v) const { return static_cast<uint16_t>(prec > 16 ? v >> (prec - 16) : v); }
};

// BT.601 full-range YCbCr to RGB in 8 bits, through tables of rounded products.
struct YCbCrTables {
  int crR[256], cbG[256], crG[256], cbB[256];
  YCbCrTables() {
    for (int i = 0; i < 256; ++i) {
      const double d = i - 128;
      crR[i] = static_cast<int>(std::lround(1.402 * d));
      cbG[i] = static_cast<int>(std::lround(0.34414 * d));
      crG[i] = static_cast<int>(std::lround(0.71414 * d));
      cbB[i] = static_cast<int>(std::lround(1.772 * d));
    }
  }
};

const YCbCrTables& Tables() {
  static const YCbCrTables t;
  return t;
}

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

struct Converter {
  const Plan& plan;
  int64_t width;
  std::vector<CompMap> maps;  // colour components, then alpha
  const YCbCrTables& t = Tables();

  // Writes picture row y into dst (the container's row layout) and alpha (width bytes).
  void Row(int64_t y, uint8_t* dst, uint8_t* alpha, std::vector<std::vector<int32_t>>& scratch) const {
    const int32_t* s[4] = {};
    for (size_t i = 0; i < maps.size(); ++i) s[i] = maps[i].Gather(y, scratch[i]);
    const CompMap& m0 = maps[0];
    const int64_t w = width;
    switch (plan.format) {
      case lv1g: {
        std::memset(dst, 0, static_cast<size_t>((w + 7) / 8));
        for (int64_t x = 0; x < w; ++x)
          if (m0.To8(s[0][x]) != 0) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        break;
      }
      case lv8g:
        if (plan.stored)
          for (int64_t x = 0; x < w; ++x) dst[x] = m0.Stored8(s[0][x]);
        else
          for (int64_t x = 0; x < w; ++x) dst[x] = m0.To8(s[0][x]);
        break;
      case lv16g: {
        auto* d = reinterpret_cast<uint16_t*>(dst);
        if (plan.stored)
          for (int64_t x = 0; x < w; ++x) d[x] = m0.Stored16(s[0][x]);
        else
          for (int64_t x = 0; x < w; ++x) d[x] = m0.To16(s[0][x]);
        break;
      }
      case lv48RGB: {
        auto* d = reinterpret_cast<uint16_t*>(dst);
        for (int64_t x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) d[3 * x + c] = plan.stored ? maps[c].Stored16(s[c][x]) : maps[c].To16(s[c][x]);
        break;
      }
      default: {  // lv24RGB: blue, green, red
        if (plan.ncolour == 1) {
          for (int64_t x = 0; x < w; ++x) {
            const uint8_t g = plan.stored ? m0.Stored8(s[0][x]) : m0.To8(s[0][x]);
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = g;
          }
        } else if (plan.family == Family::YCbCr && plan.convertYCbCr) {
          const CompMap &my = maps[0], &mb = maps[1], &mr = maps[2];
          for (int64_t x = 0; x < w; ++x) {
            const int Y = my.To8(s[0][x]), cb = mb.To8(s[1][x]), cr = mr.To8(s[2][x]);
            dst[3 * x + 2] = Clamp8(Y + t.crR[cr]);
            dst[3 * x + 1] = Clamp8(Y - t.cbG[cb] - t.crG[cr]);
            dst[3 * x] = Clamp8(Y + t.cbB[cb]);
          }
        } else if (plan.stored) {
          for (int64_t x = 0; x < w; ++x) {
            dst[3 * x + 2] = maps[0].Stored8(s[0][x]);
            dst[3 * x + 1] = maps[1].Stored8(s[1][x]);
            dst[3 * x] = maps[2].Stored8(s[2][x]);
          }
        } else {
          for (int64_t x = 0; x < w; ++x) {
            dst[3 * x + 2] = maps[0].To8(s[0][x]);
            dst[3 * x + 1] = maps[1].To8(s[1][x]);
            dst[3 * x] = maps[2].To8(s[2][x]);
          }
        }
        break;
      }
    }
    if (alpha && plan.alpha >= 0) {
      const CompMap& ma = maps.back();
      const int32_t* a = s[maps.size() - 1];
      for (int64_t x = 0; x < w; ++x) alpha[x] = ma.To8(a[x]);
    }
  }
};

// ---------------------------------------------------------------------------------------
// The decoder

struct Request {
  TLvBitmap* bitmap = nullptr;  // null: header only
  TIOParams* params = nullptr;  // may be null
  bool storedValues = false;
  bool rawComponents = false;
  bool nativeFormat = false;
  TLvJ2000DecodeResult* result = nullptr;
};

// The pixel format a plan writes, by the table of the reader, the caller's wishes and what
// the container can hold.
TLvPixelFormat ChooseFormat(Family f, int prec, const Request& r, bool legacy) {
  if (f == Family::Grey) {
    if (prec == 1) return lv1g;
    if (legacy) return lv24RGB;
    if (prec == 8) return lv8g;
    if (prec < 8) return (r.storedValues || r.nativeFormat) ? lv8g : lv24RGB;
    return lv16g;
  }
  if (r.storedValues && prec > 8 && !legacy) return lv48RGB;
  return lv24RGB;
}

void FillParams(TIOParams& p, const opj_image_t& img, Family f, int prec) {
  p.SetImageCount(1);
  p.BitsPerSample = prec;
  p.SamplesPerPixel = f == Family::Grey ? 1 : 3;
  p.UpdateDpi(dpiResetToDefault);
  p.ColorMap.clear();
  p.Width = p.OriginalWidth = static_cast<int>(img.x1 - img.x0);
  p.Height = p.OriginalHeight = static_cast<int>(img.y1 - img.y0);
  p.J2000_ColorSpace = ColorSpaceOf(f);
}

std::string WithDetail(const std::string& what, const std::string& detail) {
  return detail.empty() ? what : what + ": " + detail;
}

// The first opacity component after the colour ones, by the file's channel definitions.
int AlphaComponent(const opj_image_t& img, int ncolour) {
  for (uint32_t i = static_cast<uint32_t>(ncolour); i < img.numcomps; ++i)
    if (img.comps[i].alpha != 0) return static_cast<int>(i);
  return -1;
}

// Decodes the data from the stream's position to its end. Answers whether the picture (or
// the header, without a bitmap) was delivered whole.
bool Decode(TLvStream& stream, const Request& r, TProgressRec& progress) {
  const int64_t start = stream.Position();
  const int64_t size = std::max<int64_t>(0, stream.Size() - start);
  const Kind kind = KindAt(stream);
  if (kind == Kind::None) {
    progress.Fail(lvlrInvalidData, "The data are neither a JP2 file nor a JPEG 2000 code stream");
    return false;
  }

  // The header's claims, before the library sees them.
  SizeHeader h;
  if (std::string why = ReadSizeHeader(stream, start, size, kind, h); !why.empty()) {
    progress.Fail(lvlrInvalidData, why);
    return false;
  }
  for (const auto& c : h.comps)
    if (c.prec > kMaxPrecision) {
      progress.Fail(lvlrUnsupported, "Samples of " + std::to_string(c.prec) + " bits are not read (at most " +
                                         std::to_string(kMaxPrecision) + ")");
      return false;
    }
  double planeBytes = 0;
  for (const auto& c : h.comps) planeBytes += 4.0 / (double(c.dx) * c.dy);
  TLvPixelClaim claim;
  claim.Width = int64_t(h.x1) - h.x0;
  claim.Height = int64_t(h.y1) - h.y0;
  claim.MaxSide = INT32_MAX;
  claim.BytesPerPixel = planeBytes + 6;
  claim.BytesLeft = h.codeBytes;
  claim.PixelsPerByte = kMaxPixelsPerByte;
  if (!LvCheckPixelClaim(claim, progress)) return false;
  const int64_t tileComps = h.tiles * int64_t(h.comps.size());
  if (tileComps > std::max(kTileComponentFloor, h.codeBytes)) {
    progress.Fail(lvlrTooLarge, "The header claims " + std::to_string(h.tiles) + " tiles of " +
                                    std::to_string(h.comps.size()) + " components, more than the " +
                                    std::to_string(h.codeBytes) + " bytes of data can hold");
    return false;
  }

  StreamAdapter adapter;
  adapter.s = &stream;
  adapter.start = start;
  adapter.size = size;
  const TilePartWalk walk = WalkTileParts(stream, start, h);
  adapter.zeroAt = walk.cutLength;
  Messages messages;
  CodecPtr codec;
  OpjStreamPtr os;
  if (std::string why = OpenDecoder(kind, adapter, messages, r.bitmap != nullptr, codec, os); !why.empty()) {
    progress.Fail(why == kNoMemory ? lvlrOutOfMemory : lvlrServiceFailed, WithDetail(why, messages.error));
    return false;
  }

  auto failWith = [&](const std::string& what) {
    if (!adapter.error.empty()) {
      progress.Fail(lvlrCannotOpen, adapter.error);
    } else if (adapter.hitEnd || adapter.zeroAt >= 0) {
      progress.Fail(lvlrIncomplete, WithDetail("The JPEG 2000 data end early", messages.error));
    } else {
      progress.Fail(lvlrInvalidData, WithDetail(what, messages.error));
    }
  };

  opj_image_t* raw = nullptr;
  const bool headerOk = opj_read_header(os.get(), codec.get(), &raw);
  ImagePtr image(raw);
  if (!headerOk || !image || image->numcomps == 0 || !image->comps) {
    failWith("The JPEG 2000 header could not be read");
    return false;
  }

  Family family;
  std::string why;
  if (!FamilyOf(*image, family, why)) {
    progress.Fail(lvlrUnsupported, why);
    return false;
  }
  int prec = static_cast<int>(image->comps[0].prec);
  if (r.params) FillParams(*r.params, *image, family, prec);
  if (!r.bitmap) return true;

  const bool decoded = opj_decode(codec.get(), os.get(), image.get());
  // Whether the code stream itself was cut (a tile part longer than the data, or a read at
  // their end); the JP2 boxes after it are looked for later.
  const bool cut = adapter.zeroAt >= 0 || adapter.hitEnd;
  int64_t rowsBeforeCut = -1;  // of several tiles cut short: the rows the tiles that came whole fill
  int tilesBeforeCut = 0;
  if (!decoded || !opj_end_decompress(codec.get(), os.get())) {
    ImagePtr whole;
    if (cut && adapter.error.empty()) whole = DecodeWholeTileParts(kind, adapter, walk);
    if (!whole) {
      failWith("The JPEG 2000 data could not be decoded");
      return false;
    }
    image = std::move(whole);
  }
  if (cut && h.tiles > 1) {
    // Of several tiles, those after the cut are blank (the one cut may show its first
    // layers): the rows that count are those of the tiles that came whole.
    std::vector<uint32_t> tiles = walk.wholeTiles;
    std::sort(tiles.begin(), tiles.end());
    tilesBeforeCut = int(std::unique(tiles.begin(), tiles.end()) - tiles.begin());
    rowsBeforeCut = RowsOfTiles(h, walk.wholeTiles);
  }
  for (const auto& w : messages.warnings) progress.Warn("JPEG 2000 data: " + w);

  // After decoding, a palette has become colour components and channel definitions have put
  // them in order; the plan is made from what is there now.
  if (!FamilyOf(*image, family, why)) {
    progress.Fail(lvlrUnsupported, why);
    return false;
  }
  if (family != Family::Grey && image->numcomps < 3) {
    progress.Warn("The picture names a colour space of three components but holds " +
                  std::to_string(image->numcomps) + "; it is shown as grey");
    family = Family::Grey;
  }
  Plan plan;
  plan.family = family;
  plan.ncolour = family == Family::Grey ? 1 : 3;
  for (int i = 0; i < plan.ncolour; ++i) plan.colour[i] = i;
  plan.alpha = AlphaComponent(*image, plan.ncolour);
  plan.stored = r.storedValues;
  plan.convertYCbCr = !r.rawComponents;

  const int64_t width = int64_t(image->x1) - image->x0;
  const int64_t height = int64_t(image->y1) - image->y0;
  Converter conv{plan, width, {}};
  for (int i = 0; i < plan.ncolour + (plan.alpha >= 0 ? 1 : 0); ++i) {
    const int ci = i < plan.ncolour ? plan.colour[i] : plan.alpha;
    const opj_image_comp_t& c = image->comps[ci];
    if (!c.data || c.w == 0 || c.h == 0 || c.dx == 0 || c.dy == 0) {
      progress.Fail(lvlrInvalidData, "A component of the JPEG 2000 picture holds no samples");
      return false;
    }
    if (c.prec < 1 || c.prec > kMaxPrecision) {
      progress.Fail(lvlrUnsupported, "Samples of " + std::to_string(c.prec) + " bits are not read");
      return false;
    }
    conv.maps.emplace_back();
    conv.maps.back().Init(*image, c, width, !plan.stored);
  }
  prec = conv.maps[0].prec;
  if (r.params) FillParams(*r.params, *image, family, prec);
  if (r.params && image->icc_profile_buf && image->icc_profile_len > 0)
    r.params->InputICCProfile.assign(image->icc_profile_buf, image->icc_profile_buf + image->icc_profile_len);

  TLvBitmap& bmp = *r.bitmap;
  const bool legacy = bmp.Location() == lvTBitmap;
  plan.format = ChooseFormat(family, prec, r, legacy);
  if (!LvAllocateBitmap(bmp, static_cast<int>(width), static_cast<int>(height), plan.format, progress)) return false;
  if (bmp.PixelFormat() != plan.format) {
    progress.Fail(lvlrUnsupported, std::string("The container cannot hold ") + PixelFormatName(plan.format) + " pixels");
    return false;
  }
  TLvBitmap* alphaBmp = plan.alpha >= 0 ? bmp.AlphaChannel() : nullptr;
  if (alphaBmp && (alphaBmp->Width() != bmp.Width() || alphaBmp->Height() != bmp.Height())) {
    progress.Fail(lvlrOutOfMemory, "Not enough memory for the alpha channel");
    return false;
  }
  if (r.result) {
    *r.result = TLvJ2000DecodeResult{};
    r.result->Width = static_cast<int>(width);
    r.result->Height = static_cast<int>(height);
    r.result->Components = plan.ncolour;
    r.result->BitsPerSample = prec;
    r.result->Signed = conv.maps[0].sgnd;
    r.result->YCbCr = family == Family::YCbCr;
    r.result->Alpha = alphaBmp != nullptr;
  }

  // Bands of rows are converted in parallel into a buffer of their own and then stored in
  // order, so that the container is used by one thread only and progress runs row by row.
  const int64_t rowLen = bmp.RowLen();
  TLvWorkPool pool(height > kBandRows ? DecodeThreads() : 1);
  const int64_t band = std::min<int64_t>(kBandRows * pool.Size(), height);
  std::vector<uint8_t> rows(static_cast<size_t>(band * rowLen));
  std::vector<uint8_t> alphaRows(alphaBmp ? static_cast<size_t>(band * width) : 0);
  int last = -1;
  for (int64_t top = 0; top < height; top += band) {
    const int64_t n = std::min(band, height - top);
    const int64_t chunks = (n + kBandRows - 1) / kBandRows;
    pool.ParallelFor(chunks, [&](int64_t chunk) {
      std::vector<std::vector<int32_t>> scratch(conv.maps.size());
      const int64_t first = chunk * kBandRows, end = std::min(n, first + kBandRows);
      for (int64_t i = first; i < end; ++i)
        conv.Row(top + i, rows.data() + i * rowLen, alphaBmp ? alphaRows.data() + i * width : nullptr, scratch);
    });
    for (int64_t i = 0; i < n; ++i) {
      const int y = static_cast<int>(top + i);
      std::memcpy(bmp.GetScanline(y), rows.data() + i * rowLen, static_cast<size_t>(rowLen));
      if (alphaBmp) std::memcpy(alphaBmp->GetScanline(y), alphaRows.data() + i * width, static_cast<size_t>(width));
      if (!ReportProgress(progress, static_cast<int>(int64_t(y) * 100 / height), last)) return false;
    }
  }
  if (alphaBmp) alphaBmp->Full = false;
  // The decoder ran into the end of the data: every row is there, at the detail of the
  // layers and resolutions that came before the cut.
  if (rowsBeforeCut >= 0)
    progress.FailIncomplete("The JPEG 2000 data end early; the picture holds the " + std::to_string(tilesBeforeCut) +
                                " of " + std::to_string(h.tiles) + " tiles that came",
                            rowsBeforeCut, height);
  else if (cut)
    progress.FailIncomplete("The JPEG 2000 data end early; the picture holds the layers that came", height, height);
  return true;
}

}  // namespace

TLvImagingEngine ActiveJPEG2000Engine() {
  switch (LvGlobalSettings().JPEG2000Engine) {
    case lvenDLL: return lvenDLL;
    case lvenNone: return lvenNone;
    default: return lvenNative;
  }
}

void ReadJ2000Stream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                     TProgressRec& Progress) {
  switch (ActiveJPEG2000Engine()) {
    case lvenNone:
      Progress.Fail(lvlrUnsupported, "JPEG 2000 decoding is switched off in the settings");
      return;
    case lvenDLL:
      Progress.Fail(lvlrServiceFailed, "The imaging plug-in that would decode JPEG 2000 is not available");
      return;
    default: break;
  }
  Request r;
  r.bitmap = ParamsOnly ? nullptr : Bitmap;
  r.params = &IOParams;
  r.nativeFormat = IOParams.NativePixelFormat;
  Decode(Stream, r, Progress);
}

bool DecodeJ2000Memory(const uint8_t* data, size_t size, TLvBitmap& Bitmap, TProgressRec& Progress,
                       const TLvJ2000DecodeOptions& Options, TLvJ2000DecodeResult* Result) {
  if (Result) *Result = TLvJ2000DecodeResult{};
  if (!data || size == 0) {
    Progress.Fail(lvlrInvalidData, "There are no JPEG 2000 data");
    return false;
  }
  TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
  Request r;
  r.bitmap = &Bitmap;
  r.storedValues = Options.StoredValues;
  r.rawComponents = Options.RawComponents;
  r.nativeFormat = true;
  r.result = Result;
  return Decode(s, r, Progress) && !Progress.IsAborting();
}

void LoadJ2000(TLvLoadContext& ctx) {
  ReadJ2000Stream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.ParamsOnly, ctx.Progress);
  if (!ctx.ParamsOnly) ctx.Params.UpdateDpi(dpiCheckValidity);
}
