#pragma once
// The loader look-up: a format's load step comes from its descriptor (formats.h).
#include "formats.h"

using TLvFormatLoader = TLvFormatDescriptor;

// The descriptor of a code when a reader for it is built (its Load is set), else null.
const TLvFormatLoader* FindFormatLoader(TIOFileType code);
