/*
 * Turns a description of a layered picture into the bytes of its file, all numbers little-endian.
 * BuildLyr writes the file header and then one layer record after another, building each in a
 * buffer of its own so that its length can be filled in at the front. A record with a bitmap takes
 * BuildRaw's output, deflated or plain, or an embedded picture as given. The file's version steers
 * the header fields and each layer's own version steers its record, so one file can mix record
 * layouts.
 */
#include "lyrbuild.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace lvtest {
namespace {

struct Out {
  std::vector<uint8_t> b;
  void U8(unsigned v) { b.push_back(uint8_t(v)); }
  void S32(int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  }
  void F64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(u >> (8 * i)));
  }
  void Zero(size_t n) { b.insert(b.end(), n, 0); }
  void Bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  // The length counts characters, not bytes: "ab" gives 2 and then 61 00 62 00.
  void Str(const std::string& s) {  // ASCII into UTF-16
    S32(int32_t(s.size()));
    for (char c : s) {
      U8(uint8_t(c));
      U8(0);
    }
  }
};

int Bits(int format) {
  static const int kBits[] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
  return format >= 0 && format <= 10 ? kBits[format] : 0;
}

// Pads rows to a multiple of `align` bits, itself a multiple of 8. Three pixels of 24 bits at
// align 32 have 9 meaningful bytes and make a row of 12, so three bytes of padding follow.
void Rows(Out& o, const std::vector<uint8_t>& px, int w, int h, int bits, int align) {
  const size_t meaningful = (size_t(w) * bits + 7) / 8;
  const size_t rowLen = ((size_t(w) * bits + align - 1) / align) * (align / 8);
  // Rows for the pixels given: fewer pixels than the size claims make a short picture.
  for (int y = 0; y < h && (size_t(y) + 1) * meaningful <= px.size(); ++y) {
    std::vector<uint8_t> row(rowLen, 0xEE);  // padding means nothing
    std::memcpy(row.data(), px.data() + y * meaningful, meaningful);
    o.Bytes(row);
  }
}

}  // namespace

std::vector<uint8_t> BuildRaw(const LyrRaw& r) {
  Out o;
  o.b.insert(o.b.end(), {'T', 'L', 'v', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'});
  o.S32(r.version);
  o.S32(int32_t(r.palette.size() / 3));
  o.Bytes(r.palette);
  o.S32(r.width);
  o.S32(r.height);
  o.U8(unsigned(r.format));
  o.U8(1);  // fully opaque
  o.S32(int32_t(r.palette.size() / 3));
  o.F64(0);
  o.F64(1);
  // An explicit offsetBytes wins over the version, so the two can disagree.
  const int offsets = r.offsetBytes ? r.offsetBytes : (r.version >= 13610 ? 12 : 16);
  o.Zero(size_t(offsets));
  o.U8(0);  // offsets enabled
  o.S32(0);  // contrast
  o.S32(r.align);
  // An alignment no rows can have (a damaged file's) is stored as given; rows use 32 bits.
  const int layout = r.align > 0 && r.align % 8 == 0 ? r.align : 32;
  if (Bits(r.format) > 0) Rows(o, r.pixels, r.width, r.height, Bits(r.format), layout);
  o.U8(r.alpha.empty() ? 0 : 1);
  if (!r.alpha.empty()) {
    // Alpha has 8 bits a pixel but shares the picture's row alignment: 5 levels at align 32 take 8
    // bytes.
    Rows(o, r.alpha, r.width, r.height, 8, layout);
    o.U8(0);
  }
  return o.b;
}

std::vector<uint8_t> BuildLyr(const LyrFile& f) {
  Out o;
  o.b.insert(o.b.end(), {'L', 'O', 'R', 'V', 'A', 'N', 'E', 'L', 'A', 'Y', 'E', 'R', 'S'});
  o.S32(f.version);
  o.S32(f.compression);
  o.S32(int32_t(f.layers.size()));
  if (f.version >= 7000) {
    o.S32(f.width);
    o.S32(f.height);
    o.Str(f.description);
    if (f.version >= 8002) o.U8(f.background ? 1 : 0);
    o.U8(f.thumbnail.empty() ? 0 : 1);
    if (!f.thumbnail.empty()) {
      if (f.version >= 7003) o.S32(int32_t(f.thumbnail.size()));
      o.Bytes(f.thumbnail);
    }
  }
  for (const LyrLayer& l : f.layers) {
    const int v = l.version;
    Out r;
    r.S32(0);  // size, patched below
    r.S32(v);
    r.S32(l.kind);
    r.Zero(16);
    r.S32(l.resizedWidth);
    r.S32(l.resizedHeight);
    r.U8(l.visible);
    r.U8(0);
    r.U8(1);
    r.S32(l.transparency);
    r.F64(l.opacity);
    if (v >= 8003) r.F64(1);
    r.S32(l.posX);
    r.S32(l.posY);
    r.Zero(16);
    r.U8(0);
    r.U8(0);
    r.U8(unsigned(l.operation));
    r.S32(int32_t(l.userData.size()));
    r.Bytes(l.userData);
    r.Str(l.name);
    if (v >= 10100) r.Str("hint");
    if (v >= 10000) r.Str("");
    r.U8(l.isMask);
    if (v >= 8003) r.U8(l.maskInverted);
    r.U8(0);
    r.F64(l.rotate);
    r.F64(0);
    r.F64(0);
    if (v >= 9000) r.U8(0);
    r.S32(0);
    r.U8(0);
    r.S32(0);
    r.U8(0);
    r.U8(1);
    r.F64(1);
    if (v >= 7001) r.S32(0);
    r.Zero(16);
    r.U8(0);
    // Two of these blocks are written from version 9010 on. From 10101 the two middle numbers are
    // doubles, which makes a block 8 bytes longer.
    auto shadow = [&] {
      r.U8(0);
      r.F64(3);
      if (v >= 10101) {
        r.F64(2);
        r.F64(2);
      } else {
        r.S32(2);
        r.S32(2);
      }
      r.S32(50);
      r.Zero(3);
    };
    shadow();
    if (v >= 9010) shadow();
    if (v >= 10000) r.Zero(25);
    if (v >= 10101) r.Zero(2);
    if (v >= 10310) r.U8(0);
    if (v >= 11450) r.F64(45000);
    if (l.kind == 0) {
      r.Zero(24);
      r.U8(0);
      r.U8(0);
      r.U8(l.hasBitmap);
      r.S32(l.storage);
      if (l.hasBitmap) {
        if (l.storage == -1) {
          std::vector<uint8_t> raw = BuildRaw(l.raw);
          // compress2 takes the buffer's room in n and leaves the deflated length there, hence the
          // resize before the length is stored. The raw and embedded forms below have no length in
          // front of them.
          uLongf n = compressBound(uLong(raw.size()));
          std::vector<uint8_t> z(n);
          if (compress2(z.data(), &n, raw.data(), uLong(raw.size()), 6) != Z_OK) throw std::runtime_error("deflate");
          z.resize(n);
          r.S32(int32_t(z.size()));
          r.Bytes(z);
        } else if (l.storage == -2) {
          r.Bytes(BuildRaw(l.raw));
        } else {
          r.Bytes(l.embedded);
        }
      }
    } else if (l.kind == 1) {
      r.U8(0);
      r.S32(0);
      if (v >= 13100) r.S32(0);
    } else {
      r.Zero(12);  // some kind-specific bytes
    }
    // The size counts its own four bytes, so it is taken after the kind-specific part has been
    // added.
    const uint32_t size = uint32_t(r.b.size());
    for (int i = 0; i < 4; ++i) r.b[size_t(i)] = uint8_t(size >> (8 * i));
    o.Bytes(r.b);
  }
  return o.b;
}

}  // namespace lvtest
