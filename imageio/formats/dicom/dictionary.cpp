/*
 * Finds a tag by binary search in a table of single tags, then by a scan of range rules whose
 * first match wins. The search needs the table sorted by group and then element, and the order of
 * the rules decides between overlapping ranges.
 */
#include "dictionary.h"

#include <algorithm>
#include <iterator>

namespace {

#include "dictionary.inc"

// Parity 2 takes both kinds; otherwise the lowest bit must equal it, so 0x6001 passes for 1 and
// fails for 0.
bool ParityMatches(uint16_t v, uint8_t parity) { return parity == 2 || (v & 1) == parity; }

}  // namespace

bool DicomDictLookup(uint16_t group, uint16_t element, TLvDicomDictEntry& entry) {
  const uint32_t key = uint32_t(group) << 16 | element;
  const auto* it = std::lower_bound(std::begin(kDictionary), std::end(kDictionary), key,
                                    [](const TLvDicomDictEntry& e, uint32_t k) {
                                      return (uint32_t(e.Group) << 16 | e.Element) < k;
                                    });
  if (it != std::end(kDictionary) && it->Group == group && it->Element == element) {
    entry = *it;
    return true;
  }
  // Ranges are few; the narrow ones (overlays, curves) come before the generic rules.
  for (const auto& r : kDictionaryRanges) {
    if (group < r.FirstGroup || group > r.LastGroup || !ParityMatches(group, r.GroupParity)) continue;
    if (element < r.FirstElement || element > r.LastElement || !ParityMatches(element, r.ElementParity)) continue;
    // The entry carries the tag asked for, not the bounds of the range that matched.
    entry = TLvDicomDictEntry{group, element, r.VR, r.Keyword};
    return true;
  }
  return false;
}

int DicomDictVR(uint16_t group, uint16_t element) {
  TLvDicomDictEntry e;
  return DicomDictLookup(group, element, e) ? e.VR : -1;
}

int DicomDictSize() { return static_cast<int>(std::size(kDictionary)); }
