#pragma once
// One TIFF image file directory in memory, and the typed reads of its values: the TIFF
// structure that the TIFF reader, EXIF blocks and content detection share.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../stream.h"

#pragma pack(push, 1)
struct TTIFFHeader {
  uint16_t Id = 0;
  uint16_t Ver = 0;
  uint32_t PosIFD = 0;
};
struct TTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  int32_t DataNum;
  uint32_t DataPos;  // host order when the value lies elsewhere, else the value's raw bytes
};
struct TBigTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  uint64_t DataNum;
  uint64_t DataPos;
};
#pragma pack(pop)
static_assert(sizeof(TTIFFTAG) == 12 && sizeof(TBigTIFFTAG) == 20);

// Size in bytes of one value of a field type; 0 for types we do not know.
int TIFFTypeSize(int dataType);

class TLvTIFFIFDReader {
 public:
  bool LittleEndian = true;
  TLvStream* Stream = nullptr;
  std::vector<TTIFFTAG> IFD;
  std::vector<TBigTIFFTAG> BigIFD;
  uint32_t NumTags = 0;
  int64_t StreamBase = 0;
  bool IsBigTIFF = false;
  int DataPosSize = 4;
  // False: ReadIFD stops at the wanted directory instead of walking the rest of the chain,
  // and ImageCount is then not the page count (content detection needs only page 0).
  bool CountDirectories = true;

  // Reads the header at StreamBase: "II" or "MM", then the classic layout or, with
  // AllowBigTIFF and version 43, the 64-bit one (whose next words must be 8 and 0). Sets the
  // byte order and the entry layout; FirstIFD receives the first directory's offset. False
  // when the bytes are no TIFF header or the offset is 0 or lies past the end of the data.
  bool ReadHeader(uint64_t& FirstIFD, bool AllowBigTIFF = true);
  // Loads the directory of page ImageIndex of the chain that starts at Offset; ImageCount
  // receives the number of directories in the chain. False when the page is not there.
  bool ReadIFD(int ImageIndex, uint64_t Offset, int& ImageCount);
  void Assign(const TLvTIFFIFDReader& Source) { *this = Source; }
  void Clear();
  int FindTAG(uint16_t tagID) const;
  int64_t GetDataNum(int tagIndex) const;
  int GetDataType(int tagIndex) const;
  uint64_t GetDataPos(int tagIndex) const;
  // Type size x count; -1 when that does not fit in 64 bits.
  int64_t GetDataLengthInBytes(int tagIndex) const;
  uint64_t GetItem(int tagIndex, int64_t dataIndex);

  int64_t ReadInteger(uint16_t tag, int64_t idx, int64_t def);
  double ReadRational(uint16_t tag, int64_t idx, double defaultValue);
  double ReadURational(uint16_t tag, int64_t idx, double defaultValue);
  // All values of the tag; 0 values when absent or when they do not lie in the stream.
  int64_t ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tag);
  std::string ReadString(uint16_t tag, bool truncToEZ);
  std::u16string ReadWideString(uint16_t tag);
  // Count bytes of the value (whatever its type); empty when absent or out of the stream.
  std::vector<uint8_t> ReadRawData(uint16_t tag);
  std::vector<uint8_t> ReadRawDataAsArrayOfByte(uint16_t tag) { return ReadRawData(tag); }
  // As ReadRawData, in a memory stream (null when absent).
  std::unique_ptr<TLvMemoryStream> ReadRawDataAsStream(uint16_t tag);
  // Type size x count bytes of the value; empty when absent or out of the stream.
  std::vector<uint8_t> ReadValueBytes(int tagIndex);
  // Absolute stream position of an out-of-line value, or -1 when it would overflow.
  int64_t ValuePosition(int tagIndex) const;
  // True when the value is held in the entry itself.
  bool ValueFits(int tagIndex) const;

 private:
  // n bytes of value data starting at byte `skip` of the value, zero-filled where the
  // stream ends. False when the position cannot be formed.
  bool ReadValueAt(int tagIndex, uint64_t skip, uint8_t* out, size_t n);
  std::vector<uint8_t> ReadCountedBytes(int tagIndex, int64_t length);
  // One item of `size` bytes (the size of `type`) at p, in host order.
  uint64_t ItemValue(int type, int size, const uint8_t* p) const;
  int64_t streamSize_ = -1;
  int64_t StreamSize();
};
