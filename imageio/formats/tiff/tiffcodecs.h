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

enum class TTIFFLZWStop {
  None,        // (internal) go on
  OutputFull,  // the output's end was reached (its last string cut there)
  NeedOutput,  // the next string needs more room than the output has left
  NeedInput,   // the next code is not all in the input yet
  End,         // an end code, or the input's end where no more input comes
  Damaged      // a code the table cannot have
};

// The TIFF LZW decoder with its state kept between calls, so that one strip can be fed and
// drained in pieces. The table holds its strings as places in the output already written:
// a caller that moves its output bytes calls Relocate, and keeps every byte from Oldest on.
class TTIFFLZWDecoder {
 public:
  TTIFFLZWDecoder();
  // Decodes the codes at bit `bitPos` of `in` (bitLen bits, followed by kTIFFBlockSlack
  // readable bytes) into [out, outEnd), advancing both. inputEnds: no more input follows
  // (else NeedInput asks for it). outputEnds: outEnd is the end of the block's output, where
  // the last string is cut (else NeedOutput asks for room: a string is written whole or not
  // at all, and only where a word past it still fits before outEnd).
  TTIFFLZWStop Decode(const uint8_t* in, uint64_t bitLen, uint64_t& bitPos, uint8_t*& out, uint8_t* outEnd,
                      bool inputEnds, bool outputEnds);
  // The first output byte a later string may copy (null when none may).
  const uint8_t* Oldest() const;
  // The output bytes were moved from `from` to `to` (the table's strings move with them).
  void Relocate(const uint8_t* from, const uint8_t* to);

 private:
  static constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258, kMaxEntries = 4096;
  void Clear();
  void Grow();
  TTIFFLZWStop Step(const uint8_t* in, uint64_t bitLen, uint64_t& pos, uint8_t*& d, uint8_t* outEnd,
                    bool inputEnds, bool outputEnds);

  const uint8_t* str_[kMaxEntries];
  uint16_t len_[kMaxEntries];
  unsigned width_, next_, grow_;
  const uint8_t* prev_;  // the string decoded last, or none since the clear
  unsigned prevLen_;
  bool full_;
};
// Data whose first byte is 0 and whose second has its lowest bit set are the old coding,
// least significant bit first (codes as in GIF with 8-bit symbols).
bool TIFFIsOldStyleLZW(const uint8_t* in, size_t n);
TTIFFDecoded TIFFDecodeOldStyleLZW(const uint8_t* in, size_t n, uint8_t* out, size_t cap);
// zlib or raw Deflate data (both TIFF codes use the zlib wrapper).
TTIFFDecoded TIFFDecodeDeflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap);
// PackBits, `rows` rows of rowBytes each; a run that would cross the end of a row is cut
// there and its rest dropped (rows are packed one at a time).
TTIFFDecoded TIFFDecodePackBits(const uint8_t* in, size_t n, uint8_t* out, size_t rowBytes, size_t rows);
// One row of PackBits: answers the input bytes taken; `written` is rowBytes unless the input
// ended first.
size_t TIFFDecodePackBitsRow(const uint8_t* in, size_t n, uint8_t* out, size_t rowBytes, size_t& written);

// Reverses the bit order of every byte (FillOrder 2 data).
void TIFFReverseBits(uint8_t* p, size_t n);
extern const uint8_t kTIFFBitReverse[256];
