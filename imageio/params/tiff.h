/*
 * Holds the TIFF part of a parameter record: settings that steer a read sit beside values that
 * describe a page, with defaults for an uncompressed RGB page. GroupResetInfo empties the texts
 * and raw blocks picked by an item set and leaves settings and layout values alone. VisitFields
 * hands the fields to a visitor under their own names, using the two name functions to turn
 * compression and photometric values into text.
 */
#pragma once
// Parameter-record fields of TIFF files (TIFF_).
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

// Counted from 0, not by the codes of the file's Compression tag, so values have to be translated:
// uncompressed is 0 here but 1 in the tag.
enum TIOTIFFCompression {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN
};

// The first seven equal the numbers in the photometric tag, but CIELAB is 7 here and 8 in the
// file, so a plain cast fails for it.
enum TIOTIFFPhotometInterpret {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB
};

enum TIOByteOrder { ioBigEndian, ioLittleEndian };

const char* TIFFCompressionName(TIOTIFFCompression c);
const char* TIFFPhotometName(TIOTIFFPhotometInterpret p);

struct TIOParamsTIFF {
  // Steering: which sub-image of tag 330 to read (-1: the page itself) and which single
  // tile (-1: the whole page).
  int TIFF_SubIndex = -1;
  int TIFF_GetTile = -1;
  bool TIFF_EnableAdjustOrientation = false;
  bool TIFF_Normalize32fImages = false;

  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
  // 1 means the samples of a pixel lie together, 2 that each sample has its own plane.
  int TIFF_PlanarConf = 1;
  // 1 means row 0 is the top and column 0 the left side, so nothing has to be turned.
  int TIFF_Orientation = 1;
  int TIFF_FillOrder = 1;
  int64_t TIFF_NewSubfileType = 0;
  int TIFF_PageNumber = 0;
  int TIFF_PageCount = 0;
  bool TIFF_BigTIFF = false;
  TIOByteOrder TIFF_ByteOrder = ioLittleEndian;
  int TIFF_XPos = 0;
  int TIFF_YPos = 0;
  std::string TIFF_DocumentName;
  std::string TIFF_ImageDescription;
  std::string TIFF_PageName;
  // Tag 34377 as stored.
  std::vector<uint8_t> TIFF_PhotoshopImageResources;
  // Tag 37724 as stored; empty means none.
  std::vector<uint8_t> TIFF_PhotoshopImageSourceData;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (items.Has(lvrOtherTextMeta)) {
      TIFF_DocumentName.clear();
      TIFF_ImageDescription.clear();
      TIFF_PageName.clear();
    }
    // Tested apart from the texts, so a set with both items clears both groups.
    if (items.Has(lvrOtherResources)) {
      TIFF_PhotoshopImageResources.clear();
      TIFF_PhotoshopImageSourceData.clear();
    }
  }
  void VisitFields(TLvFieldVisitor& v) const {
    v.Field("TIFF_SubIndex", TIFF_SubIndex);
    v.Field("TIFF_GetTile", TIFF_GetTile);
    v.Field("TIFF_EnableAdjustOrientation", TIFF_EnableAdjustOrientation);
    v.Field("TIFF_Normalize32fImages", TIFF_Normalize32fImages);
    v.Enum("TIFF_Compression", TIFF_Compression, TIFFCompressionName(TIFF_Compression));
    v.Enum("TIFF_PhotometInterpret", TIFF_PhotometInterpret, TIFFPhotometName(TIFF_PhotometInterpret));
    v.Field("TIFF_PlanarConf", TIFF_PlanarConf);
    v.Field("TIFF_Orientation", TIFF_Orientation);
    v.Field("TIFF_FillOrder", TIFF_FillOrder);
    v.Field("TIFF_NewSubfileType", TIFF_NewSubfileType);
    v.Field("TIFF_PageNumber", TIFF_PageNumber);
    v.Field("TIFF_PageCount", TIFF_PageCount);
    v.Field("TIFF_BigTIFF", TIFF_BigTIFF);
    v.Enum("TIFF_ByteOrder", TIFF_ByteOrder, TIFF_ByteOrder == ioLittleEndian ? "ioLittleEndian" : "ioBigEndian");
    v.Field("TIFF_XPos", TIFF_XPos);
    v.Field("TIFF_YPos", TIFF_YPos);
    v.Field("TIFF_DocumentName", TIFF_DocumentName);
    v.Field("TIFF_ImageDescription", TIFF_ImageDescription);
    v.Field("TIFF_PageName", TIFF_PageName);
    // Only the byte count is reported: an empty block shows as 0, and its content never reaches
    // the visitor.
    v.Field("TIFF_PhotoshopImageResources", static_cast<int64_t>(TIFF_PhotoshopImageResources.size()));
    v.Field("TIFF_PhotoshopImageSourceData", static_cast<int64_t>(TIFF_PhotoshopImageSourceData.size()));
  }
};
