#pragma once
// Parameter-record fields of DICOM files (DICOM_), with the tag list the data set reader fills.
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

// How stored sample values reach the picture: mapped to display values through the window
// (lvdrAdjust), or kept with the window handed to the view as the container's black and
// white values (lvdrSetBlackWhite).
enum TLvDicomRange { lvdrAdjust, lvdrSetBlackWhite };

// Writing steers; the reader does not set it.
enum TLvDicomCompression {
  lvdcUncompressed_Implicit,
  lvdcUncompressed,
  lvdcUncompressed_BE,
  lvdcRLE,
  lvdcLSJPEG1,
  lvdcLSJPEG2,
  lvdcJPEG,
  lvdcJPEG12Bit,
  lvdcJPEG2000,
  lvdcLosslessJPEG2000,
  lvdcMPEG
};

const char* DicomRangeName(TLvDicomRange r);
const char* DicomCompressionName(TLvDicomCompression c);

// The value representations, as indices. 28 is the dictionary's "US or SS" (resolved by the
// pixel representation), 29 no known code; the long-form VRs added to the standard later
// follow from 30 on.
enum TLvDicomVR : uint8_t {
  dvrAE, dvrAS, dvrAT, dvrCS, dvrDA, dvrDS, dvrDT, dvrFD, dvrFL, dvrIS,
  dvrLO, dvrLT, dvrOB, dvrOF, dvrOW, dvrPN, dvrSH, dvrSL, dvrSQ, dvrSS,
  dvrST, dvrTM, dvrUI, dvrUL, dvrUN, dvrUR, dvrUS, dvrUT, dvrUSorSS, dvrUnknown,
  dvrUC, dvrOD, dvrOL, dvrOV, dvrSV, dvrUV,
  dvrCount
};

// The two-character code of a VR index ("SS" for US-or-SS, "??" for none).
const char* DicomVRCode(int vr);
// The index of a two-character code; dvrUnknown when it is none (the first match wins).
int DicomVRIndex(const char code[2]);

// A list of data elements: the data set's (sorted by tag) or a sequence item's (in file order).
class TLvDicomTags {
 public:
  struct Tag {
    uint16_t Group = 0;
    uint16_t Element = 0;
    int DataType = dvrUnknown;  // a TLvDicomVR
    uint32_t DataLen = 0;
    // The value followed by one zero byte; empty when the element carries no data.
    std::vector<uint8_t> Data;
    // One list per sequence item; empty for other elements.
    std::vector<TLvDicomTags> Children;
  };

  bool Sorted = true;

  // A negative length or no data stores length 0 and no data. A sorted list keeps tag order
  // (an equal tag goes after the one there); an unsorted list appends.
  void AddTag(uint16_t group, uint16_t element, std::vector<TLvDicomTags> children, int64_t dataLen,
              const uint8_t* data, int dataType);
  int IndexOf(uint16_t group, uint16_t element) const;
  // The items of a sequence element, or null when it is absent or has none.
  const std::vector<TLvDicomTags>* GetTagChildren(uint16_t group, uint16_t element) const;
  // The first item list holding the tag, with the tag's index there; null and -1 when none.
  static const TLvDicomTags* FindNestedTag(uint16_t group, uint16_t element,
                                           const std::vector<TLvDicomTags>& items, int& index);
  // The first value as text: numbers in decimal, text up to its first zero byte in UTF-8.
  std::string GetTagString(int index) const;
  // Text for a person: the value as GetTagString gives it, every value of a number list, the
  // item count of a sequence, the byte count of binary data.
  std::string DescribeValue(int index) const;
  void Clear();

  int Count() const { return static_cast<int>(tags_.size()); }
  const Tag& operator[](int i) const { return tags_[static_cast<size_t>(i)]; }
  const std::vector<Tag>& Tags() const { return tags_; }

 private:
  std::vector<Tag> tags_;
  // Learned as the elements arrive: the specific character set and whether US-or-SS values
  // are signed.
  mutable int charsetUTF8_ = -1;  // -1: not looked up yet
  bool signedPixels_ = false;
};

struct TIOParamsDICOM {
  TLvDicomTags DICOM_Tags;
  double DICOM_RescaleIntercept = 0;
  double DICOM_RescaleSlope = 1;
  double DICOM_WindowCenter = 0;
  double DICOM_WindowWidth = 0;
  double DICOM_WindowCenterOffset = 0;
  TLvDicomRange DICOM_Range = lvdrAdjust;
  bool DICOM_ContainsImage = false;
  bool DICOM_RangeAdjusted = false;
  TLvDicomCompression DICOM_Compression = lvdcUncompressed;
  int DICOM_JPEGQuality = 80;
  int DICOM_J2000Rate = 0;
  // The transfer syntax UID the file names (empty for none).
  std::string DICOM_TransferSyntax;

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (!items.Has(lvrDicomTags)) return;
    DICOM_Tags.Clear();
    DICOM_RescaleIntercept = 0;
    DICOM_RescaleSlope = 1;
    DICOM_WindowCenter = 0;
    DICOM_WindowWidth = 0;
  }
  void VisitFields(TLvFieldVisitor& v) const;
};
