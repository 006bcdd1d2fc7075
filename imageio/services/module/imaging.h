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
// global limit, the format's own ceilings, and, for a codec (dataBytes >= 0), what its
// bytes could decode to. The libraries size their frame stores from the header alone, so a
// few bytes claiming a gigapixel would otherwise commit gigabytes before the data run out.
bool LvCheckServiceClaim(int64_t width, int64_t height, double bytesPerPixel, const TProgressRec& progress,
                         int64_t maxSide = 0, int64_t dataBytes = -1, double pixelsPerByte = 0,
                         int64_t maxPixels = 0);

// Most pixels a byte of a modern codec's data yields. A picture of one colour is the worst
// case: AV1 and lossless WebP code one at about 25 000 pixels a byte (a 4000 x 3000 frame
// in under 530 bytes), HEVC and JPEG XL at 1 500 to 7 000.
constexpr double kLvCodecPixelsPerByte = 65536;
// HD Photo codes every 16 x 16 macroblock of each plane: a flat picture at the strongest
// quantisation takes about a byte for 500 pixels.
constexpr double kLvHDPhotoPixelsPerByte = 4096;

// Sizes the container (lv24RGB, with an alpha channel when the picture keeps one) and copies
// the rows, reporting progress by rows; stops when the abort flag is raised.
bool LvDeliverPicture(TLvBitmap& bitmap, const TLvServicePicture& pic, TProgressRec& progress);

// A picture the library decoded in one call, without progress of its own: the decode counts
// as the first half of the work (reported now), the copy as the second.
bool LvDeliverDecoded(TLvBitmap& bitmap, TLvServicePicture pic, TProgressRec& progress);

// The common record fields of a decoded picture.
void LvSetPictureParams(TIOParams& params, int width, int height, int bitsPerSample, int samplesPerPixel);

// A library's failure, with its own words where it has some.
void LvServiceFailed(const TProgressRec& progress, const std::string& what, const std::string& detail = {});

// An EXIF block as the photo containers carry it: TIFF data, after an optional
// "Exif\0\0" prefix. Fills the record's EXIF fields; answers whether the block was read.
bool LvLoadExifBlock(const uint8_t* data, size_t size, TIOParams& params);
