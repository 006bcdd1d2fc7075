#pragma once
// Parameter-record fields of raw pixel dumps (BMPRAW_): the layout of a file that carries
// no description of itself.
#include "common.h"

enum TIOBMPRAWPlanes { plInterleaved, plPlanar };
enum TIOBMPRAWChannelOrder { coRGB, coBGR };
enum TIOBMPRAWDataFormat { dfBinary, dfTextDecimal, dfTextHex };

struct TIOParamsBMPRAW {
  int64_t BMPRAW_HeaderSize = 0;  // bytes skipped at the start
  int BMPRAW_RowAlign = 8;        // stored rows are padded to a multiple of this many bits
  TIOBMPRAWPlanes BMPRAW_Planes = plInterleaved;
  TIOBMPRAWChannelOrder BMPRAW_ChannelOrder = coRGB;
  TIOBMPRAWDataFormat BMPRAW_DataFormat = dfBinary;

  void GroupResetInfo(const TLvMetaInfoItems&) {}
  void VisitFields(TLvFieldVisitor& v) const {
    static const char* planes[] = {"plInterleaved", "plPlanar"};
    static const char* orders[] = {"coRGB", "coBGR"};
    static const char* formats[] = {"dfBinary", "dfTextDecimal", "dfTextHex"};
    v.Field("BMPRAW_HeaderSize", BMPRAW_HeaderSize);
    v.Field("BMPRAW_RowAlign", BMPRAW_RowAlign);
    v.Enum("BMPRAW_Planes", BMPRAW_Planes, planes[BMPRAW_Planes]);
    v.Enum("BMPRAW_ChannelOrder", BMPRAW_ChannelOrder, orders[BMPRAW_ChannelOrder]);
    v.Enum("BMPRAW_DataFormat", BMPRAW_DataFormat, formats[BMPRAW_DataFormat]);
  }
};
