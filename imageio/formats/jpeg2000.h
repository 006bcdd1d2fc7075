#pragma once
// JPEG 2000 reader (JP2 files and bare code streams) over OpenJPEG.
#include <cstddef>
#include <cstdint>

#include "../bitmap.h"
#include "../params.h"
#include "../progress.h"
#include "../settings.h"
#include "../stream.h"

// The JPEG 2000 engine in force: the setting, with the choices that mean nothing for JPEG 2000
// (WIC, legacy) taken as automatic, and automatic taken as the built-in decoder because the
// imaging plug-in does not exist on this system. lvenDLL stays lvenDLL and fails to load.
TLvImagingEngine ActiveJPEG2000Engine();

// Reads the JP2 file or code stream at the stream's position. Failures and their reasons go
// through Progress; no exception leaves the reader except for a stream that raises.
void ReadJ2000Stream(TLvStream& Stream, TLvBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                     TProgressRec& Progress);

// ---- a code stream held in memory, for readers that carry JPEG 2000 data inside their own
// format (DICOM)

struct TLvJ2000DecodeOptions {
  // true: the samples keep the values they were coded with: grey of up to 8 bits as lv8g and
  // of 9 to 16 bits as lv16g, colour of up to 8 bits as lv24RGB and of more as lv48RGB, signed
  // samples as two's complement of the container's width (-1 in lv16g is 0xFFFF).
  // false: the file reader's display rule (top bits of an 8- or 16-bit value, signed samples
  // moved up by half their range, 2 to 7 bit grey in lv24RGB).
  bool StoredValues = true;
  // Three colour components exactly as decoded, without the YCbCr to RGB conversion, for
  // callers that convert by a rule of their own. Subsampled components are still upsampled.
  bool RawComponents = false;
};

struct TLvJ2000DecodeResult {
  int Width = 0;
  int Height = 0;
  int Components = 0;     // colour components delivered: 1 (grey) or 3
  int BitsPerSample = 0;  // precision of the first colour component
  bool Signed = false;    // the first colour component's samples are signed
  bool YCbCr = false;     // the components were Y, Cb, Cr (converted unless RawComponents)
  bool Alpha = false;     // an opacity component went into the alpha channel
};

// Decodes the JP2 file or bare code stream in data[0..size) into Bitmap (allocated here).
// Answers whether a whole picture was delivered; the reason of a failure is in Progress.
// Result (may be null) describes what was decoded.
bool DecodeJ2000Memory(const uint8_t* data, size_t size, TLvBitmap& Bitmap, TProgressRec& Progress,
                       const TLvJ2000DecodeOptions& Options = {}, TLvJ2000DecodeResult* Result = nullptr);

struct TLvLoadContext;
// The JPEG 2000 load operation (both codes): the reader and the resolution check.
void LoadJ2000(TLvLoadContext& ctx);
