#include "module.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "imaging.h"

namespace {

// Result of the first pass. When the data end early, `frames` holds the number met up to that
// point.
struct Header {
  JxlBasicInfo info{};
  int frames = 0;
};

// The decoder's own frame store in floats, our RGBA copy and the container.
constexpr double kBytesPerPixel = 24;

// The header and the number of shown frames, without decoding pixels. The size is checked
// as soon as it is known: walking the frames makes the decoder set up each one at that size.
bool ReadHeader(const std::vector<uint8_t>& bytes, Header& h, const TProgressRec& progress) {
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FRAME) != JXL_DEC_SUCCESS) {
    LvServiceFailed(progress, "libjxl could not start");
    return false;
  }
  JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size());
  JxlDecoderCloseInput(dec.get());
  bool haveInfo = false;
  for (;;) {
    JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(dec.get(), &h.info) != JXL_DEC_SUCCESS) break;
      if (!LvCheckServiceClaim(int64_t(h.info.xsize), int64_t(h.info.ysize), kBytesPerPixel, progress, 0,
                               int64_t(bytes.size()), kLvCodecPixelsPerByte))
        return false;
      haveInfo = true;
    } else if (st == JXL_DEC_FRAME) {
      ++h.frames;
    } else if (st == JXL_DEC_SUCCESS) {
      return haveInfo;
    } else if (st == JXL_DEC_NEED_MORE_INPUT) {
      // Frames whose data are missing are not counted; a file without a whole header fails.
      if (haveInfo && h.frames > 0) return true;
      progress.FailIncomplete("The JPEG XL data end early", 0, haveInfo ? h.info.ysize : 0);
      return false;
    } else {
      break;
    }
  }
  progress.Fail(lvlrInvalidData, "libjxl cannot read the file");
  return false;
}

}  // namespace

namespace lvservice {

bool IsJXLStream(TLvStream& Stream) {
  uint8_t h[12];
  const int64_t got = LvPeek(Stream, h, sizeof h);
  if (got < 2) return false;
  JxlSignature s = JxlSignatureCheck(h, size_t(got));
  return s == JXL_SIG_CODESTREAM || s == JXL_SIG_CONTAINER;
}

void LoadJXL(TLvLoadContext& ctx) {
  std::vector<uint8_t> bytes;
  if (!LvReadRest(ctx.Stream, bytes, ctx.Progress)) return;
  Header h;
  if (!ReadHeader(bytes, h, ctx.Progress)) return;
  TIOParams& p = ctx.Params;
  // Orientations 5 to 8 swap the sides; the decoder turns the picture upright.
  const bool swap = h.info.orientation >= JXL_ORIENT_TRANSPOSE;
  const int w = int(swap ? h.info.ysize : h.info.xsize);
  const int hh = int(swap ? h.info.xsize : h.info.ysize);
  const bool alpha = h.info.alpha_bits > 0;
  p.SetImageCount(h.frames);
  LvSetPictureParams(p, w, hh, int(h.info.bits_per_sample), alpha ? 4 : 3);
  p.UpdateDpi(dpiResetToDefault);
  if (!LvCheckFrameIndex(p.ImageIndex(), h.frames, "frame", ctx.Progress)) return;
  if (ctx.ParamsOnly) return;

  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  JxlThreadParallelRunnerPtr runner = JxlThreadParallelRunnerMake(nullptr, threads);
  if (!dec || !runner ||
      JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
    LvServiceFailed(ctx.Progress, "libjxl could not start");
    return;
  }
  // The input is left open: a file cut short then asks for more, and what came of the frame
  // can be flushed into the rows.
  JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size());
  JxlDecoderSkipFrames(dec.get(), size_t(p.ImageIndex()));
  const JxlPixelFormat format{alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::vector<uint8_t> rows;
  bool cut = false;
  for (;;) {
    JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      size_t size = 0;
      if (JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
          size != size_t(w) * size_t(hh) * format.num_channels) {
        LvServiceFailed(ctx.Progress, "libjxl asked for an output of another size than its header gives");
        return;
      }
      try {
        rows.resize(size);
      } catch (const std::bad_alloc&) {
        ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory to decode the picture");
        return;
      }
      if (JxlDecoderSetImageOutBuffer(dec.get(), &format, rows.data(), rows.size()) != JXL_DEC_SUCCESS) {
        LvServiceFailed(ctx.Progress, "libjxl refused the output buffer");
        return;
      }
    } else if (st == JXL_DEC_FRAME) {
      continue;
    } else if (st == JXL_DEC_FULL_IMAGE) {
      break;
    } else if (st == JXL_DEC_NEED_MORE_INPUT) {
      if (rows.empty() || JxlDecoderFlushImage(dec.get()) != JXL_DEC_SUCCESS) {
        ctx.Progress.FailIncomplete("The JPEG XL data end early", 0, hh);
        return;
      }
      cut = true;
      break;
    } else {
      ctx.Progress.Fail(lvlrInvalidData, "libjxl could not decode the picture");
      return;
    }
  }
  TLvServicePicture pic;
  pic.Width = w;
  pic.Height = hh;
  pic.Data = rows.data();
  pic.Stride = int64_t(w) * format.num_channels;
  pic.Layout = alpha ? lvslRGBA : lvslRGB;
  pic.WithAlpha = alpha;
  // A cut frame holds every row, at the detail of the groups and passes that came.
  if (LvDeliverDecoded(*ctx.Bitmap, pic, ctx.Progress) && cut)
    ctx.Progress.FailIncomplete("The JPEG XL data end early; the picture holds the part that came", hh, hh);
}

}  // namespace lvservice
