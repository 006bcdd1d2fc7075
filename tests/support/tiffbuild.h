#pragma once
// Builds small TIFF byte images by hand, for the cases real writers refuse to make
// (cycles, empty directories, odd counts) and for EXIF blocks. Classic or BigTIFF, either
// byte order.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lvtest {

class TiffBuild {
 public:
  struct Entry {
    uint16_t tag = 0, type = 0;
    uint64_t count = 0;
    std::vector<uint8_t> data;  // in file byte order; in-line or out of line by size
    int refIfd = -1;            // value = offset of that directory
    int refBlob = -1;           // value = offset of that blob
  };
  struct Ifd {
    std::vector<Entry> entries;
    int next = -1;           // index of the next directory in the chain, -1 for none
    int64_t nextRaw = -1;    // an explicit next offset (wins over next)
    int64_t declaredCount = -1;  // an explicit entry count
  };

  TiffBuild(bool bigEndian = false, bool bigTiff = false) : be_(bigEndian), big_(bigTiff) {}
  // A new directory; the first one made is the first of the chain. Directories made
  // after it are chained in order unless Chain(false).
  int AddIfd(bool chain = true);
  int AddBlob(const std::vector<uint8_t>& bytes);
  Entry& Short(int ifd, uint16_t tag, std::initializer_list<uint32_t> v);
  Entry& Long(int ifd, uint16_t tag, std::initializer_list<uint64_t> v);
  Entry& Rational(int ifd, uint16_t tag, std::initializer_list<std::pair<uint32_t, uint32_t>> v, bool sign = false);
  Entry& Ascii(int ifd, uint16_t tag, const std::string& s, bool addZero = true);
  Entry& Raw(int ifd, uint16_t tag, uint16_t type, uint64_t count, const std::vector<uint8_t>& bytes);
  Entry& IfdPointer(int ifd, uint16_t tag, int target);
  Entry& BlobPointer(int ifd, uint16_t tag, int blob, uint16_t type = 4);
  // A minimal picture tag set (width, height, 8-bit RGB, one strip of `blob`).
  void Picture(int ifd, int w, int h);
  Ifd& At(int ifd) { return ifds_[ifd]; }
  std::vector<uint8_t> Build();
  // Where a directory landed in the last Build.
  uint64_t IfdOffset(int ifd) const { return ifdPos_[ifd]; }
  // Where a blob landed in the last Build (its place does not depend on the values of entries).
  uint64_t BlobOffset(int blob) const { return blobPos_[blob]; }
  uint16_t versionOverride = 0;

 private:
  void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) const;
  bool be_, big_;
  std::vector<Ifd> ifds_;
  std::vector<std::vector<uint8_t>> blobs_;
  std::vector<uint64_t> ifdPos_, blobPos_;
  std::vector<bool> chainFlags_;
  bool chained_(int i) const { return chainFlags_[i]; }
};

}  // namespace lvtest
