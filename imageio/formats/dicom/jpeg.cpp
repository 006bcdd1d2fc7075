// Frames in the JPEG processes that the JPEG reader decodes (8-bit samples), and the marker
// scan that tells them from the 12-bit ones.
#include "../jpeg.h"

#include "../../params.h"
#include "codecs.h"
#include "context.h"

// Walks the marker segments from the start-of-image marker up to the first frame header and reads
// it. Returns false, with info left unwritten, if a scan, the end of image or the end of the data
// comes first.
bool DicomJPEGFrameInfo(const uint8_t* d, size_t len, TLvJPEGFrameInfo& info) {
  size_t i = 0;
  while (i + 1 < len && !(d[i] == 0xFF && d[i + 1] == 0xD8)) ++i;  // a few fill bytes may come first
  // Without a start marker i ends past len here, so the loop below is skipped.
  i += 2;
  while (i + 4 < len) {
    if (d[i] != 0xFF) return false;
    const uint8_t m = d[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      i += 2;
      continue;
    }
    const size_t segLen = size_t(d[i + 2]) << 8 | d[i + 3];
    // C4, C8 and CC lie in the frame header range but mark other segments.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 9 >= len) return false;
      info.Precision = d[i + 4];
      info.Height = d[i + 5] << 8 | d[i + 6];
      info.Width = d[i + 7] << 8 | d[i + 8];
      info.Components = d[i + 9];
      return true;
    }
    if (m == 0xDA || m == 0xD9 || segLen < 2) return false;
    // segLen counts its own two bytes but not the two of the marker.
    i += 2 + segLen;
  }
  return false;
}

// Gives 0 when no frame header is found.
int DicomJPEGPrecision(const uint8_t* d, size_t len) {
  TLvJPEGFrameInfo info;
  return DicomJPEGFrameInfo(d, len, info) ? info.Precision : 0;
}

bool DicomDecodeJPEG8(const uint8_t* data, size_t len, TDicomReadContext& ctx, TLvDicomDecoded& out,
                      std::string& error) {
  TLvReadOnlyMemoryStream s(data, int64_t(len));
  TIOParams tmp;
  TLvJPEGReadOptions o;
  o.NativePixelFormat = true;
  o.ReadMetadata = false;
  std::string msg;
  o.ErrorMessage = &msg;
  ReadJPEGStream(s, nullptr, &out.Bitmap, false, nullptr, tmp, ctx.Progress, o);
  // The reader's return value is not used: a bitmap without an abort is success, even if a message
  // was left.
  if (ctx.Progress.IsAborting() || out.Bitmap.IsEmpty()) {
    error = msg.empty() ? "The JPEG frame could not be decoded" : msg;
    return false;
  }
  return true;
}
