#pragma once
// Parameter-record fields of BMP files (BMP_).
#include "common.h"

enum TIOBMPVersion { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_V3, ioBMP_V4, ioBMP_V5 };
// The last two: the pixels are a JPEG or PNG stream (compressions 4 and 5).
enum TIOBMPCompression { ioBMP_UNCOMPRESSED, ioBMP_RLE, ioBMP_JPEG, ioBMP_PNG };

inline const char* BMPVersionName(TIOBMPVersion v) {
  static const char* names[] = {"ioBMP_BM", "ioBMP_BM3", "ioBMP_BMOS2V1", "ioBMP_BMOS2V2",
                                "ioBMP_V3", "ioBMP_V4",  "ioBMP_V5"};
  return v >= ioBMP_BM && v <= ioBMP_V5 ? names[v] : "ioBMP_BM";
}
inline const char* BMPCompressionName(TIOBMPCompression c) {
  switch (c) {
    case ioBMP_RLE: return "ioBMP_RLE";
    case ioBMP_JPEG: return "ioBMP_JPEG";
    case ioBMP_PNG: return "ioBMP_PNG";
    default: return "ioBMP_UNCOMPRESSED";
  }
}

struct TIOParamsBMP {
  // Which info header the file carried.
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  // Set by the load when the file's alpha became the picture's alpha channel.
  bool BMP_HandleTransparency = false;

  // BMP files carry no metadata of the kinds a reset clears.
  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor& v) const {
    v.Enum("BMP_Version", BMP_Version, BMPVersionName(BMP_Version));
    v.Enum("BMP_Compression", BMP_Compression, BMPCompressionName(BMP_Compression));
    v.Field("BMP_HandleTransparency", BMP_HandleTransparency);
  }
};
