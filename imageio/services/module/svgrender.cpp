// The metafile load step: the header checked and the picture sized by our own rules, the
// drawing turned into SVG by the metafile's library, and drawn by librsvg (cairo) at the
// output size, with the key-colour rule for transparency.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <memory>

#include "../../settings.h"
#include "imaging.h"
#include "metafiles.h"
#include "module.h"

namespace {

// Pixels still of this colour after the drawing were not painted (red 255, green 254,
// blue 253): they become the background, fully transparent.
constexpr uint32_t kKeyARGB = 0xFFFFFEFDu;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct HandleDeleter {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};

// Draws svg on cr: user unit (x, y) of the SVG lands at ((x + offX) * sx, (y + offY) * sy).
bool DrawSVG(const std::string& svg, cairo_t* cr, double sx, double sy, double offX, double offY, std::string& why) {
  GError* err = nullptr;
  std::unique_ptr<RsvgHandle, HandleDeleter> h(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err));
  if (!h) {
    why = std::string("librsvg cannot read the drawing: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return false;
  }
  gdouble w = 0, hh = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h.get(), &w, &hh) || !(w > 0) || !(hh > 0)) return true;  // nothing drawn
  cairo_save(cr);
  cairo_scale(cr, sx, sy);
  cairo_translate(cr, offX, offY);
  RsvgRectangle viewport{0, 0, w, hh};
  const bool ok = rsvg_handle_render_document(h.get(), cr, &viewport, &err);
  cairo_restore(cr);
  if (!ok) {
    why = std::string("librsvg could not draw the metafile: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return false;
  }
  return true;
}

void LoadMetafile(TLvLoadContext& ctx, bool enhanced) {
  std::vector<uint8_t> bytes;
  if (!LvReadRest(ctx.Stream, bytes, ctx.Progress)) return;
  TLvMetafileInfo info;
  std::string why, svg;
  if (!(enhanced ? LvReadEMFInfo(bytes.data(), bytes.size(), info, why)
                 : LvReadWMFInfo(bytes.data(), bytes.size(), info, why))) {
    ctx.Progress.Fail(lvlrInvalidData, why);
    return;
  }
  if (!enhanced && !lvservice::WMFToSVG(bytes, info, svg, why)) {
    LvServiceFailed(ctx.Progress, why);
    return;
  }
  if (info.Width <= 0 || info.Height <= 0) {
    ctx.Progress.Fail(lvlrInvalidData, "The metafile gives a width or height of 0");
    return;
  }
  const TLvGlobalSettings& g = LvGlobalSettings();
  const TLvMetafileSize out = LvMetafileOutputSize(info.Width, info.Height, ctx.TargetWidth, ctx.TargetHeight, true,
                                                   g.MetafileMaxSide, g.MetafileMaxPixels);
  TIOParams& p = ctx.Params;
  LvSetPictureParams(p, int(out.Width), int(out.Height), 8, 3);
  p.SetImageCount(1);
  p.UpdateDpi(dpiResetToDefault);
  p.ColorMap.clear();
  // cairo's surface and the container with its alpha channel.
  if (!LvCheckServiceClaim(out.Width, out.Height, 8, ctx.Progress)) return;
  if (ctx.ParamsOnly) return;
  if (enhanced && !lvservice::EMFToSVG(bytes, svg, why)) {
    LvServiceFailed(ctx.Progress, why);
    return;
  }
  int last = -1;
  if (!ReportProgress(ctx.Progress, 10, last)) return;

  const bool withAlpha = g.EMFBackgroundColor == clNone;
  // 0xBBGGRR; the front's background when the setting names none.
  const uint32_t background = withAlpha ? (ctx.Background & 0xFFFFFF) : (g.EMFBackgroundColor & 0xFFFFFF);
  const int w = int(out.Width), h = int(out.Height);
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    ctx.Progress.Fail(lvlrOutOfMemory, "Not enough memory to draw the metafile");
    return;
  }
  std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
  if (withAlpha) cairo_set_source_rgb(cr.get(), 255 / 255.0, 254 / 255.0, 253 / 255.0);
  else cairo_set_source_rgb(cr.get(), (background & 0xFF) / 255.0, ((background >> 8) & 0xFF) / 255.0,
                            ((background >> 16) & 0xFF) / 255.0);
  cairo_paint(cr.get());
  bool drawn;
  if (enhanced) {
    // The SVG is in device units from the bounds' corner; the picture frame fills the output.
    const double fw = info.FrameWidth > 0 ? info.FrameWidth : double(info.BoundsRight - info.BoundsLeft + 1);
    const double fh = info.FrameHeight > 0 ? info.FrameHeight : double(info.BoundsBottom - info.BoundsTop + 1);
    drawn = DrawSVG(svg, cr.get(), w / fw, h / fh, info.BoundsLeft - info.FrameLeft, info.BoundsTop - info.FrameTop, why);
  } else {
    drawn = DrawSVG(svg, cr.get(), double(w) / double(info.Width), double(h) / double(info.Height), 0, 0, why);
  }
  if (!drawn) {
    LvServiceFailed(ctx.Progress, why);
    return;
  }
  cairo_surface_flush(surface.get());
  if (!ReportProgress(ctx.Progress, 80, last)) return;
  // cairo's opaque pixels: 0xAARRGGBB words, blue, green, red, alpha in memory.
  uint8_t* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  if (withAlpha) {
    const uint8_t bb = (background >> 16) & 0xFF, bg = (background >> 8) & 0xFF, br = background & 0xFF;
    for (int y = 0; y < h; ++y) {
      auto* px = reinterpret_cast<uint32_t*>(data + int64_t(y) * stride);
      for (int x = 0; x < w; ++x) {
        if (px[x] == kKeyARGB) px[x] = uint32_t(br) << 16 | uint32_t(bg) << 8 | bb;  // alpha 0
        else px[x] |= 0xFF000000u;
      }
    }
  }
  TLvServicePicture pic;
  pic.Width = w;
  pic.Height = h;
  pic.Data = data;
  pic.Stride = stride;
  pic.Layout = lvslBGRA;
  pic.WithAlpha = withAlpha;
  pic.ProgressFrom = 80;
  LvDeliverPicture(*ctx.Bitmap, pic, ctx.Progress);
}

}  // namespace

namespace lvservice {

void LoadWMF(TLvLoadContext& ctx) { LoadMetafile(ctx, false); }
void LoadEMF(TLvLoadContext& ctx) { LoadMetafile(ctx, true); }

}  // namespace lvservice
