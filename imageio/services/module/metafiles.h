#pragma once
// The metafile drawing of the service module: each library turns its metafile kind into
// SVG, which librsvg draws at the output size.
#include <cstdint>
#include <string>
#include <vector>

#include "../metafile.h"

namespace lvservice {

// WMF through libwmf. Fills info's size from the drawing when the file gives none.
bool WMFToSVG(const std::vector<uint8_t>& bytes, TLvMetafileInfo& info, std::string& svg, std::string& why);
// EMF through libemf2svg: the SVG is in device units, from the drawn bounds' corner.
bool EMFToSVG(const std::vector<uint8_t>& bytes, std::string& svg, std::string& why);

}  // namespace lvservice
