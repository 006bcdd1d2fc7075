#pragma once
// The EXIF block loader for readers whose format carries an EXIF block (JPEG APP1, PNG
// eXIf, Photoshop resources, camera RAW).
#include <cstddef>
#include <cstdint>

#include "../../params.h"

// data: the TIFF-structured block, after the 6-byte "Exif\0\0" prefix (callers remove it).
// Fills the EXIF_ fields of Params, sets EXIF_HasEXIFData and decodes the thumbnail into
// EXIF_Bitmap when it is JPEG-compressed or uncompressed. Answers false (and leaves Params
// alone) when the block cannot be read as TIFF data.
bool LoadEXIFBlock(const uint8_t* data, size_t size, TIOParams& Params);
