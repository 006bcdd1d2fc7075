#pragma once
// Types shared by the field groups of the parameter record.
#include <cstdint>

enum TLvMetaInfoItem {
  lvrAnnotations,
  lvrDicomTags,
  lvrEXIF,
  lvrICC,
  lvrIPTC,
  lvrJPEGMarkers,
  lvrXMP,
  lvrOtherTextMeta,
  lvrOtherResources
};

// A set of TLvMetaInfoItem; the empty set means all items where the operation says so.
class TLvMetaInfoItems {
 public:
  TLvMetaInfoItems() = default;
  TLvMetaInfoItems(std::initializer_list<TLvMetaInfoItem> items) {
    for (auto i : items) bits_ |= 1u << i;
  }
  bool Has(TLvMetaInfoItem i) const { return bits_ & (1u << i); }
  bool Empty() const { return bits_ == 0; }
  static TLvMetaInfoItems All() {
    TLvMetaInfoItems s;
    s.bits_ = (1u << (lvrOtherResources + 1)) - 1;
    return s;
  }

 private:
  uint32_t bits_ = 0;
};

#include <string>
#include <vector>

// Lists the fields of a group by name, for tools that print what a read set
// (lorvane-info's "Params" object). Each group's VisitFields calls one of these per field.
class TLvFieldVisitor {
 public:
  virtual ~TLvFieldVisitor() = default;
  virtual void Field(const char* name, int64_t value) = 0;
  virtual void Field(const char* name, double value) = 0;
  virtual void Field(const char* name, bool value) = 0;
  virtual void Field(const char* name, const std::string& value) = 0;
  virtual void Field(const char* name, const std::vector<std::string>& value) = 0;
  // An enumerated value, printed by its enumerator's name.
  virtual void Enum(const char* name, int value, const char* enumeratorName) = 0;
  void Field(const char* name, int value) { Field(name, static_cast<int64_t>(value)); }
};
