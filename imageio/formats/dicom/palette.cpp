#include "palette.h"

#include <algorithm>

#include "../../byteorder.h"
#include "context.h"

namespace {

// Repeats the first written entry below it and the last one above it, so that every stored
// value finds a colour.
void FillOutside(std::vector<uint16_t>& map, int first, int end) {
  if (end <= first) return;
  std::fill(map.begin(), map.begin() + first, map[size_t(first)]);
  std::fill(map.begin() + end, map.end(), map[size_t(end - 1)]);
}

int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

class SegmentExpander {
 public:
  SegmentExpander(const uint8_t* data, size_t len, int depth, bool bigEndian, std::vector<uint16_t>& map,
                  int first, int end)
      : data_(data), words_(len / size_t(depth / 8)), depth_(depth), big_(bigEndian), map_(map), pos_(first),
        first_(first), end_(end) {}

  // Decodes segments from word `at` until the data or the map end, or `count` segments
  // (negative: no limit). `nested` is set inside an indirect segment, where the standard
  // allows no further indirection.
  bool Run(size_t at, int64_t count, bool nested, size_t* next = nullptr) {
    while (count != 0 && at < words_ && pos_ < end_) {
      // Every segment costs a step, so that indirect segments pointing at many empty ones
      // cannot make the work grow with the square of the data.
      if (++steps_ > kMaxSteps) return Error("Segmented palette: too many segments");
      const uint16_t op = Word(at);
      if (at + 1 >= words_) return Error("Segmented palette: a segment is cut short");
      const uint32_t n = Word(at + 1);
      switch (op) {
        case 0: {  // discrete
          if (at + 2 + n > words_) return Error("Segmented palette: a discrete segment runs past the data");
          for (uint32_t k = 0; k < n && pos_ < end_; ++k) Put(Word(at + 2 + k));
          at += 2 + n;
          break;
        }
        case 1: {  // linear, from the entry before
          if (at + 2 >= words_) return Error("Segmented palette: a linear segment is cut short");
          const double y1 = Word(at + 2);
          const double y0 = pos_ > first_ ? map_[size_t(pos_ - 1)] : y1;
          for (uint32_t k = 1; k <= n && pos_ < end_; ++k) Put(uint16_t(y0 + (y1 - y0) * k / n));
          at += 3;
          break;
        }
        case 2: {  // indirect: n segments found elsewhere
          if (nested) return Error("Segmented palette: an indirect segment points at another");
          if (at + 3 >= words_) return Error("Segmented palette: an indirect segment is cut short");
          const uint32_t offset = uint32_t(Word(at + 2)) | uint32_t(Word(at + 3)) << 16;
          const size_t target = offset / size_t(depth_ / 8);
          if (target >= words_) return Error("Segmented palette: an indirect segment points past the data");
          if (!Run(target, n, true)) return false;
          at += 4;
          break;
        }
        default: return Error("Segmented palette: unknown segment type " + std::to_string(op));
      }
      if (count > 0) --count;
    }
    if (next) *next = at;
    return true;
  }

  int Written() const { return pos_; }
  const std::string& Message() const { return error_; }

 private:
  static constexpr int64_t kMaxSteps = int64_t(1) << 18;
  uint16_t Word(size_t i) const {
    if (depth_ == 8) return data_[i];
    return big_ ? LvLoadU16BE(data_ + 2 * i) : LvLoadU16LE(data_ + 2 * i);
  }
  void Put(uint16_t v) { map_[size_t(pos_++)] = v; }
  bool Error(std::string m) {
    error_ = std::move(m);
    return false;
  }

  const uint8_t* data_;
  size_t words_;
  int depth_;
  bool big_;
  std::vector<uint16_t>& map_;
  int pos_, first_, end_;
  int64_t steps_ = 0;
  std::string error_;
};

}  // namespace

void DicomFillPalette(const uint8_t* data, size_t len, bool bigEndian, int entries, int firstMapped,
                      std::vector<uint16_t>& map) {
  map.assign(kDicomPaletteSize, 0);
  const int first = Clamp(firstMapped, 0, kDicomPaletteSize - 1);
  const int64_t n = std::min<int64_t>({int64_t(len / 2), entries, kDicomPaletteSize - first});
  for (int64_t i = 0; i < n; ++i)
    map[size_t(first + i)] = bigEndian ? LvLoadU16BE(data + 2 * i) : LvLoadU16LE(data + 2 * i);
  FillOutside(map, first, first + int(n));
}

bool DicomExpandSegmentedPalette(const uint8_t* data, size_t len, int depth, bool bigEndian, int entries,
                                 int firstMapped, std::vector<uint16_t>& map, std::string& error) {
  map.assign(kDicomPaletteSize, 0);
  if (depth != 8 && depth != 16) {
    error = "Segmented palette: entries of " + std::to_string(depth) + " bits";
    return false;
  }
  const int first = Clamp(firstMapped, 0, kDicomPaletteSize - 1);
  const int end = int(std::min<int64_t>(int64_t(first) + std::max(entries, 0), kDicomPaletteSize));
  SegmentExpander x(data, len, depth, bigEndian, map, first, end);
  const bool ok = x.Run(0, -1, false);
  FillOutside(map, first, x.Written());
  if (!ok) error = x.Message();
  return ok;
}
