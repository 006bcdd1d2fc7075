#pragma once
// Parameter-record fields of Targa files (TGA_).
#include <cstdio>
#include <string>

#include "../bitmap.h"
#include "common.h"

// A calendar date and time of day, as the extension area stores it.
struct TLvDateTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  bool operator==(const TLvDateTime&) const = default;
  // "YYYY-MM-DD hh:mm:ss"
  std::string ToString() const {
    char s[48];
    std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", Year, Month, Day, Hour, Minute,
                  Second);
    return s;
  }
};

struct TIOParamsTGA {
  std::string TGA_Descriptor;  // the image ID
  std::string TGA_Author;
  std::string TGA_ImageName;   // the job name
  TLvDateTime TGA_Date;
  TRGB TGA_Background{0, 0, 0};
  double TGA_AspectRatio = 1.0;
  double TGA_Gamma = 2.2;
  int TGA_XPos = 0;
  int TGA_YPos = 0;
  bool TGA_Compressed = true;
  bool TGA_GrayLevel = false;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrOtherTextMeta)) {
      TGA_Descriptor.clear();
      TGA_Author.clear();
      TGA_ImageName.clear();
    }
  }
  void VisitFields(TLvFieldVisitor& v) const {
    v.Field("TGA_Descriptor", TGA_Descriptor);
    v.Field("TGA_Author", TGA_Author);
    v.Field("TGA_ImageName", TGA_ImageName);
    v.Field("TGA_Date", TGA_Date.ToString());
    char bg[8];
    std::snprintf(bg, sizeof bg, "%02X%02X%02X", TGA_Background.r, TGA_Background.g,
                  TGA_Background.b);
    v.Field("TGA_Background", std::string(bg));
    v.Field("TGA_AspectRatio", TGA_AspectRatio);
    v.Field("TGA_Gamma", TGA_Gamma);
    v.Field("TGA_XPos", TGA_XPos);
    v.Field("TGA_YPos", TGA_YPos);
    v.Field("TGA_Compressed", TGA_Compressed);
    v.Field("TGA_GrayLevel", TGA_GrayLevel);
  }
};
