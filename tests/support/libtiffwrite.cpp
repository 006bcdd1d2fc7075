#include "libtiffwrite.h"

#include <tiffio.h>

#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace lvtest {

namespace {
const char* Mode(bool bigEndian, bool bigTiff) {
  if (bigTiff) return bigEndian ? "w8b" : "w8l";
  return bigEndian ? "wb" : "wl";
}

bool WriteImage(TIFF* t, const TiffPageSpec& s) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  if (!s.description.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, s.description.c_str());
  if (!s.documentName.empty()) TIFFSetField(t, TIFFTAG_DOCUMENTNAME, s.documentName.c_str());
  if (!s.pageName.empty()) TIFFSetField(t, TIFFTAG_PAGENAME, s.pageName.c_str());
  std::vector<uint8_t> row(static_cast<size_t>(s.width) * s.samples);
  for (int y = 0; y < s.height; ++y) {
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

bool WriteTiffWithExifAndGps(const std::string& path, bool bigEndian, bool bigTiff) {
#if defined(__SANITIZE_ADDRESS__)
  // libtiff 4.5 keeps the field tables of a custom directory when it goes back to the
  // main one; that is its leak, not ours.
  struct NoLeakCheck {
    NoLeakCheck() { __lsan_disable(); }
    ~NoLeakCheck() { __lsan_enable(); }
  } noLeakCheck;
#endif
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
  ok = WriteImage(t, s) && TIFFWriteDirectory(t);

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
  if (ok) {
    TIFFSetField(t, TIFFTAG_EXIFIFD, exifOff);
    TIFFSetField(t, TIFFTAG_GPSIFD, gpsOff);
    ok = TIFFRewriteDirectory(t);
  }
  TIFFClose(t);
  return ok;
}

int64_t LastNextPointerOffset(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return -1;
  uint64_t off = 0;
  bool big = TIFFIsBigTIFF(t);
  do {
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
  for (int i = 0; i < bytes; ++i) n |= uint64_t(c[be ? bytes - 1 - i : i]) << (8 * i);
  return static_cast<int64_t>(off + bytes + n * (big ? 20 : 12));
}

}  // namespace lvtest
