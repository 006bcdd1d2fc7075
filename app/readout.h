#pragma once
// The pointer readout: the picture point under the pointer and its value.
#include <QString>

class TLvBitmap;

// "x 12  y 34  RGB 255 128 0" with "  alpha 200" when the picture has an alpha channel and
// "  16-bit 51234" (or three samples for colour) when `samples` holds the picture's original
// 16-bit samples (a container of the same size in lv16g or lv48RGB); "x 12  y 34  outside"
// for a point off the picture. x and y are picture pixels, rounded down.
QString LvReadout(const TLvBitmap& shown, const TLvBitmap* samples, double x, double y);
