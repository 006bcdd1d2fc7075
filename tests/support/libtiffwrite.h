#pragma once
// Writes TIFF files through libtiff, the independent writer our TIFF tests read back.
#include <cstdint>
#include <string>
#include <vector>

namespace lvtest {

struct TiffPageSpec {
  int width = 4, height = 3;
  int compression = 1;  // libtiff COMPRESSION_ code
  int samples = 3;
  int orientation = 1;
  std::string description, documentName, pageName;
};

// A multi-page file; bigEndian and bigTiff choose the layout. Answers false when libtiff fails.
bool WriteTiffPages(const std::string& path, const std::vector<TiffPageSpec>& pages, bool bigEndian,
                    bool bigTiff);

// One RGB page with an EXIF and a GPS directory holding the values the tests check.
bool WriteTiffWithExifAndGps(const std::string& path, bool bigEndian, bool bigTiff);

// One page of any layout, written through libtiff's encoders from the samples given.
struct TiffRawSpec {
  int width = 4, height = 3;
  int samples = 1, bits = 8;
  int photometric = 1;
  int planar = 1;          // 2: `data` holds the planes one after the other
  int compression = 1;
  int predictor = 0;       // 0: tag absent
  int sampleFormat = 0;    // 0: tag absent
  int fillOrder = 0;       // 0: tag absent
  int rowsPerStrip = 0;    // 0: the whole page
  int tileWidth = 0, tileLength = 0;
  int orientation = 0;
  int group3Options = -1;  // T4Options for compression 3
  std::vector<uint16_t> extraSamples;
  std::vector<uint16_t> colorMap;  // red, green, blue runs of 2^bits values each
  int ycbcrH = 0, ycbcrV = 0;      // YCbCrSubSampling; `data` is then in data units
  std::string software;
  // The samples as they are stored (packed rows for bits below 8, host order above),
  // or, with ycbcrH set, the encoded data of every strip or tile one after the other.
  std::vector<uint8_t> data;
};
bool WriteTiffRaw(const std::string& path, const TiffRawSpec& spec, bool bigEndian = false);

// Offset of the next-directory pointer of the last directory of the main chain.
int64_t LastNextPointerOffset(const std::string& path);

}  // namespace lvtest
