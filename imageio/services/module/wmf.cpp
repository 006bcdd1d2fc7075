// WMF drawings turned into SVG by libwmf's SVG device layer.
#include <libwmf/api.h>
#include <libwmf/svg.h>

#include <algorithm>
#include <cstdlib>

#include "../../byteorder.h"
#include "metafiles.h"

namespace lvservice {

bool WMFToSVG(const std::vector<uint8_t>& bytes, TLvMetafileInfo& info, std::string& svg, std::string& why) {
  wmfAPI* api = nullptr;
  wmfAPI_Options opts{};
  opts.function = wmf_svg_function;
  const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  if (wmf_api_create(&api, flags, &opts) != wmf_E_None || !api) {
    if (api) wmf_api_destroy(api);
    why = "libwmf could not start";
    return false;
  }
  struct Destroy {
    wmfAPI* api;
    ~Destroy() { wmf_api_destroy(api); }
  } destroy{api};
  // libwmf sizes the picture by what is drawn; a placeable file's box is its size.
  std::vector<uint8_t> data = LvWMFWithBoxMark(bytes.data(), bytes.size(), info);
  if (data.empty()) data = bytes;
  // libwmf allocates a record buffer of the size the header's largest-record field gives
  // before it reads a record: a few bytes claiming records of gigabytes would have it. The
  // field is held to the largest record the walk found (the box mark's are of 8 words).
  if (info.HeaderOffset + 16 <= data.size()) {
    uint8_t* field = data.data() + info.HeaderOffset + 12;
    const uint32_t largest = std::max<uint32_t>(info.LargestRecord, 8);
    if (LvLoadU32LE(field) > largest)
      for (int i = 0; i < 4; ++i) field[i] = uint8_t(largest >> (8 * i));
  }
  if (wmf_mem_open(api, data.data(), long(data.size())) != wmf_E_None) {
    why = "libwmf cannot read the metafile";
    return false;
  }
  wmfD_Rect box{};
  if (wmf_scan(api, 0, &box) != wmf_E_None) {
    wmf_mem_close(api);
    why = "libwmf cannot read the metafile's records";
    return false;
  }
  if (info.Width <= 0 || info.Height <= 0) {
    // Without a placeable header the drawing's extent gives the size.
    unsigned int w = 0, h = 0;
    if (wmf_display_size(api, &w, &h, 96, 96) == wmf_E_None) {
      info.Width = w;
      info.Height = h;
    }
  }
  if (info.Width <= 0 || info.Height <= 0) {
    wmf_mem_close(api);
    svg.clear();
    return true;  // the caller refuses a picture without a size
  }
  wmf_svg_t* dev = WMF_SVG_GetData(api);
  dev->out = wmf_stream_create(api, nullptr);
  dev->Description = const_cast<char*>("Lorvane");
  dev->bbox = box;
  dev->width = unsigned(std::min<int64_t>(info.Width, 1 << 30));
  dev->height = unsigned(std::min<int64_t>(info.Height, 1 << 30));
  dev->flags |= WMF_SVG_INLINE_IMAGES;
  const wmf_error_t e = wmf_play(api, 0, &box);
  char* out = nullptr;
  unsigned long len = 0;
  wmf_stream_destroy(api, dev->out, &out, &len);
  if (out) {
    svg.assign(out, len);
    wmf_free(api, out);
  }
  wmf_mem_close(api);
  if (e != wmf_E_None || svg.empty()) {
    why = "libwmf could not draw the metafile";
    return false;
  }
  return true;
}

}  // namespace lvservice
