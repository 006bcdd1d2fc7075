#pragma once
// ImageMagick's wand library as a peer, loaded at run time so that the build needs no
// development package for it: the few entry points the benchmarks call.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lvbench {

struct TMagickWand {
  using New = void* (*)();
  using Destroy = void* (*)(void*);
  using ReadBlob = unsigned (*)(void*, const void*, size_t);
  using SetFormat = unsigned (*)(void*, const char*);
  using Dim = size_t (*)(void*);
  using Export = unsigned (*)(void*, long, long, size_t, size_t, const char*, int, void*);
  using Merge = void* (*)(void*, int);
  using Count = size_t (*)(void*);
  using Reset = void (*)(void*);

  New newWand = nullptr;
  Destroy destroy = nullptr;
  ReadBlob readBlob = nullptr;
  SetFormat setFormat = nullptr;
  Dim width = nullptr, height = nullptr;
  Export exportPixels = nullptr;
  Merge merge = nullptr;
  Count count = nullptr;
  Reset reset = nullptr;  // the flatten starts from the wand's current image: the first
  bool ok = false;        // every entry point was found and the library started

  static constexpr int kFlattenLayer = 14;  // LayerMethod's FlattenLayer
  static constexpr int kCharPixel = 1;      // StorageType's CharPixel
  static constexpr const char* kMissing = "libMagickWand-6.Q16 not found";

  TMagickWand();
  // Decodes to 8-bit RGBA, as a viewer would take the pixels. `format` names formats that
  // have no signature (Targa); null leaves the choice to the library.
  bool Decode(const std::vector<uint8_t>& bytes, const char* format, std::vector<uint8_t>& out) const;
};

// Loaded once a run.
const TMagickWand& Magick();

}  // namespace lvbench
