// The data set reader: the header, every data element into the tag list, and the elements
// that describe the image into the reading context.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../../byteorder.h"
#include "../../errors.h"
#include "../../settings.h"
#include "context.h"
#include "dictionary.h"
#include "palette.h"

namespace {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
constexpr uint32_t kItem = 0xFFFEE000, kItemEnd = 0xFFFEE00D, kSequenceEnd = 0xFFFEE0DD;
constexpr uint32_t kPixelData = 0x7FE00010;
constexpr uint32_t kSharedFunctionalGroups = 0x52009229;
// More elements than this in one file is no data set a person made; the rest is left unread.
constexpr int kMaxTags = 4'000'000;

const char kDeflated[] = "1.2.840.10008.1.2.1.99";
const char kImplicitLE[] = "1.2.840.10008.1.2";
const char kExplicitBE[] = "1.2.840.10008.1.2.2";

uint16_t Swap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

bool IsLongFormVR(int vr) {
  switch (vr) {
    case dvrOB: case dvrOD: case dvrOF: case dvrOL: case dvrOV: case dvrOW: case dvrSQ: case dvrSV:
    case dvrUC: case dvrUN: case dvrUR: case dvrUT: case dvrUV:
      return true;
    default:
      return false;
  }
}

// How the element's value bytes are swapped from a big-endian file into host order.
int SwapUnit(int vr) {
  switch (vr) {
    case dvrSS: case dvrUS: case dvrUSorSS: case dvrAT: return 2;
    case dvrSL: case dvrUL: case dvrFL: return 4;
    case dvrFD: case dvrSV: case dvrUV: return 8;
    default: return 0;
  }
}

void SwapValue(uint8_t* p, size_t len, int unit) {
  for (size_t i = 0; i + size_t(unit) <= len; i += size_t(unit)) std::reverse(p + i, p + i + unit);
}

enum class Step { Element, ItemEnd, SequenceEnd, Image, Stop };

class DataSetReader {
 public:
  explicit DataSetReader(TDicomReadContext& ctx) : c_(ctx), s_(ctx.Stream) {}

  // Elements into the data set's list until the data end or the pixel data.
  void ReadAll(TLvDicomTags& tags) {
    while (true) {
      if (s_->Position() >= c_.StreamSize) return;
      if (MaybeInflate()) continue;
      Step st = ReadElement(tags, c_.StreamSize, 0, true, false);
      if (st == Step::Image || st == Step::Stop) return;
    }
  }

 private:
  uint16_t Word() {
    uint8_t b[2];
    s_->ReadBuffer(b, 2);
    return LvLoadU16LE(b);
  }
  uint32_t DWord() {
    uint8_t b[4];
    s_->ReadBuffer(b, 4);
    return LvLoadU32LE(b);
  }
  int64_t Left(int64_t end) { return end - s_->Position(); }

  // The deflated transfer syntax compresses everything after the meta group; once the meta
  // group is behind us the rest is inflated and read from memory.
  bool MaybeInflate() {
    if (c_.Inflated || c_.TransferSyntax != kDeflated) return false;
    const int64_t pos = s_->Position();
    if (Left(c_.StreamSize) >= 2) {
      uint16_t g = Word();
      s_->SetPosition(pos);
      if (g == 0x0002) return false;
    }
    Inflate(pos);
    return true;
  }

  void Inflate(int64_t from) {
    const int64_t compressed = c_.StreamSize - from;
    // Deflate cannot expand more than its longest match per bit pattern; the picture limit
    // bounds what a data set may reasonably hold beyond that.
    const double cap = std::min(double(compressed) * 1032.0 + 4096,
                                std::max(double(64 << 20), double(LvGlobalSettings().MaxImagePixels) * 8));
    auto out = std::make_unique<TLvMemoryStream>();
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw ELvException("Cannot start inflating the data set");
    std::vector<uint8_t> in(65536), buf(262144);
    int rc = Z_OK;
    int64_t left = compressed;
    s_->SetPosition(from);
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0) {
        if (left == 0) break;
        int64_t n = std::min<int64_t>(left, int64_t(in.size()));
        s_->ReadBuffer(in.data(), n);
        left -= n;
        z.next_in = in.data();
        z.avail_in = uInt(n);
      }
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0)) break;
      const size_t got = buf.size() - z.avail_out;
      if (double(out->Size()) + double(got) > cap) {
        inflateEnd(&z);
        c_.Progress.Fail(lvlrTooLarge, "The deflated data set inflates to more than it can hold");
        c_.StreamSize = from;
        return;
      }
      out->Write(buf.data(), int64_t(got));
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) c_.Progress.Warn("The deflated data set ends early");
    out->SetPosition(0);
    c_.Inflated = std::move(out);
    c_.Stream = c_.Inflated.get();
    c_.StreamSize = c_.Inflated->Size();
    s_ = c_.Stream;
  }

  // One element into `tags`, whose container ends at `end`. `dataSet`: the list is the
  // data set's own; `implicit`: the element sits where the encoding is implicit VR whatever
  // its bytes look like (inside a UN sequence of undefined length).
  Step ReadElement(TLvDicomTags& tags, int64_t end, int depth, bool dataSet, bool implicit) {
    c_.LastTagPos = s_->Position();
    if (Left(end) < 8) {
      if (Left(end) > 0) s_->SetPosition(end);
      return Step::Stop;
    }
    uint16_t group = Word(), element = Word();
    const bool swapped = group != 0x0002 && !c_.LittleEndian;
    if (swapped) {
      group = Swap16(group);
      element = Swap16(element);
    }
    const uint32_t tag = uint32_t(group) << 16 | element;
    if (tag == kSharedFunctionalGroups) c_.InsideSharedFunctional = true;

    int d = DicomDictVR(group, element);
    if (d < 0) d = PeekSequence() ? dvrSQ : dvrUN;

    // The transfer syntax settles the encoding of the data set; the per-element test below is
    // for files that do not say.
    const bool implicitSyntax = implicit || (group != 0x0002 && c_.TransferSyntax == kImplicitLE);
    auto word = [&] { return swapped ? Swap16(Word()) : Word(); };
    auto dword = [&] { return swapped ? Swap32(DWord()) : DWord(); };
    char code[2];
    s_->ReadBuffer(code, 2);
    const int f = implicitSyntax ? int(dvrUnknown) : DicomVRIndex(code);
    uint32_t length;
    if (f == dvrUnknown && group != 0x0002) {
      s_->Seek(-2, soCurrent);
      length = dword();
    } else {
      if (d == dvrUN || d == dvrUSorSS) d = f;
      if ((c_.Implicit && f == dvrUnknown) || d == dvrUnknown) {
        s_->Seek(-2, soCurrent);
        length = dword();
      } else if (IsLongFormVR(f)) {
        s_->Seek(2, soCurrent);
        length = dword();
      } else {
        length = word();
      }
    }

    if (tag == kItemEnd) return Step::ItemEnd;
    if (tag == kSequenceEnd) return Step::SequenceEnd;

    const int64_t valuePos = s_->Position();
    if (tag == kPixelData) {
      uint8_t head[4] = {0, 0, 0, 0};
      if (Left(end) >= 4) {
        s_->ReadBuffer(head, 4);
        s_->SetPosition(valuePos);
      }
      const bool jpeg = head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF && (head[3] == 0xE0 || head[3] == 0xDB || head[3] == 0xC0 || head[3] == 0xC4 || head[3] == 0xEE || head[3] == 0xE1);
      if (jpeg && length != kUndefinedLength) {
        c_.ThumbPos = valuePos;
        c_.ImageLength = length;
      } else if (dataSet) {
        c_.ImagePos = valuePos;
        c_.ImageLength = length;
        if (LvGlobalSettings().DICOMKeepMainImageTag && length != kUndefinedLength && length <= uint64_t(Left(end)))
          ReadValue(tags, group, element, d, length, swapped);
        return Step::Image;
      }
    }
    if (++c_.TagCount > kMaxTags) {
      c_.Progress.Warn("The data set holds more elements than are read");
      return Step::Stop;
    }

    if (length == kUndefinedLength) {
      // A UN value of undefined length is a sequence in implicit VR little endian.
      if (d == dvrSQ || d == dvrUN) {
        ReadSequence(tags, group, element, d, end, end, true, depth, d == dvrUN || implicit);
      } else {
        SkipEncapsulated(end);
        tags.AddTag(group, element, {}, 0, nullptr, d);
      }
    } else if (length > uint64_t(Left(end))) {
      // The value cannot lie inside its container: keep the element without it and read on
      // after its header.
      tags.AddTag(group, element, {}, 0, nullptr, d);
    } else if (d == dvrSQ) {
      ReadSequence(tags, group, element, d, valuePos + length, end, false, depth, implicit);
      s_->SetPosition(valuePos + length);
    } else {
      ReadValue(tags, group, element, d, length, swapped);
    }
    if (tag == kSharedFunctionalGroups) c_.InsideSharedFunctional = false;
    return Step::Element;
  }

  // For a tag the dictionary lacks: an undefined length followed by an item tag.
  bool PeekSequence() {
    const int64_t pos = s_->Position();
    if (Left(c_.StreamSize) < 8) return false;
    uint32_t len = DWord();
    uint16_t g = Word(), e = Word();
    s_->SetPosition(pos);
    if (!c_.LittleEndian) {
      g = Swap16(g);
      e = Swap16(e);
    }
    return len == kUndefinedLength && g == 0xFFFE && e == 0xE000;
  }

  void ReadValue(TLvDicomTags& tags, uint16_t group, uint16_t element, int d, uint32_t length, bool swapped) {
    std::vector<uint8_t> data(size_t(length) + 1);
    s_->ReadBuffer(data.data(), length);
    data[length] = 0;
    if (swapped && SwapUnit(d)) SwapValue(data.data(), length, SwapUnit(d));
    tags.AddTag(group, element, {}, length, length ? data.data() : nullptr, d);
    if (&tags == &c_.IOParams.DICOM_Tags || c_.InsideSharedFunctional)
      Interpret(group, element, d, data.data(), length);
  }

  // Fragments of encapsulated data outside the pixel data element: items up to the
  // sequence delimiter.
  void SkipEncapsulated(int64_t end) {
    while (Left(end) >= 8) {
      uint32_t t = uint32_t(Word()) << 16;
      t |= Word();
      uint32_t len = DWord();
      if (t == kSequenceEnd) return;
      if (t != kItem || len == kUndefinedLength || len > uint64_t(Left(end))) {
        s_->SetPosition(end);
        return;
      }
      s_->Seek(len, soCurrent);
    }
  }

  // Items of a sequence. seqEnd: the value's end for a defined length, else the
  // container's end; the sequence then ends at its delimiter.
  void ReadSequence(TLvDicomTags& tags, uint16_t group, uint16_t element, int d, int64_t seqEnd, int64_t end,
                    bool undefined, int depth, bool implicit) {
    std::vector<TLvDicomTags> items;
    if (depth >= kDicomMaxDepth) {
      if (!c_.DepthWarned) c_.Progress.Warn("Sequences nest deeper than " + std::to_string(kDicomMaxDepth) + " levels; the deeper ones are skipped");
      c_.DepthWarned = true;
      if (undefined) SkipNested(end);
      tags.AddTag(group, element, {}, 0, nullptr, d);
      return;
    }
    while (Left(seqEnd) >= 8) {
      const int64_t itemPos = s_->Position();
      uint16_t g = Word(), e = Word();
      if (!c_.LittleEndian) {
        g = Swap16(g);
        e = Swap16(e);
      }
      uint32_t len = DWord();
      if (!c_.LittleEndian && len != kUndefinedLength) len = Swap32(len);
      const uint32_t t = uint32_t(g) << 16 | e;
      if (t == kSequenceEnd) break;
      if (t != kItem) {
        s_->SetPosition(itemPos);
        break;
      }
      if (len == 0) continue;
      TLvDicomTags item;
      item.Sorted = false;
      bool ok = true;
      try {
        if (len != kUndefinedLength) {
          if (len > uint64_t(Left(seqEnd))) len = uint32_t(Left(seqEnd));
          const int64_t itemEnd = s_->Position() + len;
          while (s_->Position() < itemEnd) {
            Step st = ReadElement(item, itemEnd, depth + 1, false, implicit);
            if (st == Step::Stop || st == Step::Image) break;
            if (st != Step::Element) break;
          }
          s_->SetPosition(itemEnd);
        } else {
          while (true) {
            Step st = ReadElement(item, seqEnd, depth + 1, false, implicit);
            if (st == Step::ItemEnd || st == Step::Stop || st == Step::SequenceEnd) break;
          }
        }
      } catch (const ELvException&) {
        ok = false;  // the item is dropped; the sequence ends where the data broke
      }
      if (ok && item.Count()) items.push_back(std::move(item));
      if (!ok) break;
    }
    tags.AddTag(group, element, std::move(items), 0, nullptr, d);
  }

  // Steps over a sequence of undefined length nested too deep to keep, by its delimiters:
  // items and sequences open and close until the level we are at closes.
  void SkipNested(int64_t end) {
    int open = 1;
    while (open > 0 && Left(end) >= 8) {
      uint16_t g = Word(), e = Word();
      if (!c_.LittleEndian) {
        g = Swap16(g);
        e = Swap16(e);
      }
      const uint32_t t = uint32_t(g) << 16 | e;
      if (t == kSequenceEnd) {
        s_->Seek(4, soCurrent);
        --open;
      } else if (t == kItem || t == kItemEnd) {
        uint32_t len = DWord();
        if (!c_.LittleEndian && len != kUndefinedLength) len = Swap32(len);
        if (t == kItem && len != kUndefinedLength) s_->Seek(std::min<int64_t>(len, Left(end)), soCurrent);
      } else {
        // An element: a sequence of undefined length inside opens one more level.
        const int64_t afterTag = s_->Position();
        char code[2];
        s_->ReadBuffer(code, 2);
        const int f = c_.TransferSyntax == kImplicitLE ? int(dvrUnknown) : DicomVRIndex(code);
        uint32_t len;
        if (f == dvrUnknown) {
          s_->SetPosition(afterTag);
          len = DWord();
        } else if (IsLongFormVR(f)) {
          s_->Seek(2, soCurrent);
          len = DWord();
        } else {
          len = Word();
          if (!c_.LittleEndian) len = Swap16(uint16_t(len));
        }
        if (!c_.LittleEndian && len != kUndefinedLength && (f == dvrUnknown || IsLongFormVR(f))) len = Swap32(len);
        if (len == kUndefinedLength) ++open;
        else if (len > uint64_t(Left(end))) s_->SetPosition(end);
        else s_->Seek(len, soCurrent);
      }
    }
  }

  void Interpret(uint16_t group, uint16_t element, int d, const uint8_t* data, uint32_t length);

  TDicomReadContext& c_;
  TLvStream* s_;
};

// The single value of a number element, by its VR (text VRs as decimal text).
int64_t SingleValue(int d, const uint8_t* p, uint32_t len, int pixelRepresentation) {
  switch (d) {
    case dvrUS: return len >= 2 ? LvLoadU16LE(p) : 0;
    case dvrSS: return len >= 2 ? LvLoadS16LE(p) : 0;
    case dvrUSorSS: return len >= 2 ? (pixelRepresentation == 1 ? LvLoadS16LE(p) : LvLoadU16LE(p)) : 0;
    case dvrUL: return len >= 4 ? LvLoadU32LE(p) : 0;
    case dvrSL: return len >= 4 ? LvLoadS32LE(p) : 0;
    default: {
      double v;
      std::string s(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), len));
      return DicomParseNumber(s, v) && std::fabs(v) < 9e15 ? int64_t(v) : 0;
    }
  }
}

int ClampInt(int64_t v, int lo, int hi) { return int(std::min<int64_t>(std::max<int64_t>(v, lo), hi)); }

void DataSetReader::Interpret(uint16_t group, uint16_t element, int d, const uint8_t* data, uint32_t length) {
  if (group == 0x0002 && element == 0x0010) {
    c_.TransferSyntax = DicomTrim(std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length)));
    c_.IOParams.DICOM_TransferSyntax = c_.TransferSyntax;
    if (c_.TransferSyntax == kExplicitBE) c_.LittleEndian = false;
    return;
  }
  if (group != 0x0028) return;
  const std::string text = DicomTrim(std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length)));
  const int64_t single = SingleValue(d, data, length, c_.PixelRepresentation);
  auto number = [&](double fallback) {
    double v;
    return DicomParseNumber(text, v) ? v : fallback;
  };
  switch (element) {
    case 0x0002: c_.SamplesPerPixel = ClampInt(single, 0, 65535); break;
    case 0x0004: {
      std::string u = text;
      for (char& ch : u) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      c_.PhotometricInterpretation = u;
      break;
    }
    case 0x0006: c_.PlanarConfiguration = ClampInt(single, 0, 65535); break;
    case 0x0008: {
      // A count below one is no count: the element describes a single frame.
      double v;
      c_.FrameCount = DicomParseNumber(text, v) && v >= 1 ? ClampInt(int64_t(std::min(v, 2e9)), 1, 2147483647) : 1;
      break;
    }
    case 0x0010: c_.Height = ClampInt(single, 0, 65535); break;
    case 0x0011: c_.Width = ClampInt(single, 0, 65535); break;
    case 0x0100:
      c_.BitsAllocated = ClampInt(single, 0, 65535);
      if (c_.BitsStored == 0) c_.BitsStored = c_.BitsAllocated;
      c_.BytesPerChannel = std::max(c_.BytesPerChannel, (c_.BitsAllocated + 7) / 8);
      break;
    case 0x0101:
      c_.BitsStored = ClampInt(single, 0, 65535);
      if (c_.BitsAllocated == 0) c_.BitsAllocated = c_.BitsStored;
      c_.BytesPerChannel = std::max(c_.BytesPerChannel, (c_.BitsStored + 7) / 8);
      break;
    case 0x0103: c_.PixelRepresentation = ClampInt(single, 0, 65535); break;
    case 0x0106: if (length >= 2) c_.SmallestImagePixelValue = single; break;
    case 0x0107: if (length >= 2) c_.LargestImagePixelValue = single; break;
    case 0x1050: c_.WindowCenter = number(kDicomNoWindow); break;
    case 0x1051: c_.WindowWidth = number(kDicomNoWindow); break;
    case 0x1052: c_.RescaleIntercept = number(0); break;
    case 0x1053: c_.RescaleSlope = number(1); break;
    case 0x1101: case 0x1102: case 0x1103: {
      // Three words: entries (0 for 65536), first mapped value, bits an entry.
      if (length < 6) {
        c_.Progress.Warn("A palette descriptor holds fewer than three values");
        break;
      }
      const bool be = !c_.LittleEndian && d != dvrUS && d != dvrSS && d != dvrUSorSS;  // number VRs are swapped already
      auto w = [&](int i) { return be ? LvLoadU16BE(data + 2 * i) : LvLoadU16LE(data + 2 * i); };
      const int k = element - 0x1101;
      c_.PaletteEntriesCount = w(0) == 0 ? 65536 : w(0);
      c_.PaletteFirstMapped[k] = c_.PixelRepresentation == 1 ? std::max<int>(int16_t(w(1)), 0) : w(1);
      c_.PaletteDepth = w(2);
      c_.PaletteDescribed[k] = true;
      break;
    }
    case 0x1201: case 0x1202: case 0x1203: {
      const int k = element - 0x1201;
      const int entries = c_.PaletteDescribed[k] ? c_.PaletteEntriesCount : kDicomPaletteSize;
      DicomFillPalette(data, length, !c_.LittleEndian, entries, c_.PaletteFirstMapped[k], c_.PaletteMap[k]);
      break;
    }
    case 0x1221: case 0x1222: case 0x1223: {
      const int k = element - 0x1221;
      std::string err;
      if (!DicomExpandSegmentedPalette(data, length, c_.PaletteDepth, !c_.LittleEndian, c_.PaletteEntriesCount,
                                       c_.PaletteFirstMapped[k], c_.PaletteMap[k], err))
        c_.Progress.Warn(err);
      break;
    }
    default: break;
  }
}

}  // namespace

std::string DicomTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(b, e - b);
}

bool DicomParseNumber(const std::string& text, double& value) {
  std::string first = DicomTrim(text.substr(0, text.find('\\')));
  if (first.empty()) return false;
  for (int pass = 0; pass < 2; ++pass) {
    std::string t = first;
    if (pass == 1) std::replace(t.begin(), t.end(), ',', '.');
    char* endp = nullptr;
    double v = std::strtod(t.c_str(), &endp);
    if (endp && endp != t.c_str() && DicomTrim(endp).empty()) {
      if (!std::isfinite(v)) return false;
      value = v;
      return true;
    }
  }
  return false;
}

bool DicomReadDataSet(TLvStream& stream, TDicomReadContext& ctx) {
  ctx.Buffered = std::make_unique<TLvBufferedReadStream>(stream, 65536, LvGlobalSettings().UseRelativeStreams);
  ctx.Stream = ctx.Buffered.get();
  TLvStream& s = *ctx.Stream;
  ctx.StreamSize = s.Size();
  const int64_t start = s.Position();

  // A: the preamble and "DICM", or a bare data set from the first byte. A stream too short
  // for the preamble is a bare data set.
  ctx.Implicit = true;
  if (ctx.StreamSize - start >= 132) {
    char magic[4];
    s.Seek(128, soCurrent);
    s.ReadBuffer(magic, 4);
    if (std::memcmp(magic, "DICM", 4) == 0) ctx.Implicit = false;
    else s.SetPosition(start);
  }

  // B: the tags.
  TIOParams& p = ctx.IOParams;
  ctx.RescaleIntercept = p.DICOM_RescaleIntercept;
  ctx.RescaleSlope = p.DICOM_RescaleSlope;
  ctx.WindowCenter = std::isfinite(p.DICOM_WindowCenter) ? p.DICOM_WindowCenter : kDicomNoWindow;
  ctx.WindowWidth = std::isfinite(p.DICOM_WindowWidth) ? p.DICOM_WindowWidth : kDicomNoWindow;
  ctx.PaletteEntriesCount = 0;
  p.DICOM_Tags.Clear();
  p.DICOM_Tags.Sorted = true;
  p.DICOM_TransferSyntax.clear();
  DataSetReader r(ctx);
  r.ReadAll(p.DICOM_Tags);
  return !ctx.Progress.IsAborting();
}
