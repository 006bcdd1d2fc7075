#pragma once
// HD Photo (JPEG XR) through jxrlib.
#include "../loadcontext.h"

// Image ImageIndex of the file as 24-bit colour, with its alpha plane when it has one;
// ImageCount is the number of images.
void LoadHDP(TLvLoadContext& ctx);
