// EMF drawings turned into SVG by libemf2svg.
#include <emf2svg.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define LV_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LV_LEAK_CHECKS 1
#endif
#endif
#ifdef LV_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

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
#ifdef LV_LEAK_CHECKS
  // libemf2svg keeps a few bytes of every conversion it never frees; they are its own.
  __lsan::ScopedDisabler libraryLeaks;
#endif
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
