#pragma once
// What one read of a DICOM file knows: filled by the data set reader, used by the image
// decoding.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../bitmap.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"

// The window value that says no window is given.
constexpr double kDicomNoWindow = 10000000.0;
// Pixel range values that say none is given.
constexpr int64_t kDicomNoPixelValue = 2147483647;
// Palette maps hold one entry for every 16-bit value, whatever the file claims.
constexpr int kDicomPaletteSize = 65536;
// Sequences nest this deep at most; deeper ones are skipped.
constexpr int kDicomMaxDepth = 32;

struct TDicomReadContext {
  TDicomReadContext(TIOParams& params, TProgressRec& progress) : IOParams(params), Progress(progress) {}

  TIOParams& IOParams;
  TProgressRec& Progress;
  // The data set's bytes: the buffered stream over the caller's, or, for the deflated
  // transfer syntax, the inflated data set.
  TLvStream* Stream = nullptr;
  std::unique_ptr<TLvBufferedReadStream> Buffered;
  std::unique_ptr<TLvMemoryStream> Inflated;
  int64_t StreamSize = 0;
  int64_t LastTagPos = 0;

  int SamplesPerPixel = 1;
  std::string PhotometricInterpretation;
  int PlanarConfiguration = 0;
  int FrameCount = 1;
  int PixelRepresentation = 0;
  int Width = 0, Height = 0;
  int BitsAllocated = 0, BitsStored = 0;
  int BytesPerChannel = 0;
  // Indexed by the stored pixel value (entries below the first mapped value repeat the first
  // entry, entries past the last repeat the last). Empty until the file gives a map.
  std::vector<uint16_t> PaletteMap[3];
  double WindowCenter = kDicomNoWindow, WindowWidth = kDicomNoWindow;
  double RescaleIntercept = 0, RescaleSlope = 1;
  int64_t SmallestImagePixelValue = kDicomNoPixelValue, LargestImagePixelValue = kDicomNoPixelValue;
  bool InsideSharedFunctional = false;
  int PaletteEntriesCount = 0;
  int PaletteFirstMapped[3] = {0, 0, 0};
  int PaletteDepth = 16;
  bool PaletteDescribed[3] = {false, false, false};
  bool Implicit = false;  // no "DICM": the data set may be implicit VR
  bool LittleEndian = true;
  std::string TransferSyntax;
  int64_t ThumbPos = -1, ImagePos = -1;
  int64_t ImageLength = -1;  // the pixel data element's length (0xFFFFFFFF: encapsulated)
  int TagCount = 0;          // elements read, for the limit on them
  bool DepthWarned = false;
};

// Reads the header and the data set (A to C); answers false when the read failed (the
// reason is recorded).
bool DicomReadDataSet(TLvStream& stream, TDicomReadContext& ctx);
// Locates the selected frame, decodes it into bitmap and maps it to display values.
void DicomGetImage(TDicomReadContext& ctx, TLvBitmap* bitmap, bool paramsOnly);

// Text helpers shared by both halves.
std::string DicomTrim(const std::string& s);
// The first value of a multi-valued text ("a\b" gives "a") as a number, with "." or ","
// as decimal separator; false when it is none or not finite.
bool DicomParseNumber(const std::string& text, double& value);
