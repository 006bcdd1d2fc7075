#pragma once
// The variable-length LZW decoder of GIF image data (codes packed least significant bit
// first). TIFF's old-style LZW strips use the same coding and call it in raw mode.
#include <cstdint>

class TLvStream;

// Decodes into Output, Width x Height bytes, one palette index a pixel, rows top first.
//
// RawMode false: the stream stands at the minimum code size byte; the code data follows in
// sub-blocks ending with an empty one. RawMode true: the minimum code size is 8 and the
// whole rest of the stream is code data; Interlaced must be false.
//
// On success the stream is left after the data (after the empty sub-block) and the answer
// is true; pixels the data did not reach are 0. On failure (minimum code size outside 2 to
// 9, a code beyond the next free one, an end code right after a clear code with data left)
// the stream is put back where it was and the answer is false; Output may hold part of the
// picture then.
// Produced, when given, receives how many pixels the data reached (in decoding order).
bool DecodeLZWGIF(TLvStream& Stream, int Height, int Width, bool RawMode, uint8_t* Output,
                  bool Interlaced, uint64_t* Produced = nullptr);

// The decoder on code data already in memory. Data must be followed by at least 8
// readable bytes (their values are not used). Answers false on the failures above; the
// output is written in decoding order (interlaced rows are not reordered here). Written
// (may be null) receives how many bytes the codes produced; the rest of Output is zeroed.
bool DecodeLZWCodes(const uint8_t* Data, uint64_t Length, int MinCodeSize, uint8_t* Output,
                    uint64_t Total, uint64_t* Written = nullptr);
