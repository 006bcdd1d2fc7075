#include "module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "imaging.h"
#include "../mediaindex.h"

namespace {

// The container readers a code may use. An AVI is read as AVI only; the other codes take
// the common video containers. Playlists and other readers that open further files or
// addresses are not among them, and the input may open nothing else (OpenNothing).
const char* kAVIFormats = "avi";
const char* kMediaFormats = "asf,avi,mpeg,mpegts,mpegvideo,m4v,h264,hevc,mov,mp4,matroska,webm";

constexpr int kIOBuffer = 1 << 16;
// The decoder's frame, our converted rows and the container, per pixel.
constexpr double kFrameBytesPerPixel = 6;

std::string AVError(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

// FFmpeg's read callback; opaque is the TLvStream given to avio_alloc_context. A read of 0 or less
// becomes AVERROR_EOF, as FFmpeg does not take 0 for the end. Exceptions stop here because they
// must not unwind through FFmpeg's C frames.
int ReadPacket(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<TLvStream*>(opaque);
  try {
    int64_t got = s->Read(buf, size);
    return got > 0 ? int(got) : AVERROR_EOF;
  } catch (...) {
    return AVERROR(EIO);
  }
}

// FFmpeg's seek callback, with the same exception barrier as ReadPacket. AVSEEK_FORCE is only a
// hint and is masked off; AVSEEK_SIZE asks for the length and leaves the position alone.
int64_t SeekStream(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<TLvStream*>(opaque);
  try {
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return s->Size();
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = s->Position(); break;
      case SEEK_END: base = s->Size(); break;
      default: return AVERROR(EINVAL);
    }
    // The first test runs before the sum, so a large positive offset cannot overflow it. With a
    // size of 1000, SEEK_END and -200 give 800, while -1200 gives a negative position and is
    // refused.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
    s->SetPosition(base + offset);
    return s->Position();
  } catch (...) {
    return AVERROR(EIO);
  }
}

// The largest frame a decoder may allocate for a file of `bytes`: the claim rule's own bound
// (its floor, or a multiple of what the bytes yield), within FFmpeg's int.
int64_t MaxFramePixels(int64_t bytes) {
  const double yield = kLvClaimYieldMultiple * double(std::max<int64_t>(bytes, 0)) * kLvCodecPixelsPerByte;
  const double floor = double(kLvClaimFloorBytes) / kFrameBytesPerPixel;
  return int64_t(std::min(std::max(yield, floor), double(INT32_MAX)));
}

int OpenNothing(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Everything one decode holds, released on every way out.
struct Session {
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  // The order matters: the format context still points at io, so it is closed first.
  // AVFMT_FLAG_CUSTOM_IO makes avformat_close_input leave io to us. The buffer is freed through
  // io->buffer, since libavformat may have replaced the one Open allocated.
  ~Session() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);  // frees a context that failed to open too
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

bool Open(Session& s, TLvStream& stream, bool avi, const TProgressRec& progress) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBuffer));
  s.io = buffer ? avio_alloc_context(buffer, kIOBuffer, 0, &stream, &ReadPacket, nullptr, &SeekStream) : nullptr;
  if (!s.io) {
    av_free(buffer);
    progress.Fail(lvlrOutOfMemory, "FFmpeg could not start");
    return false;
  }
  s.fmt = avformat_alloc_context();
  if (!s.fmt) {
    progress.Fail(lvlrOutOfMemory, "FFmpeg could not start");
    return false;
  }
  s.fmt->pb = s.io;
  s.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.fmt->io_open = &OpenNothing;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", avi ? kAVIFormats : kMediaFormats, 0);
  int e = avformat_open_input(&s.fmt, "", nullptr, &opts);
  av_dict_free(&opts);
  if (e < 0) {
    // avformat_open_input frees the context on failure.
    progress.Fail(lvlrInvalidData, std::string(avi ? "Not an AVI file FFmpeg can read" : "Not a video file FFmpeg can read") +
                                       " (" + AVError(e) + ")");
    return false;
  }
  // Reading the stream information decodes the first frames, at whatever size their headers
  // give. A size the container's header already gives is checked before that; the decoders
  // are held to what the file's bytes could back in any case.
  for (unsigned i = 0; i < s.fmt->nb_streams; ++i) {
    const AVCodecParameters* par = s.fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->width > 0 && par->height > 0 &&
        !LvCheckServiceClaim(par->width, par->height, kFrameBytesPerPixel, progress, 0, stream.Size(),
                             kLvCodecPixelsPerByte))
      return false;
  }
  std::vector<AVDictionary*> codecOpts(s.fmt->nb_streams, nullptr);
  const std::string maxPixels = std::to_string(MaxFramePixels(stream.Size()));
  for (AVDictionary*& d : codecOpts) av_dict_set(&d, "max_pixels", maxPixels.c_str(), 0);
  e = avformat_find_stream_info(s.fmt, codecOpts.empty() ? nullptr : codecOpts.data());
  for (AVDictionary*& d : codecOpts) av_dict_free(&d);
  if (e < 0) {
    progress.Fail(lvlrInvalidData, "FFmpeg cannot read the video's streams (" + AVError(e) + ")");
    return false;
  }
  return true;
}

// 100-ns units of a duration in the stream's time base (or the file's, when the stream has
// none); 0 when neither is known.
int64_t Duration100ns(const AVFormatContext* fmt, const AVStream* st) {
  // For example, 180000 ticks of 1/90000 s are 2 s, which gives 20000000.
  if (st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
    return av_rescale_q(st->duration, st->time_base, AVRational{1, 10000000});
  if (fmt->duration > 0) return av_rescale_q(fmt->duration, AV_TIME_BASE_Q, AVRational{1, 10000000});
  return 0;
}

// The average rate comes first, then the rate FFmpeg guesses from the timestamps. 0/1 means
// neither is known; callers test num before they divide by it.
AVRational FrameRate(const AVStream* st) {
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) return st->avg_frame_rate;
  if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) return st->r_frame_rate;
  return AVRational{0, 1};
}

bool OpenDecoder(Session& s, const AVStream* st, int64_t dataBytes, const TProgressRec& progress) {
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) {
    progress.Fail(lvlrUnsupported, std::string("FFmpeg has no decoder for this video's ") +
                                       avcodec_get_name(st->codecpar->codec_id) + " frames");
    return false;
  }
  s.codec = avcodec_alloc_context3(dec);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.codec || !s.packet || !s.frame || avcodec_parameters_to_context(s.codec, st->codecpar) < 0) {
    progress.Fail(lvlrOutOfMemory, "FFmpeg could not start its decoder");
    return false;
  }
  s.codec->thread_count = int(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8));
  s.codec->pkt_timebase = st->time_base;
  s.codec->max_pixels = MaxFramePixels(dataBytes);
  int e = avcodec_open2(s.codec, dec, nullptr);
  if (e < 0) {
    LvServiceFailed(progress, "FFmpeg could not open its decoder", AVError(e));
    return false;
  }
  return true;
}

// The frame in s.frame converted to blue-green-red rows.
bool Deliver(Session& s, TLvLoadContext& ctx) {
  AVFrame* f = s.frame;
  if (!LvCheckServiceClaim(f->width, f->height, kFrameBytesPerPixel, ctx.Progress, 0, ctx.Stream.Size(),
                           kLvCodecPixelsPerByte))
    return false;
  s.sws = sws_getCachedContext(s.sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                               AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!s.sws) {
    ctx.Progress.Fail(lvlrUnsupported, std::string("FFmpeg cannot convert this video's pixel format (") +
                                           (av_get_pix_fmt_name(AVPixelFormat(f->format)) ?: "unknown") + ")");
    return false;
  }
  const int64_t stride = (int64_t(f->width) * 3 + 31) & ~int64_t(31);
  std::vector<uint8_t> rows;
  try {
    rows.resize(size_t(stride) * size_t(f->height));
  } catch (const std::bad_alloc&) {
    ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory for the frame");
    return false;
  }
  uint8_t* dst[4] = {rows.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(stride), 0, 0, 0};
  if (sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, dstStride) != f->height) {
    LvServiceFailed(ctx.Progress, "FFmpeg could not convert the frame");
    return false;
  }
  TLvServicePicture pic;
  pic.Width = f->width;
  pic.Height = f->height;
  pic.Data = rows.data();
  pic.Stride = stride;
  pic.Layout = lvslBGR;
  pic.ProgressFrom = 90;
  return LvDeliverPicture(*ctx.Bitmap, pic, ctx.Progress);
}

// Decodes forward from the decoder's position until frame `targetIndex` (numbered by its
// time) comes out; it stays in s.frame.
enum class Decoded { Found, Overshot, Failed };

// Alternates between taking frames from the decoder and, when it has none ready, feeding it one
// packet. Overshot is returned only for the first frame after a seek. With target 40, a first
// frame of 43 is Overshot, but 43 after 38 and 39 is Found: the video has a gap there and the next
// frame stands in. Failed means the load must stop.
Decoded DecodeTo(Session& s, int streamIndex, const AVStream* st, AVRational rate, int64_t start, int64_t targetIndex,
                 TLvLoadContext& ctx) {
  int last = -1;
  int64_t decoded = 0;
  bool draining = false;
  for (;;) {
    int e = avcodec_receive_frame(s.codec, s.frame);
    if (e == 0) {
      ++decoded;
      int64_t pts = s.frame->best_effort_timestamp;
      int64_t index = pts == AV_NOPTS_VALUE
                          ? -1
                          : LvFrameAt(pts, start, st->time_base.num, st->time_base.den, rate.num, rate.den);
      // A seek that landed after the target (a container whose index is coarse) is redone
      // from the start rather than answered with a later frame.
      if (index > targetIndex && decoded == 1 && targetIndex > 0) return Decoded::Overshot;
      // A frame without a timestamp has index -1, so it is decoded for the frames that depend on
      // it but is not taken as the target.
      if (index >= targetIndex) return Decoded::Found;
      if (index >= 0) {
        // With target 99, frame 49 gives 89 * 50 / 100 = 44.
        int per = int(std::min<int64_t>(89, 89 * (index + 1) / (targetIndex + 1)));
        if (!ReportProgress(ctx.Progress, per, last)) return Decoded::Failed;
      } else if (ctx.Progress.IsAborting()) {
        return Decoded::Failed;
      }
      av_frame_unref(s.frame);
      continue;
    }
    if (e == AVERROR_EOF) break;
    if (e != AVERROR(EAGAIN)) {
      ctx.Progress.Fail(lvlrInvalidData, "FFmpeg could not decode the video (" + AVError(e) + ")");
      return Decoded::Failed;
    }
    // Once the end has been signalled there is nothing left to feed, so asking for more data ends
    // the search.
    if (draining) break;
    // The decoder wants more data: the next packet of the stream, or the end.
    for (;;) {
      e = av_read_frame(s.fmt, s.packet);
      if (e < 0) {
        // A null packet starts draining: frames the decoder held back for reordering still come
        // out, and the target may be among them. A read error is handled as the end of the stream
        // too.
        avcodec_send_packet(s.codec, nullptr);
        draining = true;
        break;
      }
      if (s.packet->stream_index != streamIndex) {
        av_packet_unref(s.packet);
        continue;
      }
      e = avcodec_send_packet(s.codec, s.packet);
      av_packet_unref(s.packet);
      // A damaged packet is passed over, and decoding goes on with the next one.
      if (e < 0 && e != AVERROR(EAGAIN) && e != AVERROR_INVALIDDATA) {
        ctx.Progress.Fail(lvlrInvalidData, "FFmpeg could not decode the video (" + AVError(e) + ")");
        return Decoded::Failed;
      }
      break;
    }
  }
  ctx.Progress.FailIncomplete("The video ends before frame " + std::to_string(targetIndex) + " (" +
                                  std::to_string(decoded) + " frames decoded after the seek)",
                              0, 0);
  return Decoded::Failed;
}

}  // namespace

namespace lvservice {

void LoadVideoFrame(TLvLoadContext& ctx) {
  const bool avi = ctx.FileType == ioAVI;
  Session s;
  av_log_set_level(AV_LOG_QUIET);
  if (!Open(s, ctx.Stream, avi, ctx.Progress)) return;
  const int idx = av_find_best_stream(s.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (idx < 0) {
    ctx.Progress.Fail(lvlrInvalidData, "The file holds no video stream");
    return;
  }
  const AVStream* st = s.fmt->streams[idx];
  const AVRational rate = FrameRate(st);
  // The frame count and delay as the platform's video services give them.
  TLvVideoTiming timing;
  if (avi) {
    timing = LvAVITiming(st->nb_frames, rate.num, rate.den);
  } else {
    const int64_t timePerFrame = rate.num > 0 ? av_rescale(10000000, rate.den, rate.num) : 0;
    timing = LvMediaTiming(Duration100ns(s.fmt, st), st->nb_frames, timePerFrame);
  }
  TIOParams& p = ctx.Params;
  p.SetImageCount(int(std::min<int64_t>(timing.FrameCount, INT32_MAX)));
  if (avi) p.AVI_FrameDelayTime = timing.FrameDelay;
  else p.MEDIAFILE_FrameDelayTime = timing.FrameDelay;
  LvSetPictureParams(p, st->codecpar->width, st->codecpar->height, 8, 3);
  p.UpdateDpi(dpiResetToDefault);
  p.ColorMap.clear();
  if (timing.FrameCount <= 0) {
    ctx.Progress.Fail(lvlrInvalidData, avi ? "The AVI stream holds no frames" : "The video's duration reads as 0");
    return;
  }
  if (!LvCheckFrameIndex(p.ImageIndex(), timing.FrameCount, "frame", ctx.Progress)) return;
  if (!LvCheckServiceClaim(st->codecpar->width, st->codecpar->height, kFrameBytesPerPixel, ctx.Progress, 0,
                           ctx.Stream.Size(), kLvCodecPixelsPerByte))
    return;
  if (ctx.ParamsOnly) return;
  if (rate.num <= 0) {
    ctx.Progress.Fail(lvlrUnsupported, "The video gives no frame rate: its frames cannot be numbered");
    return;
  }
  if (!OpenDecoder(s, st, ctx.Stream.Size(), ctx.Progress)) return;

  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  int64_t target = 0;
  if (!LvFrameTime(p.ImageIndex(), start, st->time_base.num, st->time_base.den, rate.num, rate.den, target)) {
    ctx.Progress.Fail(lvlrInvalidData, "Frame " + std::to_string(p.ImageIndex()) + " has no time in this video");
    return;
  }
  // The key frame at or before the target; from the start when the file cannot seek.
  if (p.ImageIndex() > 0 && av_seek_frame(s.fmt, idx, target, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(s.fmt, idx, start, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  avcodec_flush_buffers(s.codec);
  Decoded d = DecodeTo(s, idx, st, rate, start, p.ImageIndex(), ctx);
  if (d == Decoded::Overshot) {
    av_frame_unref(s.frame);
    if (av_seek_frame(s.fmt, idx, start, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(s.fmt, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE) < 0) {
      LvServiceFailed(ctx.Progress, "FFmpeg cannot return to the start of the video");
      return;
    }
    avcodec_flush_buffers(s.codec);
    d = DecodeTo(s, idx, st, rate, start, p.ImageIndex(), ctx);
  }
  if (d != Decoded::Found) return;
  p.Width = p.OriginalWidth = s.frame->width;
  p.Height = p.OriginalHeight = s.frame->height;
  Deliver(s, ctx);
}

}  // namespace lvservice
