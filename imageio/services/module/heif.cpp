/*
 * Decodes one image of a HEIF file through libheif and hands its interleaved rows to
 * LvDeliverPicture. LoadHEIF reads the stream whole, opens a context on those bytes, picks the
 * image by its index in a list that starts with the primary, fills the record and its metadata,
 * and decodes only when more than the parameters is wanted. The size check comes before the
 * decode, where libheif allocates the planes. The library's objects sit in unique_ptrs, so an
 * early return releases what was made so far.
 */
#include "module.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "../../settings.h"
#include "imaging.h"

namespace {

// libheif's objects must go back through its own C functions; these deleters let unique_ptr call
// the matching one, and a null pointer is never passed to them.
struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

std::string Message(const heif_error& e) { return e.message ? e.message : "unknown error"; }

// Primary first, then the other top-level images as the file lists them.
std::vector<heif_item_id> ImageOrder(heif_context* ctx) {
  int n = heif_context_get_number_of_top_level_images(ctx);
  std::vector<heif_item_id> ids(size_t(std::max(n, 0)));
  // The call answers how many IDs it wrote; cutting the list to that keeps unfilled zero IDs from
  // counting as images.
  if (n > 0) ids.resize(size_t(heif_context_get_list_of_top_level_image_IDs(ctx, ids.data(), n)));
  heif_item_id primary = 0;
  if (heif_context_get_primary_image_ID(ctx, &primary).code == heif_error_Ok) {
    auto at = std::find(ids.begin(), ids.end(), primary);
    // Brings the primary to the front and shifts those before it by one: with 7 as the primary, 5
    // 6 7 8 becomes 7 5 6 8. Index 0 then means the primary image.
    if (at != ids.end()) std::rotate(ids.begin(), at, at + 1);
  }
  return ids;
}

// Larger EXIF blocks or profiles than this are damage, not metadata: none is read.
constexpr size_t kMaxMetadataBlock = size_t(64) << 20;
// The first EXIF block that reads wins; a file lists one in practice.
constexpr int kMaxExifBlocks = 8;

void ReadMetadata(heif_image_handle* h, TIOParams& params) {
  heif_item_id ids[kMaxExifBlocks];
  int n = heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", ids, kMaxExifBlocks);
  for (int i = 0; i < n; ++i) {
    size_t size = heif_image_handle_get_metadata_size(h, ids[i]);
    // Four bytes hold the offset field; a shorter block would also make size - 4 below wrap
    // around.
    if (size < 4 || size > kMaxMetadataBlock) continue;
    std::vector<uint8_t> block(size);
    if (heif_image_handle_get_metadata(h, ids[i], block.data()).code != heif_error_Ok) continue;
    // The block opens with the offset of the TIFF header behind it.
    uint32_t skip = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
    // Compared with what follows the field, so that 4 + skip cannot pass the end. In a block of
    // 100 bytes a skip of 96 passes and leaves length 0, which LvLoadExifBlock turns down.
    if (skip > size - 4) continue;
    if (LvLoadExifBlock(block.data() + 4 + skip, size - 4 - skip, params)) break;
  }
  size_t icc = heif_image_handle_get_raw_color_profile_size(h);
  if (icc > 0 && icc < kMaxMetadataBlock) {
    std::vector<uint8_t> profile(icc);
    if (heif_image_handle_get_raw_color_profile(h, profile.data()).code == heif_error_Ok)
      params.InputICCProfile = std::move(profile);
  }
}

// The state libheif's callbacks reach through their void pointer, since lambdas passed as C
// function pointers cannot capture. max starts at 1 so that on_progress never divides by zero.
struct ProgressBridge {
  TProgressRec* progress;
  int max = 1;
  int last = -1;
};

}  // namespace

namespace lvservice {

bool IsHEIFStream(TLvStream& Stream) {
  uint8_t h[64];
  const int64_t got = LvPeek(Stream, h, sizeof h);
  if (got < 12) return false;
  heif_filetype_result r = heif_check_filetype(h, int(got));
  // A HEIF file that this libheif cannot decode still answers true: the question is the format,
  // not whether loading will succeed.
  return r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported;
}

void LoadHEIF(TLvLoadContext& ctx) {
  // The context reads from this buffer without a copy. Declared before it, the buffer is destroyed
  // after it; it must not be resized meanwhile.
  std::vector<uint8_t> bytes;
  if (!LvReadRest(ctx.Stream, bytes, ctx.Progress)) return;
  std::unique_ptr<heif_context, ContextDeleter> hc(heif_context_alloc());
  if (!hc) {
    ctx.Progress.Fail(lvlrOutOfMemory, "libheif could not start");
    return;
  }
  // libheif refuses larger images itself, before it allocates for them.
  const double limit = std::sqrt(double(std::max<int64_t>(LvGlobalSettings().MaxImagePixels, 1)));
  // libheif takes a side and squares it into its pixel limit, hence the root: 100 000 000 pixels
  // become 10 000. The cap keeps the value inside an int.
  heif_context_set_maximum_image_size_limit(hc.get(), int(std::min(limit, double(INT32_MAX / 8))));
  heif_error e = heif_context_read_from_memory_without_copy(hc.get(), bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) {
    if (e.code == heif_error_Invalid_input && e.subcode == heif_suberror_End_of_data)
      ctx.Progress.FailIncomplete("The HEIF data end early", 0, 0);
    else
      ctx.Progress.Fail(lvlrInvalidData, "libheif cannot read the file: " + Message(e));
    return;
  }
  std::vector<heif_item_id> ids = ImageOrder(hc.get());
  TIOParams& p = ctx.Params;
  p.SetImageCount(int(ids.size()));
  // This fails on an empty list too, so the index into ids below is in range.
  if (!LvCheckFrameIndex(p.ImageIndex(), int64_t(ids.size()), "image", ctx.Progress)) return;
  heif_image_handle* raw = nullptr;
  e = heif_context_get_image_handle(hc.get(), ids[size_t(p.ImageIndex())], &raw);
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(raw);
  if (e.code != heif_error_Ok) {
    ctx.Progress.Fail(lvlrInvalidData, "libheif cannot open the image: " + Message(e));
    return;
  }
  const int w = heif_image_handle_get_width(handle.get());
  const int h = heif_image_handle_get_height(handle.get());
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int bits = std::max(heif_image_handle_get_luma_bits_per_pixel(handle.get()), 1);
  LvSetPictureParams(p, w, h, bits, alpha ? 4 : 3);
  p.UpdateDpi(dpiResetToDefault);
  ReadMetadata(handle.get(), p);
  // The decoder's planes, the interleaved copy and the container.
  if (!LvCheckServiceClaim(w, h, alpha ? 14 : 11, ctx.Progress, 0, int64_t(bytes.size()), kLvCodecPixelsPerByte)) return;
  if (ctx.ParamsOnly) return;

  // Without options the decode still runs, on libheif's defaults and with no progress reports.
  std::unique_ptr<heif_decoding_options, OptionsDeleter> opts(heif_decoding_options_alloc());
  ProgressBridge bridge{&ctx.Progress};
  if (opts) {
    opts->progress_user_data = &bridge;
    opts->start_progress = [](heif_progress_step, int max, void* u) {
      static_cast<ProgressBridge*>(u)->max = std::max(max, 1);
    };
    // Decoding is the first half of the work, the copy into the container the second.
    opts->on_progress = [](heif_progress_step, int done, void* u) {
      auto* b = static_cast<ProgressBridge*>(u);
      // With 3 steps of 4 done this reports 37. The answer is not used here, so an abort raised
      // during the decode takes effect at the IsAborting test after it.
      ReportProgress(*b->progress, int(50.0 * done / b->max), b->last);
    };
    opts->convert_hdr_to_8bit = 1;
  }
  heif_image* rawImg = nullptr;
  e = heif_decode_image(handle.get(), &rawImg, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, opts.get());
  std::unique_ptr<heif_image, ImageDeleter> img(rawImg);
  if (e.code != heif_error_Ok || !img) {
    LvServiceFailed(ctx.Progress, "libheif could not decode the image", Message(e));
    return;
  }
  if (ctx.Progress.IsAborting()) return;
  int stride = 0;
  const uint8_t* data = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  TLvServicePicture pic;
  // The size comes from the decoded plane, not from the handle, so that the copy matches the rows
  // libheif really made.
  pic.Width = heif_image_get_width(img.get(), heif_channel_interleaved);
  pic.Height = heif_image_get_height(img.get(), heif_channel_interleaved);
  pic.Data = data;
  pic.Stride = stride;
  pic.Layout = alpha ? lvslRGBA : lvslRGB;
  pic.WithAlpha = alpha;
  pic.ProgressFrom = 50;
  LvDeliverPicture(*ctx.Bitmap, pic, ctx.Progress);
}

}  // namespace lvservice
