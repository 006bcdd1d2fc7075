// EMF drawings turned into SVG by libemf2svg.
#include <emf2svg.h>

#include <cstdlib>

#include "libraryleaks.h"
#include "metafiles.h"

namespace lvservice {

bool EMFToSVG(const std::vector<uint8_t>& bytes, std::string& svg, std::string& why) {
  generatorOptions opts{};
  opts.nameSpace = const_cast<char*>("svg");
  opts.verbose = false;
  opts.emfplus = true;
  opts.svgDelimiter = true;
  char* out = nullptr;
  size_t len = 0;
  // libemf2svg keeps a few bytes of every conversion it never frees.
  const TLibraryLeaks libraryLeaks;
  const int ok = emf2svg(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())), bytes.size(), &out, &len, &opts);
  if (out) {
    svg.assign(out, len);
    std::free(out);
  }
  if (!ok || svg.empty()) {
    why = "libemf2svg could not draw the metafile";
    return false;
  }
  return true;
}

}  // namespace lvservice
