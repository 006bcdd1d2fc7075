// The EXIF group's operations that need more than its header.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "../params/exif.h"
#include "../stream.h"
#include "tiffifd.h"

// Settles one code point per step and then writes it as one to four bytes. Nothing makes it fail:
// a surrogate without its partner becomes U+FFFD, so damaged text still yields valid UTF-8.
// VisitOne relies on this for the wide-string fields.
std::string LvUTF16ToUTF8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i keeps the low half from being read again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// Decimal degrees (or minutes) with nothing in the smaller units become the usual form.
void SplitDMS(double& d, double& m, double& s) {
  // A NaN or infinity in one part leaves the whole triple alone; otherwise it would spread into
  // the smaller units.
  if (!std::isfinite(d) || !std::isfinite(m) || !std::isfinite(s)) return;
  // 48.5125 degrees with zero minutes and seconds becomes 48 and 30.75 here, and the next step
  // turns that into 48, 30, 45. The sign stays on the degrees, as the minutes come from the
  // absolute difference.
  if (m == 0 && s == 0 && d != std::trunc(d)) {
    double whole = std::trunc(d);
    m = std::fabs(d - whole) * 60;
    d = whole;
  }
  // Runs after the degrees are split, so it also handles minutes that were stored with a fraction
  // from the start.
  if (s == 0 && m != std::trunc(m)) {
    double whole = std::trunc(m);
    s = (m - whole) * 60;
    m = whole;
  }
}

}  // namespace

void TIOParamsEXIF::AdjustGPSCoordinates() {
  // Calling this again changes nothing, because a split triple has whole degrees, and either whole
  // minutes or nonzero seconds.
  SplitDMS(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds);
  SplitDMS(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds);
  SplitDMS(EXIF_GPSDestLatitudeDegrees, EXIF_GPSDestLatitudeMinutes, EXIF_GPSDestLatitudeSeconds);
  SplitDMS(EXIF_GPSDestLongitudeDegrees, EXIF_GPSDestLongitudeMinutes, EXIF_GPSDestLongitudeSeconds);
}

namespace {
// The overloads let the field macros below pass a value of whatever type the list gives it; only
// wide strings need converting before they reach the visitor.
void VisitOne(TLvFieldVisitor& v, const char* n, double x) { v.Field(n, x); }
void VisitOne(TLvFieldVisitor& v, const char* n, int x) { v.Field(n, x); }
void VisitOne(TLvFieldVisitor& v, const char* n, const std::string& x) { v.Field(n, x); }
void VisitOne(TLvFieldVisitor& v, const char* n, const std::u16string& x) { v.Field(n, LvUTF16ToUTF8(x)); }
}  // namespace

void TIOParamsEXIF::VisitFields(TLvFieldVisitor& v) const {
  v.Field("EXIF_HasEXIFData", EXIF_HasEXIFData);
// The field's name is made from its identifier, so renaming a member also changes the name that
// visitors see. Array elements get an index, as in NAME[0].
#define LV_EXIF_VISIT(T, N, V) VisitOne(v, #N, N);
  LV_EXIF_SCALARS(LV_EXIF_VISIT)
#undef LV_EXIF_VISIT
#define LV_EXIF_VISIT_ARRAY(T, N, S, V)                     \
  for (int i = 0; i < S; ++i) {                            \
    std::string name = std::string(#N "[") + std::to_string(i) + "]"; \
    VisitOne(v, name.c_str(), N[i]);                       \
  }
  LV_EXIF_ARRAYS(LV_EXIF_VISIT_ARRAY)
#undef LV_EXIF_VISIT_ARRAY
  std::vector<std::string> tags;
  for (int t : EXIF_Tags) tags.push_back(std::to_string(t));
  v.Field("EXIF_Tags", tags);
  // The thumbnail is reported only by its dimensions, such as 160x120, and as an empty string when
  // there is none. The maker note below is likewise reduced to two sizes.
  v.Field("EXIF_Bitmap", EXIF_Bitmap ? std::to_string(EXIF_Bitmap->Width()) + "x" +
                                           std::to_string(EXIF_Bitmap->Height())
                                     : std::string());
  v.Field("EXIF_MakerNote.Tags", static_cast<int64_t>(EXIF_MakerNote.Tags.size()));
  v.Field("EXIF_MakerNote.UnparsedData", static_cast<int64_t>(EXIF_MakerNote.UnparsedData.size()));
}

// Tries the data at the current position as a directory and falls back to raw bytes. Earlier
// contents are dropped first, even when Size is zero or negative. The stream's position is not
// restored afterwards.
void TLvTagsHandler::ReadFromStream(TLvStream& Stream, int64_t Size, int64_t TiffBase, bool LittleEndian,
                                    bool DiscardRawOnFailure) {
  Clear();
  if (Size <= 0) return;
  const int64_t start = Stream.Position();
  const int64_t streamSize = Stream.Size();
  auto w16 = [&](const uint8_t* p) {
    return LittleEndian ? uint16_t(p[0] | (p[1] << 8)) : uint16_t(p[1] | (p[0] << 8));
  };
  auto w32 = [&](const uint8_t* p) {
    return LittleEndian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                        : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
  };
  // Many maker notes are a directory in the file's own layout, with value offsets counted
  // from the TIFF header. Anything else is kept (or dropped) as raw bytes.
  bool decoded = false;
  uint8_t cb[2];
  if (Size >= 2 && Stream.Read(cb, 2) == 2) {
    const uint16_t count = w16(cb);
    // The entries must fit in the note: a count of 2 needs 2 + 2 * 12 = 26 bytes. Random bytes
    // seldom pass this and the type check below.
    if (count >= 1 && count <= 1024 && 2 + int64_t(count) * 12 <= Size) {
      std::vector<uint8_t> e(static_cast<size_t>(count) * 12);
      if (Stream.Read(e.data(), static_cast<int64_t>(e.size())) == static_cast<int64_t>(e.size())) {
        decoded = true;
        // All types are checked before any tag is stored, so one unknown type turns the whole note
        // into raw data instead of a partial tag list.
        for (int i = 0; i < count && decoded; ++i)
          decoded = TIFFTypeSize(w16(&e[i * 12 + 2])) > 0;
        for (int i = 0; i < count && decoded; ++i) {
          const uint8_t* p = &e[i * 12];
          Tag t;
          t.Id = w16(p);
          t.Type = w16(p + 2);
          t.Count = w32(p + 4);
          const uint64_t len = t.Count * TIFFTypeSize(t.Type);
          // Up to four bytes sit in the entry itself; longer values lie at an offset. A value that
          // is over 65536 bytes, outside the stream or cut short stays empty, but its tag is still
          // listed. The bytes keep the file's order.
          if (len <= 4) {
            t.Value.assign(p + 8, p + 8 + len);
          } else if (len <= 65536) {
            const int64_t pos = TiffBase + w32(p + 8);
            if (pos >= 0 && pos + static_cast<int64_t>(len) <= streamSize) {
              t.Value.resize(static_cast<size_t>(len));
              Stream.Seek(pos, soBeginning);
              if (Stream.Read(t.Value.data(), static_cast<int64_t>(len)) != static_cast<int64_t>(len))
                t.Value.clear();
            }
          }
          Tags.push_back(std::move(t));
        }
        if (!decoded) Tags.clear();
      }
    }
  }
  // The attempt above has moved the stream, hence the seek back to start. The buffer is limited to
  // what the stream still holds, then shrunk to what was really read.
  if (!decoded && !DiscardRawOnFailure) {
    const int64_t n = std::min(Size, std::max<int64_t>(0, streamSize - start));
    UnparsedData.resize(static_cast<size_t>(n));
    Stream.Seek(start, soBeginning);
    UnparsedData.resize(static_cast<size_t>(std::max<int64_t>(0, Stream.Read(UnparsedData.data(), n))));
  }
}
