// JPEG 2000 frames go to the JPEG 2000 reader's code-stream decoder, which keeps the samples'
// stored values so that the window sees the same numbers as for uncompressed data.
#include "../jpeg2000.h"

#include "codecs.h"
#include "context.h"

bool DicomDecodeJPEG2000(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out,
                         std::string& error) {
  TLvJ2000DecodeOptions o;
  o.StoredValues = true;
  TLvJ2000DecodeResult r;
  if (!DecodeJ2000Memory(data, len, out.Bitmap, ctx.Progress, o, &r)) {
    error = "The JPEG 2000 code stream could not be decoded";
    return false;
  }
  // The code stream's own precision is the one its samples have.
  if (r.BitsPerSample > 0 && r.Components == 1) ctx.BitsStored = r.BitsPerSample;
  return true;
}
