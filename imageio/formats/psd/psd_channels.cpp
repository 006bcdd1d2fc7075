// Channel data of Photoshop documents: the decoders and where their samples go.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../../byteorder.h"
#include "psd_internal.h"

namespace lvpsd {

// Turns stored channel bytes into container samples. TReader's numeric reads decode big-endian
// fields. Coded rows are expanded by UnpackBitsRow or by TInflater, whose zlib state carries over
// from one Read to the next, so rows have to be taken in stored order; UnpredictRow then undoes
// the differences where prediction was used. The result is still in the file's big-endian sample
// form, which PlaceRow converts and writes. PlacementsFor picks that conversion from depth, mode
// and channel, and has to agree with the container FormatFor names.
bool TReader::U8(uint32_t& v) {
  uint8_t b;
  if (!Get(&b, 1)) return false;
  v = b;
  return true;
}
// The result is assigned only after the whole field has arrived, so on a false answer v keeps its
// earlier value.
bool TReader::U16(uint32_t& v) {
  uint8_t b[2];
  if (!Get(b, 2)) return false;
  v = LvLoadU16BE(b);
  return true;
}
bool TReader::S16(int32_t& v) {
  uint8_t b[2];
  if (!Get(b, 2)) return false;
  v = LvLoadS16BE(b);
  return true;
}
bool TReader::U32(uint32_t& v) {
  uint8_t b[4];
  if (!Get(b, 4)) return false;
  v = LvLoadU32BE(b);
  return true;
}
bool TReader::S32(int32_t& v) {
  uint8_t b[4];
  if (!Get(b, 4)) return false;
  v = LvLoadS32BE(b);
  return true;
}
bool TReader::U64(uint64_t& v) {
  uint8_t b[8];
  if (!Get(b, 8)) return false;
  v = LvLoadU64BE(b);
  return true;
}

// A code byte below 128 is followed by n + 1 literals, one above 128 by a single byte repeated 257
// - n times, and 128 itself does nothing. So 02 0A 0B 0C FE 07 gives 0A 0B 0C 07 07 07.
bool UnpackBitsRow(const uint8_t* src, size_t srcLen, uint8_t* row, size_t rowBytes) {
  size_t i = 0, o = 0;
  while (o < rowBytes && i < srcLen) {
    const unsigned n = src[i++];
    if (n < 128) {
      // Clamped by both the room left in the row and the bytes left in the source, so neither
      // buffer is overrun.
      size_t k = std::min<size_t>({size_t(n) + 1, rowBytes - o, srcLen - i});
      std::memcpy(row + o, src + i, k);
      o += k;
      // Advances by the full literal count even when the copy was cut; i may then pass srcLen,
      // which ends the loop.
      i += size_t(n) + 1;
    } else if (n > 128) {
      if (i >= srcLen) break;
      size_t k = std::min<size_t>(257 - n, rowBytes - o);
      std::memset(row + o, src[i++], k);
      o += k;
    }
  }
  if (o < rowBytes) {
    std::memset(row + o, 0, rowBytes - o);
    return false;
  }
  return true;
}

// Keeps zlib's types out of the header. The stream is zeroed because inflateInit reads its
// allocator and input fields, and ok records whether there is anything for inflateEnd to release.
struct TInflater::State {
  z_stream z{};
  bool ok = false;
};

// The source bytes are borrowed, not copied, so they must outlive the inflater.
TInflater::TInflater(const uint8_t* src, size_t srcLen) : z_(std::make_unique<State>()), mem_(src), memLeft_(srcLen) {
  z_->ok = inflateInit(&z_->z) == Z_OK;
}

// A negative limit counts as zero. Input is fetched in blocks, so the stream may end up beyond the
// end of the zlib data; callers that read on must set the position themselves.
TInflater::TInflater(TLvStream& s, int64_t limit)
    : z_(std::make_unique<State>()), stream_(&s), streamLeft_(std::max<int64_t>(limit, 0)) {
  z_->ok = inflateInit(&z_->z) == Z_OK;
}

TInflater::~TInflater() {
  if (z_->ok) inflateEnd(&z_->z);
}

// Called only once avail_in is zero, because it replaces next_in and overwrites the buffer.
bool TInflater::Refill() {
  // zlib counts in 32 bits: memory is fed in pieces.
  constexpr size_t kPiece = size_t(1) << 30;
  if (mem_) {
    if (memLeft_ == 0) return false;
    size_t k = std::min(kPiece, memLeft_);
    z_->z.next_in = const_cast<Bytef*>(mem_);
    z_->z.avail_in = static_cast<uInt>(k);
    mem_ += k;
    memLeft_ -= k;
    return true;
  }
  if (!stream_ || streamLeft_ == 0) return false;
  buf_.resize(size_t(1) << 16);
  int64_t want = std::min<int64_t>(streamLeft_, int64_t(buf_.size()));
  int64_t got = stream_->Read(buf_.data(), want);
  if (got <= 0) {
    // Forgetting the remainder makes a failed read final: later calls answer false without
    // touching the stream again.
    streamLeft_ = 0;
    return false;
  }
  streamLeft_ -= got;
  z_->z.next_in = buf_.data();
  z_->z.avail_in = static_cast<uInt>(got);
  return true;
}

bool TInflater::Read(uint8_t* out, size_t n) {
  z_stream& z = z_->z;
  size_t done = 0;
  while (done < n && z_->ok && !ended_) {
    if (z.avail_in == 0 && !Refill()) break;
    size_t k = std::min<size_t>(n - done, size_t(1) << 30);
    z.next_out = out + done;
    z.avail_out = static_cast<uInt>(k);
    int r = inflate(&z, Z_NO_FLUSH);
    // Counted before the result is examined, so bytes produced by a call that then reports an
    // error are kept. Z_BUF_ERROR with no input left just leads to another refill.
    done += k - z.avail_out;
    if (r == Z_STREAM_END) ended_ = true;
    else if (r != Z_OK && r != Z_BUF_ERROR) break;
    else if (r == Z_BUF_ERROR && z.avail_in > 0) break;
  }
  if (done < n) {
    std::memset(out + done, 0, n - done);
    return false;
  }
  return true;
}

// Works in place; depths other than 8, 16 and 32 leave the row unchanged. The scratch vector is
// used only at depth 32, and reusing it between rows saves allocations.
void UnpredictRow(uint8_t* r, int64_t width, int depth, std::vector<uint8_t>& tmp) {
  if (width <= 0) return;
  if (depth == 8) {
    for (int64_t x = 1; x < width; ++x) r[x] = uint8_t(r[x] + r[x - 1]);
  } else if (depth == 16) {
    uint16_t prev = LvLoadU16BE(r);
    for (int64_t x = 1; x < width; ++x) {
      // Sums whole 16-bit words, so carries cross the bytes: stored 00FF 0001 becomes 00FF 0100.
      uint16_t v = uint16_t(LvLoadU16BE(r + 2 * x) + prev);
      r[2 * x] = uint8_t(v >> 8);
      r[2 * x + 1] = uint8_t(v);
      prev = v;
    }
  } else if (depth == 32) {
    // Byte differences along the row, whose bytes are the floats' byte planes one after
    // another, most significant plane first.
    for (int64_t i = 1; i < 4 * width; ++i) r[i] = uint8_t(r[i] + r[i - 1]);
    // The regrouping needs a copy, since writing in place would overwrite plane bytes not yet
    // read. With width 2, A0 A1 B0 B1 C0 C1 D0 D1 becomes A0 B0 C0 D0 A1 B1 C1 D1, two big-endian
    // floats.
    tmp.assign(r, r + 4 * width);
    for (int64_t x = 0; x < width; ++x)
      for (int k = 0; k < 4; ++k) r[4 * x + k] = tmp[size_t(k * width + x)];
  }
}

namespace {

inline float Float01(const uint8_t* p) {
  float f = LvLoadF32BE(p);
  // NaN fails both tests and ends at 0; infinities clamp.
  if (!(f > 0)) return 0;
  if (f > 1) return 1;
  return f;
}

}  // namespace

// Nothing is checked here: the target must be allocated, contain row y and hold width pixels at
// the given offset and step.
void PlaceRow(const TPlacement& p, const uint8_t* src, int width, int y) {
  uint8_t* d = p.target->GetScanline(y);
  switch (p.kind) {
    case TPlacement::kInvertBits: {
      // Whole bytes are inverted, so the padding bits of the last one flip too: 10 pixels touch 16
      // bits.
      const int64_t n = RowBytes(width, 1);
      for (int64_t i = 0; i < n; ++i) d[i] = uint8_t(~src[i]);
      break;
    }
    case TPlacement::kByte: {
      uint8_t* o = d + p.offset;
      if (p.step == 1 && p.bias == 0) {
        std::memcpy(o, src, size_t(width));
      } else if (p.bias == 0) {
        const int st = p.step;
        for (int x = 0; x < width; ++x) o[x * st] = src[x];
      } else {
        // Wraps modulo 256, so a bias of -128 turns 0..255 into two's complement: 128 becomes 0,
        // and 0 becomes 0x80, or -128.
        for (int x = 0; x < width; ++x) o[x * p.step] = uint8_t(src[x] + p.bias);
      }
      break;
    }
    case TPlacement::kWordLE: {
      // Offset and step count words here, hence the doubling: green at offset 1, step 3 starts at
      // byte 2 and moves on 6 bytes per pixel.
      uint8_t* o = d + 2 * p.offset;
      for (int x = 0; x < width; ++x) {
        o[2 * x * p.step] = src[2 * x + 1];
        o[2 * x * p.step + 1] = src[2 * x];
      }
      break;
    }
    case TPlacement::kHighByte: {
      uint8_t* o = d + p.offset;
      for (int x = 0; x < width; ++x) o[x * p.step] = uint8_t(src[2 * x] + p.bias);
      break;
    }
    case TPlacement::kFloatGamma16: {
      uint8_t* o = d + 2 * p.offset;
      for (int x = 0; x < width; ++x) {
        float f = Float01(src + 4 * x);
        // Float01 has already limited the value to 0..1, so the product fits 16 bits; 1.0 gives
        // 65535.
        auto v = static_cast<uint16_t>(std::trunc(std::pow(f, 1.0f / 2.2f) * 65535.0f));
        o[2 * x * p.step] = uint8_t(v);
        o[2 * x * p.step + 1] = uint8_t(v >> 8);
      }
      break;
    }
    case TPlacement::kFloatByte: {
      uint8_t* o = d + p.offset;
      // Rounded and linear, unlike the colour path: 0.5 gives 128.
      for (int x = 0; x < width; ++x) o[x * p.step] = uint8_t(std::lround(Float01(src + 4 * x) * 255.0f));
      break;
    }
    case TPlacement::kIndexAlpha: {
      uint8_t* o = d + p.offset;
      for (int x = 0; x < width; ++x) o[x * p.step] = src[x] == p.index ? 0 : 255;
      break;
    }
  }
}

// lvNull is also what makes PlacementsFor return an empty list.
TLvPixelFormat FormatFor(int depth, int mode) {
  switch (depth) {
    case 1:
      return mode == kModeBitmap ? lv1g : lvNull;
    case 8:
      switch (mode) {
        case kModeGray: case kModeMultichannel: case kModeDuotone: return lv8g;
        case kModeIndexed: return lv8p;
        case kModeRGB: return lv24RGB;
        case kModeCMYK: return lvCMYK;
        case kModeLab: return lvCIELab;
        default: return lvNull;
      }
    case 16:
      switch (mode) {
        case kModeGray: case kModeMultichannel: case kModeDuotone: return lv16g;
        case kModeRGB: return lv48RGB;
        // CMYK and Lab use the same containers as at depth 8, so PlacementsFor reduces their
        // samples to the high byte.
        case kModeCMYK: return lvCMYK;
        case kModeLab: return lvCIELab;
        default: return lvNull;
      }
    case 32:
      switch (mode) {
        case kModeGray: case kModeMultichannel: case kModeDuotone: return lv16g;
        case kModeRGB: return lv48RGB;
        default: return lvNull;
      }
    default:
      return lvNull;
  }
}

int ColourChannelsFor(int mode) {
  switch (mode) {
    case kModeRGB: case kModeLab: return 3;
    case kModeCMYK: return 4;
    default: return 1;
  }
}

std::vector<TPlacement> PlacementsFor(int depth, int mode, int channel, TLvBitmap& bmp, TLvBitmap* alpha,
                                      int transpIndex) {
  std::vector<TPlacement> out;
  const int colours = ColourChannelsFor(mode);
  if (FormatFor(depth, mode) == lvNull) return out;
  if (depth == 1) {
    if (channel == 0) out.push_back({TPlacement::kInvertBits, &bmp});
    return out;
  }
  // Handled before the transparency test below, which would otherwise take channel 1 as coverage.
  // One index channel can feed two targets: the indices themselves and an alpha plane derived from
  // them.
  if (mode == kModeIndexed) {
    if (channel != 0) return out;
    out.push_back({TPlacement::kByte, &bmp});
    if (alpha && transpIndex >= 0 && transpIndex <= 255)
      out.push_back({TPlacement::kIndexAlpha, alpha, 0, 1, 0, transpIndex});
    return out;
  }
  // Transparency arrives as -1 from layers or as the channel just after the colours in merged
  // data, such as 3 for RGB.
  if (channel == -1 || channel == colours) {
    if (!alpha) return out;
    TPlacement::Kind k = depth == 8 ? TPlacement::kByte : depth == 16 ? TPlacement::kHighByte : TPlacement::kFloatByte;
    out.push_back({k, alpha});
    return out;
  }
  if (channel < 0 || channel >= colours) return out;
  // Colour samples are interleaved, so the step equals the number of colour channels.
  const int step = colours;
  int offset = channel;
  if (mode == kModeRGB && depth == 8) offset = 2 - channel;  // blue, green, red
  const int bias = (mode == kModeLab && channel > 0) ? -128 : 0;
  TPlacement::Kind k = TPlacement::kByte;
  // Only the grey and RGB containers hold 16-bit samples; the others take the high byte.
  if (depth == 16) k = (mode == kModeRGB || colours == 1) ? TPlacement::kWordLE : TPlacement::kHighByte;
  if (depth == 32) k = TPlacement::kFloatGamma16;
  out.push_back({k, &bmp, offset, step, bias});
  return out;
}

// Offset 0 and step 1 come from the defaults, as a mask has one sample per pixel.
TPlacement MaskPlacement(int depth, TLvBitmap& mask) {
  TPlacement::Kind k = depth == 16 ? TPlacement::kHighByte : depth == 32 ? TPlacement::kFloatByte : TPlacement::kByte;
  return {k, &mask};
}

std::string ModeName(int mode) {
  switch (mode) {
    case kModeBitmap: return "bitmap";
    case kModeGray: return "greyscale";
    case kModeIndexed: return "indexed";
    case kModeRGB: return "RGB";
    case kModeCMYK: return "CMYK";
    case kModeMultichannel: return "multichannel";
    case kModeDuotone: return "duotone";
    case kModeLab: return "Lab";
    default: return "mode " + std::to_string(mode);
  }
}

}  // namespace lvpsd
