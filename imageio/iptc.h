#pragma once
// IPTC metadata as an ordered list of IIM records.
#include <cstdint>
#include <string>
#include <vector>

class TLvIPTCInfoList {
 public:
  struct Item {
    int RecordNumber = 0;
    int DataSet = 0;
    std::vector<uint8_t> Data;
  };

  // Parses an IIM byte stream, optionally inside a Photoshop resource block. Every read is
  // bounded by the buffer. Answers true when at least one item was read.
  bool LoadFromStandardBuffer(const uint8_t* Buffer, int64_t BufferLength);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  int RecordNumber(int index) const;
  int DataSet(int index) const;
  void SetRecordNumber(int index, int value);
  void SetDataSet(int index, int value);
  const std::vector<uint8_t>* Data(int index) const;
  std::string StringItem(int index) const;
  int AddStringItem(int recordNumber, int dataSet, const std::string& text);
  int AddBufferItem(int recordNumber, int dataSet, int64_t length, const uint8_t* bytes);
  int IndexOf(int recordNumber, int dataSet) const;
  void DeleteItem(int index);
  void Assign(const TLvIPTCInfoList& other) { *this = other; }
  bool UserChanged = false;

 private:
  std::vector<Item> items_;
};
