#pragma once
// The data dictionary: the VR and keyword of every standard data element.
#include <cstdint>

struct TLvDicomDictEntry {
  uint16_t Group;
  uint16_t Element;
  uint8_t VR;  // a TLvDicomVR
  const char* Keyword;
};

struct TLvDicomDictRange {
  uint16_t FirstGroup, LastGroup;
  uint8_t GroupParity;  // 0 even only, 1 odd only, 2 both
  uint16_t FirstElement, LastElement;
  uint8_t ElementParity;
  uint8_t VR;
  const char* Keyword;
};

// The dictionary's entry for a tag (single tags first, then the repeating groups and the
// generic group-length and private-creator rules); false when the tag is not in it.
bool DicomDictLookup(uint16_t group, uint16_t element, TLvDicomDictEntry& entry);
// The VR of a tag, or -1 when the dictionary does not know it.
int DicomDictVR(uint16_t group, uint16_t element);
// Entries in the table of single tags (for tests).
int DicomDictSize();
