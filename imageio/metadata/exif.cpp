/*
 * Fills the EXIF fields of TIOParams from TIFF-style directories. LoadEXIFBlock drives the whole
 * path for a block in memory: it reads the header and the first directory, opens the
 * sub-directories, reads the fields and then tries the thumbnail. LvOpenEXIFDirectories has to run
 * before LvReadEXIFFields, which only reads from the directory readers it is given. The reads of
 * numbers carry a default that stands for a missing tag.
 */
#include "exif.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "../settings.h"
#include "exifthumbnail.h"

namespace {

// A value from the file as a 32-bit field; what does not fit reads as 0 (absent).
int32_t ToInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : 0; }

// Bytes in the system's narrow encoding as UTF-16: UTF-8 when they are valid UTF-8,
// else one character a byte.
std::u16string NarrowToUTF16(const uint8_t* b, size_t n) {
  std::u16string out;
  size_t i = 0;
  while (i < n) {
    uint32_t c = b[i];
    // The lead byte tells how many bytes follow; -1 marks a byte that cannot start a character.
    // For C3 A9, extra is 1, the mask below leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Stops when the sequence would run past the end. For a single byte the limit is raised by
    // one, so the last byte of the text is still accepted.
    if (extra < 0 || i + extra >= n + (extra == 0)) break;
    if (extra > 0) c &= 0x3F >> extra;
    bool ok = true;
    for (int k = 1; k <= extra && ok; ++k) {
      ok = (b[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (b[i + k] & 0x3F);
    }
    if (!ok || c > 0x10FFFF) break;
    // Characters above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
    // D83D and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  // Reaching n means that the whole text decoded. A break leaves i short of it, and the partial
  // result is dropped so that the two readings never mix in one string.
  if (i == n) return out;
  out.clear();
  for (size_t k = 0; k < n; ++k) out.push_back(static_cast<char16_t>(b[k]));
  return out;
}

// Copies the directory's tags into the fields one by one. The default of each read shows what a
// missing tag looks like to the caller, mostly -1 for numbers where 0 is a possible value.
void ReadExifDirectory(TLvTIFFIFDReader& e, TLvStream& Stream, TIOParams& p) {
  // The range check is applied to the result, so a stored value too large for 32 bits comes out as
  // 0, not as def.
  auto I = [&](uint16_t tag, int64_t idx, int64_t def) { return ToInt32(e.ReadInteger(tag, idx, def)); };
  auto R = [&](uint16_t tag, double def) { return e.ReadRational(tag, 0, def); };
  auto S = [&](uint16_t tag) { return e.ReadString(tag, true); };
  p.EXIF_Tags.clear();
  // A BigTIFF directory keeps its entries in an array of its own, so the list must be taken from
  // the one that matches the layout.
  for (uint32_t i = 0; i < e.NumTags; ++i)
    p.EXIF_Tags.push_back(e.IsBigTIFF ? e.BigIFD[i].IdTag : e.IFD[i].IdTag);
  p.EXIF_ExposureTime = R(33434, -1);
  p.EXIF_FNumber = R(33437, -1);
  p.EXIF_ExposureProgram = I(34850, 0, -1);
  p.EXIF_ISOSpeedRatings[0] = I(34855, 0, 0);
  p.EXIF_ISOSpeedRatings[1] = I(34855, 1, 0);
  p.EXIF_ExifVersion = S(36864);
  p.EXIF_DateTimeOriginal = S(36867);
  p.EXIF_DateTimeDigitized = S(36868);
  p.EXIF_CompressedBitsPerPixel = R(37122, 0);
  p.EXIF_ShutterSpeedValue = R(37377, -1);
  p.EXIF_ApertureValue = R(37378, -1);
  // Brightness and exposure bias can be negative, so -1 could be a real value here; -1000 stands
  // for a missing tag.
  p.EXIF_BrightnessValue = R(37379, -1000);
  p.EXIF_ExposureBiasValue = R(37380, -1000);
  p.EXIF_MaxApertureValue = R(37381, -1000);
  p.EXIF_SubjectDistance = R(37382, -1);
  p.EXIF_MeteringMode = I(37383, 0, -1);
  p.EXIF_LightSource = I(37384, 0, -1);
  p.EXIF_Flash = I(37385, 0, -1);
  p.EXIF_FocalLength = R(37386, -1);
  for (int i = 0; i < 4; ++i) p.EXIF_SubjectArea[i] = I(37396, i, -1);
  p.EXIF_SubsecTime = S(37520);
  p.EXIF_SubsecTimeOriginal = S(37521);
  p.EXIF_SubsecTimeDigitized = S(37522);
  p.EXIF_FlashPixVersion = S(40960);
  p.EXIF_ColorSpace = I(40961, 0, -1);
  p.EXIF_ExifImageWidth = I(40962, 0, 0);
  p.EXIF_ExifImageHeight = I(40963, 0, 0);
  p.EXIF_RelatedSoundFile = S(40964);
  p.EXIF_FocalPlaneXResolution = R(41486, -1);
  p.EXIF_FocalPlaneYResolution = R(41487, -1);
  p.EXIF_FocalPlaneResolutionUnit = I(41488, 0, -1);
  // X and Y are the first and second value of one tag.
  p.EXIF_SubjectLocationX = I(41492, 0, -1);
  p.EXIF_SubjectLocationY = I(41492, 1, -1);
  p.EXIF_ExposureIndex = R(41493, -1);
  p.EXIF_SensingMethod = I(41495, 0, -1);
  p.EXIF_FileSource = I(41728, 0, -1);
  p.EXIF_SceneType = I(41729, 0, -1);
  p.EXIF_ExposureMode = I(41986, 0, -1);
  p.EXIF_WhiteBalance = I(41987, 0, -1);
  p.EXIF_DigitalZoomRatio = R(41988, -1);
  p.EXIF_FocalLengthIn35mmFilm = I(41989, 0, -1);
  p.EXIF_SceneCaptureType = I(41990, 0, -1);
  p.EXIF_GainControl = I(41991, 0, -1);
  p.EXIF_Contrast = I(41992, 0, -1);
  p.EXIF_Saturation = I(41993, 0, -1);
  p.EXIF_Sharpness = I(41994, 0, -1);
  p.EXIF_SubjectDistanceRange = I(41996, 0, -1);
  p.EXIF_ImageUniqueID = S(42016);
  p.EXIF_CameraOwnerName = S(42032);
  p.EXIF_BodySerialNumber = S(42033);
  p.EXIF_LensMake = S(42035);
  p.EXIF_LensModel = S(42036);
  p.EXIF_LensSerialNumber = S(42037);
  p.EXIF_Gamma = R(42240, -1);

  // User comment: an 8-byte character code, then the text.
  const std::string uc = e.ReadString(37510, false);
  // The explicit length of 8 keeps the zeros inside the codes; built from the literal alone, the
  // strings would end at the first zero and never equal the 8 bytes taken from the file.
  static const std::string kUnicode("UNICODE\0", 8), kAscii("ASCII\0\0\0", 8), kJis("JIS\0\0\0\0\0", 8),
      kUndefined(8, '\0');
  p.EXIF_UserComment.clear();
  // Nothing follows the code, or the code itself is cut short: the comment stays empty and the
  // code is set to a defined value.
  if (uc.size() < 9) {
    p.EXIF_UserCommentCode = kUnicode;
  } else {
    const std::string code = uc.substr(0, 8);
    const auto* b = reinterpret_cast<const uint8_t*>(uc.data());
    if (code == kUnicode) {
      p.EXIF_UserCommentCode = code;
      // An odd byte count leaves a last character of one byte: its high byte is 0, not
      // whatever follows the value.
      const size_t n = uc.size() - 8;
      // The count is rounded up, so five bytes of text give three characters.
      for (size_t i = 0; i < (n + 1) / 2; ++i) {
        const uint8_t lo = b[8 + 2 * i];
        const uint8_t hi = 8 + 2 * i + 1 < uc.size() ? b[8 + 2 * i + 1] : 0;
        p.EXIF_UserComment.push_back(static_cast<char16_t>(lo | (hi << 8)));
      }
    } else if (code == kAscii || code == kJis || code == kUndefined) {
      p.EXIF_UserCommentCode = code;
      p.EXIF_UserComment = NarrowToUTF16(b + 8, uc.size() - 8);
    } else {
      // The first eight bytes are no known code, so they are taken as part of the text and the
      // whole value is decoded.
      p.EXIF_UserCommentCode = kUndefined;
      p.EXIF_UserComment = NarrowToUTF16(b, uc.size());
    }
  }

  // Cleared before the checks, so a note that is discarded, missing or out of bounds leaves the
  // field empty and not with older content.
  p.EXIF_MakerNote.Clear();
  const TLvMakerNotesHandling mh = LvGlobalSettings().EXIFMakerNotesHandling;
  int t = e.FindTAG(37500);
  if (mh != lvmhDiscard && t >= 0 && e.GetDataNum(t) > 0) {
    const int64_t n = e.GetDataNum(t);
    const int64_t pos = e.ValuePosition(t);
    int64_t end;
    // Only a note stored outside its directory entry is read. The end is computed with an overflow
    // check and compared with the stream size before the seek, so a damaged count or offset skips
    // the note; it also bounds the resize below.
    if (!e.ValueFits(t) && pos >= 0 && !__builtin_add_overflow(pos, n, &end) && end <= Stream.Size()) {
      Stream.Seek(pos, soBeginning);
      if (mh == lvmhMaintainRawOnly && n >= 2) {
        p.EXIF_MakerNote.UnparsedData.resize(static_cast<size_t>(n));
        Stream.ReadBuffer(p.EXIF_MakerNote.UnparsedData.data(), n);
      } else {
        // Parsing is given the offset base and byte order of the directory that holds the note.
        p.EXIF_MakerNote.ReadFromStream(Stream, n, e.StreamBase, e.LittleEndian, mh == lvmhDecodeOrDiscardRaw);
      }
    }
  }
}

void ReadGpsDirectory(TLvTIFFIFDReader& gp, TIOParams& p) {
  // Returns before a field is written, so without GPS tags the GPS fields keep the values they
  // had, the version included.
  if (gp.NumTags < 1) return;
  auto S = [&](uint16_t tag) { return gp.ReadString(tag, true); };
  auto R = [&](uint16_t tag) { return gp.ReadRational(tag, 0, 0); };
  // Degrees, minutes and seconds are the three rationals of a single tag; a missing one reads as
  // 0.
  auto DMS = [&](uint16_t tag, double& d, double& m, double& s) {
    d = gp.ReadRational(tag, 0, 0);
    m = gp.ReadURational(tag, 1, 0);
    s = gp.ReadURational(tag, 2, 0);
  };
  // The version is four numbers; zeros among them are part of it, so the text is not cut.
  const std::string ver = gp.ReadString(0, false);
  if (ver.empty()) {
    p.EXIF_GPSVersionID = "2.2.0.0";
  } else {
    p.EXIF_GPSVersionID.clear();
    for (size_t i = 0; i < ver.size(); ++i) {
      if (i) p.EXIF_GPSVersionID += '.';
      p.EXIF_GPSVersionID += std::to_string(static_cast<uint8_t>(ver[i]));
    }
  }
  p.EXIF_GPSLatitudeRef = S(1);
  DMS(2, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  p.EXIF_GPSLongitudeRef = S(3);
  DMS(4, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  // Kept as text, although the tag holds a number; a missing tag gives "0".
  p.EXIF_GPSAltitudeRef = std::to_string(gp.ReadInteger(5, 0, 0));
  p.EXIF_GPSAltitude = R(6);
  p.EXIF_GPSTimeStampHour = gp.ReadRational(7, 0, 0);
  p.EXIF_GPSTimeStampMinute = gp.ReadRational(7, 1, 0);
  p.EXIF_GPSTimeStampSecond = gp.ReadRational(7, 2, 0);
  p.EXIF_GPSSatellites = S(8);
  p.EXIF_GPSStatus = S(9);
  p.EXIF_GPSMeasureMode = S(10);
  p.EXIF_GPSDOP = R(11);
  p.EXIF_GPSSpeedRef = S(12);
  p.EXIF_GPSSpeed = R(13);
  p.EXIF_GPSTrackRef = S(14);
  p.EXIF_GPSTrack = R(15);
  p.EXIF_GPSImgDirectionRef = S(16);
  p.EXIF_GPSImgDirection = R(17);
  p.EXIF_GPSMapDatum = S(18);
  p.EXIF_GPSDestLatitudeRef = S(19);
  DMS(20, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes, p.EXIF_GPSDestLatitudeSeconds);
  p.EXIF_GPSDestLongitudeRef = S(21);
  DMS(22, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes, p.EXIF_GPSDestLongitudeSeconds);
  p.EXIF_GPSDestBearingRef = S(23);
  p.EXIF_GPSDestBearing = R(24);
  p.EXIF_GPSDestDistanceRef = S(25);
  p.EXIF_GPSDestDistance = R(26);
  p.EXIF_GPSDateStamp = S(29);
  // Comes last, once the references, degrees, minutes and seconds above have been stored.
  p.AdjustGPSCoordinates();
}

}  // namespace

// Opens the directories that Page points to. With no EXIF pointer, PageIsExif makes Page itself
// serve as the EXIF directory, but the answer is still false: it tells only whether a pointer was
// there, not whether reading it succeeded.
bool LvOpenEXIFDirectories(TLvTIFFIFDReader& Page, bool PageIsExif, TLvTIFFIFDReader& Exif,
                           TLvTIFFIFDReader& Gps, TLvTIFFIFDReader& Interop) {
  // The sub-directories use the entry layout and the offset base of the data they are in.
  auto open = [](TLvTIFFIFDReader& r, const TLvTIFFIFDReader& from, int64_t offset) {
    // Layout, byte order and base must be set before ReadIFD, which uses them to find and read the
    // entries.
    r.LittleEndian = from.LittleEndian;
    r.Stream = from.Stream;
    r.StreamBase = from.StreamBase;
    r.IsBigTIFF = from.IsBigTIFF;
    r.DataPosSize = from.DataPosSize;
    r.CountDirectories = false;
    int dummy;
    r.ReadIFD(0, static_cast<uint64_t>(offset), dummy);
  };
  const int64_t exifPtr = Page.ReadInteger(34665, 0, 0);
  if (exifPtr > 0) open(Exif, Page, exifPtr);
  else if (PageIsExif) Exif.Assign(Page);
  const int64_t gpsPtr = Page.ReadInteger(34853, 0, 0);
  if (gpsPtr > 0) open(Gps, Page, gpsPtr);
  // The interoperability pointer is a tag of the EXIF directory, so this lookup has to follow the
  // opening of Exif.
  const int64_t interopPtr = Exif.ReadInteger(40965, 0, 0);
  if (interopPtr > 0) open(Interop, Exif, interopPtr);
  return exifPtr > 0;
}

// m is the main directory, source of the general picture fields; the other readers supply their
// own groups. A reader that was not opened has no tags to offer, so its fields fall back to their
// defaults.
void LvReadEXIFFields(TLvTIFFIFDReader& m, TLvTIFFIFDReader& Exif, TLvTIFFIFDReader& Gps, TLvTIFFIFDReader& Interop,
                      TLvStream& Stream, TIOParams& p) {
  const TLvGlobalSettings& g = LvGlobalSettings();
  p.EXIF_Orientation = static_cast<uint16_t>(m.ReadInteger(274, 0, 1));
  p.EXIF_ImageDescription = m.ReadString(270, true);
  p.EXIF_Make = m.ReadString(271, true);
  p.EXIF_Model = m.ReadString(272, true);
  p.EXIF_DateTime = m.ReadString(306, true);
  p.EXIF_Artist = m.ReadString(315, true);
  p.EXIF_Copyright = m.ReadString(33432, true);
  // A missing resolution takes the default from the global settings.
  p.EXIF_XResolution = m.ReadRational(282, 0, g.DefaultDpiX);
  p.EXIF_YResolution = m.ReadRational(283, 0, g.DefaultDpiY);
  p.EXIF_ResolutionUnit = ToInt32(m.ReadInteger(296, 0, 2));
  p.EXIF_Software = m.ReadString(305, true);
  p.EXIF_XPRating = ToInt32(m.ReadInteger(18246, 0, -1));
  p.EXIF_XPTitle = m.ReadWideString(40091);
  p.EXIF_XPComment = m.ReadWideString(40092);
  p.EXIF_XPAuthor = m.ReadWideString(40093);
  p.EXIF_XPKeywords = m.ReadWideString(40094);
  p.EXIF_XPSubject = m.ReadWideString(40095);
  for (int i = 0; i < 2; ++i) p.EXIF_WhitePoint[i] = m.ReadRational(318, i, -1);
  p.EXIF_YCbCrPositioning = ToInt32(m.ReadInteger(531, 0, -1));
  for (int i = 0; i < 6; ++i) p.EXIF_PrimaryChromaticities[i] = m.ReadRational(319, i, -1);
  for (int i = 0; i < 3; ++i) p.EXIF_YCbCrCoefficients[i] = m.ReadRational(529, i, -1);
  for (int i = 0; i < 6; ++i) p.EXIF_ReferenceBlackWhite[i] = m.ReadRational(532, i, -1);
  ReadExifDirectory(Exif, Stream, p);
  ReadGpsDirectory(Gps, p);
  p.EXIF_InteropIndex = Interop.ReadString(1, true);
  p.EXIF_InteropVersion = Interop.ReadString(2, true);
  // Unit 3 means per centimetre, so the values are turned into dots per inch: 100 per centimetre
  // becomes 254. The unit field itself is not changed.
  const double factor = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1;
  p.EXIF_XResolution *= factor;
  p.EXIF_YResolution *= factor;
}

// The data must begin with the TIFF header, whose 8 bytes are the least that can be read; offsets
// count from there. When the header or the first directory cannot be read, the answer is false and
// Params is untouched.
bool LoadEXIFBlock(const uint8_t* data, size_t size, TIOParams& Params) {
  if (!data || size < 8) return false;
  TLvReadOnlyMemoryStream stream(data, static_cast<int64_t>(size));
  TLvTIFFIFDReader page, exif, gps, interop;
  page.Stream = &stream;
  page.StreamBase = 0;
  uint64_t first = 0;
  int pages = 0;
  if (!page.ReadHeader(first) || !page.ReadIFD(0, first, pages)) return false;

  // The block's fields replace the whole EXIF group.
  static_cast<TIOParamsEXIF&>(Params) = TIOParamsEXIF();
  // Passing true lets a block whose fields lie directly in its first directory be read as well.
  // The answer is not needed here.
  LvOpenEXIFDirectories(page, true, exif, gps, interop);
  LvReadEXIFFields(page, exif, gps, interop, stream, Params);
  Params.EXIF_HasEXIFData = true;
  Params.EXIF_Bitmap.reset();

  // The thumbnail lives in IFD1 when there is one.
  TLvBitmap& thumb = Params.EXIF_Bitmap.Create();
  // Reading the fields has moved the stream, so it is rewound for the thumbnail decoder.
  stream.Seek(0, soBeginning);
  // The index is 1 when there are at least two directories and 0 when there is one. A failed or
  // empty decode removes the bitmap again, and the block still counts as loaded.
  if (!LvDecodeEXIFThumbnail(stream, std::min(pages - 1, 1), thumb) || thumb.IsEmpty()) Params.EXIF_Bitmap.reset();
  return true;
}
