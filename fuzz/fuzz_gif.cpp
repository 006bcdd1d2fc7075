// GIF reader: the frame reader, the composition of animations and the raw LZW mode.
#include <cstdint>
#include <memory>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/errors.h"
#include "imageio/formats/gif/gif.h"
#include "imageio/formats/gif/gif_lzw.h"
#include "imageio/params.h"
#include "imageio/settings.h"
#include "imageio/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LvGlobalSettings().MaxImagePixels = 1'000'000;  // canvases come from the header alone
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    // The last byte picks the frame and the options, so that later frames are reached.
    uint8_t pick = size ? data[size - 1] : 0;
    TLvReadOnlyMemoryStream s(data, static_cast<int64_t>(size));
    TLvBitmap bmp;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TLvLoadStatus status;  // the reasons' words are fuzzed with the rest
    progress.Status = &status;
    params.SetGIF_ImageIndex(pick & 7);
    params.NativePixelFormat = pick & 8;
    params.GIF_RAWLoad = (pick & 0x30) == 0x30;
    params.GIFMerge.GIFFrameCaching = lvfcAlways;
    LoadGIFFrames(s, bmp, params, progress, "fuzz");
    // Stepping on from the cache.
    s.SetPosition(0);
    aborting = false;
    params.SetGIF_ImageIndex((pick & 7) + 1);
    LoadGIFFrames(s, bmp, params, progress, "fuzz");

    s.SetPosition(0);
    std::vector<uint8_t> out(64 * 64);
    DecodeLZWGIF(s, 64, 64, true, out.data(), false);
  } catch (const ELvException&) {
  }
  return 0;
}
