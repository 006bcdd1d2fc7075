#pragma once
// EXIF: the blocks that JPEG (APP1), PNG (eXIf), Photoshop resources, camera RAW files and the
// photo services carry, and the EXIF fields of TIFF pages. An EXIF block is a small TIFF
// structure: its first directory (IFD0) describes the picture and points to the EXIF, GPS and
// interoperability directories; a second one, when present, is the thumbnail.
#include <cstddef>
#include <cstdint>

#include "../params.h"
#include "../stream.h"
#include "tiffifd.h"

// data: the TIFF-structured block, after the 6-byte "Exif\0\0" prefix (callers remove it).
// Fills the EXIF_ fields of Params, sets EXIF_HasEXIFData and decodes the thumbnail into
// EXIF_Bitmap when it is JPEG-compressed or uncompressed. Answers false (and leaves Params
// alone) when the block cannot be read as TIFF data.
bool LoadEXIFBlock(const uint8_t* data, size_t size, TIOParams& Params);

// Opens the EXIF, GPS and interoperability directories that Page points to, in Page's layout
// and offset base. With PageIsExif (an EXIF block), a page without an EXIF pointer is itself
// read as the EXIF directory. Answers whether Page points to an EXIF directory.
bool LvOpenEXIFDirectories(TLvTIFFIFDReader& Page, bool PageIsExif, TLvTIFFIFDReader& Exif,
                           TLvTIFFIFDReader& Gps, TLvTIFFIFDReader& Interop);

// Fills the EXIF_ fields from a page's own descriptive tags (make, model, dates, resolution,
// orientation ...) and from its EXIF, GPS and interoperability directories. Resolutions are
// per inch (a centimetre unit is converted); absent ones are the default resolution. Stream
// is the one the directories read from (maker notes are read from it).
void LvReadEXIFFields(TLvTIFFIFDReader& Page, TLvTIFFIFDReader& Exif, TLvTIFFIFDReader& Gps,
                      TLvTIFFIFDReader& Interop, TLvStream& Stream, TIOParams& p);
