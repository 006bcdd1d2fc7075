#pragma once
// Parameter-record fields of PNG files (PNG_).
#include <string>
#include <vector>

#include "../bitmap.h"
#include "common.h"

struct TIOParamsPNG {
  // In: the colour to report when the file has no bKGD chunk. Out: the file's bKGD colour.
  TRGB PNG_Background{255, 255, 255};
  // Keywords and texts of the text chunks in front of the image data, in file order.
  std::vector<std::string> PNG_TextKeys;
  std::vector<std::string> PNG_TextValues;
  // "keyword=text" for every text chunk of the file that is not a known metadata block.
  std::vector<std::string> PNG_Chunks;
  bool PNG_Interlaced = false;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrOtherTextMeta)) {
      PNG_TextKeys.clear();
      PNG_TextValues.clear();
      PNG_Chunks.clear();
    }
  }
  void VisitFields(TLvFieldVisitor& v) const {
    // As a 0xBBGGRR value, the form the IO's Background takes.
    v.Field("PNG_Background", static_cast<int64_t>(uint32_t(PNG_Background.b) << 16 |
                                                   uint32_t(PNG_Background.g) << 8 |
                                                   PNG_Background.r));
    v.Field("PNG_TextKeys", PNG_TextKeys);
    v.Field("PNG_TextValues", PNG_TextValues);
    v.Field("PNG_Chunks", PNG_Chunks);
    v.Field("PNG_Interlaced", PNG_Interlaced);
  }
};
