/*
 * Loads one directory of a TIFF chain and turns its entries into numbers, strings and bytes.
 * ReadHeader settles the byte order and entry layout, ReadIFD walks the chain and keeps the wanted
 * directory, and the typed reads look a tag up with FindTAG and fetch its value from the entry or
 * from the stream. They share the stream, its base offset, the layout fields and a cached stream
 * size, so the layout must be set before ReadIFD, and ReadIFD must succeed before values are read.
 * Entry fields are in host order after loading, but values held inside an entry keep the file's
 * bytes until ItemValue converts them.
 */
#include "tiffifd.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace {

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

void SwapBytes(uint8_t* p, int n) { std::reverse(p, p + n); }

// a + b, or false when it leaves int64.
bool AddPos(int64_t a, uint64_t b, int64_t& out) {
  // An offset above INT64_MAX is refused before the cast, which would make it negative. Refusing a
  // negative a keeps a failed position of -1 from being used as a base.
  if (a < 0 || b > static_cast<uint64_t>(INT64_MAX)) return false;
  return !__builtin_add_overflow(a, static_cast<int64_t>(b), &out);
}

// The set of directory offsets met on a chain. Writers lay chains out in increasing order,
// so while that holds a list and its largest value answer; a chain that goes back moves
// to a hash set.
class VisitedOffsets {
 public:
  // room only limits how much the hash set reserves; it does not limit how many offsets can be
  // stored.
  explicit VisitedOffsets(int64_t room) : room_(static_cast<size_t>(room)) {}
  // False when v was seen before.
  bool insert(uint64_t v) {
    if (!set_) {
      // Offsets 8, 200, 5000 stay in the list. A following 200 is not above 5000, so the set is
      // built from the list and its insert reports the repeat.
      if (list_.empty() || v > list_.back()) {
        list_.push_back(v);
        return true;
      }
      set_ = std::make_unique<std::unordered_set<uint64_t>>();
      set_->reserve(std::min(room_, list_.size() * 2 + 16));
      set_->insert(list_.begin(), list_.end());
    }
    return set_->insert(v).second;
  }

 private:
  size_t room_;
  std::vector<uint64_t> list_;
  std::unique_ptr<std::unordered_set<uint64_t>> set_;
};

}  // namespace

int TIFFTypeSize(int dataType) {
  // The 0 for an unknown type carries through: its length comes out as 0, GetItem answers 0 and
  // ReadArrayIntegers gives no values.
  static const int kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  return dataType >= 0 && dataType <= 18 ? kSizes[dataType] : 0;
}

void TLvTIFFIFDReader::Clear() {
  IFD.clear();
  BigIFD.clear();
  NumTags = 0;
}

int64_t TLvTIFFIFDReader::StreamSize() {
  // -1 means not asked yet. ReadIFD resets it, so a reader given another stream measures that one;
  // without a stream the answer is 0 and is not cached.
  if (streamSize_ < 0 && Stream) streamSize_ = Stream->Size();
  return streamSize_ < 0 ? 0 : streamSize_;
}

bool TLvTIFFIFDReader::ReadHeader(uint64_t& FirstIFD, bool AllowBigTIFF) {
  FirstIFD = 0;
  if (!Stream || StreamBase < 0) return false;
  uint8_t b[16];
  Stream->Seek(StreamBase, soBeginning);
  if (Stream->Read(b, 8) != 8) return false;
  if (b[0] == 'I' && b[1] == 'I') LittleEndian = true;
  else if (b[0] == 'M' && b[1] == 'M') LittleEndian = false;
  else return false;
  auto w16 = [&](const uint8_t* p) { return LittleEndian ? uint16_t(p[0] | (p[1] << 8)) : uint16_t(p[1] | (p[0] << 8)); };
  // Any other version word is read as the classic layout, with a 32-bit offset in bytes 4 to 7.
  if (AllowBigTIFF && w16(b + 2) == 43) {
    if (w16(b + 4) != 8 || w16(b + 6) != 0 || Stream->Read(b + 8, 8) != 8) return false;
    uint64_t v;
    std::memcpy(&v, b + 8, 8);
    FirstIFD = LittleEndian ? v : Swap64(v);
    IsBigTIFF = true;
    DataPosSize = 8;
  } else {
    uint32_t v;
    std::memcpy(&v, b + 4, 4);
    FirstIFD = LittleEndian ? v : Swap32(v);
    IsBigTIFF = false;
    DataPosSize = 4;
  }
  int64_t pos;
  // Offsets count from StreamBase, so a block embedded in a larger stream is checked at its real
  // position. The layout fields stay set even when this answers false.
  return FirstIFD != 0 && AddPos(StreamBase, FirstIFD, pos) && pos < StreamSize();
}

bool TLvTIFFIFDReader::ReadIFD(int ImageIndex, uint64_t Offset, int& ImageCount) {
  Clear();
  ImageCount = 0;
  if (!Stream) return false;
  streamSize_ = -1;
  const int64_t size = StreamSize();
  const int countSize = IsBigTIFF ? 8 : 2;
  const int entrySize = IsBigTIFF ? 20 : 12;
  const int nextSize = IsBigTIFF ? 8 : 4;
  bool loaded = false;

  // Reads the next-directory offset at the current position; false at the end of the data.
  auto readNext = [&](uint64_t& next) {
    uint8_t b[8] = {};
    if (Stream->Read(b, nextSize) != nextSize) return false;
    if (IsBigTIFF) {
      uint64_t v;
      std::memcpy(&v, b, 8);
      next = LittleEndian ? v : Swap64(v);
    } else {
      uint32_t v;
      std::memcpy(&v, b, 4);
      next = LittleEndian ? v : Swap32(v);
    }
    return true;
  };
  // Where a next-directory offset lands, or -1 when that is outside the data.
  auto place = [&](uint64_t off) -> int64_t {
    int64_t pos;
    if (!AddPos(StreamBase, off, pos) || pos >= size) return -1;
    return pos;
  };

  // Every directory offset seen, in full: a chain that comes back to one ends there,
  // whether the directories on the way hold entries or not.
  VisitedOffsets visited(std::min<int64_t>(262144, size / (countSize + nextSize) + 1));
  uint64_t cur = Offset;
  visited.insert(cur);
  for (;;) {
    int64_t pos = place(cur);
    // The count stays 0 when the offset lies outside the data or the count cannot be read, which
    // leads into the empty-directory branch and normally ends the walk there.
    uint64_t count = 0;
    if (pos >= 0) {
      Stream->Seek(pos, soBeginning);
      uint8_t b[8] = {};
      if (Stream->Read(b, countSize) == countSize) {
        if (IsBigTIFF) {
          std::memcpy(&count, b, 8);
          if (!LittleEndian) count = Swap64(count);
        } else {
          uint16_t c;
          std::memcpy(&c, b, 2);
          count = LittleEndian ? c : Swap16(c);
        }
      }
    }
    uint64_t next = 0;
    if (count == 0) {
      // An empty directory is not counted; its pointer is followed unless it ends the
      // chain or comes back to a directory already seen.
      if (pos < 0 || !readNext(next) || next == 0 || next == cur || !visited.insert(next))
        break;
      cur = next;
      continue;
    }
    const int64_t entriesAt = pos + countSize;
    // With 100 bytes left after the count, 8 classic entries of 12 bytes fit. If 10 are claimed,
    // the wanted directory keeps 8 and the walk stops, as no next pointer can follow.
    const uint64_t fitting = static_cast<uint64_t>(std::max<int64_t>(0, size - entriesAt)) / entrySize;
    if (ImageCount == ImageIndex && !loaded) {
      // A directory cut short by the end of the data keeps the entries that are there.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({count, fitting, UINT32_MAX}));
      if (IsBigTIFF) {
        BigIFD.resize(n);
        // The packed structs mirror the file's entry layout, so entries are read straight into
        // them; big-endian fields are swapped after the walk.
        Stream->ReadBuffer(BigIFD.data(), int64_t(n) * entrySize);
      } else {
        IFD.resize(n);
        Stream->ReadBuffer(IFD.data(), int64_t(n) * entrySize);
      }
      NumTags = n;
      loaded = n > 0;
      if (count > fitting || (loaded && !CountDirectories)) break;
    } else {
      if (count > fitting) break;  // its next pointer lies past the end
      // Moves to the next pointer, where reading the wanted directory's entries also leaves the
      // stream. Both paths must end there for readNext.
      Stream->Seek(entriesAt + static_cast<int64_t>(count) * entrySize, soBeginning);
    }
    if (!readNext(next)) break;
    if (!visited.insert(next)) next = 0;
    // Offsets below 8 would point into the header. A bad or repeated pointer only ends the chain:
    // the directory that held it is still counted below.
    if (next < 8 || place(next) < 0) next = 0;
    if (ImageCount < INT_MAX) ++ImageCount;
    cur = next;
    if (cur == 0) break;
  }
  if (!loaded) {
    Clear();
    return false;
  }
  if (!LittleEndian) {
    if (IsBigTIFF) {
      // Type and count must be in host order before the loop below, because ValueFits decides from
      // them whether DataPos is an offset.
      for (auto& e : BigIFD) {
        e.IdTag = Swap16(e.IdTag);
        e.DataType = Swap16(e.DataType);
        e.DataNum = Swap64(e.DataNum);
      }
    } else {
      for (auto& e : IFD) {
        e.IdTag = Swap16(e.IdTag);
        e.DataType = Swap16(e.DataType);
        // A count above INT32_MAX becomes negative, which the reads treat as having no values.
        e.DataNum = static_cast<int32_t>(Swap32(static_cast<uint32_t>(e.DataNum)));
      }
    }
    for (uint32_t i = 0; i < NumTags; ++i) {
      // Swapping a value held in the entry would misplace it: a big-endian SHORT of 1 is stored as
      // 00 01 00 00, and reversing all four bytes would leave zeros in the first two. ItemValue
      // swaps it by item size instead.
      if (ValueFits(static_cast<int>(i))) continue;
      if (IsBigTIFF) BigIFD[i].DataPos = Swap64(BigIFD[i].DataPos);
      else IFD[i].DataPos = Swap32(IFD[i].DataPos);
    }
  }
  return true;
}

// Searches from the start without relying on sorted tags, so the first of several duplicates wins.
// The -1 for an absent tag may be passed to GetDataNum, GetDataType and GetDataPos, which answer
// 0.
int TLvTIFFIFDReader::FindTAG(uint16_t tagID) const {
  if (IsBigTIFF) {
    for (uint32_t i = 0; i < NumTags; ++i)
      if (BigIFD[i].IdTag == tagID) return static_cast<int>(i);
  } else {
    for (uint32_t i = 0; i < NumTags; ++i)
      if (IFD[i].IdTag == tagID) return static_cast<int>(i);
  }
  return -1;
}

int64_t TLvTIFFIFDReader::GetDataNum(int tagIndex) const {
  if (tagIndex < 0 || static_cast<uint32_t>(tagIndex) >= NumTags) return 0;
  if (IsBigTIFF) {
    uint64_t n = BigIFD[tagIndex].DataNum;
    // Huge 64-bit counts are clamped so that they cannot turn negative; multiplied by a type size
    // above 1 they overflow, and the length becomes -1.
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  }
  return IFD[tagIndex].DataNum;
}

int TLvTIFFIFDReader::GetDataType(int tagIndex) const {
  if (tagIndex < 0 || static_cast<uint32_t>(tagIndex) >= NumTags) return 0;
  return IsBigTIFF ? BigIFD[tagIndex].DataType : IFD[tagIndex].DataType;
}

uint64_t TLvTIFFIFDReader::GetDataPos(int tagIndex) const {
  if (tagIndex < 0 || static_cast<uint32_t>(tagIndex) >= NumTags) return 0;
  return IsBigTIFF ? BigIFD[tagIndex].DataPos : IFD[tagIndex].DataPos;
}

int64_t TLvTIFFIFDReader::GetDataLengthInBytes(int tagIndex) const {
  int64_t n = GetDataNum(tagIndex);
  int64_t len;
  if (n < 0 || __builtin_mul_overflow(n, int64_t(TIFFTypeSize(GetDataType(tagIndex))), &len)) return -1;
  return len;
}

bool TLvTIFFIFDReader::ValueFits(int tagIndex) const {
  int64_t n = GetDataNum(tagIndex);
  // Known types take at least one byte, so more than four values cannot fit a classic entry. Three
  // SHORTs, 6 bytes, lie elsewhere in the classic layout but fit the 8 bytes of a BigTIFF entry.
  if (!IsBigTIFF && (n < 0 || n > 4)) return false;
  int64_t len = GetDataLengthInBytes(tagIndex);
  return len >= 0 && len <= DataPosSize;
}

int64_t TLvTIFFIFDReader::ValuePosition(int tagIndex) const {
  int64_t pos;
  // Only meaningful when ValueFits is false; otherwise DataPos holds value bytes and not an
  // offset.
  return AddPos(StreamBase, GetDataPos(tagIndex), pos) ? pos : -1;
}

uint64_t TLvTIFFIFDReader::ItemValue(int type, int size, const uint8_t* p) const {
  uint8_t b[8] = {};
  std::memcpy(b, p, static_cast<size_t>(size));
  if (!LittleEndian) {
    switch (type) {
      case 3: case 8: SwapBytes(b, 2); break;
      case 4: case 9: case 11: case 13: SwapBytes(b, 4); break;
      // The halves are swapped separately, which keeps the numerator in the low 32 bits of the
      // result and the denominator in the high 32, where ReadRational and ReadURational expect
      // them.
      case 5: case 10: SwapBytes(b, 4); SwapBytes(b + 4, 4); break;
      case 12: case 16: case 17: case 18: SwapBytes(b, 8); break;
      default: break;
    }
  }
  uint64_t v = 0;
  std::memcpy(&v, b, 8);  // host order is little-endian; the unused bytes are zero
  return v;
}

bool TLvTIFFIFDReader::ReadValueAt(int tagIndex, uint64_t skip, uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  // The index must be valid here: a bad one has a count of 0, so ValueFits would accept it and the
  // entry access would go out of range. Callers check it first.
  if (ValueFits(tagIndex)) {
    const uint8_t* raw = IsBigTIFF ? reinterpret_cast<const uint8_t*>(&BigIFD[tagIndex].DataPos)
                                   : reinterpret_cast<const uint8_t*>(&IFD[tagIndex].DataPos);
    if (skip < static_cast<uint64_t>(DataPosSize))
      std::memcpy(out, raw + skip, std::min<size_t>(n, DataPosSize - skip));
    return true;
  }
  int64_t base = ValuePosition(tagIndex), pos;
  if (base < 0 || !AddPos(base, skip, pos) || !Stream) return false;
  // Data past the end counts as zeros and not as a failure; a short read below leaves the zeros
  // from memset in the same way.
  if (pos >= StreamSize()) return true;
  Stream->Seek(pos, soBeginning);
  Stream->Read(out, static_cast<int64_t>(n));
  return true;
}

// Fetches a single item by its byte offset, so item 3 of a SHORT array is read at byte 6. Failures
// give 0, which callers cannot tell from a stored zero.
uint64_t TLvTIFFIFDReader::GetItem(int tagIndex, int64_t dataIndex) {
  if (dataIndex < 0 || dataIndex >= GetDataNum(tagIndex)) return 0;
  const int type = GetDataType(tagIndex);
  const int s = TIFFTypeSize(type);
  if (s == 0) return 0;
  uint8_t b[8] = {};
  uint64_t skip;
  if (__builtin_mul_overflow(static_cast<uint64_t>(dataIndex), static_cast<uint64_t>(s), &skip)) return 0;
  if (!ReadValueAt(tagIndex, skip, b, static_cast<size_t>(s))) return 0;
  return ItemValue(type, s, b);
}

int64_t TLvTIFFIFDReader::ReadInteger(uint16_t tag, int64_t idx, int64_t def) {
  int t = FindTAG(tag);
  if (t < 0) return def;
  // A RATIONAL is divided and loses its fraction, so 5/2 reads as 2. The default serves only an
  // absent tag; an index past the count gives 0.
  if (GetDataType(t) == 5) return static_cast<int64_t>(ReadRational(tag, idx, 0));
  return static_cast<int64_t>(GetItem(t, idx));
}

double TLvTIFFIFDReader::ReadRational(uint16_t tag, int64_t idx, double defaultValue) {
  int t = FindTAG(tag);
  if (t < 0) return defaultValue;
  // RATIONAL halves are unsigned: writers use their full range (1/500 may be stored as
  // 8589934/4294967295), which a signed reading would turn negative.
  if (GetDataType(t) != 10) return ReadURational(tag, idx, defaultValue);
  uint64_t v = GetItem(t, idx);
  // Each half is narrowed to 32 bits and then taken as signed, so 0xFFFFFFFF is -1.
  double num = static_cast<int32_t>(static_cast<uint32_t>(v));
  double den = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
  if (den == 0) den = 1;
  return num / den;
}

double TLvTIFFIFDReader::ReadURational(uint16_t tag, int64_t idx, double defaultValue) {
  int t = FindTAG(tag);
  if (t < 0) return defaultValue;
  uint64_t v = GetItem(t, idx);
  double num = static_cast<uint32_t>(v);
  double den = static_cast<uint32_t>(v >> 32);
  // A zero denominator counts as 1, so 72/0 reads as 72. This also makes SHORT and LONG tags work:
  // their high half is zero, and the value comes back unchanged.
  if (den == 0) den = 1;
  return num / den;
}

int64_t TLvTIFFIFDReader::ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tag) {
  ar.clear();
  int t = FindTAG(tag);
  if (t < 0) return 0;
  const int type = GetDataType(t);
  const int s = TIFFTypeSize(type);
  const int64_t n = GetDataNum(t);
  const int64_t len = GetDataLengthInBytes(t);
  if (s == 0 || n <= 0 || len < 0) return 0;
  // The values must lie in the data: a count cannot make us allocate what is not there.
  if (!ValueFits(t)) {
    // The whole array must be present. Otherwise the result is empty, where ReadCountedBytes would
    // return the part that exists.
    int64_t pos = ValuePosition(t), end;
    if (pos < 0 || __builtin_add_overflow(pos, len, &end) || end > StreamSize()) return 0;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  if (!ReadValueAt(t, 0, bytes.data(), bytes.size())) return 0;
  ar.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ar[i] = static_cast<int64_t>(ItemValue(type, s, bytes.data() + i * s));
  return n;
}

std::vector<uint8_t> TLvTIFFIFDReader::ReadCountedBytes(int tagIndex, int64_t length) {
  std::vector<uint8_t> out;
  if (tagIndex < 0 || length <= 0) return out;
  if (ValueFits(tagIndex)) {
    // A value inside the entry yields at most DataPosSize bytes, even if a larger length is asked
    // for.
    out.resize(static_cast<size_t>(std::min<int64_t>(length, DataPosSize)));
    ReadValueAt(tagIndex, 0, out.data(), out.size());
    return out;
  }
  int64_t pos = ValuePosition(tagIndex);
  const int64_t size = StreamSize();
  if (pos < 0 || pos >= size || !Stream) return out;
  // Only the bytes that exist are read: a damaged count never allocates beyond the data.
  out.resize(static_cast<size_t>(std::min(length, size - pos)));
  Stream->Seek(pos, soBeginning);
  int64_t got = Stream->Read(out.data(), static_cast<int64_t>(out.size()));
  out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return out;
}

std::string TLvTIFFIFDReader::ReadString(uint16_t tag, bool truncToEZ) {
  int t = FindTAG(tag);
  int64_t n = GetDataNum(t);
  // The count is taken as a number of bytes whatever the type. Without truncToEZ, the terminating
  // NUL and anything after it stay in the string.
  if (t < 0 || n <= 0 || n >= StreamSize()) return {};
  std::vector<uint8_t> b = ReadCountedBytes(t, n);
  std::string s(b.begin(), b.end());
  if (truncToEZ) {
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

std::u16string TLvTIFFIFDReader::ReadWideString(uint16_t tag) {
  int t = FindTAG(tag);
  int64_t n = GetDataNum(t);
  if (t < 0 || n < 2 || n >= StreamSize()) return {};
  std::vector<uint8_t> b = ReadCountedBytes(t, n);
  std::u16string s;
  // The count is in bytes and its last two are taken as the terminator: 10 bytes give 4
  // characters. Units are joined low byte first whatever LittleEndian says, and the loop stops
  // early if fewer bytes were read.
  const size_t chars = static_cast<size_t>((n - 2) / 2);
  s.reserve(std::min(chars, b.size() / 2));
  for (size_t i = 0; i < chars && 2 * i + 1 < b.size(); ++i)
    s.push_back(static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
  return s;
}

std::vector<uint8_t> TLvTIFFIFDReader::ReadRawData(uint16_t tag) {
  int t = FindTAG(tag);
  int64_t n = GetDataNum(t);
  if (t < 0 || n <= 0 || n >= StreamSize()) return {};
  return ReadCountedBytes(t, n);
}

std::unique_ptr<TLvMemoryStream> TLvTIFFIFDReader::ReadRawDataAsStream(uint16_t tag) {
  int t = FindTAG(tag);
  if (t < 0) return nullptr;
  // A tag that is present but has no readable bytes gives an empty stream, so null means only that
  // the tag is absent. The caller owns the stream.
  auto s = std::make_unique<TLvMemoryStream>(ReadCountedBytes(t, GetDataNum(t)));
  s->Seek(0, soBeginning);
  return s;
}

std::vector<uint8_t> TLvTIFFIFDReader::ReadValueBytes(int tagIndex) {
  // Uses the type size, unlike ReadRawData: 100 LONGs give 400 bytes here and 100 there. The bytes
  // stay in file order, and a length of -1 gives an empty result.
  int64_t len = GetDataLengthInBytes(tagIndex);
  if (len <= 0) return {};
  return ReadCountedBytes(tagIndex, len);
}
