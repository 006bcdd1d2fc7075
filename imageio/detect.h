#pragma once
// Content detection: the probe every content test reads through, and the content tests of
// the built-in formats. The descriptors (formats/formats.cpp) give each test its place in
// the detection order; DetectStreamFormat (registry.h) runs them.
#include <cstdint>
#include <vector>

#include "stream.h"

// Caches the first bytes of a stream and answers false for bytes the stream does not hold;
// a stream too short for one test fails that test only, so small files (a 1 x 1 bitmap is
// 58 bytes) still reach the tests that fit them. Offsets are from the stream's position at
// creation, where the probe leaves the stream.
class TLvDetectProbe {
 public:
  explicit TLvDetectProbe(TLvStream& s);
  ~TLvDetectProbe();
  TLvDetectProbe(const TLvDetectProbe&) = delete;
  TLvDetectProbe& operator=(const TLvDetectProbe&) = delete;

  // Bytes available from the detection's starting position.
  int64_t Size() const { return size_; }
  TLvStream& Stream() { return s_; }
  int64_t Start() const { return start_; }
  void Rewind() { s_.SetPosition(start_); }

  // Copies n bytes at offset off; false when the stream does not hold them all.
  bool Get(int64_t off, void* out, int64_t n);
  bool Byte(int64_t off, uint8_t& v) { return Get(off, &v, 1); }
  bool U16(int64_t off, bool bigEndian, uint32_t& v);
  bool U32(int64_t off, bool bigEndian, uint32_t& v);
  bool U64(int64_t off, bool bigEndian, uint64_t& v);
  // The bytes at off equal text (without its terminating zero).
  bool Equals(int64_t off, const char* text);
  // The first n bytes read as characters up to the first zero byte equal text.
  bool TextEquals(int n, const char* text);

 private:
  static constexpr int64_t kHead = 1024;
  static constexpr int64_t kWindow = 4096;
  TLvStream& s_;
  int64_t start_ = 0;
  int64_t size_ = 0;
  std::vector<uint8_t> head_;
  std::vector<uint8_t> win_;
  int64_t winStart_ = 0;
};

// The content tests of the built-in formats, one a format signature.
namespace lvdetect {
// The short tags our own stream writer puts in front of image data.
bool JFIFStreamTag(TLvDetectProbe& p);
bool PCX2StreamTag(TLvDetectProbe& p);
bool PCXStreamTag(TLvDetectProbe& p);
bool TIFFStreamTag(TLvDetectProbe& p);

bool GIFSignature(TLvDetectProbe& p);
bool PCXHeader(TLvDetectProbe& p);
bool HDPhotoDirectory(TLvDetectProbe& p);
// A TIFF container whose first directory holds a picture and that is neither raw-camera-like
// nor DICOM; the first without a maker signature (TIFF), the second with one (camera RAW).
bool TIFFStructure(TLvDetectProbe& p);
bool TIFFStructureWithMakerSignature(TLvDetectProbe& p);
bool PNGSignature(TLvDetectProbe& p);
bool DICOMPreamble(TLvDetectProbe& p);
bool IconDirectory(TLvDetectProbe& p);
bool CursorDirectory(TLvDetectProbe& p);
bool TGAHeader(TLvDetectProbe& p);
bool PXMHeader(TLvDetectProbe& p);
bool JP2Signature(TLvDetectProbe& p);
bool J2KSignature(TLvDetectProbe& p);
bool AVIRiff(TLvDetectProbe& p);
bool DCXDirectory(TLvDetectProbe& p);
bool WMFHeader(TLvDetectProbe& p);
bool EMFHeader(TLvDetectProbe& p);
bool PSDHeader(TLvDetectProbe& p);
bool LayerFile(TLvDetectProbe& p);
// The maker signatures of camera RAW files on the first 16 bytes.
bool MakerSignature(TLvDetectProbe& p);
// 0xFF 0xD8 0xFF in the first 152 bytes, unless a maker signature keeps the scan away (RAW
// files often hold JPEG previews near their start; the RAW engine decides further down).
bool JPEGMarkerScan(TLvDetectProbe& p);
bool BMPSignature(TLvDetectProbe& p);
bool CameraRawEngine(TLvDetectProbe& p);
bool PDFSignature(TLvDetectProbe& p);
bool SVGText(TLvDetectProbe& p);
// Only while a WebP reader is built.
bool WebPRiff(TLvDetectProbe& p);
// Only while a HEIF reader is built: an ISO base-media file whose brands name HEIF or AVIF.
bool HEIFBrands(TLvDetectProbe& p);
// Only while a JPEG XL reader is built: a code stream or its container.
bool JXLSignature(TLvDetectProbe& p);
// Only while an archive format is registered.
bool ArchiveSignature(TLvDetectProbe& p);
}  // namespace lvdetect
