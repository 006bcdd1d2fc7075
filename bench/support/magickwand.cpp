/*
 * Opens ImageMagick with dlopen, fills a table of function pointers and decodes encoded images
 * through it. Magick() builds the one shared table at its first call. Callers must test ok before
 * Decode, which calls the pointers unchecked.
 */
#include "support/magickwand.h"

#include <dlfcn.h>

namespace lvbench {

TMagickWand::TMagickWand() {
  void* lib = dlopen("libMagickWand-6.Q16.so.6", RTLD_NOW);
  // Without the library every pointer stays null and ok stays false; nothing is thrown.
  if (!lib) return;
  auto genesis = reinterpret_cast<void (*)()>(dlsym(lib, "MagickWandGenesis"));
  newWand = reinterpret_cast<New>(dlsym(lib, "NewMagickWand"));
  destroy = reinterpret_cast<Destroy>(dlsym(lib, "DestroyMagickWand"));
  readBlob = reinterpret_cast<ReadBlob>(dlsym(lib, "MagickReadImageBlob"));
  setFormat = reinterpret_cast<SetFormat>(dlsym(lib, "MagickSetFormat"));
  width = reinterpret_cast<Dim>(dlsym(lib, "MagickGetImageWidth"));
  height = reinterpret_cast<Dim>(dlsym(lib, "MagickGetImageHeight"));
  exportPixels = reinterpret_cast<Export>(dlsym(lib, "MagickExportImagePixels"));
  merge = reinterpret_cast<Merge>(dlsym(lib, "MagickMergeImageLayers"));
  count = reinterpret_cast<Count>(dlsym(lib, "MagickGetNumberImages"));
  reset = reinterpret_cast<Reset>(dlsym(lib, "MagickResetIterator"));
  // A single missing symbol leaves ok false, and then genesis is not run either.
  ok = genesis && newWand && destroy && readBlob && setFormat && width && height && exportPixels && merge &&
       count && reset;
  if (ok) genesis();
}

bool TMagickWand::Decode(const std::vector<uint8_t>& bytes, const char* format, std::vector<uint8_t>& out) const {
  void* w = newWand();
  // The format must be set before the blob is read; if it is refused, the read is skipped.
  bool good = (!format || setFormat(w, format) != 0) && readBlob(w, bytes.data(), bytes.size()) != 0;
  if (good) {
    size_t cx = width(w), cy = height(w);
    // Four bytes a pixel: 64 by 48 takes 12288 bytes.
    out.resize(cx * cy * 4);
    good = exportPixels(w, 0, 0, cx, cy, "RGBA", kCharPixel, out.data()) != 0;
  }
  // Reached after a failed read too, so the wand is released either way.
  destroy(w);
  return good;
}

const TMagickWand& Magick() {
  static const TMagickWand w;
  return w;
}

}  // namespace lvbench
