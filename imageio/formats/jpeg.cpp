#include "jpeg.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "../byteorder.h"
#include "../colorconv.h"
#include "../loadcontext.h"
#include "../orientation.h"
#include "../settings.h"
#include "../sizelimits.h"

#include "../metadata/exif.h"

namespace {

constexpr int64_t kSourceBlock = 65536;
constexpr int kSOISearch = 150;

// The most pixels one byte of entropy-coded data can stand for. A Huffman-coded block takes
// at least one bit (its DC code in a progressive first scan) and covers 64 pixels of the
// most finely sampled component. The arithmetic coder's smallest probability estimate lets
// one decision cost 1/65536 of an interval, about 1/45000 of a bit, and a block takes at
// least one decision.
constexpr double kHuffmanPixelsPerByte = 64 * 8;
constexpr double kArithmeticPixelsPerByte = 64 * 8 * 45000.0;
constexpr size_t kMaxWarningTexts = 16;

// libjpeg leaves its functions through error_exit. Every call that can fail goes through one
// of the Safe* wrappers below, whose frames hold no C++ objects, so the longjmp back into
// them skips only libjpeg's C frames.
struct TErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int warnings = 0;
  int lastWarning = 0;
  std::vector<std::string> texts;  // the warnings' words, for the load's list
  // The data ran out inside a scan (after the stream's end): the rows from here on were
  // made up by the decoder.
  bool starved = false;
  int starvedRow = 0;
  int endScan = 0;  // the scan being read when the stream ended
};

struct TSourceMgr {
  jpeg_source_mgr pub;
  TLvStream* stream = nullptr;
  uint8_t* buffer = nullptr;
  const uint8_t* memory = nullptr;  // the stream's bytes, when it holds them: read in place
  bool startOfFile = true;
  bool emptyAtStart = false;
  bool fakeEOI = false;  // the stream ended: the buffer holds the end-of-image we made up
};

}  // namespace

struct TLvJPEGDecompressor {
  jpeg_decompress_struct cinfo;
  TErrorMgr err;
  TSourceMgr src;
  std::vector<uint8_t> block;
  bool created = false;
  TLvJPEGDecompressor() { std::memset(&cinfo, 0, sizeof cinfo); }
  ~TLvJPEGDecompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void TLvJPEGDecompressorDeleter::operator()(TLvJPEGDecompressor* d) const { delete d; }

namespace {

void ErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<TErrorMgr*>(c->err)->jump, 1); }

// Only decompressors use these managers.
const TSourceMgr* SourceOf(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  return reinterpret_cast<const TSourceMgr*>(d->src);
}

void EmitMessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<TErrorMgr*>(c->err);
  ++e->warnings;
  ++c->err->num_warnings;
  e->lastWarning = c->err->msg_code;
  const TSourceMgr* src = SourceOf(c);
  if (src && src->fakeEOI) {
    // What follows the end of the data is the end's doing, not a warning of its own.
    if (c->err->msg_code == JWRN_HIT_MARKER && !e->starved) {
      e->starved = true;
      e->starvedRow = static_cast<int>(reinterpret_cast<j_decompress_ptr>(c)->output_scanline);
    }
    return;
  }
  if (e->texts.size() >= kMaxWarningTexts) return;
  char text[JMSG_LENGTH_MAX];
  c->err->format_message(c, text);
  try {
    e->texts.emplace_back(text);
  } catch (...) {
  }
}

void OutputMessage(j_common_ptr) {}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr c) {
  auto* s = reinterpret_cast<TSourceMgr*>(c->src);
  int64_t n = 0;
  const uint8_t* at = s->buffer;
  if (!s->fakeEOI) {
    try {
      if (s->memory) {
        // All the bytes to the end at once, where they lie; the stream moves past them so that
        // giving back what was not read works as for a copy.
        const int64_t pos = s->stream->Position();
        n = std::max<int64_t>(0, s->stream->Size() - pos);
        at = s->memory + pos;
        s->stream->Seek(n, soCurrent);
      } else {
        n = s->stream->Read(s->buffer, kSourceBlock);
      }
    } catch (...) {
      n = 0;  // a failing stream ends the data like its end does
    }
  }
  if (n <= 0) {
    // A truncated file ends as if complete; libjpeg fills the missing rows and warns.
    if (s->startOfFile) s->emptyAtStart = true;
    if (!s->fakeEOI) reinterpret_cast<TErrorMgr*>(c->err)->endScan = c->input_scan_number;
    s->fakeEOI = true;
    WARNMS(c, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
    at = s->buffer;
  }
  s->pub.next_input_byte = at;
  s->pub.bytes_in_buffer = static_cast<size_t>(n);
  s->startOfFile = false;
  return TRUE;
}

void SkipInput(j_decompress_ptr c, long count) {
  auto* s = reinterpret_cast<TSourceMgr*>(c->src);
  if (count <= 0) return;
  size_t n = static_cast<size_t>(count);
  while (n > s->pub.bytes_in_buffer) {
    n -= s->pub.bytes_in_buffer;
    FillInput(c);
    if (s->fakeEOI) return;  // leave the made-up end-of-image to be read
  }
  s->pub.next_input_byte += n;
  s->pub.bytes_in_buffer -= n;
}

void AttachSource(TLvJPEGDecompressor& d, TLvStream& stream) {
  if (d.block.empty()) d.block.resize(kSourceBlock);
  d.src.pub.init_source = InitSource;
  d.src.pub.fill_input_buffer = FillInput;
  d.src.pub.skip_input_data = SkipInput;
  d.src.pub.resync_to_restart = jpeg_resync_to_restart;
  d.src.pub.term_source = TermSource;
  d.src.pub.next_input_byte = nullptr;
  d.src.pub.bytes_in_buffer = 0;
  d.src.stream = &stream;
  d.src.memory = LvStreamMemory(stream);
  d.src.buffer = d.block.data();
  d.src.startOfFile = true;
  d.src.emptyAtStart = false;
  d.src.fakeEOI = false;
  d.cinfo.src = &d.src.pub;
}

// Gives back the bytes read ahead, so the stream stands where the JPEG data ended.
void DetachSource(TLvJPEGDecompressor& d) {
  if (d.src.stream && !d.src.fakeEOI && d.src.pub.bytes_in_buffer > 0) {
    try {
      d.src.stream->Seek(-static_cast<int64_t>(d.src.pub.bytes_in_buffer), soCurrent);
    } catch (...) {
    }
  }
  d.src.pub.bytes_in_buffer = 0;
  d.src.stream = nullptr;
  d.src.memory = nullptr;
}

bool SafeCreate(TLvJPEGDecompressor* d) {
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = ErrorExit;
  d->err.pub.emit_message = EmitMessage;
  d->err.pub.output_message = OutputMessage;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  return true;
}

bool SafeSaveMarkers(TLvJPEGDecompressor* d) {
  if (setjmp(d->err.jump)) return false;
  jpeg_save_markers(&d->cinfo, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&d->cinfo, JPEG_APP0 + m, 0xFFFF);
  return true;
}

int SafeReadHeader(TLvJPEGDecompressor* d, bool requireImage) {
  if (setjmp(d->err.jump)) return -1;
  return jpeg_read_header(&d->cinfo, requireImage ? TRUE : FALSE);
}

bool SafeCalcOutput(TLvJPEGDecompressor* d) {
  if (setjmp(d->err.jump)) return false;
  jpeg_calc_output_dimensions(&d->cinfo);
  return true;
}

bool SafeStart(TLvJPEGDecompressor* d) {
  if (setjmp(d->err.jump)) return false;
  jpeg_start_decompress(&d->cinfo);
  return true;
}

int SafeReadRow(TLvJPEGDecompressor* d, uint8_t* row) {
  if (setjmp(d->err.jump)) return -1;
  JSAMPROW rows[1] = {row};
  return static_cast<int>(jpeg_read_scanlines(&d->cinfo, rows, 1));
}

bool SafeCrop(TLvJPEGDecompressor* d, JDIMENSION width) {
  if (setjmp(d->err.jump)) return false;
  JDIMENSION x = 0;
  jpeg_crop_scanline(&d->cinfo, &x, &width);
  return true;
}

int SafeReadRows(TLvJPEGDecompressor* d, JSAMPROW* rows, int n) {
  if (setjmp(d->err.jump)) return -1;
  return static_cast<int>(jpeg_read_scanlines(&d->cinfo, rows, JDIMENSION(n)));
}

bool SafeFinish(TLvJPEGDecompressor* d) {
  if (setjmp(d->err.jump)) return false;
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

// Makes the decompressor ready for the next stream after a failure or an early stop.
void AbortDecompress(TLvJPEGDecompressor& d) {
  if (d.created) jpeg_abort_decompress(&d.cinfo);
}

std::string ErrorText(const TLvJPEGDecompressor& d) {
  int code = d.err.pub.msg_code;
  char text[64];
  if (code == JERR_SOF_UNSUPPORTED)
    std::snprintf(text, sizeof text, "%s (#%d)", "Unsupported JPEG process", code + 1);
  else
    std::snprintf(text, sizeof text, "JPEG Corrupted (#%d)", code + 1);
  return text;
}

// Why libjpeg stopped, for the user.
void DecoderReason(TLvJPEGDecompressor& d, TLvLoadResult& reason, std::string& text) {
  const int code = d.err.pub.msg_code;
  char msg[JMSG_LENGTH_MAX] = {};
  d.err.pub.format_message(reinterpret_cast<j_common_ptr>(&d.cinfo), msg);
  if (d.src.fakeEOI) {
    reason = lvlrIncomplete;
    text = "The JPEG data end early";
  } else if (code == JERR_SOF_UNSUPPORTED) {
    const int sof = d.err.pub.msg_parm.i[0];
    const char* kind = (sof & 3) == 3 ? "lossless " : (sof & 4) ? "hierarchical " : "";
    reason = lvlrUnsupported;
    text = std::string("JPEG ") + kind + "coding SOF" + std::to_string(sof - 0xC0) + " is not supported";
  } else if (code == JERR_BAD_PRECISION) {
    reason = lvlrUnsupported;
    text = "JPEG data of " + std::to_string(d.err.pub.msg_parm.i[0]) + " bits a sample are not supported";
  } else if (code == JERR_OUT_OF_MEMORY) {
    reason = lvlrOutOfMemory;
    text = "Not enough memory to decode the JPEG data";
  } else if (code == JERR_IMAGE_TOO_BIG) {
    reason = lvlrTooLarge;
    text = msg;
  } else {
    reason = lvlrInvalidData;
    text = std::string("The JPEG data are damaged: ") + msg;
  }
}

// Forward reading through a block buffer, for the marker walks that look at the stream
// before libjpeg does.
class TForwardReader {
 public:
  explicit TForwardReader(TLvStream& s) : s_(s), buf_(kSourceBlock) {}
  int Byte() {
    if (pos_ == len_ && !Fill()) return -1;
    return buf_[pos_++];
  }
  // Reads n bytes into dst; answers false at the end of the stream.
  bool Read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !Fill()) return false;
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }
  // Skips n bytes; answers how many could not be skipped because the stream ended.
  int64_t Skip(int64_t n) {
    while (n > 0) {
      if (pos_ == len_ && !Fill()) return n;
      int64_t k = std::min<int64_t>(n, int64_t(len_ - pos_));
      pos_ += size_t(k);
      n -= k;
    }
    return 0;
  }
  // Bytes consumed since the start.
  int64_t Offset() const { return consumed_ - int64_t(len_ - pos_); }

 private:
  bool Fill() {
    if (eof_) return false;
    int64_t n = 0;
    try {
      n = s_.Read(buf_.data(), int64_t(buf_.size()));
    } catch (...) {
      n = 0;
    }
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = size_t(n);
    consumed_ += n;
    return true;
  }
  TLvStream& s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  int64_t consumed_ = 0;
  bool eof_ = false;
};

// Offset of 0xFF 0xD8 0xFF within the first 150 bytes of the position, -1 when absent.
int64_t FindSOI(TLvStream& s) {
  int64_t start = s.Position();
  uint8_t b[kSOISearch + 2];
  int64_t n = 0;
  try {
    n = s.Read(b, sizeof b);
  } catch (...) {
    n = 0;
  }
  s.SetPosition(start);
  for (int64_t i = 0; i < kSOISearch && i + 2 < n; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return i;
  return -1;
}

bool IsSOF(int m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The colour profile spread over APP2 "ICC_PROFILE" segments, collected up to the frame
// header. Segments too short for the chunk header, chunk numbers outside the announced count,
// chunks that repeat a number or disagree on the count are skipped; the profile is kept only
// when every chunk came.
std::vector<uint8_t> ReadICCChunks(TLvStream& s) {
  int64_t start = s.Position();
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<bool> got;
  int count = 0, found = 0;
  {
    TForwardReader r(s);
    if (r.Byte() != 0xFF || r.Byte() != 0xD8) {
      s.SetPosition(start);
      return {};
    }
    for (;;) {
      int b = r.Byte();
      if (b < 0) break;
      if (b != 0xFF) continue;
      int m = r.Byte();
      while (m == 0xFF) m = r.Byte();
      if (m < 0 || IsSOF(m) || m == 0xD9 || m == 0xDA) break;
      if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // no length follows
      int hi = r.Byte(), lo = r.Byte();
      if (hi < 0 || lo < 0) break;
      int len = (hi << 8) | lo;
      if (len < 2) break;
      int64_t dataLen = len - 2;
      if (m == 0xE2 && dataLen >= 14) {
        uint8_t head[14];
        if (!r.Read(head, 14)) break;
        dataLen -= 14;
        int seq = head[12], n = head[13];
        bool take = std::memcmp(head, "ICC_PROFILE\0", 12) == 0 && n > 0 && seq >= 1 && seq <= n &&
                    (count == 0 || n == count);
        if (take) {
          if (count == 0) {
            count = n;
            chunks.assign(size_t(n), {});
            got.assign(size_t(n), false);
          }
          if (got[size_t(seq - 1)]) take = false;
        }
        if (take) {
          std::vector<uint8_t>& c = chunks[size_t(seq - 1)];
          c.resize(size_t(dataLen));
          if (!r.Read(c.data(), c.size())) break;
          got[size_t(seq - 1)] = true;
          ++found;
          if (found == count) break;
          continue;
        }
      }
      if (r.Skip(dataLen) > 0) break;
    }
  }
  s.SetPosition(start);
  if (count == 0 || found != count) return {};
  std::vector<uint8_t> icc;
  for (const auto& c : chunks) icc.insert(icc.end(), c.begin(), c.end());
  return icc;
}

// Reduction denominator for JPEG_Scale (and the target size when it is ioJPEG_AUTOCALC).
int ScaleDenominator(const TIOParams& p, int w, int h) {
  switch (p.JPEG_Scale) {
    case ioJPEG_FULLSIZE: return 1;
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    case ioJPEG_AUTOCALC: break;
  }
  if (p.LoadToWidth <= 0 || p.LoadToHeight <= 0 || w <= 0 || h <= 0) return 1;
  double ratio = std::min(double(p.LoadToWidth) / w, double(p.LoadToHeight) / h);
  int64_t tw = std::max<int64_t>(1, int64_t(w * ratio)), th = std::max<int64_t>(1, int64_t(h * ratio));
  for (int f : {8, 4, 2, 1})
    if (w / f >= tw && h / f >= th) return f;
  return 1;
}

bool StartsWith(const jpeg_saved_marker_ptr m, const char* text, size_t n) {
  return m->data_length >= n && std::memcmp(m->data, text, n) == 0;
}

// What a read of one stream needs besides the decompressor.
struct TReadState {
  TLvStream& stream;
  TLvBitmap* bitmap;
  TIOParams& params;
  TProgressRec& progress;
  const TLvJPEGReadOptions& opt;
  int64_t dataBytes;    // from the start of image to the end of the stream
  std::string message;  // the short text of ErrorMessage
  TLvLoadResult reason = lvlrInvalidData;
  std::string reasonText;  // the load's reason, for the user
  bool exifParsed = false;
  int rows = 0;  // rows decoded
  bool multiScan = false;  // libjpeg reads every scan before the first row comes out
  bool allocated = false;  // the container holds the picture's rows
  void Decoder(TLvJPEGDecompressor& d) {
    message = ErrorText(d);
    DecoderReason(d, reason, reasonText);
  }
  void Other(TLvLoadResult r, const std::string& text, const std::string& shortText = "JPEG Corrupted (#1)") {
    reason = r;
    reasonText = text;
    message = shortText;
  }
};

// The reading proper on a ready decompressor; answers false when the read failed (the
// abort flag is then set by the caller).
bool Decode(TLvJPEGDecompressor& d, TReadState& st) {
  TIOParams& p = st.params;
  const TLvJPEGReadOptions& opt = st.opt;
  jpeg_decompress_struct& ci = d.cinfo;

  if (!SafeSaveMarkers(&d)) {
    st.Decoder(d);
    return false;
  }
  AttachSource(d, st.stream);
  int hdr = SafeReadHeader(&d, true);
  if (d.src.emptyAtStart) {
    st.Other(lvlrInvalidData, "The JPEG data are empty");
    return false;
  }
  if (hdr < 0) {
    st.Decoder(d);
    return false;
  }
  if (st.opt.ComponentsAreRGB && ci.num_components == 3) ci.jpeg_color_space = JCS_RGB;

  // Resolution from the JFIF density. The raw values are kept apart: the record's setter
  // turns values below 2 into the default, which would hide a density of 1:1 (no resolution).
  int rawX = -1, rawY = -1;
  if (ci.saw_JFIF_marker) {
    if (ci.density_unit == 0 || ci.density_unit == 1) {
      rawX = ci.X_density;
      rawY = ci.Y_density;
    } else if (ci.density_unit == 2) {
      rawX = int(ci.X_density * 2.54);
      rawY = int(ci.Y_density * 2.54);
    }
    if (rawX >= 0) p.UpdateDpi(rawX, rawY);
  }
  const bool jfifHasResolution = rawX >= 0 && !(rawX == 1 && rawY == 1);

  p.JPEG_MarkerList.Clear();
  bool firstAPP0 = true;
  for (jpeg_saved_marker_ptr m = ci.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 && firstAPP0) {
      firstAPP0 = false;
      continue;
    }
    p.JPEG_MarkerList.AddMarker(m->marker, m->data, m->data_length);
  }

  if (opt.ReadMetadata && p.GetMetaData) {
    bool haveIPTC = false, haveEXIF = false, haveXMP = false;
    for (jpeg_saved_marker_ptr m = ci.marker_list; m; m = m->next) {
      if (m->marker == JPEG_APP0 + 13 && !haveIPTC) {
        haveIPTC = p.IPTC_Info.LoadFromStandardBuffer(m->data, m->data_length);
      } else if (m->marker == JPEG_APP0 + 1) {
        if (!haveEXIF && StartsWith(m, "Exif", 4) && m->data_length >= 6) {
          haveEXIF = true;
          if (LoadEXIFBlock(m->data + 6, m->data_length - 6, p)) {
            st.exifParsed = true;
            // The block loader has already turned the EXIF resolution into dots per inch
            // (whatever its unit); applying the centimetre factor again would count it twice.
            if (jfifHasResolution)
              p.UpdateDpi(rawX, rawY);
            else
              p.UpdateDpi(std::trunc(p.EXIF_XResolution), std::trunc(p.EXIF_YResolution));
          }
        } else if (!haveXMP && m->data_length >= 30 && StartsWith(m, "http://ns.adobe.com/xap/", 24)) {
          const uint8_t* z = static_cast<const uint8_t*>(std::memchr(m->data, 0, m->data_length));
          if (z) {
            haveXMP = true;
            size_t at = size_t(z - m->data) + 1;
            p.XMP_Info.assign(reinterpret_cast<const char*>(m->data + at), m->data_length - at);
          }
        }
      }
    }
  }

  if (p.EXIF_InteropIndex == "R03" && p.InputICCProfile.empty() &&
      (LvGlobalSettings().EXIFInteroperabilityIndexUsage == lviiApplyOnly ||
       LvGlobalSettings().EXIFInteroperabilityIndexUsage == lviiApplyAndReset))
    p.InputICCProfile = LvAdobeRGB1998ProfileBytes();
  const bool cms = !p.InputICCProfile.empty() && LvGlobalSettings().EnableCMS;

  p.SetImageCount(1);
  p.BitsPerSample = 8;
  enum { outGrey, outRGB, outYCbCr, outCMYK, outUnknown } out = outUnknown;
  bool rgbSource = false;
  switch (ci.jpeg_color_space) {
    case JCS_GRAYSCALE:
      p.JPEG_ColorSpace = ioJPEG_GRAYLEV;
      p.SamplesPerPixel = 1;
      out = outGrey;
      break;
    case JCS_RGB:
      p.JPEG_ColorSpace = ioJPEG_RGB;
      p.SamplesPerPixel = 3;
      out = outRGB;
      rgbSource = true;
      break;
    case JCS_YCbCr:
      p.JPEG_ColorSpace = ioJPEG_YCbCr;
      p.SamplesPerPixel = 3;
      out = opt.RawColor ? outYCbCr : outRGB;
      break;
    case JCS_CMYK:
      p.JPEG_ColorSpace = ioJPEG_CMYK;
      p.SamplesPerPixel = 4;
      out = outCMYK;
      break;
    case JCS_YCCK:
      p.JPEG_ColorSpace = ioJPEG_YCbCrK;
      p.SamplesPerPixel = 4;
      out = outCMYK;
      break;
    default:
      break;
  }

  switch (p.JPEG_DCTMethod) {
    case ioJPEG_IFAST: ci.dct_method = JDCT_IFAST; break;
    case ioJPEG_FLOAT: ci.dct_method = JDCT_FLOAT; break;
    default: ci.dct_method = JDCT_ISLOW; break;
  }
  p.JPEG_Progressive = ci.progressive_mode != 0;
  p.OriginalWidth = int(ci.image_width);
  p.OriginalHeight = int(ci.image_height);
  const int f = ScaleDenominator(p, p.OriginalWidth, p.OriginalHeight);
  ci.scale_num = 1;
  ci.scale_denom = unsigned(f);
  p.JPEG_Scale_Used = f;

  if (opt.ParamsOnly) {
    p.Width = p.OriginalWidth;
    p.Height = p.OriginalHeight;
    return true;
  }

  // Rows are delivered in the container's blue-green-red order by libjpeg itself where no
  // conversion follows; the colour-managed path hands the converter the file's order.
  bool viaBuffer = false;
  TLvCMSColorSpace convertFrom = lvcmsBGR;
  TLvPixelFormat format = lv24RGB;
  switch (out) {
    case outGrey:
      ci.out_color_space = JCS_GRAYSCALE;
      format = opt.NativePixelFormat ? lv8g : lv24RGB;
      viaBuffer = format == lv24RGB;
      break;
    case outRGB:
      if (cms) {
        ci.out_color_space = rgbSource ? JCS_RGB : JCS_EXT_BGR;
        convertFrom = rgbSource ? lvcmsRGB : lvcmsBGR;
        viaBuffer = true;
      } else {
        ci.out_color_space = JCS_EXT_BGR;
      }
      break;
    case outYCbCr:
      ci.out_color_space = JCS_YCbCr;
      break;
    case outCMYK:
      ci.out_color_space = JCS_CMYK;
      format = opt.NativePixelFormat ? lvCMYK : lv24RGB;
      viaBuffer = format == lv24RGB;
      convertFrom = lvcmsCMYK;
      break;
    case outUnknown:
      if (opt.NativePixelFormat) {
        // No container format stands for it: stop rather than decode into the old picture.
        st.Other(lvlrUnsupported, "JPEG data of " + std::to_string(ci.num_components) +
                                      " components in no known colour space are only read into RGB");
        return false;
      }
      viaBuffer = true;
      break;
  }

  if (!SafeCalcOutput(&d)) {
    st.Decoder(d);
    return false;
  }
  int w = int(ci.output_width);
  const int h = int(ci.output_height);
  {
    // Checked before libjpeg sizes its own buffers, which for files of several scans hold
    // the whole picture's coefficients: two bytes a sample of every component.
    TLvPixelClaim claim;
    claim.Width = w;
    claim.Height = h;
    const double scaleArea = double(f) * f;
    double coefficients = 0;
    st.multiScan = ci.progressive_mode || ci.comps_in_scan < ci.num_components;
    if (st.multiScan) {
      const double full = double(ci.max_h_samp_factor) * ci.max_v_samp_factor;
      for (int c = 0; c < ci.num_components; ++c)
        coefficients += 2.0 * ci.comp_info[c].h_samp_factor * ci.comp_info[c].v_samp_factor / full;
    }
    claim.BytesPerPixel = (format == lv8g ? 1 : format == lvCMYK ? 4 : 3) + coefficients * scaleArea;
    claim.BytesLeft = st.dataBytes;
    claim.PixelsPerByte = (ci.arith_code ? kArithmeticPixelsPerByte : kHuffmanPixelsPerByte) / scaleArea;
    if (!LvCheckPixelClaim(claim, st.progress)) {
      st.Other(lvlrTooLarge, "", "Picture too large");
      return false;
    }
  }
  if (!SafeStart(&d)) {
    st.Decoder(d);
    return false;
  }
  if (opt.ColumnsWanted > 0 && opt.ColumnsWanted < w) {
    // libjpeg stops one block column past the wanted ones, so that their upsampling sees
    // the same neighbours as in the whole row.
    const int unit = std::max(1, ci.max_h_samp_factor * ci.min_DCT_scaled_size);
    const int64_t keep = std::min<int64_t>(w, (int64_t(opt.ColumnsWanted) + unit - 1) / unit * unit + unit);
    if (keep < w) {
      if (!SafeCrop(&d, JDIMENSION(keep))) {
        st.Decoder(d);
        return false;
      }
      w = int(ci.output_width);
    }
  }
  p.Width = w;
  p.Height = h;
  // A limit above the picture's height makes the read incomplete (strip readers check it);
  // rows past those wanted are simply not decoded.
  int maxRows = opt.MaxRows < 0 ? h : opt.MaxRows;
  if (opt.RowsWanted > 0) maxRows = std::min(maxRows, opt.RowsWanted);
  const int outRows = std::min(h, maxRows);
  TLvBitmap* direct = opt.DirectTarget;
  if (direct && (viaBuffer || direct->IsEmpty() || format != direct->PixelFormat() || opt.DirectCol < 0 ||
                 opt.DirectRow < 0 || w > opt.DirectWidth || outRows > opt.DirectHeight ||
                 int64_t(opt.DirectCol) + w > direct->Width() || int64_t(opt.DirectRow) + outRows > direct->Height()))
    direct = nullptr;
  if (direct) {
    if (opt.WroteDirect) *opt.WroteDirect = true;
  } else {
    if (!st.bitmap) {
      st.Other(lvlrInvalidData, "There is no picture to read the JPEG into");
      return false;
    }
    if (!LvAllocateBitmap(*st.bitmap, w, h, format, st.progress)) {
      st.Other(lvlrOutOfMemory, "", "Not enough memory");
      return false;
    }
  }
  st.allocated = true;
  const int64_t directOffset = direct ? int64_t(opt.DirectCol) * (format == lv8g ? 1 : format == lvCMYK ? 4 : 3) : 0;

  const int comps = ci.output_components;
  std::vector<uint8_t> buffer;
  if (viaBuffer) buffer.resize(size_t(w) * size_t(std::max(comps, 4)));
  st.progress.per1 = 100.0 / h;
  int last = -1;
  int r = 0;
  bool failed = false, stopped = false;
  // Rows that need no pass of ours are read several at a time, as many as libjpeg makes
  // from one row of blocks.
  constexpr int kBatch = 16;
  // A batch's rows are found by a step from its first when its last lies where the step
  // says (the container's rows lie in blocks of memory, either way up: a batch that spans two
  // blocks is whole so only when they join); else by a call each.
  TLvBitmap* const into = direct ? direct : st.bitmap;
  const int firstRow = direct ? opt.DirectRow : 0;
  const int64_t rowLen = into ? into->RowLen() : 0;
  while (ci.output_scanline < ci.output_height && r < maxRows) {
    if (!viaBuffer) {
      JSAMPROW rows[kBatch];
      const int want = std::min({kBatch, maxRows - r, h - r});
      uint8_t* const top = want > 0 ? into->GetScanline(firstRow + r) : nullptr;
      uint8_t* const bottom = want > 1 ? into->GetScanline(firstRow + r + want - 1) : top;
      const int64_t span = top && bottom ? bottom - top : 0;
      const int64_t step = span == rowLen * (want - 1) ? rowLen : span == -rowLen * (want - 1) ? -rowLen : 0;
      int n = 0;
      for (; n < want; ++n) {
        rows[n] = top && step ? top + n * step : into->GetScanline(firstRow + r + n);
        if (!rows[n]) break;
        if (direct) rows[n] += directOffset;
      }
      if (n == 0) break;
      const int got = SafeReadRows(&d, rows, n);
      if (got <= 0) {
        failed = true;
        break;
      }
      r += got;
      st.rows = r;
      if (!ReportProgress(st.progress, int(int64_t(r) * 100 / h), last)) {
        stopped = true;
        break;
      }
      continue;
    }
    uint8_t* row = st.bitmap->GetScanline(r);
    if (!row) break;
    if (SafeReadRow(&d, buffer.data()) != 1) {
      failed = true;
      break;
    }
    uint8_t* b = buffer.data();
    if (out == outGrey) {
      for (int x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = b[x];
    } else if (out == outCMYK) {
      if (opt.InvertCMYK)
        for (size_t i = 0; i < size_t(w) * 4; ++i) b[i] = uint8_t(255 - b[i]);
      ConvertColorFunction(b, lvcmsCMYK, row, lvcmsBGR, w, &p);
    } else if (out == outRGB) {
      ConvertColorFunction(b, convertFrom, row, lvcmsBGR, w, &p);
    } else if (comps == 3) {  // unknown colour space: three components are shown as RGB
      ConvertColorFunction(b, lvcmsRGB, row, lvcmsBGR, w, nullptr);
    } else {  // otherwise the first component as grey
      for (int x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = b[size_t(x) * comps];
    }
    ++r;
    st.rows = r;
    if (!ReportProgress(st.progress, int(int64_t(r) * 100 / h), last)) {
      stopped = true;
      break;
    }
  }
  if (failed) {
    int code = d.err.pub.msg_code;
    if (code != JERR_TOO_LITTLE_DATA) {
      st.Decoder(d);
      return false;
    }
  }
  if (stopped) {
    st.Other(lvlrCancelled, "Reading was stopped", "");
    return false;
  }
  const bool complete = r >= maxRows;

  // Profile bookkeeping: once the file's profile is in the pixels, the markers that carry
  // it no longer describe them.
  if (cms && opt.ReleaseICC && (out == outRGB || out == outCMYK)) {
    TLvICC icc;
    bool applied = ConvertColorFunction == &DefaultConvertColorFunction && icc.LoadFromBuffer(p.InputICCProfile) &&
                   ((out == outCMYK && icc.ColorSpace() == "CMYK") || (out == outRGB && icc.ColorSpace() == "RGB "));
    if (applied) {
      p.JPEG_MarkerList.DeleteType(0xE2);
      if (LvGlobalSettings().EXIFInteroperabilityIndexUsage == lviiApplyAndReset) {
        p.EXIF_InteropIndex.clear();
        p.EXIF_InteropVersion.clear();
      }
    }
  }

  if (complete && ci.output_scanline >= ci.output_height) {
    if (!SafeFinish(&d)) {
      st.Decoder(d);
      return false;
    }
  } else {
    AbortDecompress(d);
  }
  if (!complete) {
    st.Other(lvlrIncomplete, "The JPEG data hold fewer rows than were asked for");
    return false;
  }
  return true;
}

}  // namespace

void ReadJPEGStream(TLvStream& Stream, TLvStream* TablesStream, TLvBitmap* Bitmap,
                    bool KeepDecompressor, TLvJPEGDecompressorSlot* Slot, TIOParams& IOParams,
                    TProgressRec& Progress, const TLvJPEGReadOptions& Options) {
  TIOParams& p = IOParams;
  auto fail = [&](TLvLoadResult reason, const std::string& text, const std::string& msg) {
    if (Options.ErrorMessage) *Options.ErrorMessage = msg;
    if (text.empty()) Progress.Abort();  // the reason is recorded already
    else Progress.Fail(reason, text);
  };
  if (LvGlobalSettings().ActiveJPEGEngine == lvenNone) {
    fail(lvlrServiceFailed, "No JPEG engine is chosen", "No JPEG engine");
    return;
  }

  // The EXIF thumbnail in place of the picture, when the file has one.
  if (p.JPEG_GetExifThumbnail && !Options.ParamsOnly) {
    int64_t start = Stream.Position();
    TLvJPEGReadOptions probe = Options;
    probe.ParamsOnly = true;
    probe.ReadMetadata = true;
    probe.ReadICC = false;
    bool probeAbort = false;
    TProgressRec quiet;
    quiet.Aborting = &probeAbort;
    ReadJPEGStream(Stream, nullptr, nullptr, false, nullptr, p, quiet, probe);
    Stream.SetPosition(start);
    if (!probeAbort && !p.EXIF_Bitmap.IsEmpty()) {
      if (Bitmap) Bitmap->Assign(*p.EXIF_Bitmap);
      return;
    }
    const int fullW = p.OriginalWidth, fullH = p.OriginalHeight;
    TLvJPEGReadOptions whole = Options;
    whole.ReadICC = false;
    p.JPEG_GetExifThumbnail = false;
    if (p.JPEG_Scale == ioJPEG_FULLSIZE) {
      p.JPEG_Scale = ioJPEG_AUTOCALC;
      p.LoadToWidth = p.LoadToHeight = 300;
      ReadJPEGStream(Stream, TablesStream, Bitmap, KeepDecompressor, Slot, p, Progress, whole);
      p.JPEG_Scale = ioJPEG_FULLSIZE;
    } else {
      ReadJPEGStream(Stream, TablesStream, Bitmap, KeepDecompressor, Slot, p, Progress, whole);
    }
    p.JPEG_GetExifThumbnail = true;
    p.Width = p.OriginalWidth = fullW;
    p.Height = p.OriginalHeight = fullH;
    return;
  }

  p.JPEG_WarningTot = 0;
  p.JPEG_WarningCode = 0;
  int64_t soi = FindSOI(Stream);
  if (soi < 0) {
    fail(lvlrInvalidData, "No JPEG start of image in the first 150 bytes", "JPEG Corrupted (#1)");
    return;
  }
  Stream.Seek(soi, soCurrent);
  const int64_t dataBytes = LvBytesLeft(Stream);
  if (Options.ReadICC) {
    std::vector<uint8_t> icc = ReadICCChunks(Stream);
    if (!icc.empty()) p.InputICCProfile = std::move(icc);
  }

  TLvJPEGDecompressorSlot own;
  TLvJPEGDecompressorSlot& slot = Slot ? *Slot : own;
  const bool fresh = !slot;
  if (fresh) {
    slot.reset(new TLvJPEGDecompressor);
    if (!SafeCreate(slot.get())) {
      slot.reset();
      fail(lvlrOutOfMemory, "Not enough memory for the JPEG decoder", "Not enough memory");
      return;
    }
  }
  TLvJPEGDecompressor& d = *slot;
  d.err.warnings = 0;
  d.err.lastWarning = 0;
  d.err.texts.clear();
  d.err.starved = false;

  TReadState st{Stream, Bitmap, p, Progress, Options, dataBytes, {}, lvlrInvalidData, {}};
  bool ok = true;
  if (fresh && TablesStream && TablesStream != &Stream && !Options.ParamsOnly) {
    AttachSource(d, *TablesStream);
    if (SafeReadHeader(&d, false) < 0) {
      st.Decoder(d);
      st.reasonText = "The JPEG tables are damaged";
      ok = false;
    }
    // Back to the idle state (a tables stream that also holds a picture leaves the header
    // read); the tables stay.
    AbortDecompress(d);
    DetachSource(d);
  }
  if (ok) {
    try {
      ok = Decode(d, st);
    } catch (const std::exception& e) {  // the stream, the converter or the container
      st.Other(lvlrInvalidData, e.what(), e.what());
      ok = false;
    }
  }
  const bool truncated = d.src.fakeEOI;
  // Idle again whatever happened (a header-only read stops half-way), so that a kept
  // decompressor takes the next stream; the tables stay.
  AbortDecompress(d);
  DetachSource(d);
  for (const std::string& t : d.err.texts) Progress.Warn("JPEG: " + t);
  if (!ok) {
    if (st.reason == lvlrIncomplete && !st.allocated) {
      // Nothing was delivered: the stream is cut inside its headers.
      st.Other(lvlrInvalidData, "The JPEG data end before the picture starts", st.message);
      fail(st.reason, st.reasonText, st.message);
    } else if (st.reason == lvlrIncomplete && !st.reasonText.empty() && !Progress.IsAborting()) {
      if (Options.ErrorMessage) *Options.ErrorMessage = st.message;
      Progress.FailIncomplete(st.reasonText, st.rows, p.Height > 0 ? p.Height : -1);
    } else {
      fail(st.reason, st.reasonText, st.message);
    }
  } else if (truncated && !Options.ParamsOnly) {
    // The decoder made up what the data lack; the picture is delivered, and said to be
    // short. A single scan whose only loss is the closing marker is whole; of several
    // scans, the ones after the end are missing whatever the last one held.
    if (st.multiScan)
      Progress.FailIncomplete("The JPEG data end in scan " + std::to_string(d.err.endScan) +
                                  ": the picture holds only the detail read before the end",
                              0, -1);
    else if (d.err.starved)
      Progress.FailIncomplete("The JPEG data end early", d.err.starvedRow, p.Height);
  }

  if (d.err.warnings > 0) {
    p.JPEG_WarningTot = d.err.warnings;
    p.JPEG_WarningCode = d.err.lastWarning;
  }

  if (ok && st.exifParsed && p.JPEG_EnableAdjustOrientation && !Options.ParamsOnly && Bitmap) {
    int o = p.EXIF_Orientation;
    if (o >= 2 && o <= 8) {
      if (ApplyOrientation(*Bitmap, o)) {
        p.Width = Bitmap->Width();
        p.Height = Bitmap->Height();
      } else {
        fail(lvlrOutOfMemory, "Not enough memory to turn the picture", "Not enough memory");
      }
    }
    p.EXIF_Orientation = 1;
  }

  if (!KeepDecompressor || !Slot) slot.reset();
}

int64_t JPEGStreamLength(TLvStream& Stream) {
  const int64_t start = Stream.Position();
  int64_t length = 0;
  {
    TForwardReader r(Stream);
    int64_t beyond = 0;
    for (;;) {
      int b = r.Byte();
      if (b < 0) break;
      if (b != 0xFF) continue;
      int m = r.Byte();
      if (m < 0 || m == 0xD9) break;
      if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE)) {
        int hi = r.Byte(), lo = r.Byte();
        if (hi < 0 || lo < 0) break;
        int64_t len = (hi << 8) | lo;
        if (len > 2) {
          beyond = r.Skip(len - 2);
          if (beyond > 0) break;
        }
      }
    }
    length = r.Offset() + beyond;
  }
  Stream.SetPosition(start);
  return length;
}

bool IsJPEGStream(TLvStream& Stream) { return FindSOI(Stream) >= 0; }

void LoadJPEG(TLvLoadContext& ctx) {
  TLvStream& in = ctx.Stream;
  TIOParams& p = ctx.Params;
  const bool fromStream = ctx.FileName.empty();

  // A JPEG written into a stream may be preceded by a 12-byte block: "JFIF", a zero, three
  // unused bytes and the little-endian length of the data that follows.
  int64_t blockStart = in.Position();
  bool framed = false;
  uint32_t framedLength = 0;
  if (fromStream) {
    uint8_t head[12];
    if (in.Read(head, 12) == 12 && std::memcmp(head, "JFIF\0", 5) == 0) {
      framed = true;
      framedLength = LvLoadU32LE(head + 8);
    } else {
      in.SetPosition(blockStart);
    }
  }

  if (ctx.Bitmap) ctx.Bitmap->RemoveAlphaChannel();
  TLvJPEGReadOptions opt;
  opt.NativePixelFormat = p.NativePixelFormat;
  opt.ParamsOnly = ctx.ParamsOnly;
  if (fromStream) {
    ReadJPEGStream(in, nullptr, ctx.Bitmap, false, nullptr, p, ctx.Progress, opt);
  } else {
    TLvBufferedReadStream buffered(in, 65536, false);
    ReadJPEGStream(buffered, nullptr, ctx.Bitmap, false, nullptr, p, ctx.Progress, opt);
  }

  p.UpdateDpi(dpiCheckValidity);
  if (framed) in.SetPosition(blockStart + 12 + int64_t(framedLength));
}
