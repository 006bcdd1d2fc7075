#pragma once
// Parameter-record fields of JPEG 2000 files (J2000_).
#include "common.h"

// The colour family of the picture: what the components are.
enum TIOJ2000ColorSpace { ioJ2000_GrayScale, ioJ2000_RGB, ioJ2000_YCbCr };

struct TIOParamsJ2000 {
  // Output: the colour family the reader found.
  TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_RGB;
  // Input for decoders that reduce while reading: the number of halvings (-1 automatic). The
  // built-in decoder reads every resolution level.
  int J2000_Reduce = 0;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor& v) const {
    static const char* const kCS[] = {"ioJ2000_GrayScale", "ioJ2000_RGB", "ioJ2000_YCbCr"};
    v.Enum("J2000_ColorSpace", J2000_ColorSpace, kCS[J2000_ColorSpace]);
    v.Field("J2000_Reduce", J2000_Reduce);
  }
};
