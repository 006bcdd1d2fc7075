/*
 * Builds each integer by shifting single bytes together, so the integer loads give the same result
 * on any host and the pointer needs no alignment. The 64-bit loads are made of two 32-bit ones,
 * and the signed and floating-point loads reuse the unsigned bits of their own width. The forms
 * with a bigEndian argument pick the matching load on each call.
 */
#pragma once
// Little- and big-endian loads from bytes in memory, for every reader. The caller has
// checked that the bytes are there.
#include <cstdint>
#include <cstring>

inline uint16_t LvLoadU16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t LvLoadU16BE(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before its shift: left as a promoted int, a top byte of 128 or more would
// not fit once moved up 24 bits.
inline uint32_t LvLoadU32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t LvLoadU32BE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t LvLoadU64LE(const uint8_t* p) { return uint64_t(LvLoadU32LE(p)) | uint64_t(LvLoadU32LE(p + 4)) << 32; }
inline uint64_t LvLoadU64BE(const uint8_t* p) { return uint64_t(LvLoadU32BE(p)) << 32 | uint64_t(LvLoadU32BE(p + 4)); }
inline int16_t LvLoadS16LE(const uint8_t* p) { return static_cast<int16_t>(LvLoadU16LE(p)); }
inline int16_t LvLoadS16BE(const uint8_t* p) { return static_cast<int16_t>(LvLoadU16BE(p)); }
inline int32_t LvLoadS32LE(const uint8_t* p) { return static_cast<int32_t>(LvLoadU32LE(p)); }
inline int32_t LvLoadS32BE(const uint8_t* p) { return static_cast<int32_t>(LvLoadU32BE(p)); }
// The bits are moved with memcpy, as reading the integer through a float pointer would break the
// aliasing rules.
inline float LvLoadF32LE(const uint8_t* p) {
  uint32_t u = LvLoadU32LE(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline float LvLoadF32BE(const uint8_t* p) {
  uint32_t u = LvLoadU32BE(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double LvLoadF64LE(const uint8_t* p) {
  uint64_t u = LvLoadU64LE(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline double LvLoadF64BE(const uint8_t* p) {
  uint64_t u = LvLoadU64BE(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
// Either order, chosen at run time (TIFF, DICOM).
inline uint16_t LvLoadU16(const uint8_t* p, bool bigEndian) { return bigEndian ? LvLoadU16BE(p) : LvLoadU16LE(p); }
inline uint32_t LvLoadU32(const uint8_t* p, bool bigEndian) { return bigEndian ? LvLoadU32BE(p) : LvLoadU32LE(p); }
inline uint64_t LvLoadU64(const uint8_t* p, bool bigEndian) { return bigEndian ? LvLoadU64BE(p) : LvLoadU64LE(p); }
