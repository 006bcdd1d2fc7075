/*
 * Assembles a Photoshop document front to back, all numbers big-endian: header, colour mode data,
 * resources, layer section, merged picture. In the layer section, lengths not yet known are
 * written as zero and patched once their content stands behind them. Version 2 widens the layer
 * section and channel lengths to eight bytes and the packed row lengths to four. Layer channels
 * are coded one by one in CodeChannel, while the merged planes are coded together with the same
 * packing, prediction and deflate helpers.
 */
#include "psdbuild.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace lvtest {
namespace {

struct Out {
  std::vector<uint8_t> b;
  void U8(unsigned v) { b.push_back(uint8_t(v)); }
  void U16(unsigned v) {
    U8(v >> 8);
    U8(v);
  }
  void U32(uint32_t v) {
    U16(v >> 16);
    U16(v & 0xFFFF);
  }
  void U64(uint64_t v) {
    U32(uint32_t(v >> 32));
    U32(uint32_t(v));
  }
  void Len(bool wide, uint64_t v) { wide ? U64(v) : U32(uint32_t(v)); }
  void Str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
  void Bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  size_t Size() const { return b.size(); }
  void Patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  void Patch64(size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (56 - 8 * i));
  }
  // `wide` must be the value given to the Len call that left the placeholder, or the patch covers
  // the wrong number of bytes.
  void PatchLen(bool wide, size_t at, uint64_t v) { wide ? Patch64(at, v) : Patch32(at, uint32_t(v)); }
};

size_t RowBytes(int width, int depth) { return (size_t(width) * depth + 7) / 8; }

// The coded form of one channel: compression, row table, data.
std::vector<uint8_t> CodeChannel(const PsdChannel& ch, int rows, int width, int depth, bool large) {
  Out o;
  o.U16(unsigned(ch.compression));
  const size_t rb = RowBytes(width, depth);
  if (ch.compression == kPsdRaw) {
    o.Bytes(ch.samples);
  } else if (ch.compression == kPsdRLE) {
    // The row lengths stand before the first packed row, so all rows are packed first. This reads
    // rows * rb bytes, which the samples must hold.
    std::vector<std::vector<uint8_t>> packed;
    for (int y = 0; y < rows; ++y) packed.push_back(PackBitsRow(ch.samples.data() + y * rb, rb));
    for (auto& p : packed) large ? o.U32(uint32_t(p.size())) : o.U16(unsigned(p.size()));
    for (auto& p : packed) o.Bytes(p);
  } else {
    auto data = ch.compression == kPsdZipPredicted ? PredictRows(ch.samples, rows, width, depth) : ch.samples;
    o.Bytes(ZlibDeflate(data));
  }
  return o.b;
}

}  // namespace

// Runs of 2 to 128 equal bytes become a count byte of 257 - run and the value; other bytes go out
// as literals of up to 128 behind a count byte of length - 1. The row 5 5 5 7 8 gives 254 5 and
// then 1 7 8. The count byte 128 never comes up.
std::vector<uint8_t> PackBitsRow(const uint8_t* row, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    // A literal stops before two equal bytes, which the next round then takes as a run.
    size_t lit = 1;
    while (i + lit < n && lit < 128 && !(i + lit + 1 < n && row[i + lit] == row[i + lit + 1])) ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), row + i, row + i + lit);
    i += lit;
  }
  return out;
}

std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& data) {
  uLongf n = compressBound(uLong(data.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, data.data(), uLong(data.size()), 6) != Z_OK) throw std::runtime_error("deflate");
  out.resize(n);
  return out;
}

// Works on a copy and takes each row from right to left, so the left neighbour still has its
// original value when it is subtracted. The 8-bit row 10 12 11 becomes 10 2 255, since differences
// wrap. Depths other than 8, 16 and 32 come back unchanged.
std::vector<uint8_t> PredictRows(std::vector<uint8_t> d, int rows, int width, int depth) {
  const size_t rb = RowBytes(width, depth);
  for (int y = 0; y < rows; ++y) {
    uint8_t* r = d.data() + y * rb;
    if (depth == 8) {
      for (int x = width - 1; x > 0; --x) r[x] = uint8_t(r[x] - r[x - 1]);
    } else if (depth == 16) {
      for (int x = width - 1; x > 0; --x) {
        // Whole samples are subtracted, not bytes, so a borrow reaches the upper byte: 0x0100
        // after 0x00FF gives 00 01.
        unsigned v = (r[2 * x] << 8 | r[2 * x + 1]) - (r[2 * x - 2] << 8 | r[2 * x - 1]);
        r[2 * x] = uint8_t(v >> 8);
        r[2 * x + 1] = uint8_t(v);
      }
    } else if (depth == 32) {
      // The samples are first split into byte planes, the top bytes of the whole row in front. The
      // differences then run over the full row, across the plane borders too.
      std::vector<uint8_t> planes(rb);
      for (int x = 0; x < width; ++x)
        for (int k = 0; k < 4; ++k) planes[size_t(k) * width + x] = r[4 * x + k];
      for (size_t i = rb - 1; i > 0; --i) planes[i] = uint8_t(planes[i] - planes[i - 1]);
      std::memcpy(r, planes.data(), rb);
    }
  }
  return d;
}

std::vector<uint8_t> Samples(const std::vector<uint8_t>& v, int depth) {
  std::vector<uint8_t> out;
  for (uint8_t x : v) {
    if (depth == 8) {
      out.push_back(x);
    } else if (depth == 16) {
      // Repeats the byte in both halves: 0x12 becomes 0x1212, and 255 becomes 65535.
      unsigned w = x * 257u;
      out.push_back(uint8_t(w >> 8));
      out.push_back(uint8_t(w));
    } else {
      std::vector<uint8_t> f = Floats({x / 255.0f});
      out.insert(out.end(), f.begin(), f.end());
    }
  }
  return out;
}

std::vector<uint8_t> Floats(const std::vector<float>& values) {
  std::vector<uint8_t> out;
  for (float f : values) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(u >> (24 - 8 * i)));
  }
  return out;
}

PsdResource VersionInfo(bool hasMerged) {
  PsdResource r;
  r.id = 1057;
  r.data = {0, 0, 0, 1, uint8_t(hasMerged ? 1 : 0), 0, 0, 0, 0, 0, 0, 0, 0};
  return r;
}

std::vector<uint8_t> BuildPsd(const PsdDoc& d) {
  const bool large = d.version == 2;
  Out o;
  o.Str("8BPS");
  o.U16(unsigned(d.version));
  o.Bytes(std::vector<uint8_t>(6, 0));
  o.U16(unsigned(d.channels));
  o.U32(uint32_t(d.rows));
  o.U32(uint32_t(d.cols));
  o.U16(unsigned(d.depth));
  o.U16(unsigned(d.mode));
  o.U32(uint32_t(d.colorMode.size()));
  o.Bytes(d.colorMode);

  Out res;
  for (const auto& r : d.resources) {
    res.Str("8BIM");
    res.U16(unsigned(r.id));
    res.U16(0);  // empty name, padded
    res.U32(uint32_t(r.data.size()));
    res.Bytes(r.data);
    // The pad byte is not part of the stored size: the 13 bytes of VersionInfo are stored as 13
    // and take up 14.
    if (r.data.size() & 1) res.U8(0);
  }
  o.U32(uint32_t(res.Size()));
  o.Bytes(res.b);

  // Layer and mask section.
  if (d.layers.empty()) {
    o.Len(large, 0);
  } else {
    const size_t sectionAt = o.Size();
    o.Len(large, 0);
    const size_t infoAt = o.Size();
    o.Len(large, 0);
    const int n = int(d.layers.size());
    o.U16(unsigned(uint16_t(d.negativeCount ? -n : n)));
    std::vector<std::vector<std::vector<uint8_t>>> coded;
    for (const auto& l : d.layers) {
      std::vector<std::vector<uint8_t>> chans;
      for (const auto& ch : l.channels) {
        // Channel -2 is the mask and has the mask's rectangle; the others have the layer's.
        // Channels are coded here because their lengths go into the record, while the data wait in
        // `coded` until all records are written.
        int w = ch.id == -2 ? l.mright - l.mleft : l.right - l.left;
        int h = ch.id == -2 ? l.mbottom - l.mtop : l.bottom - l.top;
        chans.push_back(CodeChannel(ch, std::max(h, 0), std::max(w, 0), d.depth, large));
      }
      o.U32(uint32_t(l.top));
      o.U32(uint32_t(l.left));
      o.U32(uint32_t(l.bottom));
      o.U32(uint32_t(l.right));
      o.U16(unsigned(l.channels.size()));
      for (size_t k = 0; k < l.channels.size(); ++k) {
        o.U16(unsigned(uint16_t(l.channels[k].id)));
        // This length takes in the two compression bytes that CodeChannel puts first.
        o.Len(large, chans[k].size());
      }
      o.Str("8BIM");
      o.Str(l.key);
      o.U8(unsigned(l.opacity));
      o.U8(0);
      o.U8(unsigned(l.flags));
      o.U8(0);
      Out extra;
      if (!l.rawMask.empty()) {
        extra.U32(uint32_t(l.rawMask.size()));
        extra.Bytes(l.rawMask);
      } else if (l.mask) {
        extra.U32(20);
        extra.U32(uint32_t(l.mtop));
        extra.U32(uint32_t(l.mleft));
        extra.U32(uint32_t(l.mbottom));
        extra.U32(uint32_t(l.mright));
        extra.U8(unsigned(l.mdefault));
        extra.U8(unsigned(l.mflags));
        extra.U16(0);
      } else {
        extra.U32(0);
      }
      extra.U32(0);  // blending ranges
      extra.U8(unsigned(l.name.size()));
      extra.Str(l.name);
      while (extra.Size() % 4) extra.U8(0);  // the name with its length byte: a multiple of four
      if (!l.unicodeName.empty()) {
        extra.Str("8BIMluni");
        uint32_t len = uint32_t(4 + 2 * l.unicodeName.size());
        // Three characters need 4 + 6 = 10 bytes, and this lifts the length to 12; two need 8 and
        // stay. The padding counts in this length but not in the character count.
        len += len & 2;  // a multiple of four
        extra.U32(len);
        extra.U32(uint32_t(l.unicodeName.size()));
        for (char16_t c : l.unicodeName) extra.U16(c);
        if ((4 + 2 * l.unicodeName.size()) & 2) extra.U16(0);
      }
      o.U32(uint32_t(extra.Size()));
      o.Bytes(extra.b);
      coded.push_back(std::move(chans));
    }
    for (auto& l : coded)
      for (auto& ch : l) o.Bytes(ch);
    // The pad byte comes before the patch, so the layer info length counts it and is even.
    if ((o.Size() - infoAt) & 1) o.U8(0);
    o.PatchLen(large, infoAt, o.Size() - infoAt - (large ? 8 : 4));
    o.U32(0);  // global layer mask information
    o.PatchLen(large, sectionAt, o.Size() - sectionAt - (large ? 8 : 4));
  }

  if (!d.merged.empty()) {
    o.U16(unsigned(d.mergedCompression));
    const size_t rb = RowBytes(d.cols, d.depth);
    if (d.mergedCompression == kPsdRaw) {
      for (const auto& ch : d.merged) o.Bytes(ch);
    } else if (d.mergedCompression == kPsdRLE) {
      std::vector<std::vector<uint8_t>> rows;
      for (const auto& ch : d.merged)
        for (int y = 0; y < d.rows; ++y) rows.push_back(PackBitsRow(ch.data() + y * rb, rb));
      // One table serves the whole picture: the row lengths of all channels, then the packed rows
      // in the same order.
      for (auto& r : rows) large ? o.U32(uint32_t(r.size())) : o.U16(unsigned(r.size()));
      for (auto& r : rows) o.Bytes(r);
    } else {
      // The planes are joined and deflated as one stream, whereas layer channels get one each.
      // Prediction still runs plane by plane.
      std::vector<uint8_t> all;
      for (const auto& ch : d.merged) {
        auto c = d.mergedCompression == kPsdZipPredicted ? PredictRows(ch, d.rows, d.cols, d.depth) : ch;
        all.insert(all.end(), c.begin(), c.end());
      }
      o.Bytes(ZlibDeflate(all));
    }
  }
  return o.b;
}

}  // namespace lvtest
