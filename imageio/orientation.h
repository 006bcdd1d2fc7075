#pragma once
// Turns a picture upright from the orientation its file records (the TIFF/EXIF codes 1 to 8:
// the position of row 0 and column 0 as stored).
#include "bitmap.h"

// Undoes orientation code `orientation`: 2 mirrors left-right, 3 turns 180 degrees, 4 mirrors
// top-bottom, 5 transposes, 6 turns 90 degrees clockwise, 7 transverses, 8 turns 90 degrees
// counter-clockwise; other codes change nothing. The alpha channel turns with the picture.
// Answers false when memory for the turned picture could not be had (the picture is then
// left as it was).
bool ApplyOrientation(TLvBitmap& Bitmap, int orientation);
