#pragma once
// Lossless JPEG (the Huffman-coded lossless process with its seven predictors), decoded from
// a code stream held in memory.
#include <cstddef>
#include <cstdint>
#include <string>

struct TLvLosslessJPEGFrame {
  int Width = 0, Height = 0;
  int Components = 0;  // 1 or 3 are decoded
  int Precision = 0;   // 2 to 16 bits
  int Predictor = 0;   // 1 to 7
  int PointTransform = 0;
  int RestartInterval = 0;
};

class TLvLosslessJPEGDecoder {
 public:
  // Reads the markers up to the start of the scan. Answers false with the reason when the
  // stream is no lossless JPEG we decode.
  bool ReadHeaders(const uint8_t* data, size_t len, std::string& error);
  const TLvLosslessJPEGFrame& Frame() const { return frame_; }

  // Receives each decoded row, top first: Width x Components samples, interleaved, each the
  // reconstructed value shifted by the point transform.
  class RowSink {
   public:
    virtual ~RowSink() = default;
    virtual void Row(int y, const uint16_t* samples) = 0;
  };
  // Decodes the scan. Answers false with the reason when the data break or end early;
  // rowsDone then counts the rows delivered.
  bool Decode(RowSink& sink, int& rowsDone, std::string& error);

 public:
  struct HuffmanTable {
    bool Defined = false;
    // Codes of up to kFastBits bits: (length << 8 | symbol), 0 for longer or invalid codes.
    uint16_t Fast[1 << 9] = {};
    int32_t MaxCode[18] = {};  // largest code of each length, -1 for none
    int32_t ValOffset[18] = {};
    uint8_t Symbols[17] = {};
  };
 private:
  bool ReadHuffman(const uint8_t* p, size_t len, std::string& error);

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t scanStart_ = 0;
  TLvLosslessJPEGFrame frame_;
  HuffmanTable tables_[4];
  int componentTable_[3] = {0, 0, 0};
};
