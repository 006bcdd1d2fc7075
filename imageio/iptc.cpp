/*
 * Turns a block of IIM metadata into an ordered list of items and gives access to them by
 * position. Parsing first finds where the records begin, stepping through a Photoshop wrapper if
 * there is one, then walks from marker to marker until a record does not fit or no marker follows.
 * Lookups with an index outside the list give a neutral answer, and edits with one do nothing.
 */
#include "iptc.h"

#include <cstring>

namespace {

constexpr uint8_t kTagMarker = 0x1C;

}  // namespace

// The old items go before the input is checked, so a null or empty buffer leaves an empty list.
bool TLvIPTCInfoList::LoadFromStandardBuffer(const uint8_t* Buffer, int64_t BufferLength) {
  Clear();
  if (!Buffer || BufferLength <= 0) return false;
  const int64_t n = BufferLength;
  int64_t i = 0;
  // A JPEG APP13 payload: the IIM data sit in the Photoshop resource 0x0404.
  static const char kPhotoshop[] = "Photoshop 3.0";
  static const uint8_t kIPTCResource[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
  if (n >= 13 && std::memcmp(Buffer, kPhotoshop, 13) == 0) {
    while (i + 6 <= n && std::memcmp(Buffer + i, kIPTCResource, 6) != 0) ++i;
    if (i + 6 <= n) {
      // The resource's name (a Pascal string padded to an even length) and its 4-byte
      // size come before the data; either may hold a 0x1C byte, so they are stepped over
      // rather than searched.
      int64_t at = i + 6;
      // The length byte counts towards the padding: an empty name takes (1+0+1)&~1 = 2 bytes, a
      // three-letter name (1+3+1)&~1 = 4.
      if (at < n) at += (1 + int64_t(Buffer[at]) + 1) & ~int64_t(1);
      at += 4;
      i = at <= n ? at : n;
    } else {
      // Without the resource the start moves to the end, so neither scan nor parse loop runs and
      // the answer is false.
      i = n;
    }
  }
  while (i < n && Buffer[i] != kTagMarker) ++i;
  while (i + 1 < n && Buffer[i + 1] == kTagMarker) ++i;
  bool any = false;
  while (i < n && Buffer[i] == kTagMarker) {
    // A short header is marker, record, data set and two length bytes; this test also keeps the
    // reads up to i + 4 inside the buffer.
    int64_t data = i + 5;
    if (data >= n) break;
    int record = Buffer[i + 1];
    int dataSet = Buffer[i + 2];
    int64_t length;
    if (Buffer[i + 3] & 0x80) {
      // Extended length: the four bytes after the two-byte field.
      data = i + 9;
      if (data > n) break;
      uint32_t v = uint32_t(Buffer[i + 5]) << 24 | uint32_t(Buffer[i + 6]) << 16 | uint32_t(Buffer[i + 7]) << 8 |
                   uint32_t(Buffer[i + 8]);
      int32_t s = static_cast<int32_t>(v);
      // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
      // bits.
      length = s < 0 ? -int64_t(s) : int64_t(s);
    } else {
      length = int64_t(Buffer[i + 3]) << 8 | Buffer[i + 4];
    }
    // Compared by subtraction, since data is already known not to exceed n.
    if (length > n - data) break;  // runs past the buffer: keep what was read before
    int64_t next = data + length;
    Item item;
    item.RecordNumber = record;
    item.DataSet = dataSet;
    item.Data.assign(Buffer + data, Buffer + next);
    items_.push_back(std::move(item));
    any = true;
    i = next;
    if (i >= n) break;
  }
  UserChanged = false;
  return any;
}

int TLvIPTCInfoList::RecordNumber(int index) const {
  return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].RecordNumber : 0;
}

int TLvIPTCInfoList::DataSet(int index) const {
  return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].DataSet : 0;
}

void TLvIPTCInfoList::SetRecordNumber(int index, int value) {
  if (index >= 0 && index < Count()) items_[static_cast<size_t>(index)].RecordNumber = value;
}

void TLvIPTCInfoList::SetDataSet(int index, int value) {
  if (index >= 0 && index < Count()) items_[static_cast<size_t>(index)].DataSet = value;
}

// The pointer refers into the list's own storage, so adding, deleting or reloading items can
// invalidate it.
const std::vector<uint8_t>* TLvIPTCInfoList::Data(int index) const {
  return index >= 0 && index < Count() ? &items_[static_cast<size_t>(index)].Data : nullptr;
}

std::string TLvIPTCInfoList::StringItem(int index) const {
  if (index < 0 || index >= Count()) return std::string();
  const auto& d = items_[static_cast<size_t>(index)].Data;
  return std::string(d.begin(), d.end());
}

int TLvIPTCInfoList::AddStringItem(int recordNumber, int dataSet, const std::string& text) {
  return AddBufferItem(recordNumber, dataSet, static_cast<int64_t>(text.size()),
                       reinterpret_cast<const uint8_t*>(text.data()));
}

int TLvIPTCInfoList::AddBufferItem(int recordNumber, int dataSet, int64_t length, const uint8_t* bytes) {
  Item item;
  item.RecordNumber = recordNumber;
  item.DataSet = dataSet;
  // Null bytes or a length of zero or less still add an item, with empty data.
  if (bytes && length > 0) item.Data.assign(bytes, bytes + length);
  items_.push_back(std::move(item));
  UserChanged = true;
  return Count() - 1;
}

// With repeated record and data set pairs, the first one is found.
int TLvIPTCInfoList::IndexOf(int recordNumber, int dataSet) const {
  for (int i = 0; i < Count(); ++i)
    if (items_[static_cast<size_t>(i)].RecordNumber == recordNumber && items_[static_cast<size_t>(i)].DataSet == dataSet)
      return i;
  return -1;
}

void TLvIPTCInfoList::DeleteItem(int index) {
  if (index >= 0 && index < Count()) items_.erase(items_.begin() + index);
}
