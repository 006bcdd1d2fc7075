#pragma once
// The thumbnail of an EXIF block is a page of its TIFF structure, JPEG-compressed or
// uncompressed: the TIFF reader decodes it (formats/tiff/exifthumbnail.cpp). It is declared
// here so that the readers that carry EXIF blocks (JPEG among them, which the TIFF reader
// itself uses) reach EXIF without reaching the TIFF reader.
#include "../bitmap.h"
#include "../stream.h"

// Decodes page Page of the TIFF-structured block in Stream (from its start) into Thumbnail,
// turned upright as the page says. False, with Thumbnail empty, when it cannot be decoded.
bool LvDecodeEXIFThumbnail(TLvStream& Stream, int Page, TLvBitmap& Thumbnail);
