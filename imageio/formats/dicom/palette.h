#pragma once
// Palette colour maps: plain lookup table data and the segmented form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Fills map (kDicomPaletteSize entries, indexed by the stored pixel value) from plain lookup
// table data: `entries` 16-bit words (fewer when the data end first) for the values from
// firstMapped on; values below take the first entry and values past the last take the last.
void DicomFillPalette(const uint8_t* data, size_t len, bool bigEndian, int entries, int firstMapped,
                      std::vector<uint16_t>& map);

// Expands segmented lookup table data (words of `depth` bits, 8 or 16) into map, entries
// written from firstMapped on, at most `entries` of them. Answers false with the reason when
// the data break the segment rules; the map then holds what was expanded.
bool DicomExpandSegmentedPalette(const uint8_t* data, size_t len, int depth, bool bigEndian, int entries,
                                 int firstMapped, std::vector<uint16_t>& map, std::string& error);
