// Content detection: names the format of a stream from its first bytes.
//
// Every test reads through a Probe, which caches the first bytes of the stream and answers
// false for bytes the stream does not hold; a stream too short for one test fails that test
// only, so small files (a 1 x 1 bitmap is 58 bytes) still reach the tests that fit them.
#include <libraw/libraw.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "errors.h"
#include "loaders.h"
#include "registry.h"
#include "settings.h"
#include "services/heif.h"

namespace {

class Probe {
 public:
  explicit Probe(TLvStream& s) : s_(s) {
    start_ = s_.Position();
    int64_t size = s_.Size();
    size_ = size > start_ ? size - start_ : 0;
    head_.resize(static_cast<size_t>(std::min<int64_t>(size_, kHead)));
    int64_t got = head_.empty() ? 0 : s_.Read(head_.data(), static_cast<int64_t>(head_.size()));
    head_.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    s_.SetPosition(start_);
  }
  ~Probe() {
    try {
      s_.SetPosition(start_);
    } catch (...) {
    }
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Bytes available from the detection's starting position.
  int64_t Size() const { return size_; }
  TLvStream& Stream() { return s_; }
  int64_t Start() const { return start_; }

  // Copies n bytes at offset off; false when the stream does not hold them all.
  bool Get(int64_t off, void* out, int64_t n) {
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
  bool Byte(int64_t off, uint8_t& v) { return Get(off, &v, 1); }
  bool U16(int64_t off, bool bigEndian, uint32_t& v) {
    uint8_t b[2];
    if (!Get(off, b, 2)) return false;
    v = bigEndian ? (uint32_t(b[0]) << 8 | b[1]) : (uint32_t(b[1]) << 8 | b[0]);
    return true;
  }
  bool U32(int64_t off, bool bigEndian, uint32_t& v) {
    uint8_t b[4];
    if (!Get(off, b, 4)) return false;
    v = bigEndian ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                  : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
    return true;
  }
  bool U64(int64_t off, bool bigEndian, uint64_t& v) {
    uint32_t a, b;
    if (!U32(off, bigEndian, a) || !U32(off + 4, bigEndian, b)) return false;
    v = bigEndian ? (uint64_t(a) << 32 | b) : (uint64_t(b) << 32 | a);
    return true;
  }
  bool Equals(int64_t off, const char* text) {
    size_t n = std::strlen(text);
    uint8_t buf[32];
    if (n > sizeof buf || !Get(off, buf, static_cast<int64_t>(n))) return false;
    return std::memcmp(buf, text, n) == 0;
  }
  // The first n bytes read as characters up to the first zero byte equal text.
  bool TextEquals(int n, const char* text) {
    uint8_t buf[16];
    if (n > static_cast<int>(sizeof buf) || !Get(0, buf, n)) return false;
    int len = 0;
    while (len < n && buf[len] != 0) ++len;
    return static_cast<size_t>(len) == std::strlen(text) && std::memcmp(buf, text, static_cast<size_t>(len)) == 0;
  }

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

// ---- TIFF directory peek

struct TiffEntry {
  uint32_t tag = 0, type = 0;
  uint64_t count = 0;
  uint64_t value = 0;  // the first value when it fits in the entry, else the offset
};

struct TiffDir {
  bool ok = false;
  bool bigEndian = false;
  std::vector<TiffEntry> entries;
  const TiffEntry* Find(uint32_t tag) const {
    for (const auto& e : entries)
      if (e.tag == tag) return &e;
    return nullptr;
  }
};

// Directories larger than this are not real first directories.
constexpr uint64_t kMaxDirEntries = 4096;

// Reads the first directory of "II"/"MM" data. With allowBig the 64-bit variant (version
// 43) is understood; the HD Photo check reads only the classic layout.
TiffDir ReadFirstDirectory(Probe& p, bool allowBig) {
  TiffDir d;
  uint8_t bo[2];
  if (!p.Get(0, bo, 2)) return d;
  if (bo[0] == 'I' && bo[1] == 'I') d.bigEndian = false;
  else if (bo[0] == 'M' && bo[1] == 'M') d.bigEndian = true;
  else return d;
  bool be = d.bigEndian;
  uint32_t version;
  if (!p.U16(2, be, version)) return d;
  bool big = allowBig && version == 43;
  uint64_t offset;
  if (big) {
    uint32_t w1, w2;
    if (!p.U16(4, be, w1) || !p.U16(6, be, w2) || w1 != 8 || w2 != 0) return d;
    if (!p.U64(8, be, offset)) return d;
  } else {
    uint32_t o;
    if (!p.U32(4, be, o)) return d;
    offset = o;
  }
  if (offset == 0 || offset >= static_cast<uint64_t>(p.Size())) return d;
  uint64_t count;
  int64_t entrySize = big ? 20 : 12;
  int64_t pos = static_cast<int64_t>(offset);
  if (big) {
    if (!p.U64(pos, be, count)) return d;
    pos += 8;
  } else {
    uint32_t c;
    if (!p.U16(pos, be, c)) return d;
    count = c;
    pos += 2;
  }
  if (count > kMaxDirEntries) return d;
  int64_t bytes = static_cast<int64_t>(count) * entrySize;
  if (bytes > p.Size() - pos) return d;
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  if (bytes > 0 && !p.Get(pos, raw.data(), bytes)) return d;
  auto rd16 = [be](const uint8_t* b) { return be ? (uint32_t(b[0]) << 8 | b[1]) : (uint32_t(b[1]) << 8 | b[0]); };
  auto rd32 = [be](const uint8_t* b) {
    return be ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
              : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
  };
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = raw.data() + i * static_cast<uint64_t>(entrySize);
    TiffEntry t;
    t.tag = rd16(e);
    t.type = rd16(e + 2);
    const uint8_t* v;
    if (big) {
      t.count = be ? (uint64_t(rd32(e + 4)) << 32 | rd32(e + 8)) : (uint64_t(rd32(e + 8)) << 32 | rd32(e + 4));
      v = e + 12;
    } else {
      t.count = rd32(e + 4);
      v = e + 8;
    }
    // Shorts sit at the start of the value field; longs fill it.
    t.value = (t.type == 3 || t.type == 8) ? rd16(v) : (t.type == 1 || t.type == 6 || t.type == 7 || t.type == 2) ? v[0] : rd32(v);
    d.entries.push_back(t);
  }
  d.ok = true;
  return d;
}

bool IsHDPhoto(Probe& p) {
  if (p.Size() <= 8 || !p.Equals(0, "II")) return false;
  TiffDir d = ReadFirstDirectory(p, false);
  if (!d.ok) return false;
  for (uint32_t tag : {0xBC80u, 0xBC81u, 0xBC01u, 0xBCC0u, 0xBCC1u})
    if (!d.Find(tag)) return false;
  return true;
}

bool IsDicomPreamble(Probe& p) { return p.Equals(128, "DICM"); }

bool IsRawCameraLike(const TiffDir& d) {
  if (!d.ok) return false;
  if (const TiffEntry* e = d.Find(50706); e && e->type == 1 && e->count == 4) return true;
  if (const TiffEntry* e = d.Find(262); e && e->type == 3 && e->count == 1 && (e->value == 32803 || e->value == 34892))
    return true;
  if (d.Find(330) && d.Find(37398)) {
    const TiffEntry* w = d.Find(256);
    const TiffEntry* h = d.Find(257);
    if (w && h && w->value < 200 && h->value < 200) return true;
  }
  return false;
}

bool MakerSignature(Probe& p) {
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

// 0 when not TIFF by structure, else 1 or 20 (a TIFF container with a maker signature).
TIOFileType TiffStructure(Probe& p) {
  if (p.Size() <= 20) return ioUnknown;
  TiffDir d = ReadFirstDirectory(p, true);
  if (!d.ok || !d.Find(256) || !d.Find(257)) return ioUnknown;
  if (IsRawCameraLike(d) || IsDicomPreamble(p)) return ioUnknown;
  return MakerSignature(p) ? ioRAW : ioTIFF;
}

// The icon (type 1) and cursor (type 2) directories.
bool IconDirectory(Probe& p, uint32_t type) {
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

bool TGAHeader(Probe& p) {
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
bool PXMHeader(Probe& p) {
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

bool JP2Signature(Probe& p) {
  uint32_t a, b, c;
  return p.U32(0, true, a) && p.U32(4, true, b) && p.U32(8, true, c) && a == 12 && b == 0x6A502020 && c == 0x0D0A870A;
}

bool J2KSignature(Probe& p) {
  uint32_t a, b;
  return p.U16(0, true, a) && p.U16(2, true, b) && a == 0xFF4F && b == 0xFF51;
}

bool DCXDirectory(Probe& p) {
  uint32_t magic;
  if (!p.U32(0, false, magic) || magic != 987654321u) return false;
  for (int i = 0; i < 1024; ++i) {
    uint32_t off;
    if (!p.U32(4 + int64_t(i) * 4, false, off)) return false;
    if (off == 0) break;
    if (off >= static_cast<uint64_t>(p.Size())) return false;
  }
  return true;
}

bool WMFHeader(Probe& p) {
  uint32_t key;
  if (!p.U32(0, false, key)) return false;
  int64_t h = key == 0x9AC6CDD7u ? 22 : 0;
  uint32_t a, b, c;
  return p.U16(h, false, a) && p.U16(h + 2, false, b) && p.U16(h + 16, false, c) && a == 1 && b == 9 && c == 0;
}

bool EMFHeader(Probe& p) {
  uint32_t a, b;
  return p.U32(0, false, a) && p.U32(40, false, b) && a == 1 && b == 0x464D4520u;
}

bool PSDHeader(Probe& p) {
  if (!p.Equals(0, "8BPS")) return false;
  uint32_t version, channels, depth, mode;
  if (!p.U16(4, true, version) || !p.U16(12, true, channels) || !p.U16(22, true, depth) || !p.U16(24, true, mode))
    return false;
  return (version == 1 || version == 2) && channels >= 1 && channels <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode <= 9;
}

bool LayerFile(Probe& p) {
  uint32_t n;
  return p.Equals(0, "LORVANELAYERS") && p.U32(21, false, n) && static_cast<int32_t>(n) > 0;
}

bool JPEGMarkerScan(Probe& p) {
  uint8_t b[152];
  int64_t n = std::min<int64_t>(p.Size(), 152);
  if (n < 3 || !p.Get(0, b, n)) return false;
  for (int64_t i = 0; i + 2 < n && i < 150; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return true;
  return false;
}

bool SVGText(Probe& p) {
  uint8_t b[500];
  int64_t n = std::min<int64_t>(p.Size(), 500);
  if (n < 4 || !p.Get(0, b, n)) return false;
  for (int64_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(b + i, "<svg", 4) == 0) return true;
  return false;
}

bool RegistryTests(Probe& p, TIOFileType& found) {
  for (int i = 0; i < GetFileFormatCount(); ++i) {
    const TLvFileFormatInfo* f = GetFileFormat(i);
    if (!f || !f->TryFunction) continue;
    bool yes = false;
    try {
      yes = f->TryFunction(p.Stream(), f->FileType);
    } catch (...) {
      yes = false;
    }
    p.Stream().SetPosition(p.Start());
    if (yes) {
      found = f->FileType;
      return true;
    }
  }
  return false;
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

bool IsTGAStream(TLvStream& Stream) {
  Probe p(Stream);
  return TGAHeader(p);
}
bool IsPXMStream(TLvStream& Stream) {
  Probe p(Stream);
  return PXMHeader(p);
}
bool IsJP2Stream(TLvStream& Stream) {
  Probe p(Stream);
  return JP2Signature(p);
}
bool IsJ2KStream(TLvStream& Stream) {
  Probe p(Stream);
  return J2KSignature(p);
}
bool IsDCXStream(TLvStream& Stream) {
  Probe p(Stream);
  return DCXDirectory(p);
}
bool IsPSDStream(TLvStream& Stream) {
  Probe p(Stream);
  return PSDHeader(p);
}

TIOFileType DetectStreamFormat(TLvStream& Stream) {
  std::unique_ptr<Probe> probe;
  try {
    probe = std::make_unique<Probe>(Stream);
  } catch (...) {
    return ioUnknown;
  }
  Probe& p = *probe;
  const int64_t S = p.Size();
  // Each test runs on its own: an error while one reads fails that test.
  auto test = [&](auto&& f) -> bool {
    try {
      bool r = f();
      p.Stream().SetPosition(p.Start());
      return r;
    } catch (...) {
      try {
        p.Stream().SetPosition(p.Start());
      } catch (...) {
      }
      return false;
    }
  };

  // The short tags that our own stream writer puts in front of image data.
  if (test([&] { return S > 12 && p.TextEquals(5, "JFIF"); })) return ioJPEG;
  if (test([&] { return S > 13 && p.Equals(0, "GIF"); })) return ioGIF;
  if (test([&] { return S > 12 && p.TextEquals(5, "PCX2"); })) return ioPCX;
  if (test([&] { return S > 4 && p.TextEquals(4, "PCX"); })) return ioPCX;
  if (test([&] {
        uint8_t b[2];
        return S > 128 && p.Get(0, b, 2) && b[0] == 10 && b[1] <= 5;
      }))
    return ioPCX;
  if (test([&] { return S > 12 && p.TextEquals(5, "TIFF"); })) return ioTIFF;
  if (test([&] { return IsHDPhoto(p); })) return ioHDP;
  if (TIOFileType t = ioUnknown; test([&] { return (t = TiffStructure(p)) != ioUnknown; })) return t;

  // The PNG engines compare the first four signature bytes.
  if (test([&] { return S > 8 && p.Equals(0, "\x89PNG"); })) return ioPNG;
  if (test([&] { return IsDicomPreamble(p); })) return ioDICOM;
  if (test([&] { return IconDirectory(p, 1); })) return ioICO;
  if (test([&] { return IconDirectory(p, 2); })) return ioCUR;
  if (test([&] { return TGAHeader(p); })) return ioTGA;
  if (test([&] { return PXMHeader(p); })) return ioPXM;
  if (test([&] { return JP2Signature(p); })) return ioJP2;
  if (test([&] { return J2KSignature(p); })) return ioJ2K;
  if (test([&] { return p.Equals(0, "RIFF") && p.Equals(8, "AVI "); })) return ioAVI;
  if (test([&] { return DCXDirectory(p); })) return ioDCX;
  if (test([&] { return WMFHeader(p); })) return ioWMF;
  if (test([&] { return EMFHeader(p); })) return ioEMF;
  if (test([&] { return PSDHeader(p); })) return ioPSD;
  // Vector-object files are recognised only with the vector extension, which does not exist.
  if (test([&] { return LayerFile(p); })) return ioLYR;
  // A maker signature keeps the file away from the JPEG marker scan (RAW files often hold
  // JPEG previews near their start); the RAW engine decides further down.
  if (!test([&] { return MakerSignature(p); }))
    if (test([&] { return JPEGMarkerScan(p); })) return ioJPEG;
  if (test([&] { return S > 14 && p.Equals(0, "BM"); })) return ioBMP;
  {
    TIOFileType found = ioUnknown;
    if (test([&] { return RegistryTests(p, found); })) return found;
  }
  if (test([&] { return IsRAWStream(p.Stream()); })) return ioRAW;
  // The PDF library is linked in.
  if (test([&] { return p.Equals(0, "%PDF-"); })) return ioPDF;
  if (test([&] { return SVGText(p); })) return ioSVG;
  if (test([&] { return FindFormatLoader(ioWEBP) != nullptr && p.Equals(0, "RIFF") && p.Equals(8, "WEBP"); }))
    return ioWEBP;
  if (test([&] { return FindFormatLoader(ioHEIF) != nullptr && IsHEIFStream(p.Stream()); })) return ioHEIF;
  // The imaging service's content test answers no: the service does not exist here.
  if (test([&] { return FileFormatInfoByType(ioARCHIVE) != nullptr && p.Equals(0, "PK"); })) return ioARCHIVE;
  return ioUnknown;
}
