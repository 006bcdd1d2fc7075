/*
 * Refuses three kinds of JPEG pixel data. Each function ignores its input, sets out.Unsupported
 * with a reason and returns false, which lets a caller tell an unsupported format from damaged
 * data.
 */
#include "codecs.h"
#include "context.h"

bool DicomDecodeJPEG12(const uint8_t*, size_t, TDicomReadContext&, TLvDicomDecoded& out, std::string& error) {
  out.Unsupported = true;
  error = "12-bit JPEG pixel data are not decoded yet";
  return false;
}
bool DicomDecodeLossless(const uint8_t*, size_t, TDicomReadContext&, TLvDicomDecoded& out, std::string& error) {
  out.Unsupported = true;
  error = "Lossless JPEG pixel data are not decoded yet";
  return false;
}
bool DicomDecodeJPEGLS(const uint8_t*, size_t, TDicomReadContext&, TLvDicomDecoded& out, std::string& error) {
  out.Unsupported = true;
  error = "JPEG-LS pixel data are not decoded yet";
  return false;
}
