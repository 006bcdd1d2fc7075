#pragma once
// The RLE compression of DICOM pixel data: a 64-byte header of segment offsets, then one
// PackBits segment per byte plane.
#include <cstddef>
#include <cstdint>
#include <string>

struct TLvDicomRLEHeader {
  int Segments = 0;
  uint32_t Offsets[15] = {};
};

// Reads and checks the header of a fragment of len bytes: 1 to 15 segments, offsets rising
// from 64 and inside the fragment. Answers false with the reason otherwise.
bool DicomReadRLEHeader(const uint8_t* frag, size_t len, TLvDicomRLEHeader& header, std::string& error);

// The bytes of segment k: from its offset to the next segment's (or the fragment's end).
void DicomRLESegment(const TLvDicomRLEHeader& header, size_t fragLen, int k, size_t& begin, size_t& end);

// Decodes PackBits data into out until `need` bytes are produced or the input ends; a run
// that would pass `need` is cut. Answers the bytes produced.
size_t DicomUnpackRLESegment(const uint8_t* src, size_t len, uint8_t* out, size_t need);
