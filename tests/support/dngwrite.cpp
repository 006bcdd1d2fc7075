/*
 * Writes small DNG files through libtiff, with synthetic pixels that depend on the spec alone.
 * WriteDng puts out an optional preview directory first, then the raw image, whose samples come
 * from RawSamples, as a child of the preview or as the main directory. The camera's tags go on
 * whichever directory is first. EXIF and GPS directories can follow when there is no preview, and
 * the main directory is then rewritten with their offsets. The order of the libtiff calls matters
 * throughout, because tags apply to the directory currently open.
 */
#include "dngwrite.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jpegwrite.h"
#include "libtiffleak.h"

namespace lvtest {

namespace {

// Compresses packed RGB rows, which must hold w * h * 3 bytes; WriteJpeg fetches them one by one
// through the callback.
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int w, int h) {
  TJpegWriteSpec spec;
  spec.Width = w;
  spec.Height = h;
  spec.Quality = 90;
  return WriteJpeg(spec, [&](int y, uint8_t* row) { std::memcpy(row, rgb.data() + size_t(y) * w * 3, size_t(w) * 3); });
}

// Mosaic or linear samples: smooth colour ramps with a little texture, between black and white.
std::vector<uint16_t> RawSamples(const DngSpec& s, int black, int white) {
  // A mosaic has one sample a pixel, linear data three.
  const int spp = s.linear ? 3 : 1;
  std::vector<uint16_t> v(size_t(s.width) * s.height * spp);
  uint32_t r = 7;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      for (int c = 0; c < spp; ++c) {
        r = r * 1664525u + 1013904223u;
        // The mosaic's colours are red and green on even rows, green and blue on odd ones. This
        // must agree with kPattern in WriteDng, or a reader would take the samples for the wrong
        // colours.
        const int colour = s.linear ? c : ((y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0));
        // Red rises to the right, green downwards and blue along the diagonal, so swapped channels
        // or axes can be seen.
        double f = colour == 0 ? double(x) / s.width : colour == 1 ? double(y) / s.height
                                                                    : double(x + y) / (s.width + s.height);
        // f stays from 0.1 to below 0.9375, the texture adding at most 15 / 400, so no sample
        // reaches black or white. With 8 bits the lowest is 4 + 0.1 * 246 = 28.
        f = 0.1 + 0.8 * f + ((r >> 24) & 15) / 400.0;
        v[(size_t(y) * s.width + x) * spp + c] = static_cast<uint16_t>(black + f * (white - black));
      }
  return v;
}

// Called once for each file, for its first directory.
void CameraTags(TIFF* t, const DngSpec& s) {
  static const uint8_t kVersion[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_MAKE, s.make.c_str());
  TIFFSetField(t, TIFFTAG_MODEL, s.model.c_str());
  TIFFSetField(t, TIFFTAG_SOFTWARE, s.software.c_str());
  TIFFSetField(t, TIFFTAG_ARTIST, s.artist.c_str());
  TIFFSetField(t, TIFFTAG_DATETIME, s.dateTime.c_str());
  TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(s.orientation));
  TIFFSetField(t, TIFFTAG_DNGVERSION, kVersion);
  TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, kVersion);
  const std::string unique = s.make + " " + s.model;
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, unique.c_str());
  // An sRGB-like camera: XYZ (D65) to camera is the inverse of the sRGB primaries.
  static const float kMatrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f, 0.0415f, 0.0557f, -0.2040f, 1.0570f};
  // The matrix has a variable length, so the count goes before the pointer; the version tags
  // always have four bytes and take the pointer alone.
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, kMatrix);
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, uint16_t(21));
  static const float kNeutral[3] = {0.5f, 1.0f, 0.7f};
  TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, kNeutral);
}

}  // namespace

std::vector<uint8_t> DngPreviewPixels(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      // Runs from 0 in the first column to 255 in the last: for a width of 5, 0, 63, 127, 191,
      // 255. The max keeps a width of 1 from dividing by zero.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 96;
    }
  return px;
}

bool WriteDng(const std::string& path, const DngSpec& s) {
  // Closes the file on each way out, the early failures included.
  std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!t) return false;
  TIFF* tif = t.get();
  const bool preview = s.previewWidth > 0 && s.previewHeight > 0;
  if (preview) {
    const int pw = s.previewWidth, ph = s.previewHeight;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(pw));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(ph));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(ph));
    CameraTags(tif, s);
    uint64_t sub = 0;
    // Announces one child directory. The 0 holds the place; libtiff fills in the offset when it
    // writes the next directory, which is the raw image.
    TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &sub);
    std::vector<uint8_t> px = DngPreviewPixels(pw, ph);
    if (s.previewJpeg) {
      // The strip is one whole JPEG stream, as cameras write them.
      TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_JPEG));
      std::vector<uint8_t> jpg = EncodeJpeg(px, pw, ph);
      // Written raw, as the bytes are compressed already and must not pass through libtiff's own
      // JPEG coder.
      if (TIFFWriteRawStrip(tif, 0, jpg.data(), tmsize_t(jpg.size())) < 0) return false;
    } else {
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      if (TIFFWriteEncodedStrip(tif, 0, px.data(), tmsize_t(px.size())) < 0) return false;
    }
    // Ends the preview's directory; the tags set from here on belong to the raw image.
    if (!TIFFWriteDirectory(tif)) return false;
  }
  // These levels shape the samples and are also written as tags, so the two always agree.
  const int black = s.bits == 8 ? 4 : 256, white = s.bits == 8 ? 250 : 60000;
  const int spp = s.linear ? 3 : 1;
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  // A claimed size changes the tags alone. The strip still holds width * height pixels, so the
  // file can promise more than it has.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(s.claimedWidth > 0 ? s.claimedWidth : s.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(s.claimedHeight > 0 ? s.claimedHeight : s.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(s.bits));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spp));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.linear ? uint16_t(34892) : uint16_t(32803));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(s.height));
  if (!preview) CameraTags(tif, s);
  if (!s.linear) {
    static const uint16_t kDim[2] = {2, 2};
    static const uint8_t kPattern[4] = {0, 1, 1, 2};
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, kDim);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, kPattern);
  }
  const float blackLevel = float(black);
  TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, &blackLevel);
  const uint32_t whiteLevel = uint32_t(white);
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &whiteLevel);
  // Not with a preview: the rewrite at the end goes to directory 0, which would then be the
  // preview.
  const bool exif = s.exifAndGps && !preview;
  uint64_t exifOff = 0, gpsOff = 0;
  if (exif) {
    // Placeholders first, so the directory has room for the pointers.
    TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOff);
    TIFFSetField(tif, TIFFTAG_GPSIFD, gpsOff);
  }
  const std::vector<uint16_t> v = RawSamples(s, black, white);
  std::vector<uint8_t> bytes;
  if (s.bits == 8) {
    // Each value lies below the white level of 250, so narrowing to a byte loses nothing.
    bytes.assign(v.begin(), v.end());
  } else {
    bytes.resize(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
      // TIFFWriteRawStrip stores bytes as given, so the 16-bit samples are laid out low byte first
      // by hand.
      bytes[2 * i] = uint8_t(v[i]);
      bytes[2 * i + 1] = uint8_t(v[i] >> 8);
    }
  }
  if (TIFFWriteRawStrip(tif, 0, bytes.data(), tmsize_t(bytes.size())) < 0) return false;
  if (!TIFFWriteDirectory(tif)) return false;
  if (!exif) return true;
  TLibtiffLeakGuard noLeakCheck;
  // Returns 0 on success, unlike the write calls. The raw image's directory has to be written
  // before this, since it replaces the current one.
  if (TIFFCreateEXIFDirectory(tif) != 0) return false;
  TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 1.0 / 250);
  TIFFSetField(tif, EXIFTAG_FNUMBER, 4.0);
  uint16_t iso[1] = {400};
  TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, iso);
  TIFFSetField(tif, EXIFTAG_FOCALLENGTH, 50.0);
  TIFFSetField(tif, EXIFTAG_LENSMODEL, "Test Lens 50");
  // Writes the directory and hands back its offset, kept for the main directory.
  if (!TIFFWriteCustomDirectory(tif, &exifOff)) return false;
  if (TIFFCreateGPSDirectory(tif) != 0) return false;
  uint8_t ver[4] = {2, 2, 0, 0};
  TIFFSetField(tif, GPSTAG_VERSIONID, ver);
  TIFFSetField(tif, GPSTAG_LATITUDEREF, "N");
  // Degrees, minutes and seconds: 48° 51' 30".
  double lat[3] = {48, 51, 30};
  TIFFSetField(tif, GPSTAG_LATITUDE, lat);
  TIFFSetField(tif, GPSTAG_LONGITUDEREF, "E");
  double lon[3] = {2, 17, 40};
  TIFFSetField(tif, GPSTAG_LONGITUDE, lon);
  TIFFSetField(tif, GPSTAG_ALTITUDEREF, 0);
  TIFFSetField(tif, GPSTAG_ALTITUDE, 35.0);
  if (!TIFFWriteCustomDirectory(tif, &gpsOff)) return false;
  // Back to the main directory, to put the real offsets where the placeholders were. Without the
  // rewrite, the EXIF and GPS data would be in the file with nothing pointing at them.
  if (!TIFFSetDirectory(tif, 0)) return false;
  TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOff);
  TIFFSetField(tif, TIFFTAG_GPSIFD, gpsOff);
  return TIFFRewriteDirectory(tif) != 0;
}

}  // namespace lvtest
