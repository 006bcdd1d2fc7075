#pragma once
// Parameter-record fields of JPEG files (JPEG_).
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

enum TIOJPEGColorspace { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOJPEGDctMethod { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGScale { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };

// The marker segments of a JPEG file in file order: marker code (0xE0..0xEF, 0xFE) and the
// segment's data without its length field.
class TLvJPEGMarkerList {
 public:
  struct Marker {
    uint8_t Type = 0;
    std::vector<uint8_t> Data;
  };
  int Count() const { return static_cast<int>(markers_.size()); }
  int AddMarker(uint8_t type, const uint8_t* data, int64_t length) {
    Marker m;
    m.Type = type;
    if (data && length > 0) m.Data.assign(data, data + length);
    markers_.push_back(std::move(m));
    return Count() - 1;
  }
  uint8_t MarkerType(int index) const { return markers_.at(index).Type; }
  const std::vector<uint8_t>& MarkerData(int index) const { return markers_.at(index).Data; }
  int64_t MarkerLength(int index) const { return static_cast<int64_t>(markers_.at(index).Data.size()); }
  // Index of the first marker of the type, -1 when there is none.
  int IndexOf(uint8_t type) const {
    for (int i = 0; i < Count(); ++i)
      if (markers_[i].Type == type) return i;
    return -1;
  }
  void DeleteMarker(int index) {
    if (index >= 0 && index < Count()) markers_.erase(markers_.begin() + index);
  }
  // Removes every marker of the type.
  void DeleteType(uint8_t type) {
    std::erase_if(markers_, [type](const Marker& m) { return m.Type == type; });
  }
  void Clear() { markers_.clear(); }

 private:
  std::vector<Marker> markers_;
};

struct TIOParamsJPEG {
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  int JPEG_Scale_Used = 1;
  bool JPEG_Progressive = false;
  bool JPEG_EnableAdjustOrientation = false;
  bool JPEG_GetExifThumbnail = false;
  int JPEG_WarningTot = 0;
  int JPEG_WarningCode = 0;
  TLvJPEGMarkerList JPEG_MarkerList;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (!items.Has(lvrJPEGMarkers)) return;
    if (items.Has(lvrICC)) {
      JPEG_MarkerList.Clear();
      return;
    }
    // Colour profiles travel in APP2 segments and go only with the profile itself.
    TLvJPEGMarkerList kept;
    for (int i = 0; i < JPEG_MarkerList.Count(); ++i)
      if (JPEG_MarkerList.MarkerType(i) == 0xE2)
        kept.AddMarker(0xE2, JPEG_MarkerList.MarkerData(i).data(), JPEG_MarkerList.MarkerLength(i));
    JPEG_MarkerList = std::move(kept);
  }

  void VisitFields(TLvFieldVisitor& v) const {
    static const char* const kCS[] = {"ioJPEG_RGB", "ioJPEG_GRAYLEV", "ioJPEG_YCbCr", "ioJPEG_CMYK", "ioJPEG_YCbCrK"};
    static const char* const kDCT[] = {"ioJPEG_ISLOW", "ioJPEG_IFAST", "ioJPEG_FLOAT"};
    static const char* const kScale[] = {"ioJPEG_AUTOCALC", "ioJPEG_FULLSIZE", "ioJPEG_HALF",
                                         "ioJPEG_QUARTER", "ioJPEG_EIGHTH"};
    v.Enum("JPEG_ColorSpace", JPEG_ColorSpace, kCS[JPEG_ColorSpace]);
    v.Enum("JPEG_DCTMethod", JPEG_DCTMethod, kDCT[JPEG_DCTMethod]);
    v.Enum("JPEG_Scale", JPEG_Scale, kScale[JPEG_Scale]);
    v.Field("JPEG_Scale_Used", JPEG_Scale_Used);
    v.Field("JPEG_Progressive", JPEG_Progressive);
    v.Field("JPEG_EnableAdjustOrientation", JPEG_EnableAdjustOrientation);
    v.Field("JPEG_GetExifThumbnail", JPEG_GetExifThumbnail);
    v.Field("JPEG_WarningTot", JPEG_WarningTot);
    v.Field("JPEG_WarningCode", JPEG_WarningCode);
    std::vector<std::string> markers;
    for (int i = 0; i < JPEG_MarkerList.Count(); ++i) {
      static const char kHex[] = "0123456789ABCDEF";
      uint8_t t = JPEG_MarkerList.MarkerType(i);
      std::string s = "0x";
      s += kHex[t >> 4];
      s += kHex[t & 15];
      s += " (" + std::to_string(JPEG_MarkerList.MarkerLength(i)) + " bytes)";
      markers.push_back(std::move(s));
    }
    v.Field("JPEG_MarkerList", markers);
  }
};
