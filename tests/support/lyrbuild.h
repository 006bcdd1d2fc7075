#pragma once
// Builds layer files byte by byte, across the versions that change their records, with the
// image payloads the reader takes: the container's raw form, deflated or stored, and
// embedded picture files.
#include <cstdint>
#include <string>
#include <vector>

namespace lvtest {

struct LyrRaw {
  int version = 0;        // the raw form's own version; 13610 and later store 12-byte offsets
  int offsetBytes = 0;    // 0: as the version says; else 12 or 16 whatever the version
  int format = 5;         // TLvPixelFormat (5: lv24RGB)
  int width = 1, height = 1;
  int align = 32;         // row bit alignment
  std::vector<uint8_t> pixels;  // unpadded rows from the top
  std::vector<uint8_t> palette;  // blue, green, red triples
  std::vector<uint8_t> alpha;   // w x h levels; empty: no alpha
};

struct LyrLayer {
  int version = 13000;
  int kind = 0;
  std::string name;
  int posX = 0, posY = 0;
  int resizedWidth = 0, resizedHeight = 0;
  bool visible = true;
  int transparency = 255;
  double opacity = 1;
  int operation = 0;
  bool isMask = false, maskInverted = false;
  std::vector<uint8_t> userData;
  bool hasBitmap = true;
  int storage = -2;              // -1 deflated raw, -2 raw, else the file type of `embedded`
  LyrRaw raw;
  std::vector<uint8_t> embedded;
  double rotate = 0;
};

struct LyrFile {
  int version = 13000;
  int compression = 0;
  int width = 0, height = 0;
  std::string description;
  bool background = true;
  std::vector<uint8_t> thumbnail;  // a picture file; empty: none
  std::vector<LyrLayer> layers;
};

std::vector<uint8_t> BuildRaw(const LyrRaw& raw);
std::vector<uint8_t> BuildLyr(const LyrFile& file);

}  // namespace lvtest
