/*
 * Compresses rows supplied by a callback into a JPEG held in memory and returns its bytes; rows
 * are requested top to bottom, one at a time, through a single reused buffer.
 */
#include "jpegwrite.h"

#include <cstdlib>

namespace lvtest {

std::vector<uint8_t> WriteJpeg(const TJpegWriteSpec& spec, const std::function<void(int y, uint8_t* row)>& fill) {
  jpeg_compress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &mem, &size);
  ci.image_width = JDIMENSION(spec.Width);
  ci.image_height = JDIMENSION(spec.Height);
  ci.input_components = spec.Components;
  ci.in_color_space = spec.Input;
  jpeg_set_defaults(&ci);
  // Must follow jpeg_set_defaults, which picks YCbCr for RGB input and would undo this choice.
  if (spec.KeepColourSpace) jpeg_set_colorspace(&ci, spec.Input);
  jpeg_set_quality(&ci, spec.Quality, TRUE);
  if (spec.Progressive) jpeg_simple_progression(&ci);
  jpeg_start_compress(&ci, TRUE);
  std::vector<uint8_t> row(size_t(spec.Width) * size_t(spec.Components));
  for (int y = 0; y < spec.Height; ++y) {
    fill(y, row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&ci, &r, 1);
  }
  jpeg_finish_compress(&ci);
  std::vector<uint8_t> bytes(mem, mem + size);
  // The libjpeg memory destination allocates with malloc, so the caller frees it.
  std::free(mem);
  jpeg_destroy_compress(&ci);
  return bytes;
}

}  // namespace lvtest
