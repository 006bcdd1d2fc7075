#pragma once
// The format registry and content detection.
#include <string>
#include <vector>

#include "bitmap.h"
#include "filetypes.h"
#include "params.h"
#include "progress.h"
#include "stream.h"

// The reader contract: stream at the first byte of the image data, the destination (may be
// null when ParamsOnly), the parameter record, the progress record, ParamsOnly.
using TLvReadImageStream = void (*)(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                                    TProgressRec& Progress, bool ParamsOnly);
using TLvWriteImageStream = void (*)(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams,
                                     TProgressRec& Progress);
using TLvTryImageStream = bool (*)(TLvStream& Stream, TIOFileType TryingFormat);
using TLvCountImageStream = int (*)(TLvStream& Stream);

struct TLvFileFormatInfo {
  TIOFileType FileType = 0;
  std::string FullName;
  std::string Extensions;  // ";"-separated, no dots
  bool InternalFormat = false;
  TLvReadImageStream ReadFunction = nullptr;
  TLvWriteImageStream WriteFunction = nullptr;
  TLvTryImageStream TryFunction = nullptr;
  TLvCountImageStream CountFunction = nullptr;
  std::string SuitableExtension() const;  // first extension, lower case
};

// The registry, built once on first use, in the documented row order.
int GetFileFormatCount();
const TLvFileFormatInfo* GetFileFormat(int index);
// Adds a format (a component that reads one more format). The dispatcher treats it
// through its generic path.
void RegisterFileFormat(const TLvFileFormatInfo& info);

const TLvFileFormatInfo* FileFormatInfoByType(TIOFileType code);
const TLvFileFormatInfo* FileFormatInfoByExtension(const std::string& ext);
TIOFileType FormatFromExtension(const std::string& fileName);
// The extension of a file name, without the dot ("" when there is none).
std::string ExtensionOf(const std::string& fileName);
// ASCII upper case: extensions and masks are compared without regard to case.
std::string LvUpperCase(std::string s);

// Names the format at the stream's current position; the position is unchanged.
TIOFileType DetectStreamFormat(TLvStream& Stream);
// Mode 0: content only; 1: content verified by extension; 2: content, extension as fallback.
TIOFileType DetectFileFormat(const std::string& FileName, int Mode);

// Content tests of the formats; each leaves the position unchanged.
bool IsTGAStream(TLvStream& Stream);
bool IsPXMStream(TLvStream& Stream);
bool IsJP2Stream(TLvStream& Stream);
bool IsJ2KStream(TLvStream& Stream);
bool IsDCXStream(TLvStream& Stream);
bool IsPSDStream(TLvStream& Stream);
bool IsRAWStream(TLvStream& Stream);
