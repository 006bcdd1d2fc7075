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

// Offset of the next-directory pointer of the last directory of the main chain.
int64_t LastNextPointerOffset(const std::string& path);

}  // namespace lvtest
