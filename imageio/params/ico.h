#pragma once
// Parameter-record fields of icons and cursors (ICO_, CUR_). The image indices are the
// record's shared ImageIndex (ICO_ImageIndex(), CUR_ImageIndex()).
#include <array>
#include <utility>

#include "../bitmap.h"
#include "common.h"

enum TIOICOFormat { lvifICO, lvifPNG };

struct TIOParamsICO {
  TRGB ICO_Background{255, 255, 255};  // given to transparent pixels of palette icons
  TRGB CUR_Background{255, 255, 255};
  // Width and height of each of the first 32 entries (0 in the file becomes 256).
  std::array<std::pair<int, int>, 32> ICO_Sizes{};
  // Bit count of each of the first 32 entries.
  std::array<int, 32> ICO_BitCount{};
  TIOICOFormat ICO_Format = lvifICO;
  int CUR_XHotSpot = 0;
  int CUR_YHotSpot = 0;

  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor& v) const {
    static const char* formats[] = {"lvifICO", "lvifPNG"};
    std::vector<std::string> sizes, bits;
    for (size_t i = 0; i < ICO_Sizes.size(); ++i) {
      if (ICO_Sizes[i].first == 0 && ICO_Sizes[i].second == 0) continue;
      sizes.push_back(std::to_string(ICO_Sizes[i].first) + "x" + std::to_string(ICO_Sizes[i].second));
      bits.push_back(std::to_string(ICO_BitCount[i]));
    }
    v.Field("ICO_Sizes", sizes);
    v.Field("ICO_BitCount", bits);
    v.Enum("ICO_Format", ICO_Format, formats[ICO_Format]);
    v.Field("CUR_XHotSpot", CUR_XHotSpot);
    v.Field("CUR_YHotSpot", CUR_YHotSpot);
  }
};
