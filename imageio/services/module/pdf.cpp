#include "module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "../../settings.h"
#include "imaging.h"

namespace {

// poppler writes its complaints to stderr unless told otherwise; they are dropped here,
// the reason of a failure comes from what the calls answer.
void QuietPoppler() {
  // The error function is a setting of the whole process, so it is installed once, even when
  // several threads load documents at the same time.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string Utf8(const poppler::ustring& s) {
  poppler::byte_array b = s.to_utf8();
  // The byte array carries no terminating zero, so the string is built from its range.
  return std::string(b.begin(), b.end());
}

std::string Date(const poppler::document& doc, const char* key) {
  time_t t = doc.info_date_t(key);
  // A missing or unreadable date gives an empty string. Zero is treated the same way, so a date of
  // exactly 1970-01-01 00:00:00 UTC is not reported.
  if (t == time_t(-1) || t == 0) return {};
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char buf[32];
  // Written in UTC: 86400 becomes 1970-01-02T00:00:00Z. That is 20 characters, well within the
  // buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void ReadInfo(const poppler::document& doc, TIOParams& p) {
  p.PDF_Title = Utf8(doc.get_title());
  p.PDF_Author = Utf8(doc.get_author());
  p.PDF_Subject = Utf8(doc.get_subject());
  p.PDF_Keywords = Utf8(doc.get_keywords());
  p.PDF_Creator = Utf8(doc.get_creator());
  p.PDF_Producer = Utf8(doc.get_producer());
  p.PDF_CreateDate = Date(doc, "CreationDate");
  p.PDF_ModifyDate = Date(doc, "ModDate");
  int major = 0, minor = 0;
  doc.get_pdf_version(&major, &minor);
  p.PDF_FileVersion = std::to_string(major) + "." + std::to_string(minor);
}

constexpr int64_t kMaxPagePixels = INT32_MAX / 4;

// Pixels of a side of `points` at `dpi`: whole pixels that cover it. A page of absurd size
// (a box of 1e300 points) answers a number far beyond any limit instead of one that no
// integer holds.
int64_t Pixels(double points, double dpi) {
  const double v = std::ceil(points * dpi / 72.0 - 1e-6);
  constexpr double kBeyond = double(int64_t(1) << 53);
  return v < kBeyond ? int64_t(v) : int64_t(1) << 53;
}

}  // namespace

namespace lvservice {

void LoadPDF(TLvLoadContext& ctx) {
  QuietPoppler();
  std::vector<uint8_t> bytes;
  if (!LvReadRest(ctx.Stream, bytes, ctx.Progress)) return;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())));
  if (!doc) {
    ctx.Progress.Fail(lvlrInvalidData, "poppler cannot read the document");
    return;
  }
  if (doc->is_locked()) {
    ctx.Progress.Fail(lvlrUnsupported, "The document is encrypted: it cannot be opened without its password");
    return;
  }
  TIOParams& p = ctx.Params;
  const int pages = doc->pages();
  p.SetImageCount(pages);
  ReadInfo(*doc, p);
  if (!LvCheckFrameIndex(p.ImageIndex(), pages, "page", ctx.Progress)) return;
  std::unique_ptr<poppler::page> page(doc->create_page(p.ImageIndex()));
  if (!page) {
    ctx.Progress.Fail(lvlrInvalidData, "poppler cannot read page " + std::to_string(p.ImageIndex()));
    return;
  }
  // The page as shown: its crop box, turned by its rotation.
  poppler::rectf box = page->page_rect(poppler::crop_box);
  double pw = box.width(), ph = box.height();
  poppler::page::orientation_enum o = page->orientation();
  if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(pw, ph);
  if (!(pw > 0 && ph > 0) || !std::isfinite(pw) || !std::isfinite(ph)) {
    ctx.Progress.Fail(lvlrInvalidData, "The page has no area");
    return;
  }
  // Target size, or the page's own size at the default resolution; a side left open keeps
  // the page's proportions.
  int64_t w, h;
  double xres, yres;
  const int W = ctx.TargetWidth, H = ctx.TargetHeight;
  if (W > 0 || H > 0) {
    xres = W > 0 ? 72.0 * W / pw : 72.0 * H / ph;
    yres = H > 0 ? 72.0 * H / ph : xres;
    if (W <= 0) xres = yres;
    w = W > 0 ? W : Pixels(pw, xres);
    h = H > 0 ? H : Pixels(ph, yres);
  } else {
    const TLvGlobalSettings& g = LvGlobalSettings();
    xres = g.DefaultDpiX > 0 ? g.DefaultDpiX : 300;
    yres = g.DefaultDpiY > 0 ? g.DefaultDpiY : 300;
    w = Pixels(pw, xres);
    h = Pixels(ph, yres);
  }
  LvSetPictureParams(p, int(std::min<int64_t>(w, INT32_MAX)), int(std::min<int64_t>(h, INT32_MAX)), 8, 3);
  p.UpdateDpi(std::lround(xres), std::lround(yres));
  // poppler's own page image (four bytes a pixel) beside the container. poppler holds that
  // image in one allocation whose size must fit an int, and answers a larger page with no
  // picture: such a page is too large here before anything is rendered.
  if (!LvCheckServiceClaim(w, h, 7, ctx.Progress, 0, -1, 0, kMaxPagePixels)) return;
  if (ctx.ParamsOnly) return;
  if (!poppler::page_renderer::can_render()) {
    LvServiceFailed(ctx.Progress, "This poppler cannot render pages");
    return;
  }
  poppler::page_renderer r;
  r.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  r.set_paper_color(0xFFFFFFFF);
  r.set_image_format(poppler::image::format_argb32);
  poppler::image img = r.render_page(page.get(), xres, yres, 0, 0, int(w), int(h));
  if (!img.is_valid() || img.width() != w || img.height() != h) {
    LvServiceFailed(ctx.Progress, "poppler could not render page " + std::to_string(p.ImageIndex()));
    return;
  }
  // format_argb32 holds 0xAARRGGBB words: blue, green, red, alpha in memory.
  TLvServicePicture pic;
  pic.Width = img.width();
  pic.Height = img.height();
  pic.Data = reinterpret_cast<const uint8_t*>(img.const_data());
  pic.Stride = img.bytes_per_row();
  pic.Layout = lvslBGRA;
  pic.WithAlpha = false;
  LvDeliverDecoded(*ctx.Bitmap, pic, ctx.Progress);
}

}  // namespace lvservice
