#include "png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "../byteorder.h"
#include "../errors.h"
#include "../settings.h"
#include "../sizelimits.h"

#include "../metadata/exif.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Compressed metadata can inflate about a thousandfold; these keep a few small chunks from
// asking for gigabytes or minutes.
constexpr size_t kMaxInflatedChunk = size_t(64) << 20;   // one chunk's inflated bytes
constexpr size_t kMaxInflatedTotal = size_t(256) << 20;  // all chunks of one file
constexpr size_t kMaxTextChunks = 1000;                  // PNG_Chunks entries kept

// ---------------------------------------------------------------------------------------
// Metadata scan

// Inflates a zlib stream into out, at most min(limit, budget) bytes. A stream that ends
// early is accepted when partialOk (text), refused otherwise (profiles). budget shrinks by
// what was produced.
bool Inflate(const uint8_t* data, size_t size, bool partialOk, size_t& budget,
             std::vector<uint8_t>& out) {
  out.clear();
  size_t limit = std::min(kMaxInflatedChunk, budget);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  uint8_t buf[16384];
  int ret = Z_OK;
  // zlib's counts are 32-bit; feed large inputs in pieces.
  size_t fed = 0;
  bool ok = false;
  for (;;) {
    if (z.avail_in == 0 && fed < size) {
      size_t n = std::min<size_t>(size - fed, 1u << 30);
      z.next_in = const_cast<Bytef*>(data + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = buf;
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > limit) break;
    out.insert(out.end(), buf, buf + got);
    if (ret == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (ret != Z_OK) {
      ok = partialOk && ret == Z_BUF_ERROR && z.avail_in == 0 && fed == size;
      break;
    }
    if (got == 0 && z.avail_in == 0 && fed == size) {
      ok = partialOk;
      break;
    }
  }
  inflateEnd(&z);
  budget -= std::min(budget, out.size());
  if (!ok) out.clear();
  return ok;
}

// Position of the first zero byte at or after from, or size.
size_t FindZero(const std::vector<uint8_t>& d, size_t from) {
  auto it = std::find(d.begin() + std::min(from, d.size()), d.end(), uint8_t(0));
  return static_cast<size_t>(it - d.begin());
}

struct TextChunk {
  std::string key;
  std::string text;
};

// Keyword and (inflated) text of a tEXt, zTXt or iTXt chunk. False for a chunk whose
// text cannot be had.
bool DecodeTextChunk(std::string_view type, const std::vector<uint8_t>& d, size_t& budget,
                     TextChunk& t) {
  size_t z = FindZero(d, 0);
  t.key.assign(d.begin(), d.begin() + z);
  t.text.clear();
  if (z >= d.size()) return true;  // keyword only
  size_t p = z + 1;
  std::vector<uint8_t> inflated;
  if (type == "tEXt") {
    while (p < d.size() && d[p] == 0) ++p;
    t.text.assign(d.begin() + p, d.end());
  } else if (type == "zTXt") {
    ++p;  // compression method
    if (p > d.size()) return false;
    if (!Inflate(d.data() + p, d.size() - p, true, budget, inflated)) return false;
    t.text.assign(inflated.begin(), inflated.end());
  } else {  // iTXt: flag, method, language tag, translated keyword, text
    if (p + 2 > d.size()) return false;
    bool compressed = d[p] != 0;
    p += 2;
    p = FindZero(d, p) + 1;  // language tag
    if (p > d.size()) return false;
    p = FindZero(d, p) + 1;  // translated keyword
    if (p > d.size()) return false;
    if (compressed) {
      if (!Inflate(d.data() + p, d.size() - p, true, budget, inflated)) return false;
      t.text.assign(inflated.begin(), inflated.end());
    } else {
      t.text.assign(d.begin() + p, d.end());
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A raw profile text: a first line, the profile's name, its decimal length, then lines of
// hexadecimal digits up to an empty line. Answers false when the layout is not there.
bool DecodeRawProfile(const std::string& text, std::string& name, std::vector<uint8_t>& out) {
  out.clear();
  size_t p = text.find('\n');  // end of the first line
  if (p == std::string::npos) return false;
  ++p;
  size_t e = text.find('\n', p);
  if (e == std::string::npos) return false;
  name = text.substr(p, e - p);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  p = e + 1;
  e = text.find('\n', p);
  if (e == std::string::npos) return false;
  uint64_t length = 0;
  bool digits = false;
  for (size_t i = p; i < e; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      length = length * 10 + uint64_t(c - '0');
      if (length > text.size()) break;  // more than the digits that follow could hold
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return false;
    }
  }
  if (!digits) return false;
  // Never more than the hex digits present can give.
  length = std::min<uint64_t>(length, (text.size() - e) / 2);
  out.reserve(static_cast<size_t>(length));
  p = e + 1;
  int hi = -1;
  bool lineHasDigits = false;
  for (; p < text.size() && out.size() < length; ++p) {
    char c = text[p];
    if (c == '\n') {
      if (!lineHasDigits) break;  // the empty line that ends the data
      lineHasDigits = false;
      continue;
    }
    int v = HexValue(c);
    if (v < 0) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      break;
    }
    lineHasDigits = true;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return true;
}

void LoadEXIF(const uint8_t* data, size_t size, TIOParams& params) {
  if (size >= 6 && std::memcmp(data, "Exif", 4) == 0) {
    data += 6;
    size -= 6;
  }
  if (size == 0) return;
  LoadEXIFBlock(data, size, params);
}

void HandleTextChunk(std::string_view type, const std::vector<uint8_t>& d, size_t& budget,
                     TIOParams& params) {
  TextChunk t;
  if (!DecodeTextChunk(type, d, budget, t)) return;
  if (t.key == "Raw profile type exif") {
    std::string name;
    std::vector<uint8_t> bytes;
    if (DecodeRawProfile(t.text, name, bytes) && name == "exif")
      LoadEXIF(bytes.data(), bytes.size(), params);
  } else if (t.key == "XML:com.adobe.xmp") {
    params.XMP_Info = t.text;
  } else if (t.key == "Raw profile type xmp") {
    std::string name;
    std::vector<uint8_t> bytes;
    if (DecodeRawProfile(t.text, name, bytes)) params.XMP_Info.assign(bytes.begin(), bytes.end());
  } else if (!t.key.empty() && !t.text.empty() && params.PNG_Chunks.size() < kMaxTextChunks) {
    params.PNG_Chunks.push_back(t.key + "=" + t.text);
  }
}

void HandleICCP(const std::vector<uint8_t>& d, size_t& budget, TIOParams& params) {
  // Profile name, its zero byte, the compression method byte, then the zlib stream.
  size_t p = FindZero(d, 0) + 2;
  if (p >= d.size()) return;
  std::vector<uint8_t> profile;
  if (Inflate(d.data() + p, d.size() - p, false, budget, profile) && !profile.empty())
    params.InputICCProfile = std::move(profile);
}

// The image data libpng reads at a time (and what a cut file loses at most).
constexpr png_size_t kIDATReadSize = 1024;

// Reads EXIF, XMP, ICC and text chunks straight from the file, so that chunks libpng keeps
// to itself or reports only after the image data are found too. Leaves the position as it
// found it. Answers the position of the first chunk other than image data that the
// stream cannot hold, or -1.
int64_t ScanMetadata(TLvStream& s, int64_t start, TIOParams& params) {
  int64_t size = s.Size();
  uint8_t sig[8];
  s.SetPosition(start);
  if (s.Read(sig, 8) != 8 || std::memcmp(sig, kSignature, 8) != 0) return -1;
  size_t budget = kMaxInflatedTotal;
  int64_t pos = start + 8;
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t h[8];
    s.SetPosition(pos);
    if (s.Read(h, 8) != 8) break;
    uint32_t len = LvLoadU32BE(h);
    std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    if (type == "IEND" || len > 0x7FFFFFFFu) break;
    int64_t dataPos = pos + 8;
    if (int64_t(len) > size - dataPos) {
      // Cut off, or a false length: nothing more to find.
      return type == "IDAT" ? -1 : pos;
    }
    bool wanted = type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt" ||
                  type == "iCCP";
    if (wanted) {
      try {
        data.resize(len);
        if (len) s.ReadBuffer(data.data(), len);
        if (type == "eXIf") LoadEXIF(data.data(), data.size(), params);
        else if (type == "iCCP") HandleICCP(data, budget, params);
        else HandleTextChunk(type, data, budget, params);
      } catch (...) {
        // One bad chunk does not end the scan.
      }
    }
    pos = dataPos + int64_t(len) + 4;
    if (pos >= size) break;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// libpng glue. libpng leaves its calls by longjmp from the callbacks below; nothing with a
// destructor may live in a frame that such a jump crosses, so every libpng call runs inside
// PngCall and the callbacks keep only plain data.

constexpr size_t kMaxWarningTexts = 16;
constexpr const char kReadError[] = "Read error";

struct PngState {
  TLvStream* stream = nullptr;
  // libpng allocates a chunk's stated length before reading it; a chunk the stream cannot
  // hold is refused at its header instead.
  int64_t unreadableChunk = -1;
  bool failed = false;  // an error that ends the read
  bool benign = false;  // an error that decoding survives
  char error[128] = {};  // libpng's words for the last error
  // libpng's warnings; filled from its callbacks, which must not throw.
  char warnings[kMaxWarningTexts][128] = {};
  size_t warningCount = 0;
  bool ended() const { return std::strcmp(error, kReadError) == 0; }
};

void PngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  if (std::strcmp(msg, "Extra compressed data") == 0) st->benign = true;
  else st->failed = true;
  std::snprintf(st->error, sizeof st->error, "%s", msg);
  png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  if (st->warningCount < kMaxWarningTexts)
    std::snprintf(st->warnings[st->warningCount++], sizeof st->warnings[0], "%s", msg);
}

void PngReadData(png_structp png, png_bytep data, size_t length) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  int64_t got = -1;
  try {
    if (st->unreadableChunk < 0 || st->stream->Position() != st->unreadableChunk)
      got = st->stream->Read(data, static_cast<int64_t>(length));
  } catch (...) {
    got = -1;
  }
  if (got != static_cast<int64_t>(length)) png_error(png, kReadError);
}

// Why libpng stopped before the image data. The header's size is read from the stream
// itself: libpng refuses a size beyond its limits before it keeps it.
void FailHeader(const PngState& st, TLvStream& in, int64_t start, TProgressRec& progress) {
  const std::string msg = st.error;
  bool tooLarge = msg.find("exceeds user limit") != std::string::npos || msg.find("too large") != std::string::npos;
  for (size_t i = 0; i < st.warningCount; ++i)
    if (std::strstr(st.warnings[i], "exceeds user limit") || std::strstr(st.warnings[i], "too large")) tooLarge = true;
  if (st.ended()) {
    progress.Fail(lvlrInvalidData, "The PNG data end before the image data");
  } else if (tooLarge) {
    uint8_t ihdr[8] = {};
    try {
      in.SetPosition(start + 16);
      in.Read(ihdr, 8);
    } catch (...) {
    }
    progress.Fail(lvlrTooLarge, "The PNG header claims " + std::to_string(LvLoadU32BE(ihdr)) + " x " +
                                    std::to_string(LvLoadU32BE(ihdr + 4)) + " pixels; at most " +
                                    std::to_string(PNG_USER_WIDTH_MAX) + " a side are read");
  } else if (msg.find("Not a PNG") != std::string::npos || msg.find("PNG signature") != std::string::npos) {
    progress.Fail(lvlrInvalidData, "The data do not start with the PNG signature");
  } else {
    progress.Fail(lvlrInvalidData, "The PNG data are damaged: " + (msg.empty() ? std::string("unreadable header") : msg));
  }
}

// Hands libpng's warnings to the load, once each.
void PassWarnings(PngState& st, TProgressRec& progress) {
  for (size_t i = 0; i < st.warningCount; ++i) progress.Warn(std::string("PNG: ") + st.warnings[i]);
  st.warningCount = 0;
}

// Runs f, which calls libpng; answers false when libpng left it by an error.
template <class F>
bool PngCall(png_structp png, F&& f) {
  if (setjmp(png_jmpbuf(png))) return false;
  f();
  return true;
}

struct PngHandle {
  png_structp png = nullptr;
  png_infop info = nullptr;
  explicit PngHandle(PngState* st) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, PngError, PngWarning);
    if (png) info = png_create_info_struct(png);
  }
  ~PngHandle() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
  PngHandle(const PngHandle&) = delete;
  PngHandle& operator=(const PngHandle&) = delete;
};

// A bKGD sample of the file's depth as 8 bits.
uint8_t Sample8(unsigned v, int depth) {
  if (depth == 16) return static_cast<uint8_t>(v >> 8);
  if (depth == 8) return static_cast<uint8_t>(std::min(v, 255u));
  unsigned max = (1u << depth) - 1;
  return static_cast<uint8_t>(std::min(v, max) * 255 / max);
}

// PNG_TextKeys and PNG_TextValues := the text chunks libpng has read so far.
void ListTexts(png_structp png, png_infop info, TIOParams& params) {
  params.PNG_TextKeys.clear();
  params.PNG_TextValues.clear();
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count && texts; ++i) {
    params.PNG_TextKeys.emplace_back(texts[i].key ? texts[i].key : "");
    params.PNG_TextValues.emplace_back(texts[i].text ? texts[i].text : "");
  }
}

}  // namespace

void ReadPNGStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress, bool ParamsOnly) {
  TLvImagingEngine engine = LvGlobalSettings().ActivePNGEngine;
  if (engine == lvenNone) {
    Progress.Fail(lvlrServiceFailed, "No PNG engine is chosen");
    return;
  }
  if (engine == lvenWIC)
    throw ELvException("The imaging component engine for PNG is not available");

  // libpng and the chunk walk read in small pieces: give a stream that goes to the system
  // for each read a buffer. Its end leaves Stream where reading stopped.
  std::unique_ptr<TLvBufferedReadStream> bufferedIn;
  if (!dynamic_cast<TLvReadOnlyMemoryStream*>(&Stream) && !dynamic_cast<TLvMemoryStream*>(&Stream) &&
      !dynamic_cast<TLvBufferedReadStream*>(&Stream))
    bufferedIn = std::make_unique<TLvBufferedReadStream>(Stream, 65536, false);
  TLvStream& in = bufferedIn ? static_cast<TLvStream&>(*bufferedIn) : Stream;

  int64_t start = in.Position();
  int64_t unreadable = -1;
  try {
    unreadable = ScanMetadata(in, start, IOParams);
  } catch (...) {
    // The decode below reports what is wrong with the stream.
  }
  in.SetPosition(start);

  PngState st;
  st.stream = &in;
  st.unreadableChunk = unreadable;
  PngHandle h(&st);
  png_structp png = h.png;
  png_infop info = h.info;
  if (!png || !info) {
    Progress.Fail(lvlrOutOfMemory, "Not enough memory for the PNG decoder");
    return;
  }
  png_set_read_fn(png, &st, PngReadData);
  // libpng asks for image data in pieces of this size and takes a short read as the end: a
  // file cut inside one large IDAT chunk gave no rows at all with its default of 8 KiB.
  png_set_compression_buffer_size(png, kIDATReadSize);
  // Damage that libpng can work around stays a warning.
  png_set_benign_errors(png, 1);
  png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
  png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  // Bounds on the text libpng keeps: how many chunks, and how far one may inflate.
  png_set_chunk_cache_max(png, kMaxTextChunks);
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(std::clamp<int64_t>(
                                    in.Remaining(), int64_t(8) << 20, int64_t(kMaxInflatedChunk))));
  // The metadata scan reads these; libpng's own checks of them could only fail the image.
  static const png_byte kSkipped[] = "iCCP\0eXIf";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 2);

  // Warnings go to the load whichever way the read ends.
  struct Flush {
    PngState& st;
    TProgressRec& progress;
    ~Flush() { PassWarnings(st, progress); }
  } flush{st, Progress};
  if (!PngCall(png, [&] { png_read_info(png, info); })) {
    FailHeader(st, in, start, Progress);
    return;
  }
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);

  ListTexts(png, info, IOParams);

  png_colorp plte = nullptr;
  int plteCount = 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png, info, &plte, &plteCount);
  plteCount = std::clamp(plteCount, 0, 256);
  if (!plte) plteCount = 0;

  png_color_16p bkgd = nullptr;
  if (png_get_bKGD(png, info, &bkgd) && bkgd) {
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      if (bkgd->index < plteCount) {
        const png_color& c = plte[bkgd->index];
        IOParams.PNG_Background = TRGB{c.blue, c.green, c.red};
      }
    } else if (colorType & PNG_COLOR_MASK_COLOR) {
      IOParams.PNG_Background =
          TRGB{Sample8(bkgd->blue, depth), Sample8(bkgd->green, depth), Sample8(bkgd->red, depth)};
    } else {
      uint8_t g = Sample8(bkgd->gray, depth);
      IOParams.PNG_Background = TRGB{g, g, g};
    }
  }

  const bool isPalette = colorType == PNG_COLOR_TYPE_PALETTE;
  const bool isGrey = colorType == PNG_COLOR_TYPE_GRAY;
  const bool native = IOParams.NativePixelFormat && (depth == 8 || depth == 16) && (isGrey || isPalette);
  const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  int passes = 1;
  bool setupOk = PngCall(png, [&] {
    if (native) {
      if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    } else {
      if (isPalette && depth >= 2) png_set_expand(png);
      if (isGrey && (depth == 2 || depth == 4)) png_set_expand(png);
      if (depth == 16) png_set_strip_16(png);
      if (depth == 2 || depth == 4) png_set_packing(png);
      if ((isGrey || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) && depth > 1) png_set_gray_to_rgb(png);
      if (depth > 1) png_set_bgr(png);
      if (depth > 1 && hasTRNS) png_set_tRNS_to_alpha(png);
    }
    passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
  });
  if (!setupOk) {
    FailHeader(st, in, start, Progress);
    return;
  }

  IOParams.SetImageCount(1);
  IOParams.Width = static_cast<int>(width);
  IOParams.Height = static_cast<int>(height);
  IOParams.OriginalWidth = IOParams.Width;
  IOParams.OriginalHeight = IOParams.Height;
  IOParams.BitsPerSample = depth;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: IOParams.SamplesPerPixel = 1; break;
    case PNG_COLOR_TYPE_RGB: IOParams.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_PALETTE:
      IOParams.SamplesPerPixel = 1;
      IOParams.BitsPerSample = 8;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: IOParams.SamplesPerPixel = 2; break;
    default: IOParams.SamplesPerPixel = 4; break;
  }
  IOParams.UpdateDpi(png_get_x_pixels_per_meter(png, info) / 100.0 * 2.54,
                     png_get_y_pixels_per_meter(png, info) / 100.0 * 2.54);
  IOParams.ColorMap.clear();
  for (int i = 0; i < plteCount; ++i)
    IOParams.ColorMap.push_back(TRGB{plte[i].blue, plte[i].green, plte[i].red});
  IOParams.PNG_Interlaced = interlace == PNG_INTERLACE_ADAM7;

  if (ParamsOnly) return;
  if (!Bitmap) {
    Progress.Fail(lvlrInvalidData, "There is no picture to read the PNG into");
    return;
  }

  const int w = static_cast<int>(width), hgt = static_cast<int>(height);
  const int channels = png_get_channels(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const bool packedPalette = isPalette && depth == 1;
  TLvPixelFormat format = lv24RGB;
  if (depth == 1 && !isPalette) format = lv1g;
  else if (native && isPalette) format = lv8p;
  else if (native && depth == 8) format = lv8g;
  else if (native) format = lv16g;

  // What the transformations promise for each container; anything else is a file libpng
  // reads differently than we asked, and is refused rather than written past a row.
  size_t expected = 0;
  switch (format) {
    case lv1g: expected = channels == 1 ? (size_t(w) + 7) / 8 : 0; break;
    case lv8p:
    case lv8g: expected = channels == 1 ? size_t(w) : 0; break;
    case lv16g: expected = channels == 1 ? size_t(w) * 2 : 0; break;
    default:
      if (packedPalette) expected = channels == 1 ? (size_t(w) + 7) / 8 : 0;
      else if (channels == 3) expected = size_t(w) * 3;
      else if (channels == 4) expected = size_t(w) * 4;
      break;
  }
  if (expected == 0 || rowBytes != expected) {
    Progress.Fail(lvlrUnsupported, "PNG of colour type " + std::to_string(colorType) + " at " + std::to_string(depth) +
                                       " bits is not read into this picture's format");
    return;
  }
  const bool withAlpha = channels == 4;
  if (withAlpha && Bitmap->IsAlpha()) {
    Progress.Fail(lvlrUnsupported, "Cannot load PNG into alpha channel");
    throw ELvException("Cannot load PNG into alpha channel");
  }

  {
    // Deflate's largest expansion bounds what the bytes left can be; the container, its
    // alpha and the buffer libpng writes into are what the claim commits.
    const int fileBits = depth * (colorType == PNG_COLOR_TYPE_GRAY         ? 1
                                  : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                  : colorType == PNG_COLOR_TYPE_RGB        ? 3
                                  : colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                           : 1);
    TLvPixelClaim claim;
    claim.Width = w;
    claim.Height = hgt;
    double bpp = format == lv1g ? 1.0 / 8 : (format == lv8p || format == lv8g) ? 1 : format == lv16g ? 2 : 3;
    if (withAlpha || (isPalette && hasTRNS)) bpp += 1;
    if (withAlpha && passes > 1) bpp += 4;
    claim.BytesPerPixel = bpp;
    claim.BytesLeft = LvBytesLeft(in);
    claim.PixelsPerByte = kLvDeflateMaxRatio * 8 / fileBits;
    if (!LvCheckPixelClaim(claim, Progress)) return;
  }
  if (!LvAllocateBitmap(*Bitmap, w, hgt, format, Progress)) return;
  if (format == lv8p) {
    Bitmap->SetPaletteUsed(256);
    for (int i = 0; i < 256; ++i)
      Bitmap->SetPalette(i, i < plteCount ? IOParams.ColorMap[i] : TRGB{0, 0, 0});
  }
  if (Bitmap->RowLen() < 0 || size_t(Bitmap->RowLen()) < (format == lv24RGB ? size_t(w) * 3 : rowBytes)) {
    Progress.Fail(lvlrUnsupported, "The picture's storage cannot hold the PNG's rows");
    return;
  }

  png_bytep trans = nullptr;
  int transCount = 0;
  if (hasTRNS) png_get_tRNS(png, info, &trans, &transCount, nullptr);
  if (!trans) transCount = 0;
  // A 1-bit palette picture keeps its transparent entries too.
  const bool packedAlpha = packedPalette && transCount > 0 && !Bitmap->IsAlpha();

  TLvBitmap* alpha = nullptr;
  if (withAlpha || packedAlpha) {
    alpha = Bitmap->AlphaChannel();
    if (!alpha || alpha->Width() != w || alpha->Height() != hgt) {
      Progress.Fail(lvlrOutOfMemory, "Not enough memory for the PNG's alpha channel");
      return;
    }
    alpha->Full = false;
  }

  // Rows that libpng cannot write straight into the container: one row, or the whole
  // picture when seven passes have to meet in it.
  std::vector<uint8_t> buffer;
  const bool buffered = withAlpha || packedPalette;
  if (buffered) {
    uint64_t rows = passes > 1 ? uint64_t(hgt) : 1;
    uint64_t total = uint64_t(rowBytes) * rows;
    try {
      buffer.assign(static_cast<size_t>(total), 0);
    } catch (const std::bad_alloc&) {
      Progress.Fail(lvlrOutOfMemory, "Not enough memory to combine the PNG's interlaced passes");
      return;
    }
  }
  TRGB map[2] = {{0, 0, 0}, {0, 0, 0}};
  uint8_t mapAlpha[2] = {255, 255};
  for (int i = 0; i < 2; ++i) {
    if (i < plteCount) map[i] = IOParams.ColorMap[i];
    if (i < transCount) mapAlpha[i] = trans[i];
  }

  const double units = double(hgt) * passes;
  Progress.per1 = 100.0 / units;
  int last = -1;
  int64_t done = 0;
  bool stopped = false, extraData = false;
  for (int pass = 0; pass < passes && !stopped && !Progress.IsAborting(); ++pass) {
    for (int r = 0; r < hgt; ++r) {
      uint8_t* row = buffered ? buffer.data() + (passes > 1 ? size_t(r) * rowBytes : 0)
                              : Bitmap->GetScanline(r);
      bool ok = PngCall(png, [&] { png_read_row(png, row, nullptr); });
      if (!ok) {
        if (st.failed || !st.benign) {
          stopped = true;
          break;
        }
        st.benign = false;
        if (!extraData) Progress.Warn("PNG: the image data hold more than the picture needs");
        extraData = true;
      }
      if (withAlpha) {
        uint8_t* d = Bitmap->GetScanline(r);
        const uint8_t* s = row;
        for (int x = 0; x < w; ++x, s += 4, d += 3) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        }
        uint8_t* a = alpha->GetScanline(r);
        s = row + 3;
        for (int x = 0; x < w; ++x, s += 4) a[x] = *s;
      } else if (packedPalette) {
        uint8_t* d = Bitmap->GetScanline(r);
        for (int x = 0; x < w; ++x) {
          int bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
          std::memcpy(d + 3 * x, &map[bit], 3);
        }
        if (packedAlpha) {
          uint8_t* a = alpha->GetScanline(r);
          for (int x = 0; x < w; ++x) a[x] = mapAlpha[(row[x >> 3] >> (7 - (x & 7))) & 1];
        }
      }
      ++done;
      if (!ReportProgress(Progress, static_cast<int>(double(done) * 100.0 / units), last)) {
        stopped = true;
        break;
      }
    }
  }
  if (st.failed && !Progress.IsAborting()) {
    // Rows count in whole passes' worth: an interlaced picture holds every row in part.
    const int64_t rows = static_cast<int64_t>(double(done) / passes);
    if (st.ended())
      Progress.FailIncomplete("The PNG data end early", rows, hgt);
    else
      Progress.Fail(lvlrInvalidData, "The PNG data are damaged after " + std::to_string(rows) + " of " +
                                         std::to_string(hgt) + " rows: " + st.error);
  }
  if (!Progress.IsAborting() && !stopped) {
    // Damage after the image data costs nothing that is shown. Writers often put their
    // text there; libpng reports it with the rest.
    if (!PngCall(png, [&] { png_read_end(png, info); }) && st.error[0])
      Progress.Warn(std::string("PNG: damage after the image data: ") + st.error);
    ListTexts(png, info, IOParams);
  }

  if (format == lv8p && transCount > 0 && !Bitmap->IsAlpha()) {
    TLvBitmap* a = Bitmap->AlphaChannel();
    if (a && a->Width() == w && a->Height() == hgt) {
      a->Full = false;
      uint8_t table[256];
      for (int i = 0; i < 256; ++i) table[i] = i < transCount ? trans[i] : 255;
      std::vector<uint8_t> idx(static_cast<size_t>(w));  // a file-backed row moves on the next call
      for (int r = 0; r < hgt; ++r) {
        const uint8_t* s = Bitmap->GetScanline(r);
        std::copy(s, s + w, idx.begin());
        uint8_t* d = a->GetScanline(r);
        for (int x = 0; x < w; ++x) d[x] = table[idx[x]];
      }
    }
  }
}

void LoadPNG(TLvLoadContext& ctx) {
  uint32_t bg = ctx.Background;
  ctx.Params.PNG_Background = TRGB{static_cast<uint8_t>(bg >> 16), static_cast<uint8_t>(bg >> 8),
                                   static_cast<uint8_t>(bg)};
  ReadPNGStream(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress, ctx.ParamsOnly);
  if (ctx.ParamsOnly) return;
  // A file is one PNG; a stream may go on with data of its own.
  const int64_t after = LvBytesLeft(ctx.Stream);
  if (!ctx.FileName.empty() && after > 0 && !ctx.Progress.IsAborting())
    ctx.Progress.Warn(std::to_string(after) + " bytes follow the end of the PNG data");
  ctx.Params.UpdateDpi(dpiCheckValidity);
  const TRGB c = ctx.Params.PNG_Background;
  ctx.Background = uint32_t(c.b) << 16 | uint32_t(c.g) << 8 | c.r;
  ctx.BackgroundFound = true;
}
