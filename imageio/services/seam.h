#pragma once
// The seam between the loading frame and the libraries that decode whole formats (FFmpeg,
// poppler, jxrlib, libheif, libwebp, libjxl and the metafile renderers). They live in a
// module of their own, loaded on first use: a program that opens a BMP never maps them, and
// a missing library or module is a reason a load gives, not a program that cannot start.
#include <string>

#include "../loadcontext.h"
#include "../stream.h"

constexpr int kLvServiceTableVersion = 2;

struct TLvServiceTable {
  int Version = kLvServiceTableVersion;
  TLvFormatLoad LoadWEBP = nullptr;
  TLvFormatLoad LoadHEIF = nullptr;
  TLvFormatLoad LoadJXL = nullptr;
  TLvFormatLoad LoadHDP = nullptr;
  TLvFormatLoad LoadPDF = nullptr;
  TLvFormatLoad LoadVideoFrame = nullptr;
  TLvFormatLoad LoadWMF = nullptr;
  TLvFormatLoad LoadEMF = nullptr;
  bool (*IsHEIFStream)(TLvStream&) = nullptr;
  bool (*IsJXLStream)(TLvStream&) = nullptr;
};

// The module's entry point, looked up by this name.
#define LV_SERVICE_ENTRY "LvServiceModule"
using TLvServiceEntry = const TLvServiceTable* (*)(int version);

// The table, loading the module on the first call; null when it cannot be had, with the
// reason in why (when given).
const TLvServiceTable* LvServices(std::string* why = nullptr);
