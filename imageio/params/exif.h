#pragma once
// Parameter-record fields of EXIF blocks, whatever the format (EXIF_).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../bitmap.h"
#include "common.h"

class TLvStream;

// UTF-16 text as UTF-8, for printing; lone surrogates become U+FFFD.
std::string LvUTF16ToUTF8(const std::u16string& s);

// A maker note: the tags of its directory when it could be decoded, else (or as well)
// its raw bytes.
class TLvTagsHandler {
 public:
  struct Tag {
    uint16_t Id = 0;
    uint16_t Type = 0;
    uint64_t Count = 0;
    std::vector<uint8_t> Value;  // as stored in the file (its byte order)
  };
  void Clear() {
    Tags.clear();
    UnparsedData.clear();
  }
  bool Empty() const { return Tags.empty() && UnparsedData.empty(); }
  // Reads Size bytes at the stream's position as a maker note whose value offsets count
  // from TiffBase. When no directory can be decoded the bytes are kept raw unless
  // DiscardRawOnFailure. Every read is bounded by Size and the stream.
  void ReadFromStream(TLvStream& Stream, int64_t Size, int64_t TiffBase, bool LittleEndian,
                      bool DiscardRawOnFailure);
  std::vector<Tag> Tags;
  std::vector<uint8_t> UnparsedData;
};

// An owned, optional bitmap that copies deeply, so the record's copy stays independent.
class TLvOwnedBitmap {
 public:
  TLvOwnedBitmap() = default;
  TLvOwnedBitmap(const TLvOwnedBitmap& o) { *this = o; }
  TLvOwnedBitmap& operator=(const TLvOwnedBitmap& o) {
    if (this == &o) return *this;
    if (o.p_) {
      auto copy = std::make_unique<TLvBitmap>();
      copy->Assign(*o.p_);
      p_ = std::move(copy);
    } else {
      p_.reset();
    }
    return *this;
  }
  TLvOwnedBitmap(TLvOwnedBitmap&&) noexcept = default;
  TLvOwnedBitmap& operator=(TLvOwnedBitmap&&) noexcept = default;
  TLvBitmap* get() const { return p_.get(); }
  TLvBitmap* operator->() const { return p_.get(); }
  TLvBitmap& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The bitmap, created empty when there is none.
  TLvBitmap& Create() {
    if (!p_) p_ = std::make_unique<TLvBitmap>();
    return *p_;
  }
  void reset() { p_.reset(); }
  // Empty when absent or without pixels.
  bool IsEmpty() const { return !p_ || p_->IsEmpty(); }

 private:
  std::unique_ptr<TLvBitmap> p_;
};

// Field list: X(type, name, value-after-ResetEXIF). Arrays (declared below with the same
// values): A(type, name, size, value).
#define LV_EXIF_SCALARS(X)                          \
  X(double, EXIF_XResolution, 0)                    \
  X(double, EXIF_YResolution, 0)                    \
  X(int, EXIF_ResolutionUnit, 0)                    \
  X(int, EXIF_Orientation, -1)                      \
  X(std::string, EXIF_ImageDescription, {})         \
  X(std::string, EXIF_Make, {})                     \
  X(std::string, EXIF_Model, {})                    \
  X(std::string, EXIF_DateTime, {})                 \
  X(std::string, EXIF_Artist, {})                   \
  X(std::string, EXIF_Copyright, {})                \
  X(std::string, EXIF_Software, {})                 \
  X(int, EXIF_XPRating, -1)                         \
  X(std::u16string, EXIF_XPTitle, {})               \
  X(std::u16string, EXIF_XPComment, {})             \
  X(std::u16string, EXIF_XPAuthor, {})              \
  X(std::u16string, EXIF_XPKeywords, {})            \
  X(std::u16string, EXIF_XPSubject, {})             \
  X(int, EXIF_YCbCrPositioning, -1)                 \
  X(double, EXIF_ExposureTime, -1)                  \
  X(double, EXIF_FNumber, -1)                       \
  X(int, EXIF_ExposureProgram, -1)                  \
  X(std::string, EXIF_ExifVersion, {})              \
  X(std::string, EXIF_DateTimeOriginal, {})         \
  X(std::string, EXIF_DateTimeDigitized, {})        \
  X(double, EXIF_CompressedBitsPerPixel, -1)        \
  X(double, EXIF_ShutterSpeedValue, -1)             \
  X(double, EXIF_ApertureValue, -1)                 \
  X(double, EXIF_BrightnessValue, -1000)            \
  X(double, EXIF_ExposureBiasValue, -1000)          \
  X(double, EXIF_MaxApertureValue, -1000)           \
  X(double, EXIF_SubjectDistance, -1)               \
  X(int, EXIF_MeteringMode, -1)                     \
  X(int, EXIF_LightSource, -1)                      \
  X(int, EXIF_Flash, -1)                            \
  X(double, EXIF_FocalLength, -1)                   \
  X(std::string, EXIF_SubsecTime, {})               \
  X(std::string, EXIF_SubsecTimeOriginal, {})       \
  X(std::string, EXIF_SubsecTimeDigitized, {})      \
  X(std::string, EXIF_FlashPixVersion, {})          \
  X(int, EXIF_ColorSpace, -1)                       \
  X(int, EXIF_ExifImageWidth, -1)                   \
  X(int, EXIF_ExifImageHeight, -1)                  \
  X(std::string, EXIF_RelatedSoundFile, {})         \
  X(double, EXIF_FocalPlaneXResolution, -1)         \
  X(double, EXIF_FocalPlaneYResolution, -1)         \
  X(int, EXIF_FocalPlaneResolutionUnit, -1)         \
  X(int, EXIF_SubjectLocationX, -1)                 \
  X(int, EXIF_SubjectLocationY, -1)                 \
  X(double, EXIF_ExposureIndex, -1)                 \
  X(int, EXIF_SensingMethod, -1)                    \
  X(int, EXIF_FileSource, -1)                       \
  X(int, EXIF_SceneType, -1)                        \
  X(int, EXIF_ExposureMode, -1)                     \
  X(int, EXIF_WhiteBalance, -1)                     \
  X(double, EXIF_DigitalZoomRatio, -1)              \
  X(int, EXIF_FocalLengthIn35mmFilm, -1)            \
  X(int, EXIF_SceneCaptureType, -1)                 \
  X(int, EXIF_GainControl, -1)                      \
  X(int, EXIF_Contrast, -1)                         \
  X(int, EXIF_Saturation, -1)                       \
  X(int, EXIF_Sharpness, -1)                        \
  X(int, EXIF_SubjectDistanceRange, -1)             \
  X(std::string, EXIF_ImageUniqueID, {})            \
  X(std::string, EXIF_CameraOwnerName, {})          \
  X(std::string, EXIF_BodySerialNumber, {})         \
  X(std::string, EXIF_LensMake, {})                 \
  X(std::string, EXIF_LensModel, {})                \
  X(std::string, EXIF_LensSerialNumber, {})         \
  X(double, EXIF_Gamma, -1)                         \
  X(std::string, EXIF_UserCommentCode, {})          \
  X(std::u16string, EXIF_UserComment, {})           \
  X(std::string, EXIF_GPSVersionID, {})             \
  X(std::string, EXIF_GPSLatitudeRef, {})           \
  X(double, EXIF_GPSLatitudeDegrees, 0)             \
  X(double, EXIF_GPSLatitudeMinutes, 0)             \
  X(double, EXIF_GPSLatitudeSeconds, 0)             \
  X(std::string, EXIF_GPSLongitudeRef, {})          \
  X(double, EXIF_GPSLongitudeDegrees, 0)            \
  X(double, EXIF_GPSLongitudeMinutes, 0)            \
  X(double, EXIF_GPSLongitudeSeconds, 0)            \
  X(std::string, EXIF_GPSAltitudeRef, {})           \
  X(double, EXIF_GPSAltitude, 0)                    \
  X(double, EXIF_GPSTimeStampHour, 0)               \
  X(double, EXIF_GPSTimeStampMinute, 0)             \
  X(double, EXIF_GPSTimeStampSecond, 0)             \
  X(std::string, EXIF_GPSSatellites, {})            \
  X(std::string, EXIF_GPSStatus, {})                \
  X(std::string, EXIF_GPSMeasureMode, {})           \
  X(double, EXIF_GPSDOP, 0)                         \
  X(std::string, EXIF_GPSSpeedRef, {})              \
  X(double, EXIF_GPSSpeed, 0)                       \
  X(std::string, EXIF_GPSTrackRef, {})              \
  X(double, EXIF_GPSTrack, 0)                       \
  X(std::string, EXIF_GPSImgDirectionRef, {})       \
  X(double, EXIF_GPSImgDirection, 0)                \
  X(std::string, EXIF_GPSMapDatum, {})              \
  X(std::string, EXIF_GPSDestLatitudeRef, {})       \
  X(double, EXIF_GPSDestLatitudeDegrees, 0)         \
  X(double, EXIF_GPSDestLatitudeMinutes, 0)         \
  X(double, EXIF_GPSDestLatitudeSeconds, 0)         \
  X(std::string, EXIF_GPSDestLongitudeRef, {})      \
  X(double, EXIF_GPSDestLongitudeDegrees, 0)        \
  X(double, EXIF_GPSDestLongitudeMinutes, 0)        \
  X(double, EXIF_GPSDestLongitudeSeconds, 0)        \
  X(std::string, EXIF_GPSDestBearingRef, {})        \
  X(double, EXIF_GPSDestBearing, 0)                 \
  X(std::string, EXIF_GPSDestDistanceRef, {})       \
  X(double, EXIF_GPSDestDistance, 0)                \
  X(std::string, EXIF_GPSDateStamp, {})             \
  X(std::string, EXIF_InteropIndex, {})             \
  X(std::string, EXIF_InteropVersion, {})

#define LV_EXIF_ARRAYS(A)                           \
  A(int, EXIF_ISOSpeedRatings, 2, -1)               \
  A(double, EXIF_WhitePoint, 2, -1)                 \
  A(double, EXIF_PrimaryChromaticities, 6, -1)      \
  A(double, EXIF_YCbCrCoefficients, 3, -1)          \
  A(double, EXIF_ReferenceBlackWhite, 6, -1)        \
  A(int, EXIF_SubjectArea, 4, -1)

struct TIOParamsEXIF {
#define LV_EXIF_DECLARE(T, N, V) T N = V;
  LV_EXIF_SCALARS(LV_EXIF_DECLARE)
  int EXIF_ISOSpeedRatings[2] = {-1, -1};
  double EXIF_WhitePoint[2] = {-1, -1};
  double EXIF_PrimaryChromaticities[6] = {-1, -1, -1, -1, -1, -1};
  double EXIF_YCbCrCoefficients[3] = {-1, -1, -1};
  double EXIF_ReferenceBlackWhite[6] = {-1, -1, -1, -1, -1, -1};
  int EXIF_SubjectArea[4] = {-1, -1, -1, -1};
#undef LV_EXIF_DECLARE

  // True when the last read found EXIF data.
  bool EXIF_HasEXIFData = false;
  // The tag numbers of the EXIF directory, in file order.
  std::vector<int> EXIF_Tags;
  // The EXIF thumbnail; absent when the data held none that could be decoded.
  TLvOwnedBitmap EXIF_Bitmap;
  TLvTagsHandler EXIF_MakerNote;

  // Marks every EXIF field as absent.
  void ResetEXIF() { *this = TIOParamsEXIF{}; }
  // Splits fractional degrees and minutes of the GPS positions into the smaller units, so
  // that writers that store decimal degrees read like the usual degree-minute-second form.
  void AdjustGPSCoordinates();
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrEXIF)) ResetEXIF();
  }
  void VisitFields(TLvFieldVisitor& v) const;
};
