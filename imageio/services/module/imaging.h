#pragma once
// The glue every whole-picture service shares: the input read into memory, the picture a
// library hands back checked and copied into the container, and the frame a record asks for.
// Each library sits in a file of its own beside this one; none of them touches the loading
// front.
#include <cstdint>
#include <string>
#include <vector>

#include "../../bitmap.h"
#include "../../loadcontext.h"
#include "../../progress.h"
#include "../../sizelimits.h"
#include "../../stream.h"

// The rest of the stream from its position, for libraries that decode from memory. The
// stream is left where it was. Fails (and says why) when the bytes cannot be read or held.
bool LvReadRest(TLvStream& stream, std::vector<uint8_t>& out, const TProgressRec& progress);

// Copies up to n bytes from the stream's position and leaves the stream where it was, for
// the content tests a library makes on a file's first bytes. Answers how many it copied.
int64_t LvPeek(TLvStream& stream, void* out, int64_t n);

// Frame or page `index` of `count` exists; otherwise the read fails with a reason naming
// both (`unit` is "frame", "page" or "image").
bool LvCheckFrameIndex(int64_t index, int64_t count, const char* unit, const TProgressRec& progress);

// Sample order of a row a library hands back, 8 bits a sample.
enum TLvServiceLayout { lvslRGB, lvslBGR, lvslRGBA, lvslBGRA };

// A picture a library decoded: rows of `stride` bytes in `layout`.
struct TLvServicePicture {
  int Width = 0;
  int Height = 0;
  const uint8_t* Data = nullptr;
  int64_t Stride = 0;
  TLvServiceLayout Layout = lvslRGB;
  // Keep the alpha channel the rows carry (false: the alpha bytes are dropped).
  bool WithAlpha = false;
  // Percent of the work done before the copy starts (a decoder that reported its own).
  int ProgressFrom = 0;
};

// Checks the size a library reports for a picture before the library decodes it: the
// global limit, and the format's own ceilings. Data come from a codec whose expansion is
// not bounded by the bytes, so no yield test is made.
bool LvCheckServiceClaim(int64_t width, int64_t height, double bytesPerPixel, const TProgressRec& progress,
                         int64_t maxSide = 0);

// Sizes the container (lv24RGB, with an alpha channel when the picture keeps one) and copies
// the rows, reporting progress by rows; stops when the abort flag is raised.
bool LvDeliverPicture(TLvBitmap& bitmap, const TLvServicePicture& pic, TProgressRec& progress);

// The common record fields of a decoded picture.
void LvSetPictureParams(TIOParams& params, int width, int height, int bitsPerSample, int samplesPerPixel);

// A library's failure, with its own words where it has some.
void LvServiceFailed(const TProgressRec& progress, const std::string& what, const std::string& detail = {});

// An EXIF block as the photo containers carry it: TIFF data, after an optional
// "Exif\0\0" prefix. Fills the record's EXIF fields; answers whether the block was read.
bool LvLoadExifBlock(const uint8_t* data, size_t size, TIOParams& params);
