#pragma once
// Small DNG files written through libtiff, for the camera RAW tests and benchmarks.
#include <cstdint>
#include <string>
#include <vector>

namespace lvtest {

struct DngSpec {
  int width = 96, height = 64;
  bool linear = false;  // LinearRaw, three samples a pixel, instead of an RGGB mosaic
  int bits = 16;        // 8 or 16 bits a sample
  // The preview in the first directory; 0 x 0: none (the raw data are then the first one).
  int previewWidth = 0, previewHeight = 0;
  bool previewJpeg = true;  // JPEG-compressed, else uncompressed RGB
  // The raw directory claims this size while holding the pixels of the size above: a header
  // no data can back. 0: the true size.
  int claimedWidth = 0, claimedHeight = 0;
  int orientation = 1;
  // An EXIF directory (exposure 1/250 s, f/4, ISO 400, 50 mm, lens "Test Lens 50") and a GPS
  // directory (48 51 30 N, 2 17 40 E, 35 m); only for files without a preview.
  bool exifAndGps = false;
  std::string make = "Lorvane", model = "Bench Camera", software = "dngwrite", artist = "A. Tester";
  std::string dateTime = "2024:05:06 07:08:09";
};

// Answers false when libtiff fails.
bool WriteDng(const std::string& path, const DngSpec& spec);

// The preview's pixels as written (before JPEG compression): red, green, blue, top row first.
std::vector<uint8_t> DngPreviewPixels(int width, int height);

}  // namespace lvtest
