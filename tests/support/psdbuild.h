#pragma once
// Builds Photoshop documents byte by byte, for the variants ImageMagick does not write:
// large documents, deflated channels, 32-bit samples, blend modes, masks, hidden layers,
// documents without a merged picture, and damaged files.
#include <cstdint>
#include <string>
#include <vector>

namespace lvtest {

enum { kPsdRaw = 0, kPsdRLE = 1, kPsdZip = 2, kPsdZipPredicted = 3 };

struct PsdChannel {
  int id = 0;
  std::vector<uint8_t> samples;  // rows of the stored row size, big-endian samples
  int compression = kPsdRaw;
};

struct PsdLayer {
  int top = 0, left = 0, bottom = 0, right = 0;
  std::vector<PsdChannel> channels;
  std::string key = "norm";
  int opacity = 255;
  int flags = 0;
  bool mask = false;
  int mtop = 0, mleft = 0, mbottom = 0, mright = 0;
  int mdefault = 0, mflags = 0;
  std::vector<uint8_t> rawMask;  // when not empty: the mask data block as it stands
  std::string name;
  std::u16string unicodeName;  // written as a luni block when not empty
};

struct PsdResource {
  int id = 0;
  std::vector<uint8_t> data;
};

struct PsdDoc {
  int version = 1;
  int channels = 3;
  int rows = 1, cols = 1;
  int depth = 8;
  int mode = 3;
  std::vector<uint8_t> colorMode;
  std::vector<PsdResource> resources;
  std::vector<PsdLayer> layers;
  bool negativeCount = false;
  // Per channel, rows of the stored row size; none writes no merged data at all.
  std::vector<std::vector<uint8_t>> merged;
  int mergedCompression = kPsdRaw;
};

std::vector<uint8_t> BuildPsd(const PsdDoc& doc);

// PackBits of one row.
std::vector<uint8_t> PackBitsRow(const uint8_t* row, size_t n);
std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& data);
// The row prediction of ZIP-with-prediction data (the inverse of what readers undo).
std::vector<uint8_t> PredictRows(std::vector<uint8_t> rows, int rowCount, int width, int depth);
// Stored rows of `depth`-bit samples from 8-bit values (16 bits: v * 257; 32 bits: v / 255).
std::vector<uint8_t> Samples(const std::vector<uint8_t>& values, int depth);
std::vector<uint8_t> Floats(const std::vector<float>& values);
// A version-info resource saying whether real merged data are present.
PsdResource VersionInfo(bool hasMerged);

}  // namespace lvtest
