#pragma once
// The decompressors of TIFF strips and tiles that turn a block's bytes into rows of packed
// samples: LZW (both styles), Deflate, PackBits. Each works on one whole block in memory and
// stops when its output is full, so no block can decode to more than its rows need.
#include <cstddef>
#include <cstdint>

// Readable bytes a block buffer carries after its data (for whole-word bit loads); their
// values are never used.
constexpr size_t kTIFFBlockSlack = 8;

enum class TTIFFDecodeStatus {
  Complete,   // the output is full
  Truncated,  // the data (or an end code) ended before it was
  Damaged     // the data break the coding's rules; decoding stopped there
};

struct TTIFFDecoded {
  size_t bytes = 0;  // bytes of output produced; the rest of the output is left as it was
  TTIFFDecodeStatus status = TTIFFDecodeStatus::Complete;
};

// Codes packed most significant bit first (the TIFF coding). `in` is followed by
// kTIFFBlockSlack readable bytes.
TTIFFDecoded TIFFDecodeLZW(const uint8_t* in, size_t n, uint8_t* out, size_t cap);
// Data whose first byte is 0 and whose second has its lowest bit set are the old coding,
// least significant bit first (codes as in GIF with 8-bit symbols).
bool TIFFIsOldStyleLZW(const uint8_t* in, size_t n);
TTIFFDecoded TIFFDecodeOldStyleLZW(const uint8_t* in, size_t n, uint8_t* out, size_t cap);
// zlib or raw Deflate data (both TIFF codes use the zlib wrapper).
TTIFFDecoded TIFFDecodeDeflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap);
// PackBits, `rows` rows of rowBytes each; a run that would cross the end of a row is cut
// there and its rest dropped (rows are packed one at a time).
TTIFFDecoded TIFFDecodePackBits(const uint8_t* in, size_t n, uint8_t* out, size_t rowBytes, size_t rows);

// Reverses the bit order of every byte (FillOrder 2 data).
void TIFFReverseBits(uint8_t* p, size_t n);
extern const uint8_t kTIFFBitReverse[256];
