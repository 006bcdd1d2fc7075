// Content detection: names the format of a stream from its first bytes.
//
// The tests and their order come from the format descriptors (formats/formats.cpp); each
// test here reads through a TLvDetectProbe and answers for one signature.
#include "detect.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "errors.h"
#include "formats.h"
#include "metadata/tiffifd.h"
#include "loaders.h"
#include "registry.h"
#include "services/heif.h"
#include "services/jxl.h"
#include "settings.h"

// ---- the probe

TLvDetectProbe::TLvDetectProbe(TLvStream& s) : s_(s) {
  start_ = s_.Position();
  int64_t size = s_.Size();
  size_ = size > start_ ? size - start_ : 0;
  head_.resize(static_cast<size_t>(std::min<int64_t>(size_, kHead)));
  int64_t got = head_.empty() ? 0 : s_.Read(head_.data(), static_cast<int64_t>(head_.size()));
  head_.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  s_.SetPosition(start_);
}

TLvDetectProbe::~TLvDetectProbe() {
  try {
    s_.SetPosition(start_);
  } catch (...) {
  }
}

bool TLvDetectProbe::Get(int64_t off, void* out, int64_t n) {
  if (off < 0 || n < 0 || off > size_ || n > size_ - off) return false;
  if (off + n <= static_cast<int64_t>(head_.size())) {
    std::memcpy(out, head_.data() + off, static_cast<size_t>(n));
    return true;
  }
  if (n <= kWindow) {
    // Later bytes come through a window, so that byte-by-byte scans stay cheap.
    if (off < winStart_ || off + n > winStart_ + static_cast<int64_t>(win_.size())) {
      win_.resize(static_cast<size_t>(std::min<int64_t>(kWindow, size_ - off)));
      s_.SetPosition(start_ + off);
      int64_t got = s_.Read(win_.data(), static_cast<int64_t>(win_.size()));
      s_.SetPosition(start_);
      win_.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
      winStart_ = off;
      if (off + n > winStart_ + static_cast<int64_t>(win_.size())) return false;
    }
    std::memcpy(out, win_.data() + (off - winStart_), static_cast<size_t>(n));
    return true;
  }
  s_.SetPosition(start_ + off);
  int64_t got = s_.Read(out, n);
  s_.SetPosition(start_);
  return got == n;
}

bool TLvDetectProbe::U16(int64_t off, bool bigEndian, uint32_t& v) {
  uint8_t b[2];
  if (!Get(off, b, 2)) return false;
  v = bigEndian ? (uint32_t(b[0]) << 8 | b[1]) : (uint32_t(b[1]) << 8 | b[0]);
  return true;
}

bool TLvDetectProbe::U32(int64_t off, bool bigEndian, uint32_t& v) {
  uint8_t b[4];
  if (!Get(off, b, 4)) return false;
  v = bigEndian ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
  return true;
}

bool TLvDetectProbe::U64(int64_t off, bool bigEndian, uint64_t& v) {
  uint32_t a, b;
  if (!U32(off, bigEndian, a) || !U32(off + 4, bigEndian, b)) return false;
  v = bigEndian ? (uint64_t(a) << 32 | b) : (uint64_t(b) << 32 | a);
  return true;
}

bool TLvDetectProbe::Equals(int64_t off, const char* text) {
  size_t n = std::strlen(text);
  uint8_t buf[32];
  if (n > sizeof buf || !Get(off, buf, static_cast<int64_t>(n))) return false;
  return std::memcmp(buf, text, n) == 0;
}

bool TLvDetectProbe::TextEquals(int n, const char* text) {
  uint8_t buf[16];
  if (n > static_cast<int>(sizeof buf) || !Get(0, buf, n)) return false;
  int len = 0;
  while (len < n && buf[len] != 0) ++len;
  return static_cast<size_t>(len) == std::strlen(text) && std::memcmp(buf, text, static_cast<size_t>(len)) == 0;
}

namespace {

// ---- the first TIFF directory, through the TIFF reader's own directory reader

// Directories larger than this are not real first directories.
constexpr uint64_t kMaxDirEntries = 4096;

// The first directory of "II"/"MM" data, read by the TIFF structure's own header and
// directory reader through a small buffer. With allowBig the 64-bit variant (version 43) is
// understood; the HD Photo check reads only the classic layout, whatever its version word.
// Offsets are relative to the probe's start.
class FirstDirectory {
 public:
  FirstDirectory(TLvDetectProbe& p, bool allowBig) : p_(p) { ok_ = Read(allowBig); }
  ~FirstDirectory() {
    ifd_.Stream = nullptr;
    stream_.reset();
    try {
      p_.Rewind();
    } catch (...) {
    }
  }
  FirstDirectory(const FirstDirectory&) = delete;
  FirstDirectory& operator=(const FirstDirectory&) = delete;

  bool Ok() const { return ok_; }
  bool Has(uint16_t tag) const { return ok_ && ifd_.FindTAG(tag) >= 0; }
  int Type(uint16_t tag) const { return ifd_.GetDataType(ifd_.FindTAG(tag)); }
  int64_t Count(uint16_t tag) const { return ifd_.GetDataNum(ifd_.FindTAG(tag)); }
  int64_t Value(uint16_t tag) { return ifd_.ReadInteger(tag, 0, 0); }

 private:
  bool Read(bool allowBig) {
    p_.Rewind();
    stream_ = std::make_unique<TLvBufferedReadStream>(p_.Stream(), 1024, true);
    ifd_.Stream = stream_.get();
    ifd_.StreamBase = 0;
    ifd_.CountDirectories = false;
    uint64_t offset;
    if (!ifd_.ReadHeader(offset, allowBig)) return false;
    // The entry count bounds what the directory reader would take in.
    const bool big = ifd_.IsBigTIFF, be = !ifd_.LittleEndian;
    const int64_t at = static_cast<int64_t>(offset);
    uint64_t count;
    if (big) {
      if (!p_.U64(at, be, count)) return false;
    } else {
      uint32_t c;
      if (!p_.U16(at, be, c)) return false;
      count = c;
    }
    const int64_t entries = at + (big ? 8 : 2);
    if (count > kMaxDirEntries || static_cast<int64_t>(count) * (big ? 20 : 12) > p_.Size() - entries) return false;
    if (count == 0) return true;  // an empty first directory holds no picture
    int pages = 0;
    return ifd_.ReadIFD(0, offset, pages);
  }

  TLvDetectProbe& p_;
  std::unique_ptr<TLvBufferedReadStream> stream_;
  TLvTIFFIFDReader ifd_;
  bool ok_ = false;
};

bool RawCameraLike(FirstDirectory& d) {
  if (!d.Ok()) return false;
  if (d.Has(50706) && d.Type(50706) == 1 && d.Count(50706) == 4) return true;
  if (d.Has(262) && d.Type(262) == 3 && d.Count(262) == 1) {
    int64_t v = d.Value(262);
    if (v == 32803 || v == 34892) return true;
  }
  if (d.Has(330) && d.Has(37398) && d.Has(256) && d.Has(257) && d.Value(256) < 200 && d.Value(257) < 200)
    return true;
  return false;
}

// A picture-holding first directory of a file that is neither raw-camera-like nor DICOM.
bool PlainTIFFStructure(TLvDetectProbe& p) {
  if (p.Size() <= 20) return false;
  FirstDirectory d(p, true);
  if (!d.Has(256) || !d.Has(257)) return false;
  return !RawCameraLike(d) && !lvdetect::DICOMPreamble(p);
}

// The icon (type 1) and cursor (type 2) directories.
bool IconOrCursorDirectory(TLvDetectProbe& p, uint32_t type) {
  if (p.Size() < 23) return false;
  uint32_t reserved, t, count;
  if (!p.U16(0, false, reserved) || !p.U16(2, false, t) || !p.U16(4, false, count)) return false;
  if (reserved != 0 || t != type || count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t e = 6 + int64_t(i) * 16;
    uint8_t res;
    uint32_t size, offset;
    if (!p.Byte(e + 3, res) || !p.U32(e + 8, false, size) || !p.U32(e + 12, false, offset)) return false;
    if (res != 0 || size == 0 || offset < static_cast<uint64_t>(e + 16)) return false;
  }
  return true;
}

// The camera RAW engine is LibRaw. It is asked about the stream's bytes (at most
// kRawProbeLimit of them); files it only recognises by their exact byte count (headerless
// dumps of some cameras) are not taken: such a match says nothing about the content, and
// headerless pixel data of other kinds would be taken for RAW.
constexpr int64_t kRawProbeLimit = int64_t(64) << 20;

bool LibRawIdentifies(const std::vector<uint8_t>& bytes, size_t n) {
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  return raw->open_buffer(const_cast<uint8_t*>(bytes.data()), n) == LIBRAW_SUCCESS;
}

}  // namespace

// ---- the content tests

namespace lvdetect {

bool JFIFStreamTag(TLvDetectProbe& p) { return p.Size() > 12 && p.TextEquals(5, "JFIF"); }
bool PCX2StreamTag(TLvDetectProbe& p) { return p.Size() > 12 && p.TextEquals(5, "PCX2"); }
bool PCXStreamTag(TLvDetectProbe& p) { return p.Size() > 4 && p.TextEquals(4, "PCX"); }
bool TIFFStreamTag(TLvDetectProbe& p) { return p.Size() > 12 && p.TextEquals(5, "TIFF"); }

bool GIFSignature(TLvDetectProbe& p) { return p.Size() > 13 && p.Equals(0, "GIF"); }

bool PCXHeader(TLvDetectProbe& p) {
  uint8_t b[2];
  return p.Size() > 128 && p.Get(0, b, 2) && b[0] == 10 && b[1] <= 5;
}

bool HDPhotoDirectory(TLvDetectProbe& p) {
  if (p.Size() <= 8 || !p.Equals(0, "II")) return false;
  FirstDirectory d(p, false);
  for (uint16_t tag : {0xBC80, 0xBC81, 0xBC01, 0xBCC0, 0xBCC1})
    if (!d.Has(tag)) return false;
  return true;
}

bool TIFFStructure(TLvDetectProbe& p) { return PlainTIFFStructure(p) && !MakerSignature(p); }
bool TIFFStructureWithMakerSignature(TLvDetectProbe& p) { return PlainTIFFStructure(p) && MakerSignature(p); }

// The PNG engines compare the first four signature bytes.
bool PNGSignature(TLvDetectProbe& p) { return p.Size() > 8 && p.Equals(0, "\x89PNG"); }

bool DICOMPreamble(TLvDetectProbe& p) { return p.Equals(128, "DICM"); }

bool IconDirectory(TLvDetectProbe& p) { return IconOrCursorDirectory(p, 1); }
bool CursorDirectory(TLvDetectProbe& p) { return IconOrCursorDirectory(p, 2); }

bool TGAHeader(TLvDetectProbe& p) {
  uint8_t h[18];
  if (!p.Get(0, h, 18)) return false;
  uint8_t type = h[2], depth = h[16], cmap = h[1];
  int w = h[12] | (h[13] << 8), hh = h[14] | (h[15] << 8);
  bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk && cmap <= 1 && w != 0 && hh != 0;
}

// Header tokens of the portable pixmaps: runs of letters and digits; "#" met between
// tokens starts a comment up to the end of the line.
bool PXMHeader(TLvDetectProbe& p) {
  if (p.Size() <= 2) return false;
  uint8_t m[2];
  if (!p.Get(0, m, 2) || m[0] != 'P' || m[1] < '1' || m[1] > '6') return false;
  int64_t pos = 0;
  auto next = [&](uint8_t& c) { return p.Byte(pos++, c); };
  auto alnum = [](uint8_t c) { return std::isalnum(c) != 0 && c < 128; };
  std::string tokens[3];
  for (int t = 0; t < 3; ++t) {
    uint8_t c;
    // Find the start of the next token.
    for (;;) {
      if (!next(c)) return false;
      if (c == '#') {
        do {
          if (!next(c)) return false;
        } while (c != '\n' && c != '\r');
        continue;
      }
      if (alnum(c)) break;
    }
    std::string tok(1, static_cast<char>(c));
    while (p.Byte(pos, c) && alnum(c)) {
      if (tok.size() < 16) tok += static_cast<char>(c);
      else tok = "x";  // longer than any number: not a number
      ++pos;
    }
    tokens[t] = tok;
  }
  if (tokens[0].size() != 2 || tokens[0][0] != 'P' || tokens[0][1] < '1' || tokens[0][1] > '6') return false;
  auto number = [](const std::string& s) -> int64_t {
    if (s.empty() || s.size() > 10) return -1;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v > 2147483647 ? -1 : v;
  };
  return number(tokens[1]) > 0 && number(tokens[2]) > 0;
}

bool JP2Signature(TLvDetectProbe& p) {
  uint32_t a, b, c;
  return p.U32(0, true, a) && p.U32(4, true, b) && p.U32(8, true, c) && a == 12 && b == 0x6A502020 && c == 0x0D0A870A;
}

bool J2KSignature(TLvDetectProbe& p) {
  uint32_t a, b;
  return p.U16(0, true, a) && p.U16(2, true, b) && a == 0xFF4F && b == 0xFF51;
}

bool AVIRiff(TLvDetectProbe& p) { return p.Equals(0, "RIFF") && p.Equals(8, "AVI "); }

bool DCXDirectory(TLvDetectProbe& p) {
  // The DCX signature, then a table of at most 1024 page offsets ending at a zero, as the
  // DCX reader walks it.
  constexpr uint32_t kDCXMagic = 0x3ADE68B1;
  constexpr int kDCXMaxPages = 1024;
  uint32_t magic;
  if (!p.U32(0, false, magic) || magic != kDCXMagic) return false;
  for (int i = 0; i < kDCXMaxPages; ++i) {
    uint32_t off;
    if (!p.U32(4 + int64_t(i) * 4, false, off)) return false;
    if (off == 0) break;
    if (off >= static_cast<uint64_t>(p.Size())) return false;
  }
  return true;
}

bool WMFHeader(TLvDetectProbe& p) {
  uint32_t key;
  if (!p.U32(0, false, key)) return false;
  int64_t h = key == 0x9AC6CDD7u ? 22 : 0;
  uint32_t a, b, c;
  return p.U16(h, false, a) && p.U16(h + 2, false, b) && p.U16(h + 16, false, c) && a == 1 && b == 9 && c == 0;
}

bool EMFHeader(TLvDetectProbe& p) {
  uint32_t a, b;
  return p.U32(0, false, a) && p.U32(40, false, b) && a == 1 && b == 0x464D4520u;
}

bool PSDHeader(TLvDetectProbe& p) {
  if (!p.Equals(0, "8BPS")) return false;
  uint32_t version, channels, depth, mode;
  if (!p.U16(4, true, version) || !p.U16(12, true, channels) || !p.U16(22, true, depth) || !p.U16(24, true, mode))
    return false;
  return (version == 1 || version == 2) && channels >= 1 && channels <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode <= 9;
}

bool LayerFile(TLvDetectProbe& p) {
  uint32_t n;
  return p.Equals(0, "LORVANELAYERS") && p.U32(21, false, n) && static_cast<int32_t>(n) > 0;
}

bool MakerSignature(TLvDetectProbe& p) {
  if (p.Size() <= 16) return false;
  uint8_t b[16];
  if (!p.Get(0, b, 16)) return false;
  bool mmii = (b[0] == 'M' && b[1] == 'M') || (b[0] == 'I' && b[1] == 'I');
  if (mmii && ((b[2] == 'R' && b[3] == 'O') || (b[2] == 'O' && b[3] == 'R') || (b[2] == 'R' && b[3] == 'S')))
    return true;
  if (std::memcmp(b, "FUJIFILM", 8) == 0) return true;
  if (b[1] == 'M' && b[2] == 'R' && b[3] == 'M') return true;
  if (mmii && b[8] == 'C' && b[9] == 'R') return true;
  if (mmii && b[6] == 'H' && b[11] == 'C' && b[12] == 'D' && b[13] == 'R') return true;
  return false;
}

bool JPEGMarkerScan(TLvDetectProbe& p) {
  if (MakerSignature(p)) return false;
  uint8_t b[152];
  int64_t n = std::min<int64_t>(p.Size(), 152);
  if (n < 3 || !p.Get(0, b, n)) return false;
  for (int64_t i = 0; i + 2 < n && i < 150; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return true;
  return false;
}

bool BMPSignature(TLvDetectProbe& p) { return p.Size() > 14 && p.Equals(0, "BM"); }

bool CameraRawEngine(TLvDetectProbe& p) { return IsRAWStream(p.Stream()); }

// The PDF library is linked in.
bool PDFSignature(TLvDetectProbe& p) { return p.Equals(0, "%PDF-"); }

bool SVGText(TLvDetectProbe& p) {
  uint8_t b[500];
  int64_t n = std::min<int64_t>(p.Size(), 500);
  if (n < 4 || !p.Get(0, b, n)) return false;
  for (int64_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(b + i, "<svg", 4) == 0) return true;
  return false;
}

bool WebPRiff(TLvDetectProbe& p) {
  return FindFormatLoader(ioWEBP) != nullptr && p.Equals(0, "RIFF") && p.Equals(8, "WEBP");
}

bool HEIFBrands(TLvDetectProbe& p) { return FindFormatLoader(ioHEIF) != nullptr && IsHEIFStream(p.Stream()); }

bool JXLSignature(TLvDetectProbe& p) { return FindFormatLoader(ioJXL) != nullptr && IsJXLStream(p.Stream()); }

bool ArchiveSignature(TLvDetectProbe& p) { return FileFormatInfoByType(ioARCHIVE) != nullptr && p.Equals(0, "PK"); }

}  // namespace lvdetect

// ---- the public tests and the detection

bool IsRAWStream(TLvStream& Stream) {
  int64_t start = Stream.Position();
  int64_t avail = Stream.Size() - start;
  if (avail <= 16) return false;
  int64_t n = std::min(avail, kRawProbeLimit);
  std::vector<uint8_t> bytes;
  bool yes = false;
  try {
    bytes.resize(static_cast<size_t>(n) + 1, 0);
    Stream.SetPosition(start);
    int64_t got = Stream.Read(bytes.data(), n);
    if (got == n) {
      // A header-based answer does not depend on one more trailing byte; a match by exact
      // byte count does.
      yes = LibRawIdentifies(bytes, static_cast<size_t>(n)) &&
            LibRawIdentifies(bytes, static_cast<size_t>(n) + 1);
    }
  } catch (...) {
    yes = false;
  }
  Stream.SetPosition(start);
  return yes;
}

namespace {
template <bool (*Test)(TLvDetectProbe&)>
bool OnStream(TLvStream& Stream) {
  TLvDetectProbe p(Stream);
  return Test(p);
}
}  // namespace

bool IsTGAStream(TLvStream& Stream) { return OnStream<lvdetect::TGAHeader>(Stream); }
bool IsPXMStream(TLvStream& Stream) { return OnStream<lvdetect::PXMHeader>(Stream); }
bool IsJP2Stream(TLvStream& Stream) { return OnStream<lvdetect::JP2Signature>(Stream); }
bool IsJ2KStream(TLvStream& Stream) { return OnStream<lvdetect::J2KSignature>(Stream); }
bool IsDCXStream(TLvStream& Stream) { return OnStream<lvdetect::DCXDirectory>(Stream); }
bool IsPSDStream(TLvStream& Stream) { return OnStream<lvdetect::PSDHeader>(Stream); }

namespace {

// One step of the detection: a descriptor's content test, or (with no test) the step that
// asks the formats added to the registry at run time.
struct DetectStep {
  int Rank;
  TIOFileType Code;
  TLvContentTestFn Test;
};

// Formats added at run time are asked between the BMP signature and the camera RAW engine.
constexpr int kAddedFormatsRank = 2600;

const std::vector<DetectStep>& DetectSteps() {
  static const std::vector<DetectStep> steps = [] {
    std::vector<DetectStep> s;
    for (const TLvFormatDescriptor* d : LvFormatDescriptors())
      for (const TLvContentTest& t : d->Tests)
        if (t.Test) s.push_back({t.Rank, d->FileType, t.Test});
    s.push_back({kAddedFormatsRank, ioUnknown, nullptr});
    std::stable_sort(s.begin(), s.end(), [](const DetectStep& a, const DetectStep& b) { return a.Rank < b.Rank; });
    return s;
  }();
  return steps;
}

bool AddedFormatTests(TLvDetectProbe& p, TIOFileType& found) {
  for (int i = 0; i < GetFileFormatCount(); ++i) {
    const TLvFileFormatInfo* f = GetFileFormat(i);
    if (!f || !f->TryFunction) continue;
    bool yes = false;
    try {
      yes = f->TryFunction(p.Stream(), f->FileType);
    } catch (...) {
      yes = false;
    }
    p.Rewind();
    if (yes) {
      found = f->FileType;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<TIOFileType> LvDetectionOrder() {
  std::vector<TIOFileType> order;
  for (const DetectStep& s : DetectSteps()) order.push_back(s.Code);
  return order;
}

TIOFileType DetectStreamFormat(TLvStream& Stream) {
  std::unique_ptr<TLvDetectProbe> probe;
  try {
    probe = std::make_unique<TLvDetectProbe>(Stream);
  } catch (...) {
    return ioUnknown;
  }
  TLvDetectProbe& p = *probe;
  // Each test runs on its own: an error while one reads fails that test.
  auto run = [&](auto&& f) -> bool {
    bool r = false;
    try {
      r = f();
    } catch (...) {
      r = false;
    }
    try {
      p.Rewind();
    } catch (...) {
    }
    return r;
  };
  for (const DetectStep& s : DetectSteps()) {
    if (s.Test) {
      if (run([&] { return s.Test(p); })) return s.Code;
    } else {
      TIOFileType found = ioUnknown;
      if (run([&] { return AddedFormatTests(p, found); })) return found;
    }
  }
  return ioUnknown;
}
