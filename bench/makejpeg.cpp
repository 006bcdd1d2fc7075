// makejpeg WIDTH HEIGHT OUT.jpg: a photo-like JPEG (a strong magenta with noise in it) of
// any size, written row by row, so that pictures larger than ImageMagick's limits can be made.
#include <cstdint>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: makejpeg WIDTH HEIGHT OUT.jpg\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  FILE* f = std::fopen(argv[3], "wb");
  if (w <= 0 || h <= 0 || !f) return 1;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * 3);
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 27) - 16;  // -16 .. 15
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int n = noise();
      row[3 * size_t(x)] = uint8_t(224 + n / 2);
      row[3 * size_t(x) + 1] = uint8_t(40 + n);
      row[3 * size_t(x) + 2] = uint8_t(216 + n / 2);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
  return 0;
}
