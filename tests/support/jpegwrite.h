#pragma once
// JPEG files made by libjpeg for the tests and benches: the layouts and sizes the command-line
// encoders do not offer.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace lvtest {

struct TJpegWriteSpec {
  int Width = 1, Height = 1;
  int Components = 3;
  J_COLOR_SPACE Input = JCS_RGB;
  // Store the samples in the input colour space rather than libjpeg's default (YCbCr for
  // RGB input).
  bool KeepColourSpace = false;
  int Quality = 95;
  bool Progressive = false;
};

// fill(y, row) writes row y: Width * Components samples.
std::vector<uint8_t> WriteJpeg(const TJpegWriteSpec& spec, const std::function<void(int y, uint8_t* row)>& fill);

}  // namespace lvtest
