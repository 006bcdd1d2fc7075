/*
 * Lays out TIFF files, classic or BigTIFF, in either byte order, from directories and data blobs
 * added beforehand. Callers name both by the index that AddIfd and AddBlob return, and pointers
 * stay indexes until Build has given everything a position. Build first plans the positions and
 * then writes the bytes to match. Counts, links and the version number can be overridden, and then
 * need not agree with the real content.
 */
#include "tiffbuild.h"

namespace lvtest {

void TiffBuild::Put(std::vector<uint8_t>& out, uint64_t v, int bytes) const {
  for (int i = 0; i < bytes; ++i) {
    int shift = be_ ? (bytes - 1 - i) * 8 : i * 8;
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

// Links the new directory behind the last chained one. The search starts at idx - 1, before the
// new flag is added, so a directory does not link to itself here. With chain false no link is
// made.
int TiffBuild::AddIfd(bool chain) {
  ifds_.emplace_back();
  int idx = static_cast<int>(ifds_.size()) - 1;
  if (chain) {
    for (int i = idx - 1; i >= 0; --i)
      if (chained_(i)) {
        ifds_[i].next = idx;
        break;
      }
  }
  chainFlags_.push_back(chain);
  return idx;
}

int TiffBuild::AddBlob(const std::vector<uint8_t>& bytes) {
  blobs_.push_back(bytes);
  return static_cast<int>(blobs_.size()) - 1;
}

// `count` is stored as given and not checked against the bytes. The reference leads into the
// directory's entry list, so use it before adding another entry there.
TiffBuild::Entry& TiffBuild::Raw(int ifd, uint16_t tag, uint16_t type, uint64_t count,
                                 const std::vector<uint8_t>& bytes) {
  Entry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.data = bytes;
  ifds_[ifd].entries.push_back(e);
  return ifds_[ifd].entries.back();
}

TiffBuild::Entry& TiffBuild::Short(int ifd, uint16_t tag, std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> d;
  for (auto x : v) Put(d, x, 2);
  return Raw(ifd, tag, 3, v.size(), d);
}

TiffBuild::Entry& TiffBuild::Long(int ifd, uint16_t tag, std::initializer_list<uint64_t> v) {
  std::vector<uint8_t> d;
  for (auto x : v) Put(d, x, 4);
  return Raw(ifd, tag, 4, v.size(), d);
}

// The count is in pairs of 8 bytes. Signed values are passed as their two's complement.
TiffBuild::Entry& TiffBuild::Rational(int ifd, uint16_t tag, std::initializer_list<std::pair<uint32_t, uint32_t>> v,
                                      bool sign) {
  std::vector<uint8_t> d;
  for (auto x : v) {
    Put(d, x.first, 4);
    Put(d, x.second, 4);
  }
  return Raw(ifd, tag, sign ? 10 : 5, v.size(), d);
}

TiffBuild::Entry& TiffBuild::Ascii(int ifd, uint16_t tag, const std::string& s, bool addZero) {
  std::vector<uint8_t> d(s.begin(), s.end());
  if (addZero) d.push_back(0);
  return Raw(ifd, tag, 2, d.size(), d);
}

// Build fills in the target's position, so the target may be a directory added later.
TiffBuild::Entry& TiffBuild::IfdPointer(int ifd, uint16_t tag, int target) {
  Entry& e = Raw(ifd, tag, 4, 1, {});
  e.refIfd = target;
  return e;
}

TiffBuild::Entry& TiffBuild::BlobPointer(int ifd, uint16_t tag, int blob, uint16_t type) {
  Entry& e = Raw(ifd, tag, type, 1, {});
  e.refBlob = blob;
  return e;
}

void TiffBuild::Picture(int ifd, int w, int h) {
  Long(ifd, 256, {uint64_t(w)});
  Long(ifd, 257, {uint64_t(h)});
  Short(ifd, 258, {8, 8, 8});
  Short(ifd, 259, {1});
  Short(ifd, 262, {2});
  Short(ifd, 277, {3});
  Long(ifd, 278, {uint64_t(h)});
  // RowsPerStrip is the full height, so this one blob is the whole picture: 4 by 3 pixels give 36
  // bytes.
  int blob = AddBlob(std::vector<uint8_t>(size_t(w) * h * 3, 0x80));
  BlobPointer(ifd, 273, blob);
  Long(ifd, 279, {uint64_t(w) * h * 3});
}

std::vector<uint8_t> TiffBuild::Build() {
  const int off = big_ ? 8 : 4, cnt = big_ ? 8 : 2, ent = big_ ? 20 : 12;
  // First pass: where everything goes.
  uint64_t pos = big_ ? 16 : 8;
  ifdPos_.assign(ifds_.size(), 0);
  std::vector<std::vector<uint64_t>> dataPos(ifds_.size());
  for (size_t i = 0; i < ifds_.size(); ++i) {
    // Directories start on even positions. In a classic file with just Picture(4, 3), the
    // directory is at 8 and takes 2 + 9 * 12 + 4 = 114 bytes, the 6 bytes of tag 258 follow at
    // 122, and the blob starts at 128.
    pos = (pos + 1) & ~uint64_t(1);
    ifdPos_[i] = pos;
    pos += cnt + ifds_[i].entries.size() * ent + off;
    for (auto& e : ifds_[i].entries) {
      if (e.data.size() > size_t(off)) {
        pos = (pos + 1) & ~uint64_t(1);
        dataPos[i].push_back(pos);
        pos += e.data.size();
      } else {
        // 0 marks a value kept inside the entry; real data cannot be at 0, where the header is.
        dataPos[i].push_back(0);
      }
    }
  }
  std::vector<uint64_t> blobPos;
  for (auto& b : blobs_) {
    pos = (pos + 1) & ~uint64_t(1);
    blobPos.push_back(pos);
    pos += b.size();
  }
  blobPos_ = blobPos;
  // Second pass: the bytes.
  std::vector<uint8_t> out;
  out.push_back(be_ ? 'M' : 'I');
  out.push_back(be_ ? 'M' : 'I');
  Put(out, versionOverride ? versionOverride : (big_ ? 43 : 42), 2);
  if (big_) {
    Put(out, 8, 2);
    Put(out, 0, 2);
  }
  Put(out, ifds_.empty() ? 0 : ifdPos_[0], off);
  // Fills with zeros up to a planned position. It cannot go back, so both passes must count the
  // same bytes.
  auto pad = [&](uint64_t to) {
    while (out.size() < to) out.push_back(0);
  };
  for (size_t i = 0; i < ifds_.size(); ++i) {
    const Ifd& d = ifds_[i];
    pad(ifdPos_[i]);
    // A declared count changes this number alone; the entries and positions stay as planned.
    Put(out, d.declaredCount >= 0 ? uint64_t(d.declaredCount) : d.entries.size(), cnt);
    for (size_t k = 0; k < d.entries.size(); ++k) {
      const Entry& e = d.entries[k];
      Put(out, e.tag, 2);
      Put(out, e.type, 2);
      Put(out, e.count, big_ ? 8 : 4);
      if (e.refIfd >= 0 || e.refBlob >= 0) {
        uint64_t v = e.refIfd >= 0 ? ifdPos_[e.refIfd] : blobPos[e.refBlob];
        if (e.type == 3) {
          Put(out, v, 2);
          Put(out, 0, off - 2);
        } else {
          Put(out, v, 4);
          Put(out, 0, off - 4);
        }
      } else if (e.data.size() > size_t(off)) {
        Put(out, dataPos[i][k], off);
      } else {
        std::vector<uint8_t> v = e.data;
        // Short values stand at the front of the field in both byte orders: a big-endian SHORT 1
        // becomes 00 01 00 00 in a classic entry.
        v.resize(off, 0);
        out.insert(out.end(), v.begin(), v.end());
      }
    }
    // nextRaw wins over the link made by AddIfd, and 0 ends the chain.
    uint64_t next = d.nextRaw >= 0 ? uint64_t(d.nextRaw) : d.next >= 0 ? ifdPos_[d.next] : 0;
    Put(out, next, off);
    for (size_t k = 0; k < d.entries.size(); ++k) {
      if (!dataPos[i][k]) continue;
      pad(dataPos[i][k]);
      out.insert(out.end(), d.entries[k].data.begin(), d.entries[k].data.end());
    }
  }
  for (size_t b = 0; b < blobs_.size(); ++b) {
    pad(blobPos[b]);
    out.insert(out.end(), blobs_[b].begin(), blobs_[b].end());
  }
  return out;
}

}  // namespace lvtest
