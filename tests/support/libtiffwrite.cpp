/*
 * Turns page descriptions into TIFF files through libtiff. Each writer opens the file, sets the
 * tags that fix the layout, writes the pixel data and then the directory, and closes the file even
 * after a failed write. WriteTiffPages and WriteTiffWithExifAndGps draw their pages with
 * WriteImage, which makes up its own pixel pattern, while WriteTiffRaw stores the caller's samples
 * as strips or tiles. LastNextPointerOffset only reads: libtiff finds the last directory, and the
 * file's own bytes give its entry count.
 */
#include "libtiffwrite.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libtiffleak.h"

namespace lvtest {

namespace {
// The 8 asks libtiff for BigTIFF; b and l force big- or little-endian output whatever the host's
// order.
const char* Mode(bool bigEndian, bool bigTiff) {
  if (bigTiff) return bigEndian ? "w8b" : "w8l";
  return bigEndian ? "wb" : "wl";
}

// Fills the current directory but does not write it; the caller does that with TIFFWriteDirectory
// and may set more tags beforehand, as the EXIF writer does.
bool WriteImage(TIFF* t, const TiffPageSpec& s) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  // Two rows a strip gives even the default three-row page two strips, the second holding one row.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  if (!s.description.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, s.description.c_str());
  if (!s.documentName.empty()) TIFFSetField(t, TIFFTAG_DOCUMENTNAME, s.documentName.c_str());
  if (!s.pageName.empty()) TIFFSetField(t, TIFFTAG_PAGENAME, s.pageName.c_str());
  std::vector<uint8_t> row(static_cast<size_t>(s.width) * s.samples);
  for (int y = 0; y < s.height; ++y) {
    // Values wrap at 256 and change along both axes: sample 5 of row 2 is 5 * 7 + 2 * 13 = 61.
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 13);
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
  }
  return true;
}
}  // namespace

bool WriteTiffPages(const std::string& path, const std::vector<TiffPageSpec>& pages, bool bigEndian,
                    bool bigTiff) {
  TIFF* t = TIFFOpen(path.c_str(), Mode(bigEndian, bigTiff));
  if (!t) return false;
  bool ok = true;
  for (const auto& p : pages) {
    ok = ok && WriteImage(t, p) && TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return ok;
}

bool WriteTiffRaw(const std::string& path, const TiffRawSpec& s, bool bigEndian) {
  TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  if (s.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
  if (s.sampleFormat) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sampleFormat);
  if (s.fillOrder) TIFFSetField(t, TIFFTAG_FILLORDER, s.fillOrder);
  if (s.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  if (s.group3Options >= 0) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, s.group3Options);
  if (!s.software.empty()) TIFFSetField(t, TIFFTAG_SOFTWARE, s.software.c_str());
  if (!s.extraSamples.empty())
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(s.extraSamples.size()), s.extraSamples.data());
  if (!s.colorMap.empty()) {
    const size_t n = size_t(1) << s.bits;
    std::vector<uint16_t> m = s.colorMap;
    // Pads a short map with zeros, so the three run pointers stay inside it: 8 bits make n 256 and
    // 768 entries in all.
    m.resize(3 * n);
    TIFFSetField(t, TIFFTAG_COLORMAP, m.data(), m.data() + n, m.data() + 2 * n);
  }
  if (s.ycbcrH) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, s.ycbcrH, s.ycbcrV);
  const bool tiled = s.tileWidth > 0;
  if (tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tileWidth);
    TIFFSetField(t, TIFFTAG_TILELENGTH, s.tileLength);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip > 0 ? s.rowsPerStrip : s.height);
  }
  const int planes = s.planar == 2 ? s.samples : 1;
  // With separate planes a stored row holds one sample a pixel, and the plane loops below repeat
  // for each sample.
  const size_t spp = s.planar == 2 ? 1 : size_t(s.samples);
  // Rows are padded to whole bytes: 10 one-bit pixels take (10 + 7) / 8 = 2 bytes.
  const size_t rowBytes = (size_t(s.width) * spp * s.bits + 7) / 8;
  const size_t planeBytes = rowBytes * size_t(s.height);
  bool ok = true;
  if (s.ycbcrH) {
    // Data units as given, split evenly over the strips.
    const uint32_t strips = TIFFNumberOfStrips(t);
    // The data size needs to be a multiple of the strip count, since a remainder is not written.
    const size_t per = s.data.size() / strips;
    for (uint32_t i = 0; i < strips && ok; ++i)
      ok = TIFFWriteEncodedStrip(t, i, const_cast<uint8_t*>(s.data.data()) + i * per, tmsize_t(per)) >= 0;
  } else if (!tiled) {
    const int rps = s.rowsPerStrip > 0 ? s.rowsPerStrip : s.height;
    // libtiff counts the strips of all planes together, so plane p starts at strip p * per.
    const uint32_t per = TIFFNumberOfStrips(t) / planes;
    for (int p = 0; p < planes && ok; ++p)
      for (uint32_t i = 0; i < per && ok; ++i) {
        const int y0 = int(i) * rps;
        // The last strip may be short: 3 rows at 2 a strip leave 1 for the second.
        const int rows = std::min(rps, s.height - y0);
        std::vector<uint8_t> strip(s.data.begin() + p * planeBytes + size_t(y0) * rowBytes,
                                   s.data.begin() + p * planeBytes + size_t(y0 + rows) * rowBytes);
        ok = TIFFWriteEncodedStrip(t, i + p * per, strip.data(), tmsize_t(strip.size())) >= 0;
      }
  } else {
    // Tiles cut from the page, zero beyond its edges.
    const int across = (s.width + s.tileWidth - 1) / s.tileWidth;
    const int down = (s.height + s.tileLength - 1) / s.tileLength;
    const size_t tileRow = (size_t(s.tileWidth) * spp * s.bits + 7) / 8;
    const size_t bytesPerPixel = spp * s.bits / 8;
    for (int p = 0; p < planes && ok; ++p)
      for (int ty = 0; ty < down && ok; ++ty)
        for (int tx = 0; tx < across && ok; ++tx) {
          std::vector<uint8_t> tile(tileRow * s.tileLength, 0);
          for (int r = 0; r < s.tileLength; ++r) {
            const int y = ty * s.tileLength + r;
            if (y >= s.height) break;
            const int x0 = tx * s.tileWidth;
            const int w = std::min(s.tileWidth, s.width - x0);
            std::memcpy(&tile[r * tileRow], &s.data[p * planeBytes + size_t(y) * rowBytes + x0 * bytesPerPixel],
                        w * bytesPerPixel);
          }
          // TIFFComputeTile takes pixel coordinates, not tile numbers, and accounts for the plane
          // when planes are separate.
          const uint32_t index = TIFFComputeTile(t, tx * s.tileWidth, ty * s.tileLength, 0, uint16_t(p));
          ok = TIFFWriteEncodedTile(t, index, tile.data(), tmsize_t(tile.size())) >= 0;
        }
  }
  ok = ok && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

bool WriteTiffWithExifAndGps(const std::string& path, bool bigEndian, bool bigTiff) {
  // Declared before the file is opened, so it is released only after TIFFClose.
  TLibtiffLeakGuard noLeakCheck;
  TIFF* t = TIFFOpen(path.c_str(), Mode(bigEndian, bigTiff));
  if (!t) return false;
  TiffPageSpec s;
  s.description = "with exif";
  bool ok = true;
  // Placeholders first, so the main directory has room for the pointers.
  uint64_t exifOff = 0, gpsOff = 0;
  TIFFSetField(t, TIFFTAG_EXIFIFD, exifOff);
  TIFFSetField(t, TIFFTAG_GPSIFD, gpsOff);
  TIFFSetField(t, TIFFTAG_MAKE, "TestMake");
  // The main directory must be written before the EXIF one is created, since that replaces the
  // directory libtiff holds in memory.
  ok = WriteImage(t, s) && TIFFWriteDirectory(t);

  // The create calls return 0 for success, unlike the write calls, which return 1.
  ok = ok && TIFFCreateEXIFDirectory(t) == 0;
  if (ok) {
    TIFFSetField(t, EXIFTAG_EXPOSURETIME, 1.0 / 500);
    TIFFSetField(t, EXIFTAG_FNUMBER, 5.6);
    uint16_t iso[1] = {200};
    TIFFSetField(t, EXIFTAG_ISOSPEEDRATINGS, 1, iso);
    TIFFSetField(t, EXIFTAG_DATETIMEORIGINAL, "2023:01:02 03:04:05");
    TIFFSetField(t, EXIFTAG_FLASH, 9);
    TIFFSetField(t, EXIFTAG_FOCALLENGTH, 35.0);
    ok = TIFFWriteCustomDirectory(t, &exifOff);
  }
  ok = ok && TIFFCreateGPSDirectory(t) == 0;
  if (ok) {
    uint8_t ver[4] = {2, 2, 0, 0};
    TIFFSetField(t, GPSTAG_VERSIONID, ver);
    TIFFSetField(t, GPSTAG_LATITUDEREF, "S");
    double lat[3] = {33, 51, 54.5};
    TIFFSetField(t, GPSTAG_LATITUDE, lat);
    TIFFSetField(t, GPSTAG_LONGITUDEREF, "E");
    double lon[3] = {151, 12, 30};
    TIFFSetField(t, GPSTAG_LONGITUDE, lon);
    TIFFSetField(t, GPSTAG_MAPDATUM, "WGS-84");
    ok = TIFFWriteCustomDirectory(t, &gpsOff);
  }
  // Back to the main directory to fill in the pointers.
  ok = ok && TIFFSetDirectory(t, 0);
  // Only now are both offsets known; libtiff has reloaded the first directory, and the rewrite
  // stores them in place of the zeros.
  if (ok) {
    TIFFSetField(t, TIFFTAG_EXIFIFD, exifOff);
    TIFFSetField(t, TIFFTAG_GPSIFD, gpsOff);
    ok = TIFFRewriteDirectory(t);
  }
  TIFFClose(t);
  return ok;
}

// Walks the main chain to its last directory, then adds the size of the count field and of the
// entries to its offset. A classic directory at 8 with 12 entries gives 8 + 2 + 12 * 12 = 154.
// Answers -1 when the file cannot be opened.
int64_t LastNextPointerOffset(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return -1;
  uint64_t off = 0;
  bool big = TIFFIsBigTIFF(t);
  do {
    // Recorded before each move, so when no directory follows, off still names the last one.
    off = TIFFCurrentDirOffset(t);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  // The pointer follows the entries: read the count from the file itself.
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  uint8_t hdr[2];
  fread(hdr, 1, 2, f);
  bool be = hdr[0] == 'M';
  fseek(f, static_cast<long>(off), SEEK_SET);
  uint8_t c[8] = {};
  fread(c, 1, big ? 8 : 2, f);
  fclose(f);
  uint64_t n = 0;
  int bytes = big ? 8 : 2;
  // Assembles the count from its lowest byte up: big-endian 00 0C reads c[1] first and gives 12.
  for (int i = 0; i < bytes; ++i) n |= uint64_t(c[be ? bytes - 1 - i : i]) << (8 * i);
  return static_cast<int64_t>(off + bytes + n * (big ? 20 : 12));
}

}  // namespace lvtest
