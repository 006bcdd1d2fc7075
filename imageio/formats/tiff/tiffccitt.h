#pragma once
// Our decoder of the ITU-T T.4 and T.6 fax codings, as TIFF compressions 2 (modified
// Huffman, rows byte-aligned), 3 (T.4, one- or two-dimensional by bit 0 of T4Options) and
// 4 (T.6). Rows come out packed, most significant bit first, 1 = white.
#include <cstddef>
#include <cstdint>

struct TTIFFFaxParams {
  int Compression = 4;  // 2, 3 or 4
  int T4Options = 0;    // bit 0: two-dimensional; for compression 4, bit 2 says EOLs may stand in the data
  int FillOrder = 1;    // 2: the bits of each byte run least significant first
  int Width = 0;
};

struct TTIFFFaxResult {
  int rows = 0;  // rows decoded before the data ended (damaged rows are resynchronised, not counted short)
};

// Decodes `rows` rows of Width pixels into out (rows x rowBytes; rowBytes >= ceil(Width / 8)).
// Never reads outside data[0, n) nor writes outside out; rows the data do not reach are white.
TTIFFFaxResult TIFFDecodeFax(const TTIFFFaxParams& params, const uint8_t* data, size_t n, uint8_t* out,
                             size_t rowBytes, int rows);
