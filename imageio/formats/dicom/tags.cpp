// The tag list of a data set and the DICOM_ group's field listing.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../../byteorder.h"
#include "../../params/dicom.h"
#include "dictionary.h"

namespace {

// Indexed by the dvr constants, so the order here must follow theirs. SS stands twice because
// dvrUSorSS borrows that spelling for display.
const char* const kVRCodes[dvrCount] = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
    "OB", "OF", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM", "UI", "UL",
    "UN", "UR", "US", "UT", "SS", "??", "UC", "OD", "OL", "OV", "SV", "UV"};

// The text of a value up to its first zero byte, in UTF-8: the specific character set's
// own bytes for "ISO_IR 192", else Latin-1 (the default repertoire is its ASCII half).
std::string TextOf(const std::vector<uint8_t>& data, bool utf8) {
  const char* p = reinterpret_cast<const char*>(data.data());
  // The length bounds the search, so a value without a zero byte is not overrun; an empty vector
  // may have a null pointer and is not searched at all.
  const size_t n = data.empty() ? 0 : strnlen(p, data.size());
  if (utf8) return std::string(p, n);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A Latin-1 byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Padding zeros are dropped only at the end, spaces at both ends; a value of nothing but padding
// comes back empty.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string NumberText(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.18g", v);
  return buf;
}

// Value i of a number VR; the caller has checked that it lies inside the data.
std::string NumberAt(const std::vector<uint8_t>& d, int vr, size_t i, bool signedPixels) {
  const uint8_t* p = d.data();
  switch (vr) {
    case dvrSS: return std::to_string(LvLoadS16LE(p + 2 * i));
    case dvrUS: return std::to_string(LvLoadU16LE(p + 2 * i));
    case dvrUSorSS:
      // The dictionary leaves this VR open, so the data set's own pixel representation decides:
      // the bytes FF FF read as -1 when signed, else as 65535.
      return signedPixels ? std::to_string(LvLoadS16LE(p + 2 * i)) : std::to_string(LvLoadU16LE(p + 2 * i));
    case dvrSL: return std::to_string(LvLoadS32LE(p + 4 * i));
    case dvrUL: return std::to_string(LvLoadU32LE(p + 4 * i));
    case dvrAT: {
      char buf[16];
      // Group and element are two separate little-endian words; one 32-bit load would put the
      // element in the high half.
      std::snprintf(buf, sizeof buf, "(%04X,%04X)", LvLoadU16LE(p + 4 * i), LvLoadU16LE(p + 4 * i + 2));
      return buf;
    }
    case dvrFL: return NumberText(LvLoadF32LE(p + 4 * i));
    case dvrFD: return NumberText(LvLoadF64LE(p + 8 * i));
    case dvrSV: return std::to_string(static_cast<int64_t>(LvLoadU64LE(p + 8 * i)));
    case dvrUV: return std::to_string(LvLoadU64LE(p + 8 * i));
    default: return {};
  }
}

// Bytes per value. Zero marks a VR that is not numeric, which the callers use to branch to text
// handling.
size_t NumberSize(int vr) {
  switch (vr) {
    case dvrSS: case dvrUS: case dvrUSorSS: return 2;
    case dvrSL: case dvrUL: case dvrAT: case dvrFL: return 4;
    case dvrFD: case dvrSV: case dvrUV: return 8;
    default: return 0;
  }
}

}  // namespace

const char* DicomVRCode(int vr) { return vr >= 0 && vr < dvrCount ? kVRCodes[vr] : "??"; }

// Compares exactly two characters, so code needs no terminating zero. A pair not in the table
// gives dvrUnknown.
int DicomVRIndex(const char code[2]) {
  for (int i = 0; i < dvrCount; ++i) {
    if (i == dvrUSorSS || i == dvrUnknown) continue;  // no file spells these
    if (kVRCodes[i][0] == code[0] && kVRCodes[i][1] == code[1]) return i;
  }
  return dvrUnknown;
}

const char* DicomRangeName(TLvDicomRange r) { return r == lvdrSetBlackWhite ? "lvdrSetBlackWhite" : "lvdrAdjust"; }

const char* DicomCompressionName(TLvDicomCompression c) {
  static const char* const names[] = {"lvdcUncompressed_Implicit", "lvdcUncompressed", "lvdcUncompressed_BE",
                                      "lvdcRLE", "lvdcLSJPEG1", "lvdcLSJPEG2", "lvdcJPEG", "lvdcJPEG12Bit",
                                      "lvdcJPEG2000", "lvdcLosslessJPEG2000", "lvdcMPEG"};
  return c >= 0 && c <= lvdcMPEG ? names[c] : "?";
}

void TLvDicomTags::AddTag(uint16_t group, uint16_t element, std::vector<TLvDicomTags> children, int64_t dataLen,
                          const uint8_t* data, int dataType) {
  Tag t;
  t.Group = group;
  t.Element = element;
  t.DataType = dataType;
  if (dataLen > 0 && data) {
    t.DataLen = static_cast<uint32_t>(dataLen);
    t.Data.assign(data, data + dataLen);
    // The extra zero ends text values and is not counted in DataLen, so Data is one byte longer
    // than the value.
    t.Data.push_back(0);
  }
  t.Children = std::move(children);
  // Forgets the cached character set, so that text asked for after this tag arrives is decoded by
  // the new value.
  if (group == 0x0008 && element == 0x0005) charsetUTF8_ = -1;
  // Size 3 means two value bytes plus the appended zero. The flag is read when a value is
  // formatted, so tags added earlier follow it too.
  if (group == 0x0028 && element == 0x0103 && t.Data.size() >= 3)
    signedPixels_ = LvLoadU16LE(t.Data.data()) == 1;
  if (!Sorted) {
    tags_.push_back(std::move(t));
    return;
  }
  // With the group in the high half, numeric order is tag order: (0028,0010) gives 0x00280010. The
  // search below needs tags_ to be in that order already, so Sorted must hold from the first tag
  // on.
  const uint32_t key = uint32_t(group) << 16 | element;
  // After any equal tag: upper_bound.
  auto it = std::upper_bound(tags_.begin(), tags_.end(), key,
                             [](uint32_t k, const Tag& e) { return k < (uint32_t(e.Group) << 16 | e.Element); });
  tags_.insert(it, std::move(t));
}

// A linear search, since the list may be unsorted. Of equal tags the first is found, which is the
// one added first.
int TLvDicomTags::IndexOf(uint16_t group, uint16_t element) const {
  for (size_t i = 0; i < tags_.size(); ++i)
    if (tags_[i].Group == group && tags_[i].Element == element) return static_cast<int>(i);
  return -1;
}

// Null stands both for a missing tag and for one without items. The pointer leads into tags_, so
// adding a tag or clearing the list can invalidate it.
const std::vector<TLvDicomTags>* TLvDicomTags::GetTagChildren(uint16_t group, uint16_t element) const {
  int i = IndexOf(group, element);
  if (i < 0 || tags_[size_t(i)].Children.empty()) return nullptr;
  return &tags_[size_t(i)].Children;
}

const TLvDicomTags* TLvDicomTags::FindNestedTag(uint16_t group, uint16_t element,
                                                const std::vector<TLvDicomTags>& items, int& index) {
  // Looks only at the direct elements of each item, not at sequences inside them. The index
  // belongs to the item returned.
  for (const auto& item : items) {
    int i = item.IndexOf(group, element);
    if (i >= 0) {
      index = i;
      return &item;
    }
  }
  index = -1;
  return nullptr;
}

std::string TLvDicomTags::GetTagString(int index) const {
  if (index < 0 || index >= Count()) return {};
  const Tag& t = tags_[size_t(index)];
  const size_t size = NumberSize(t.DataType);
  if (size) {
    // A value too short for one number gives an empty string instead of a read past its end.
    if (t.DataLen < size) return {};
    return NumberAt(t.Data, t.DataType, 0, signedPixels_);
  }
  // Worked out on first need and then kept: -1 is undecided, 1 is UTF-8, 0 is Latin-1. Calling
  // TextOf directly avoids recursion into this method.
  if (charsetUTF8_ < 0) {
    int cs = IndexOf(0x0008, 0x0005);
    // Several values name code extensions; the first one is the default repertoire.
    std::string v = cs >= 0 ? TextOf(tags_[size_t(cs)].Data, false) : std::string();
    // Without a backslash the whole value is taken. An empty first value, as in "\ISO 2022 IR 87",
    // counts as Latin-1.
    charsetUTF8_ = Trimmed(v.substr(0, v.find('\\'))) == "ISO_IR 192" ? 1 : 0;
  }
  return TextOf(t.Data, charsetUTF8_ == 1);
}

std::string TLvDicomTags::DescribeValue(int index) const {
  if (index < 0 || index >= Count()) return {};
  const Tag& t = tags_[size_t(index)];
  if (t.DataType == dvrSQ || !t.Children.empty())
    return std::to_string(t.Children.size()) + (t.Children.size() == 1 ? " item" : " items");
  switch (t.DataType) {
    case dvrOB: case dvrOW: case dvrOF: case dvrOD: case dvrOL: case dvrOV: case dvrUN:
      return std::to_string(t.DataLen) + " bytes";
    default: break;
  }
  const size_t size = NumberSize(t.DataType);
  if (!size) return Trimmed(GetTagString(index));
  std::string out;
  // Lists at most 16 values: 40 bytes of US hold 20, so 16 are shown, followed by "\...". Bytes
  // left over after the last whole value are ignored.
  const size_t n = std::min<size_t>(t.DataLen / size, 16);
  for (size_t i = 0; i < n; ++i) out += (i ? "\\" : "") + NumberAt(t.Data, t.DataType, i, signedPixels_);
  if (t.DataLen / size > n) out += "\\...";
  return out;
}

void TLvDicomTags::Clear() {
  tags_.clear();
  // The state derived from the tags goes with them, or the next data set would be read with the
  // old character set and signedness.
  charsetUTF8_ = -1;
  signedPixels_ = false;
}

namespace {

// One line an element, items indented below their sequence: "(0028,0010) US Rows: 512".
void ListTags(const TLvDicomTags& tags, int depth, std::vector<std::string>& out) {
  constexpr size_t kMaxLines = 20000;  // a listing for a person, not a dump
  for (int i = 0; i < tags.Count() && out.size() < kMaxLines; ++i) {
    const auto& t = tags[i];
    TLvDicomDictEntry e{};
    const char* name = DicomDictLookup(t.Group, t.Element, e) ? e.Keyword : "";
    char head[32];
    std::snprintf(head, sizeof head, "(%04X,%04X) %s ", t.Group, t.Element, DicomVRCode(t.DataType));
    out.push_back(std::string(size_t(depth) * 2, ' ') + head + name + ": " + tags.DescribeValue(i));
    for (size_t k = 0; k < t.Children.size(); ++k) {
      out.push_back(std::string(size_t(depth + 1) * 2, ' ') + "item " + std::to_string(k + 1));
      // Two levels deeper because the item line takes the one between: below a sequence at depth
      // 0, items are indented by two spaces and their elements by four.
      ListTags(t.Children[k], depth + 2, out);
    }
  }
}

}  // namespace

void TIOParamsDICOM::VisitFields(TLvFieldVisitor& v) const {
  v.Field("DICOM_RescaleIntercept", DICOM_RescaleIntercept);
  v.Field("DICOM_RescaleSlope", DICOM_RescaleSlope);
  v.Field("DICOM_WindowCenter", DICOM_WindowCenter);
  v.Field("DICOM_WindowWidth", DICOM_WindowWidth);
  v.Field("DICOM_WindowCenterOffset", DICOM_WindowCenterOffset);
  v.Enum("DICOM_Range", DICOM_Range, DicomRangeName(DICOM_Range));
  v.Field("DICOM_ContainsImage", DICOM_ContainsImage);
  v.Field("DICOM_RangeAdjusted", DICOM_RangeAdjusted);
  v.Enum("DICOM_Compression", DICOM_Compression, DicomCompressionName(DICOM_Compression));
  v.Field("DICOM_JPEGQuality", DICOM_JPEGQuality);
  v.Field("DICOM_J2000Rate", DICOM_J2000Rate);
  v.Field("DICOM_TransferSyntax", DICOM_TransferSyntax);
  std::vector<std::string> lines;
  // The tag tree is flattened to text lines here, so the visitor receives a plain list of strings.
  ListTags(DICOM_Tags, 0, lines);
  v.Field("DICOM_Tags", lines);
}
