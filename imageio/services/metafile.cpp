#include "metafile.h"

#include <algorithm>
#include <cmath>

#include "../byteorder.h"

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kEMFSignature = 0x464D4520u;  // " EMF"
constexpr uint32_t kEMREOF = 14;
constexpr int64_t kScreenDpi = 96;
// Sides beyond this are no picture (the size rule brings real ones down to 8000 anyway).
constexpr double kMaxClaimedSide = 1e9;

// The negated test also sends NaN to 1. The upper limit keeps the conversion to int64_t defined
// for huge values.
int64_t Clamp1(double v) {
  if (!(v >= 1)) return 1;
  return v > double(INT64_MAX / 4) ? INT64_MAX / 4 : int64_t(v);
}

}  // namespace

bool LvReadWMFInfo(const uint8_t* d, size_t size, TLvMetafileInfo& info, std::string& why) {
  info = TLvMetafileInfo();
  size_t at = 0;
  if (size >= 22 && LvLoadU32LE(d) == kPlaceableKey) {
    info.BoxLeft = int16_t(LvLoadU16LE(d + 6));
    info.BoxTop = int16_t(LvLoadU16LE(d + 8));
    info.BoxRight = int16_t(LvLoadU16LE(d + 10));
    info.BoxBottom = int16_t(LvLoadU16LE(d + 12));
    info.UnitsPerInch = LvLoadU16LE(d + 14);
    if (info.UnitsPerInch == 0) {
      why = "The metafile's header gives 0 units per inch";
      return false;
    }
    // Sides of up to 65535 units: no product here leaves 64 bits.
    const int64_t bw = std::abs(int64_t(info.BoxRight) - info.BoxLeft);
    const int64_t bh = std::abs(int64_t(info.BoxBottom) - info.BoxTop);
    info.Width = (bw * kScreenDpi + info.UnitsPerInch / 2) / info.UnitsPerInch;
    info.Height = (bh * kScreenDpi + info.UnitsPerInch / 2) / info.UnitsPerInch;
    at = 22;
  }
  if (size - at < 18) {
    why = "The metafile ends inside its header";
    return false;
  }
  const uint8_t* h = d + at;
  const uint32_t type = LvLoadU16LE(h), headerWords = LvLoadU16LE(h + 2);
  if ((type != 1 && type != 2) || headerWords != 9) {
    why = "Not a Windows metafile header";
    return false;
  }
  info.HeaderOffset = at;
  info.ObjectSlots = LvLoadU16LE(h + 10);
  at += 18;
  // Objects take the lowest free slot when they are made and free it when deleted.
  std::vector<bool> used;
  auto lowestFree = [&used](size_t from) {
    size_t i = from;
    while (i < used.size() && used[i]) ++i;
    return i;
  };
  // Records: a size in 16-bit words (at least the 6 bytes of size and function) and a function.
  for (;;) {
    if (size - at < 6) {
      why = "The metafile ends before its end record";
      return false;
    }
    const uint64_t words = LvLoadU32LE(d + at);
    const uint32_t function = LvLoadU16LE(d + at + 4);
    if (words < 3 || words > (size - at) / 2) {
      why = "A metafile record of " + std::to_string(words) + " words does not fit in the file";
      return false;
    }
    ++info.Records;
    info.LargestRecord = std::max(info.LargestRecord, uint32_t(words));
    if (function == 0) {
      info.EndRecord = at;
      const size_t a = lowestFree(0);
      size_t b = a + 1;
      while (b < used.size() && used[b]) ++b;
      info.FreeSlots[0] = uint32_t(std::min<size_t>(a, 0xFFFF));
      info.FreeSlots[1] = uint32_t(std::min<size_t>(b, 0xFFFF));
      return true;
    }
    switch (function) {
      case 0x00F7: case 0x01F9: case 0x02FA: case 0x02FB: case 0x02FC: case 0x0142: case 0x06FF: {
        const size_t slot = lowestFree(0);
        // A file cannot hold more objects than its header's 16-bit count; more creations
        // than that only fill the table.
        if (slot < 0x10000) {
          if (slot >= used.size()) used.resize(slot + 1, false);
          used[slot] = true;
        }
        break;
      }
      case 0x01F0:  // delete object
        if (words >= 4) {
          const size_t slot = LvLoadU16LE(d + at + 6);
          if (slot < used.size()) used[slot] = false;
        }
        break;
      default: break;
    }
    at += size_t(words) * 2;
  }
}

bool LvReadEMFInfo(const uint8_t* d, size_t size, TLvMetafileInfo& info, std::string& why) {
  info = TLvMetafileInfo();
  info.Enhanced = true;
  if (size < 88 || LvLoadU32LE(d) != 1 || LvLoadU32LE(d + 40) != kEMFSignature) {
    why = "Not an enhanced metafile header";
    return false;
  }
  const uint32_t headerSize = LvLoadU32LE(d + 4);
  if (headerSize < 88 || headerSize % 4 != 0 || headerSize > size) {
    why = "The enhanced metafile's header size " + std::to_string(headerSize) + " does not fit the file";
    return false;
  }
  // The description (UTF-16 characters) and the pixel format description lie inside the
  // header record, after its fixed fields; the drawing library reads them where they say (a
  // description of no stated length up to its terminating zero).
  const uint64_t chars = LvLoadU32LE(d + 60), descAt = LvLoadU32LE(d + 64);
  if (chars > 0 || descAt != 0) {
    bool inside = descAt >= 88 && descAt % 2 == 0 && descAt + 2 * chars <= headerSize;
    if (inside && chars == 0) {
      inside = false;
      for (uint64_t at = descAt; at + 2 <= headerSize && !inside; at += 2) inside = LvLoadU16LE(d + at) == 0;
    }
    if (!inside) {
      why = "The enhanced metafile's description does not lie in its header";
      return false;
    }
  }
  if (headerSize >= 100) {
    const uint64_t formatBytes = LvLoadU32LE(d + 88), formatAt = LvLoadU32LE(d + 92);
    if (formatBytes > 0 && (formatAt < 88 || formatAt + formatBytes > headerSize)) {
      why = "The enhanced metafile's pixel format does not lie in its header";
      return false;
    }
  }
  info.BoundsLeft = int32_t(LvLoadU32LE(d + 8));
  info.BoundsTop = int32_t(LvLoadU32LE(d + 12));
  info.BoundsRight = int32_t(LvLoadU32LE(d + 16));
  info.BoundsBottom = int32_t(LvLoadU32LE(d + 20));
  const double fl = int32_t(LvLoadU32LE(d + 24)), ft = int32_t(LvLoadU32LE(d + 28));
  const double fr = int32_t(LvLoadU32LE(d + 32)), fb = int32_t(LvLoadU32LE(d + 36));
  const double devW = int32_t(LvLoadU32LE(d + 72)), devH = int32_t(LvLoadU32LE(d + 76));
  const double mmW = int32_t(LvLoadU32LE(d + 80)), mmH = int32_t(LvLoadU32LE(d + 84));
  // The frame is in hundredths of a millimetre; the picture's size is the frame on a 96 dpi
  // screen.
  const double w = std::round((fr - fl) * kScreenDpi / 2540.0);
  const double h = std::round((fb - ft) * kScreenDpi / 2540.0);
  if (w > kMaxClaimedSide || h > kMaxClaimedSide) {
    why = "The enhanced metafile's frame is too large";
    return false;
  }
  info.Width = w > 0 ? int64_t(w) : 0;
  info.Height = h > 0 ? int64_t(h) : 0;
  // The frame in the reference device's pixels, where the records draw; a device without
  // a size counts as a 96 dpi screen.
  const double pxPerHmmX = (devW > 0 && mmW > 0) ? devW / (mmW * 100.0) : kScreenDpi / 2540.0;
  const double pxPerHmmY = (devH > 0 && mmH > 0) ? devH / (mmH * 100.0) : kScreenDpi / 2540.0;
  info.FrameLeft = fl * pxPerHmmX;
  info.FrameTop = ft * pxPerHmmY;
  info.FrameWidth = (fr - fl) * pxPerHmmX;
  info.FrameHeight = (fb - ft) * pxPerHmmY;
  // Records: type and size, the size a multiple of 4 of at least 8, inside the file.
  size_t at = headerSize;
  ++info.Records;
  for (;;) {
    if (size - at < 8) {
      why = "The enhanced metafile ends before its end record";
      return false;
    }
    const uint32_t type = LvLoadU32LE(d + at), bytes = LvLoadU32LE(d + at + 4);
    if (bytes < 8 || bytes % 4 != 0 || bytes > size - at) {
      why = "An enhanced metafile record of " + std::to_string(bytes) + " bytes does not fit in the file";
      return false;
    }
    ++info.Records;
    if (type == kEMREOF) return true;
    at += bytes;
  }
}

TLvMetafileSize LvMetafileOutputSize(int64_t w, int64_t h, int64_t W, int64_t H, bool maintainAR, int64_t maxSide,
                                     int64_t maxPixels) {
  w = std::max<int64_t>(w, 1);
  h = std::max<int64_t>(h, 1);
  double ow = double(w), oh = double(h);
  if (W > 0 && H > 0) {
    ow = double(W);
    oh = double(H);
    if (maintainAR) {
      // The smaller ratio makes both sides fit: 400 x 300 in 200 x 200 gives s = 0.5 and a size of
      // 200 x 150.
      const double s = std::min(double(W) / double(w), double(H) / double(h));
      ow = std::floor(double(w) * s);
      oh = std::floor(double(h) * s);
    }
  } else if (W <= 0 && H > 0 && W < 0) {
    ow = std::floor(double(w) * double(H) / double(h));
    oh = double(H);
  } else if (H <= 0 && W > 0 && H < 0) {
    ow = double(W);
    oh = std::floor(double(h) * double(W) / double(w));
  }
  TLvMetafileSize out{Clamp1(ow), Clamp1(oh)};
  // The product is taken in double because two large sides would overflow 64 bits.
  if (maxPixels > 0 && double(out.Width) * double(out.Height) > double(maxPixels)) {
    const double f = std::sqrt(double(out.Width) * double(out.Height) / double(maxPixels));
    // Dividing both sides by the root of the excess keeps the proportions: 4000 x 3000 under
    // 3000000 pixels gives f = 2 and 2000 x 1500. The small addend stops a quotient just below a
    // whole number from losing a pixel.
    out = {Clamp1(std::floor(double(out.Width) / f + 1e-9)), Clamp1(std::floor(double(out.Height) / f + 1e-9))};
  }
  // This comes after the area step and only shrinks the sides, so it cannot raise the area again.
  // Clamp1 keeps a thin picture visible: 100000 x 1 with maxSide 8000 becomes 8000 x 1.
  if (maxSide > 0 && (out.Width > maxSide || out.Height > maxSide)) {
    if (out.Width >= out.Height) {
      out.Height = Clamp1(std::floor(double(out.Height) * double(maxSide) / double(out.Width)));
      out.Width = maxSide;
    } else {
      out.Width = Clamp1(std::floor(double(out.Width) * double(maxSide) / double(out.Height)));
      out.Height = maxSide;
    }
  }
  return out;
}

std::vector<uint8_t> LvWMFWithBoxMark(const uint8_t* d, size_t size, const TLvMetafileInfo& info) {
  std::vector<uint8_t> out;
  // Zero units per inch means no placeable header, and a zero EndRecord means that no walk reached
  // the end.
  if (info.UnitsPerInch == 0 || info.EndRecord == 0 || info.EndRecord > size || info.FreeSlots[1] > 0xFFFF) return out;
  std::vector<uint8_t> mark;
  auto rec = [&mark](uint16_t function, std::initializer_list<uint16_t> params) {
    // A record's size counts itself (two words), the function (one word) and the parameters, so
    // the pen record below is 8 words long.
    const uint32_t words = uint32_t(3 + params.size());
    for (int i = 0; i < 4; ++i) mark.push_back(uint8_t(words >> (8 * i)));
    mark.push_back(uint8_t(function));
    mark.push_back(uint8_t(function >> 8));
    for (uint16_t v : params) {
      mark.push_back(uint8_t(v));
      mark.push_back(uint8_t(v >> 8));
    }
  };
  // A player puts each new object in the lowest free slot, so the pen must be created before the
  // brush for these numbers to name them.
  const uint16_t pen = uint16_t(info.FreeSlots[0]), brush = uint16_t(info.FreeSlots[1]);
  rec(0x001E, {});                          // save the drawing state
  rec(0x02FA, {5, 0, 0, 0, 0});             // a null pen
  rec(0x02FC, {1, 0, 0, 0});                // a hollow brush
  rec(0x012D, {pen});
  rec(0x012D, {brush});
  // A rectangle record stores its corners in reverse order: bottom, right, top, left.
  rec(0x041B, {uint16_t(info.BoxBottom), uint16_t(info.BoxRight), uint16_t(info.BoxTop), uint16_t(info.BoxLeft)});
  // This must precede the deletions, so that the pen and brush are no longer selected when they
  // are deleted.
  rec(0x0127, {0xFFFF});                    // restore the state: the file's own objects again
  rec(0x01F0, {pen});
  rec(0x01F0, {brush});
  out.reserve(size + mark.size());
  // The added records go in front of the end record, because playback stops there.
  out.assign(d, d + info.EndRecord);
  out.insert(out.end(), mark.begin(), mark.end());
  out.insert(out.end(), d + info.EndRecord, d + size);
  // The header counts the file's words and its object slots.
  uint8_t* h = out.data() + info.HeaderOffset;
  // The sum is made in 64 bits and capped, so a false word count in the header cannot wrap round
  // to a small one.
  const uint64_t words = uint64_t(LvLoadU32LE(h + 6)) + mark.size() / 2;
  for (int i = 0; i < 4; ++i) h[6 + i] = uint8_t(uint32_t(std::min<uint64_t>(words, 0xFFFFFFFFu)) >> (8 * i));
  // The table must reach the brush's slot: with the brush in slot 3 it needs at least 4 slots. A
  // count that does not fit the 16-bit field leaves the header's own value in place.
  const uint32_t slots = std::max<uint32_t>(info.ObjectSlots, uint32_t(brush) + 1);
  if (slots <= 0xFFFF) {
    h[10] = uint8_t(slots);
    h[11] = uint8_t(slots >> 8);
  }
  return out;
}
