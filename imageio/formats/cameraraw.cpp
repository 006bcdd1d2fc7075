#include "cameraraw.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../byteorder.h"
#include "../errors.h"
#include "../loadcontext.h"
#include "../orientation.h"
#include "../runapart.h"
#include "../sizelimits.h"
#include "jpeg.h"
#include "../metadata/exif.h"
#include "../metadata/tiffifd.h"

namespace {

// Camera files are large but not unbounded; past this the copy LibRaw reads from is refused.
constexpr int64_t kMaxFileBytes = int64_t(4) << 30;
// Lossless raw codings hold at least a bit or so a sample; lossy DNG tiles can do better.
// With the claim check's slack this refuses only headers that no data could back.
constexpr double kRawPixelsPerByte = 64;
// Bytes a pixel costs while LibRaw develops it: the raw samples (up to four 16-bit values a
// photosite for linear files), the four-channel working image, and our picture.
constexpr double kDevelopBytesPerPixel = 8 + 8 + 6;

// ---------------------------------------------------------------------------------------
// The RAW_ settings and LibRaw's output parameters
//
// | field                          | LibRaw (imgdata.params)                                  |
// |--------------------------------|----------------------------------------------------------|
// | RAW_HalfSize                   | half_size                                                |
// | RAW_Interpolation              | user_qual: linear 0, VNG 1, PPG 2, AHD 3, DCB 4, DHT 11,  |
// |   with RAW_QuickInterpolate    |   AAHD 12; a quick interpolation is the bilinear one (0) |
// | RAW_UseAutoWB                  | use_auto_wb                                              |
// | RAW_UseCameraWB                | use_camera_wb                                            |
// | RAW_Bright                     | bright                                                   |
// | RAW_AutoBright                 | no_auto_bright = !RAW_AutoBright                         |
// | RAW_Gamma, RAW_GammaToeSlope   | gamm[0] = 1 / RAW_Gamma, gamm[1] = RAW_GammaToeSlope     |
// | RAW_RedScale, RAW_BlueScale    | aber[0] = 1 / RAW_RedScale, aber[2] = 1 / RAW_BlueScale  |
// | RAW_FourColorRGB               | four_color_rgb                                           |
// | RAW_OutputColorSpace           | output_color: raw 0, sRGB 1, Adobe 2, wide gamut 3,      |
// |                                |   ProPhoto 4, XYZ 5                                      |
// | RAW_Highlight                  | highlight: clip 0, unclip 1, blend 2, rebuild 3 to 9     |
// | RAW_UserWhiteBalance[0..3]     | user_mul[0..3], when any is not 0                        |
// | ImageIndex                     | shot_select                                              |
// | NativePixelFormat (not legacy) | output_bps 16 (lv48RGB), else 8 (lv24RGB)                |
//
// The same table, as options of LibRaw's dcraw_emu, is what the tests give the oracle.

int UserQual(const TIOParams& p) {
  if (p.RAW_QuickInterpolate) return 0;
  switch (p.RAW_Interpolation) {
    case lvRAWInterpolationVNG: return 1;
    case lvRAWInterpolationPPG: return 2;
    case lvRAWInterpolationAHD: return 3;
    case lvRAWInterpolationDCB: return 4;
    case lvRAWInterpolationDHT: return 11;
    case lvRAWInterpolationAAHD: return 12;
    default: return 0;
  }
}

void ApplySettings(const TIOParams& p, bool sixteenBits, libraw_output_params_t& o) {
  o.half_size = p.RAW_HalfSize ? 1 : 0;
  o.user_qual = UserQual(p);
  o.use_auto_wb = p.RAW_UseAutoWB ? 1 : 0;
  o.use_camera_wb = p.RAW_UseCameraWB ? 1 : 0;
  o.bright = static_cast<float>(p.RAW_Bright);
  o.no_auto_bright = p.RAW_AutoBright ? 0 : 1;
  if (p.RAW_Gamma > 0) o.gamm[0] = 1.0 / p.RAW_Gamma;
  o.gamm[1] = p.RAW_GammaToeSlope;
  if (p.RAW_RedScale > 0) o.aber[0] = 1.0 / p.RAW_RedScale;
  if (p.RAW_BlueScale > 0) o.aber[2] = 1.0 / p.RAW_BlueScale;
  o.four_color_rgb = p.RAW_FourColorRGB ? 1 : 0;
  o.output_color = std::clamp(static_cast<int>(p.RAW_OutputColorSpace), 0, 5);
  o.highlight = std::clamp(static_cast<int>(p.RAW_Highlight), 0, 9);
  if (std::any_of(std::begin(p.RAW_UserWhiteBalance), std::end(p.RAW_UserWhiteBalance), [](double m) { return m != 0; }))
    for (int i = 0; i < 4; ++i) o.user_mul[i] = static_cast<float>(p.RAW_UserWhiteBalance[i]);
  o.shot_select = static_cast<unsigned>(std::max(0, p.ImageIndex()));
  o.output_bps = sixteenBits ? 16 : 8;
}

// ---------------------------------------------------------------------------------------
// Progress: LibRaw names its stages by bits in the order it runs them.

struct ProgressLink {
  TProgressRec* progress = nullptr;
  int last = -1;
  int dataErrors = 0;
};

int OnLibRawProgress(void* data, enum LibRaw_progress stage, int iteration, int expected) {
  auto* link = static_cast<ProgressLink*>(data);
  int index = 0;
  for (unsigned s = static_cast<unsigned>(stage) & 0xFFFFF; s > 1; s >>= 1) ++index;
  double share = expected > 0 ? std::clamp(double(iteration) / expected, 0.0, 1.0) : 0;
  int per = std::clamp(static_cast<int>((index + share) * 100 / 20), 0, 99);
  return ReportProgress(*link->progress, per, link->last) ? 0 : 1;
}

// LibRaw's report of data that end early or break, which it survives (it decodes on with
// what it has); by default it would print to the standard error.
void OnLibRawDataError(void* data, const char*, const int offset) {
  auto* link = static_cast<ProgressLink*>(data);
  if (link->dataErrors++ == 0)
    link->progress->Warn(offset >= 0 ? "The raw data end early or are damaged (at byte " + std::to_string(offset) + ")"
                                     : "The raw data end early or are damaged");
}

// ---------------------------------------------------------------------------------------
// The file's TIFF structure, for metadata LibRaw does not hand out (most RAW files are TIFF).

bool IsTiffStructured(const std::vector<uint8_t>& f) {
  return f.size() >= 8 && ((f[0] == 'I' && f[1] == 'I' && f[2] == 42 && f[3] == 0) ||
                           (f[0] == 'M' && f[1] == 'M' && f[2] == 0 && f[3] == 42));
}

void ReadIPTCOfFirstDirectory(const std::vector<uint8_t>& f, TIOParams& p) {
  TLvReadOnlyMemoryStream s(f.data(), static_cast<int64_t>(f.size()));
  TLvTIFFIFDReader ifd;
  ifd.LittleEndian = f[0] == 'I';
  ifd.Stream = &s;
  const uint32_t first = LvLoadU32(f.data() + 4, !ifd.LittleEndian);
  int count = 0;
  if (!ifd.ReadIFD(0, first, count)) return;
  const int t = ifd.FindTAG(33723);
  if (t < 0) return;
  const int64_t len = ifd.GetDataLengthInBytes(t);
  const uint64_t pos = ifd.GetDataPos(t);
  if (len <= 0 || pos > f.size() || static_cast<uint64_t>(len) > f.size() - pos) return;
  p.IPTC_Info.LoadFromStandardBuffer(f.data() + pos, len);
}

// The resolution recorded in the file's EXIF block, in dots per inch.
void TakeExifResolution(TIOParams& p) {
  if (p.EXIF_XResolution <= 0 || p.EXIF_YResolution <= 0) return;
  const double f = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  p.UpdateDpi(p.EXIF_XResolution * f, p.EXIF_YResolution * f);
}

// ---------------------------------------------------------------------------------------
// What LibRaw reports

std::string Text(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

void Join(std::string& to, const std::string& part) {
  if (part.empty()) return;
  if (!to.empty()) to += ' ';
  to += part;
}

void FillReported(LibRaw& raw, TIOParams& p, bool sixteenBits) {
  const libraw_data_t& d = raw.imgdata;
  auto put = [](std::string& field, const char* s, size_t n) {
    std::string t = Text(s, n);
    if (!t.empty()) field = t;
  };
  put(p.EXIF_Make, d.idata.make, sizeof d.idata.make);
  put(p.EXIF_Model, d.idata.model, sizeof d.idata.model);
  put(p.EXIF_Software, d.idata.software, sizeof d.idata.software);
  put(p.EXIF_LensMake, d.lens.LensMake, sizeof d.lens.LensMake);
  put(p.EXIF_LensModel, d.lens.Lens, sizeof d.lens.Lens);
  put(p.EXIF_LensSerialNumber, d.lens.LensSerial, sizeof d.lens.LensSerial);
  put(p.EXIF_BodySerialNumber, d.shootinginfo.BodySerial, sizeof d.shootinginfo.BodySerial);
  put(p.EXIF_Artist, d.other.artist, sizeof d.other.artist);
  if (d.other.focal_len > 0) p.EXIF_FocalLength = d.other.focal_len;
  if (d.lens.FocalLengthIn35mmFormat > 0) p.EXIF_FocalLengthIn35mmFilm = d.lens.FocalLengthIn35mmFormat;
  if (d.shootinginfo.MeteringMode >= 0) p.EXIF_MeteringMode = d.shootinginfo.MeteringMode;
  if (d.shootinginfo.ExposureMode >= 0) p.EXIF_ExposureMode = d.shootinginfo.ExposureMode;
  if (d.shootinginfo.ExposureProgram >= 0) p.EXIF_ExposureProgram = d.shootinginfo.ExposureProgram;
  if (d.other.aperture > 0) {
    p.EXIF_FNumber = d.other.aperture;
    p.EXIF_ApertureValue = 2 * std::log2(double(d.other.aperture));
  }
  if (d.other.shutter > 0) {
    p.EXIF_ExposureTime = d.other.shutter;
    p.EXIF_ShutterSpeedValue = -std::log2(double(d.other.shutter));
  }
  if (d.other.iso_speed > 0) p.EXIF_ISOSpeedRatings[0] = static_cast<int>(std::lround(d.other.iso_speed));
  if (d.other.timestamp > 0) {
    // LibRaw made the time stamp from the EXIF text as local time; this undoes that.
    std::tm tm{};
    const time_t t = d.other.timestamp;
    if (localtime_r(&t, &tm)) {
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
      p.EXIF_DateTime = p.EXIF_DateTimeOriginal = p.EXIF_DateTimeDigitized = buf;
    }
  }
  const libraw_gps_info_t& g = d.other.parsed_gps;
  if (g.gpsparsed) {
    p.EXIF_GPSVersionID = "2.2.0.0";
    p.EXIF_GPSLatitudeDegrees = g.latitude[0];
    p.EXIF_GPSLatitudeMinutes = g.latitude[1];
    p.EXIF_GPSLatitudeSeconds = g.latitude[2];
    p.EXIF_GPSLongitudeDegrees = g.longitude[0];
    p.EXIF_GPSLongitudeMinutes = g.longitude[1];
    p.EXIF_GPSLongitudeSeconds = g.longitude[2];
    if (g.latref) p.EXIF_GPSLatitudeRef = std::string(1, g.latref);
    if (g.longref) p.EXIF_GPSLongitudeRef = std::string(1, g.longref);
    p.EXIF_GPSAltitude = g.altitude;
    p.EXIF_GPSAltitudeRef = g.altref ? "1" : "0";
    p.EXIF_GPSTimeStampHour = g.gpstimestamp[0];
    p.EXIF_GPSTimeStampMinute = g.gpstimestamp[1];
    p.EXIF_GPSTimeStampSecond = g.gpstimestamp[2];
  }
  std::string camera;
  Join(camera, Text(d.idata.make, sizeof d.idata.make));
  Join(camera, Text(d.idata.model, sizeof d.idata.model));
  Join(camera, Text(d.color.model2, sizeof d.color.model2));
  p.RAW_Camera = camera;

  // The developed size: LibRaw halves for half-size output and swaps the sides for a picture
  // turned by a quarter.
  int w = d.sizes.iwidth, h = d.sizes.iheight;
  if (d.sizes.flip & 4) std::swap(w, h);
  p.Width = p.OriginalWidth = w;
  p.Height = p.OriginalHeight = h;
  p.BitsPerSample = sixteenBits ? 16 : 8;
  p.SamplesPerPixel = 3;
  p.SetImageCount(static_cast<int>(d.idata.raw_count));
}

// LibRaw's turn of the picture as an EXIF orientation code.
int OrientationOfFlip(int flip) {
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
  }
}

std::string LibRawError(const char* what, int code) { return std::string(what) + ": " + libraw_strerror(code); }

TLvLoadResult ResultOf(int code) {
  switch (code) {
    case LIBRAW_FILE_UNSUPPORTED: return lvlrUnsupported;
    case LIBRAW_UNSUFFICIENT_MEMORY: return lvlrOutOfMemory;
    case LIBRAW_TOO_BIG: return lvlrTooLarge;
    case LIBRAW_CANCELLED_BY_CALLBACK: return lvlrCancelled;
    case LIBRAW_IO_ERROR: return lvlrIncomplete;
    default: return lvlrInvalidData;
  }
}

// LibRaw, with a look at which of its preview loaders a file would take. Some loaders of
// this LibRaw read as many bytes as the file's directory says into a buffer sized from the
// preview's width and height (planar and raw-coded previews), which a damaged file turns into
// a write past the buffer; only the loaders that size their buffer from what they read are
// let run.
class TLvLibRaw : public LibRaw {
 public:
  TLvLibRaw() : LibRaw(LIBRAW_OPTIONS_NONE) {}
  bool PreviewLoaderIsBounded() {
    if (thumb_load_raw) return false;
    const bool known = write_thumb == &TLvLibRaw::jpeg_thumb || write_thumb == &TLvLibRaw::ppm_thumb ||
                       write_thumb == &TLvLibRaw::ppm16_thumb;
    return known && thumbOK() != 0;
  }
};

// ---------------------------------------------------------------------------------------
// The embedded preview

struct Preview {
  bool jpeg = false;
  bool bitmap = false;
  int width = 0, height = 0;
};

// Unpacks the largest preview and finds its size. False when there is none we can decode.
bool FindPreview(TLvLibRaw& raw, Preview& pv) {
  if (!raw.PreviewLoaderIsBounded() || raw.unpack_thumb() != LIBRAW_SUCCESS) return false;
  const libraw_thumbnail_t& t = raw.imgdata.thumbnail;
  if (!t.thumb || t.tlength == 0) return false;
  if (t.tformat == LIBRAW_THUMBNAIL_JPEG) {
    TLvReadOnlyMemoryStream s(t.thumb, t.tlength);
    TIOParams hp;
    bool aborting = false;
    TProgressRec quiet;
    InitProgress(quiet, nullptr, &aborting, nullptr);
    TLvJPEGReadOptions o;
    o.ParamsOnly = true;
    o.ReadMetadata = false;
    TLvBitmap none;
    ReadJPEGStream(s, nullptr, &none, false, nullptr, hp, quiet, o);
    if (aborting || hp.Width <= 0 || hp.Height <= 0) return false;
    pv.jpeg = true;
    pv.width = hp.Width;
    pv.height = hp.Height;
    return true;
  }
  if (t.tformat == LIBRAW_THUMBNAIL_BITMAP && t.tcolors == 3 && t.twidth > 0 && t.theight > 0 &&
      uint64_t(t.twidth) * t.theight * 3 <= t.tlength) {
    pv.bitmap = true;
    pv.width = t.twidth;
    pv.height = t.theight;
    return true;
  }
  return false;
}

// Decodes the preview found by FindPreview into the picture.
bool DecodePreview(LibRaw& raw, const Preview& pv, TLvBitmap& bmp, TIOParams& p, TProgressRec& progress) {
  const libraw_thumbnail_t& t = raw.imgdata.thumbnail;
  if (pv.jpeg) {
    TLvReadOnlyMemoryStream s(t.thumb, t.tlength);
    TIOParams jp;
    if (p.RAW_EmbeddedJpegLoading == lvrlScaled) {
      jp.JPEG_Scale = ioJPEG_AUTOCALC;
      jp.LoadToWidth = p.GetThumbnail ? 200 : p.RAW_EmbeddedJpegMinWidth;
      jp.LoadToHeight = p.GetThumbnail ? 150 : p.RAW_EmbeddedJpegMinHeight;
    }
    TLvJPEGReadOptions o;
    o.ReadMetadata = false;
    ReadJPEGStream(s, nullptr, &bmp, false, nullptr, jp, progress, o);
    if (progress.IsAborting()) return false;
  } else {
    if (!LvAllocateBitmap(bmp, pv.width, pv.height, lv24RGB, progress)) return false;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(t.thumb);
    for (int y = 0; y < pv.height; ++y) {
      uint8_t* d = bmp.GetScanline(y);
      const uint8_t* r = src + int64_t(y) * pv.width * 3;
      for (int x = 0; x < pv.width; ++x) {
        d[3 * x] = r[3 * x + 2];
        d[3 * x + 1] = r[3 * x + 1];
        d[3 * x + 2] = r[3 * x];
      }
    }
  }
  if (p.EnableAdjustOrientation) ApplyOrientation(bmp, OrientationOfFlip(raw.imgdata.sizes.flip));
  p.Width = bmp.Width();
  p.Height = bmp.Height();
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  return true;
}

// ---------------------------------------------------------------------------------------
// The developed picture

// Whether the rows of the picture lie at one fixed distance from each other, so that LibRaw
// can write them in place; answers the top row and that distance.
bool EvenlySpaced(TLvBitmap& bmp, uint8_t*& top, int64_t& stride) {
  const int h = bmp.Height();
  top = bmp.GetScanline(0);
  stride = h > 1 ? bmp.GetScanline(1) - top : bmp.RowLen();
  if (std::llabs(stride) < bmp.RowLen() || std::llabs(stride * h) >= INT32_MAX) return false;
  for (int y = 2; y < h; ++y)
    if (bmp.GetScanline(y) != top + stride * y) return false;
  return true;
}

// file: the bytes LibRaw reads from; freed once the raw samples are unpacked, since the
// develop needs only those (the copy costs as much as the file).
bool Develop(LibRaw& raw, std::vector<uint8_t>& file, TLvBitmap& bmp, TProgressRec& progress) {
  int rc = raw.unpack();
  if (rc == LIBRAW_SUCCESS) {
    raw.recycle_datastream();
    std::vector<uint8_t>().swap(file);
    rc = raw.dcraw_process();
  }
  if (rc != LIBRAW_SUCCESS) {
    if (rc == LIBRAW_CANCELLED_BY_CALLBACK || progress.IsAborting()) {
      progress.Fail(lvlrCancelled, "Reading was stopped");
    } else {
      progress.Fail(ResultOf(rc), LibRawError("The raw data could not be developed", rc));
    }
    return false;
  }
  int w = 0, h = 0, colors = 0, bps = 0;
  raw.get_mem_image_format(&w, &h, &colors, &bps);
  if (w <= 0 || h <= 0 || (colors != 1 && colors != 3) || (bps != 8 && bps != 16)) {
    progress.Fail(lvlrUnsupported, "LibRaw developed a picture of a layout that is not read");
    return false;
  }
  const TLvPixelFormat format = colors == 3 ? (bps == 16 ? lv48RGB : lv24RGB) : (bps == 16 ? lv16g : lv8g);
  if (!LvAllocateBitmap(bmp, w, h, format, progress)) return false;
  if (bmp.PixelFormat() != format) {
    progress.Fail(lvlrUnsupported, std::string("The container cannot hold ") + PixelFormatName(format) + " pixels");
    return false;
  }
  // In place when the rows allow it: a second full-size copy costs as much as the picture.
  uint8_t* top = nullptr;
  int64_t stride = 0;
  if (EvenlySpaced(bmp, top, stride)) {
    rc = raw.copy_mem_image(top, static_cast<int>(stride), format == lv24RGB ? 1 : 0);
  } else {
    rc = LIBRAW_UNSPECIFIED_ERROR;
  }
  if (rc != LIBRAW_SUCCESS) {
    int err = 0;
    libraw_processed_image_t* img = raw.dcraw_make_mem_image(&err);
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(img, LibRaw::dcraw_clear_mem);
    if (!img) {
      progress.Fail(ResultOf(err), LibRawError("The developed picture could not be had", err));
      return false;
    }
    const int64_t line = int64_t(w) * colors * (bps / 8);
    if (img->width != w || img->height != h || int64_t(img->data_size) < line * h) {
      progress.Fail(lvlrServiceFailed, "LibRaw's picture does not have the size it announced");
      return false;
    }
    for (int y = 0; y < h; ++y) {
      uint8_t* d = bmp.GetScanline(y);
      std::memcpy(d, img->data + int64_t(y) * line, static_cast<size_t>(line));
      if (format == lv24RGB)
        for (int x = 0; x < w; ++x) std::swap(d[3 * x], d[3 * x + 2]);
    }
  }
  return true;
}

bool ReadWithLibRaw(TLvStream& stream, TLvBitmap* bitmap, TIOParams& p, bool paramsOnly, TProgressRec& progress) {
  // The whole file, in memory, for LibRaw.
  const int64_t start = stream.Position();
  const int64_t size = std::max<int64_t>(0, stream.Size() - start);
  if (size < 16) {
    progress.Fail(lvlrInvalidData, "The file is too short to be a camera RAW file");
    return false;
  }
  if (size > kMaxFileBytes) {
    progress.Fail(lvlrTooLarge, "Camera RAW files above " + std::to_string(kMaxFileBytes >> 30) + " GiB are not read");
    return false;
  }
  std::vector<uint8_t> file;
  try {
    file.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    progress.Fail(lvlrOutOfMemory, "Not enough memory for the camera RAW file");
    return false;
  }
  stream.SetPosition(start);
  const int64_t got = stream.Read(file.data(), size);
  if (got != size) {
    progress.Fail(lvlrCannotOpen, "The camera RAW file could not be read");
    return false;
  }
  const bool tiff = IsTiffStructured(file);

  if (p.RAW_GetExifThumbnail && tiff && bitmap && !paramsOnly) {
    TIOParams ep;
    if (LoadEXIFBlock(file.data(), file.size(), ep) && !ep.EXIF_Bitmap.IsEmpty()) {
      bitmap->Assign(*ep.EXIF_Bitmap);
      if (p.EnableAdjustOrientation && ep.EXIF_Orientation > 1) ApplyOrientation(*bitmap, ep.EXIF_Orientation);
      p.Width = bitmap->Width();
      p.Height = bitmap->Height();
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 3;
      return true;
    }
  }
  if (p.GetMetaData && tiff) {
    if (LoadEXIFBlock(file.data(), file.size(), p)) TakeExifResolution(p);
    ReadIPTCOfFirstDirectory(file, p);
  }

  const bool sixteenBits = p.NativePixelFormat && !(bitmap && bitmap->Location() == lvTBitmap);
  auto raw = std::make_unique<TLvLibRaw>();
  ApplySettings(p, sixteenBits, raw->imgdata.params);
  ProgressLink link{&progress};
  raw->set_progress_handler(OnLibRawProgress, &link);
  raw->set_dataerror_handler(OnLibRawDataError, &link);
  // LibRaw's parser of the file's directories reads through wild pointers on some damaged
  // files: it reads them once in a process of its own first, and a file it dies on is not
  // handed to it here.
  const TLvApartResult probe = LvRunApart([&] {
    TLvLibRaw apart;
    apart.set_dataerror_handler([](void*, const char*, int) {}, nullptr);  // this process says what is wrong
    apart.open_buffer(file.data(), file.size());
    return true;
  });
  if (probe.Signal != 0) {
    progress.Fail(lvlrInvalidData, "The camera RAW data are damaged: LibRaw stopped on them (signal " +
                                       std::to_string(probe.Signal) + ")");
    return false;
  }
  const int rc = raw->open_buffer(file.data(), file.size());
  if (rc != LIBRAW_SUCCESS) {
    progress.Fail(rc == LIBRAW_FILE_UNSUPPORTED ? lvlrUnsupported : ResultOf(rc),
                  LibRawError("The camera RAW file could not be opened", rc));
    return false;
  }
  FillReported(*raw, p, sixteenBits);
  if (paramsOnly || !bitmap) return true;

  const bool previewWanted = p.GetThumbnail || p.RAW_GetEmbeddedJpeg;
  if (previewWanted) {
    Preview pv;
    const bool found = FindPreview(*raw, pv);
    const bool bigEnough = pv.width >= p.RAW_EmbeddedJpegMinWidth && pv.height >= p.RAW_EmbeddedJpegMinHeight;
    if (found && (p.GetThumbnail || bigEnough)) return DecodePreview(*raw, pv, *bitmap, p, progress);
    if (p.GetThumbnail) {
      progress.Fail(lvlrInvalidData, "The camera RAW file holds no preview that can be decoded");
      return false;
    }
  }

  TLvPixelClaim claim;
  claim.Width = p.Width;
  claim.Height = p.Height;
  claim.BytesPerPixel = kDevelopBytesPerPixel;
  claim.BytesLeft = size;
  claim.PixelsPerByte = kRawPixelsPerByte;
  if (!LvCheckPixelClaim(claim, progress)) return false;
  if (!Develop(*raw, file, *bitmap, progress)) return false;
  p.Width = bitmap->Width();
  p.Height = bitmap->Height();
  return true;
}

}  // namespace

TLvImagingEngine ActiveCameraRAWEngine() {
  switch (LvGlobalSettings().CameraRAWEngine) {
    case lvenNative:
    case lvenAuto: return lvenDLL;
    default: return LvGlobalSettings().CameraRAWEngine;
  }
}

void ReadRAWStream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                   TProgressRec& Progress) {
  switch (ActiveCameraRAWEngine()) {
    case lvenNone:
      Progress.Fail(lvlrUnsupported, "Camera RAW decoding is switched off in the settings");
      return;
    case lvenWIC:
      Progress.Fail(lvlrServiceFailed, "The platform's camera RAW codecs do not exist on this system");
      return;
    default:  // lvenDLL, and lvenLegacy, which drives the same library with the same settings
      break;
  }
  ReadWithLibRaw(Stream, Bitmap, IOParams, ParamsOnly, Progress);
}

void LoadRAW(TLvLoadContext& ctx) {
  TIOParams& p = ctx.Params;
  const int64_t start = ctx.Stream.Position();
  ReadRAWStream(ctx.Stream, ctx.Bitmap, p, ctx.ParamsOnly, ctx.Progress);
  const TLvImagingEngine engine = ActiveCameraRAWEngine();
  TLvLoadStatus* status = ctx.Progress.Status;
  const bool cancelled = status && status->Result == lvlrCancelled;
  if (ctx.Progress.IsAborting() && !ctx.ParamsOnly && ctx.Bitmap && !cancelled && p.RAW_FallbackToEmbeddedJpeg &&
      (engine == lvenDLL || engine == lvenWIC) && !p.RAW_GetExifThumbnail && !p.RAW_GetEmbeddedJpeg) {
    // The raw data could not be developed: the embedded preview stands in for them.
    const TLvLoadStatus first = status ? *status : TLvLoadStatus{};
    if (ctx.Progress.Aborting) *ctx.Progress.Aborting = false;
    if (status) status->Clear();
    p.RAW_GetEmbeddedJpeg = true;
    ctx.Stream.SetPosition(start);
    ReadRAWStream(ctx.Stream, ctx.Bitmap, p, false, ctx.Progress);
    p.RAW_GetEmbeddedJpeg = false;
    const bool tooSmall = !ctx.Progress.IsAborting() && ctx.Bitmap->Width() < p.RAW_EmbeddedJpegMinWidth &&
                          ctx.Bitmap->Height() < p.RAW_EmbeddedJpegMinHeight;
    if (ctx.Progress.IsAborting() || tooSmall) {
      // The first reason is the one the user needs.
      if (status) *status = first;
      ctx.Progress.Abort();
    } else if (status) {
      const std::vector<std::string> kept = first.Warnings;
      for (const auto& w : kept) status->Warn(w);
      status->Warn(first.Message + "; the embedded preview is shown instead");
    }
  }
  if (!ctx.ParamsOnly) p.UpdateDpi(dpiCheckValidity);
}
