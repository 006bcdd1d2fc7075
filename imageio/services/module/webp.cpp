/*
 * Turns a WebP byte stream into the context's parameters and bitmap. LoadWEBP reads the rest of
 * the stream into one buffer, checks the header and takes canvas size, frame count and metadata
 * from the container before a pixel is decoded. The same buffer then goes to the incremental
 * decoder for a still or to the animation decoder for a moving picture, and both end in
 * LvDeliverPicture. libwebp borrows that buffer rather than copying it, so it has to outlive the
 * demuxer and the decoders.
 */
#include "module.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <vector>

#include "imaging.h"

namespace {

// libwebp's own limit on either side.
constexpr int kMaxSide = 16383;

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct IncrementalDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

// Chunk numbers count from 1, so each call asks for the first chunk of its kind; a missing one
// leaves its parameter as it was. The iterator points into the file's bytes, hence the profile and
// XMP text are copied out.
void ReadMetadata(WebPDemuxer* demux, TIOParams& params) {
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    LvLoadExifBlock(it.chunk.bytes, it.chunk.size, params);
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    params.InputICCProfile.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  // Chunk names are four characters long, so the trailing space is part of the name.
  if (WebPDemuxGetChunk(demux, "XMP ", 1, &it)) {
    params.XMP_Info.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
}

// A still picture: decoded straight into BGR(A) rows, by the incremental decoder, which
// tells how many rows the data of a file cut short gave.
bool DecodeStill(const std::vector<uint8_t>& bytes, const WebPBitstreamFeatures& f, TLvLoadContext& ctx) {
  int w = 0, h = 0;
  const int step = f.has_alpha ? 4 : 3;
  std::vector<uint8_t> rows;
  try {
    // resize zeroes the buffer, so rows a short file never reaches stay black, and fully
    // transparent when there is alpha.
    rows.resize(size_t(f.width) * size_t(f.height) * size_t(step));
  } catch (const std::bad_alloc&) {
    ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory to decode the picture");
    return false;
  }
  // Rows are packed without padding: 5 pixels without alpha take 15 bytes.
  const int stride = f.width * step;
  std::unique_ptr<WebPIDecoder, IncrementalDeleter> dec(
      WebPINewRGB(f.has_alpha ? MODE_BGRA : MODE_BGR, rows.data(), rows.size(), stride));
  if (!dec) {
    LvServiceFailed(ctx.Progress, "libwebp could not start");
    return false;
  }
  // The whole file is given in one call, so a suspended decoder, still asking for data, means the
  // file was cut short.
  const VP8StatusCode st = WebPIUpdate(dec.get(), bytes.data(), bytes.size());
  int rowsDone = 0;
  if (st == VP8_STATUS_OK) {
    rowsDone = f.height;
  } else if (st == VP8_STATUS_SUSPENDED) {
    // A null answer means no row is ready yet, which counts as 0 rows.
    if (!WebPIDecGetRGB(dec.get(), &rowsDone, nullptr, nullptr, nullptr)) rowsDone = 0;
  } else {
    LvServiceFailed(ctx.Progress, "libwebp could not decode the picture");
    return false;
  }
  w = f.width;
  h = f.height;
  TLvServicePicture pic;
  pic.Width = w;
  pic.Height = h;
  pic.Data = rows.data();
  pic.Stride = stride;
  pic.Layout = f.has_alpha ? lvslBGRA : lvslBGR;
  pic.WithAlpha = f.has_alpha;
  // Delivery comes before the shortage is reported, so a file that gave 600 of 1000 rows still
  // fills the bitmap at full height and then fails as incomplete.
  if (!LvDeliverPicture(*ctx.Bitmap, pic, ctx.Progress)) return false;
  if (rowsDone < h) {
    ctx.Progress.FailIncomplete("The WebP data end early", rowsDone, h);
    return false;
  }
  return true;
}

// Frame `index` of an animation: every frame before it is composed on the canvas first.
bool DecodeFrame(const std::vector<uint8_t>& bytes, int index, TLvLoadContext& ctx) {
  WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) {
    LvServiceFailed(ctx.Progress, "libwebp is not the version this program was built with");
    return false;
  }
  opts.color_mode = MODE_BGRA;
  opts.use_threads = 1;
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> dec(WebPAnimDecoderNew(&data, &opts));
  if (!dec) {
    LvServiceFailed(ctx.Progress, "libwebp could not read the animation");
    return false;
  }
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info)) {
    LvServiceFailed(ctx.Progress, "libwebp could not read the animation");
    return false;
  }
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  int last = -1;
  // Decoding takes the first half of the progress range: for index 4 each of the five frames adds
  // 10, ending at 50, the value ProgressFrom gets below.
  ctx.Progress.per1 = 50.0 / (index + 1);
  for (int i = 0; i <= index; ++i) {
    // The canvas belongs to the decoder and is overwritten by the next call, so the picture must
    // be delivered while dec is alive.
    if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || !canvas) {
      ctx.Progress.FailIncomplete("The animation ends before frame " + std::to_string(index), 0, info.canvas_height);
      return false;
    }
    if (!ReportProgress(ctx.Progress, int(ctx.Progress.per1 * (i + 1)), last)) return false;
  }
  TLvServicePicture pic;
  pic.Width = int(info.canvas_width);
  pic.Height = int(info.canvas_height);
  pic.Data = canvas;
  pic.Stride = int64_t(info.canvas_width) * 4;
  pic.Layout = lvslBGRA;
  pic.WithAlpha = true;
  pic.ProgressFrom = 50;
  return LvDeliverPicture(*ctx.Bitmap, pic, ctx.Progress);
}

}  // namespace

namespace lvservice {

void LoadWEBP(TLvLoadContext& ctx) {
  std::vector<uint8_t> bytes;
  if (!LvReadRest(ctx.Stream, bytes, ctx.Progress)) return;
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (st != VP8_STATUS_OK) {
    if (st == VP8_STATUS_NOT_ENOUGH_DATA) ctx.Progress.FailIncomplete("The WebP data end early", 0, 0);
    else ctx.Progress.Fail(lvlrInvalidData, "Not a WebP picture libwebp can read");
    return;
  }
  WebPData data{bytes.data(), bytes.size()};
  // A file cut short still gives its header and the frames that came.
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemuxPartial(&data, &state));
  if (!demux || state == WEBP_DEMUX_PARSE_ERROR) {
    ctx.Progress.Fail(lvlrInvalidData, "The WebP container is damaged");
    return;
  }
  // Too few bytes came even for the canvas size; later states go on, with whatever frames are
  // there.
  if (state == WEBP_DEMUX_PARSING_HEADER) {
    ctx.Progress.FailIncomplete("The WebP data end early", 0, 0);
    return;
  }
  const int canvasW = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  const int canvasH = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  const int frames = int(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
  TIOParams& p = ctx.Params;
  p.SetImageCount(frames);
  LvSetPictureParams(p, canvasW, canvasH, 8, f.has_alpha ? 4 : 3);
  p.UpdateDpi(dpiResetToDefault);
  ReadMetadata(demux.get(), p);
  // The parameters are filled in by now, so they are set even when the index or size is refused.
  if (!LvCheckFrameIndex(p.ImageIndex(), frames, "frame", ctx.Progress)) return;
  if (!LvCheckServiceClaim(canvasW, canvasH, f.has_animation ? 8 : 7, ctx.Progress, kMaxSide, int64_t(bytes.size()),
                           kLvCodecPixelsPerByte))
    return;
  if (ctx.ParamsOnly) return;
  // The container's values are already copied out, and DecodeFrame opens the bytes anew, so the
  // demuxer can go before the decoding.
  demux.reset();
  // The results are dropped because a failing helper has already reported through ctx.Progress.
  if (f.has_animation) DecodeFrame(bytes, p.ImageIndex(), ctx);
  else DecodeStill(bytes, f, ctx);
}

}  // namespace lvservice
