#pragma once
// The decoders of compressed frames. Each fills the container from one frame's code stream
// and answers false with the reason when it cannot.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../../bitmap.h"

struct TDicomReadContext;

struct TLvDicomDecoded {
  explicit TLvDicomDecoded(TLvBitmap& bitmap) : Bitmap(bitmap) {}
  TLvBitmap& Bitmap;
  int RowsDone = 0;          // rows holding decoded data when a decoder stopped early
  bool IsYBR = false;        // colour rows hold Y, Cb, Cr still
  bool Unsupported = false;  // the failure is a missing decoder or variant, not bad data
};

struct TLvJPEGFrameInfo {
  int Precision = 0, Width = 0, Height = 0, Components = 0;
};
// The JPEG frame header in the stream; false when there is none.
bool DicomJPEGFrameInfo(const uint8_t* data, size_t len, TLvJPEGFrameInfo& info);
// The sample precision of the JPEG frame header in the stream; 0 when there is none.
int DicomJPEGPrecision(const uint8_t* data, size_t len);

// Baseline and extended JPEG of 8-bit samples, through the JPEG reader.
bool DicomDecodeJPEG8(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out, std::string& error);
// Extended JPEG of 12-bit samples.
bool DicomDecodeJPEG12(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out, std::string& error);
// Lossless JPEG (process 14), our own decoder.
bool DicomDecodeLossless(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out, std::string& error);
// JPEG-LS, lossless and near-lossless.
bool DicomDecodeJPEGLS(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out, std::string& error);
// JPEG 2000 code streams.
bool DicomDecodeJPEG2000(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out, std::string& error);
