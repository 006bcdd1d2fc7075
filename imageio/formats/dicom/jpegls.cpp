// JPEG-LS frames, lossless and near-lossless, through CharLS.
#include <charls/charls.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../sizelimits.h"
#include "codecs.h"
#include "context.h"

namespace {

bool Bad(charls_jpegls_errc e) { return static_cast<int>(e) != 0; }

struct DecoderDeleter {
  void operator()(charls_jpegls_decoder* d) const { charls_jpegls_decoder_destroy(d); }
};

}  // namespace

bool DicomDecodeJPEGLS(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out,
                       std::string& error) {
  // CharLS can spin for many seconds at the end of a stream that is cut short, so a frame
  // must end in its end-of-image marker (a pad byte may follow) before it is handed over.
  size_t end = len;
  while (end > 0 && data[end - 1] == 0) --end;
  if (end < 4 || data[end - 2] != 0xFF || data[end - 1] != 0xD9) {
    error = "JPEG-LS: the code stream is cut short (no end-of-image marker)";
    return false;
  }
  std::unique_ptr<charls_jpegls_decoder, DecoderDeleter> dec(charls_jpegls_decoder_create());
  if (!dec) {
    out.Unsupported = true;
    error = "JPEG-LS: the decoder could not be made";
    return false;
  }
  charls_frame_info fi{};
  charls_interleave_mode mode = charls_interleave_mode::none;
  charls_jpegls_errc rc = charls_jpegls_decoder_set_source_buffer(dec.get(), data, len);
  if (!Bad(rc)) rc = charls_jpegls_decoder_read_header(dec.get());
  if (!Bad(rc)) rc = charls_jpegls_decoder_get_frame_info(dec.get(), &fi);
  if (!Bad(rc)) rc = charls_jpegls_decoder_get_interleave_mode(dec.get(), &mode);
  if (Bad(rc)) {
    error = std::string("JPEG-LS: ") + charls_get_error_message(rc);
    return false;
  }
  const int nc = fi.component_count;
  if ((nc != 1 && nc != 3) || fi.bits_per_sample < 2 || fi.bits_per_sample > 16) {
    out.Unsupported = true;
    error = "JPEG-LS frames of " + std::to_string(nc) + " components of " + std::to_string(fi.bits_per_sample) +
            " bits are not decoded";
    return false;
  }
  const bool deep = fi.bits_per_sample > 8;
  const TLvPixelFormat fmt = nc == 1 ? (deep ? lv16g : lv8g) : (deep ? lv48RGB : lv24RGB);
  TLvPixelClaim claim;
  claim.Width = fi.width;
  claim.Height = fi.height;
  claim.BytesPerPixel = BitCountOf(fmt) / 8.0 * 2;  // the decoder's buffer and the container
  claim.BytesLeft = int64_t(len);
  claim.PixelsPerByte = 64;  // run mode codes long runs in very few bits
  if (!LvCheckPixelClaim(claim, ctx.Progress)) return false;
  size_t size = 0;
  rc = charls_jpegls_decoder_get_destination_size(dec.get(), 0, &size);
  const int bytes = deep ? 2 : 1;
  const size_t expect = size_t(fi.width) * fi.height * size_t(nc) * size_t(bytes);
  if (Bad(rc) || size != expect) {
    error = Bad(rc) ? std::string("JPEG-LS: ") + charls_get_error_message(rc) : "JPEG-LS: an unexpected buffer size";
    return false;
  }
  std::vector<uint8_t> buf(size);
  rc = charls_jpegls_decoder_decode_to_buffer(dec.get(), buf.data(), buf.size(), 0);
  if (Bad(rc)) {
    error = std::string("JPEG-LS: ") + charls_get_error_message(rc);
    return false;
  }
  if (!LvAllocateBitmap(out.Bitmap, int(fi.width), int(fi.height), fmt, ctx.Progress)) return false;
  const size_t w = fi.width, plane = w * fi.height;
  int last = -1;
  for (uint32_t y = 0; y < fi.height; ++y) {
    uint8_t* d = out.Bitmap.GetScanline(int(y));
    if (nc == 1) {
      std::memcpy(d, buf.data() + y * w * size_t(bytes), w * size_t(bytes));
    } else {
      // Components one plane after another without interleaving, else by pixel.
      for (size_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const size_t i = mode == charls_interleave_mode::none ? size_t(c) * plane + y * w + x : (y * w + x) * 3 + size_t(c);
          if (deep) {
            uint16_t v;
            std::memcpy(&v, buf.data() + 2 * i, 2);
            reinterpret_cast<uint16_t*>(d)[3 * x + size_t(c)] = v;  // lv48RGB: red, green, blue
          } else {
            d[3 * x + size_t(2 - c)] = buf[i];  // lv24RGB: blue, green, red
          }
        }
      }
    }
    ReportProgress(ctx.Progress, int(int64_t(y + 1) * 100 / fi.height), last);
  }
  if (ctx.PhotometricInterpretation == "YBR_FULL" && fmt == lv24RGB) out.IsYBR = true;
  return true;
}
