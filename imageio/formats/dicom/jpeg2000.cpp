// JPEG 2000 frames go to the JPEG 2000 reader's code-stream decoder.
#include "codecs.h"
#include "context.h"

bool DicomDecodeJPEG2000(const uint8_t*, size_t, TDicomReadContext&, TLvDicomDecoded& out, std::string& error) {
  // The JPEG 2000 reader is not part of this build yet.
  out.Unsupported = true;
  error = "JPEG 2000 pixel data need the JPEG 2000 reader, which this build lacks";
  return false;
}
