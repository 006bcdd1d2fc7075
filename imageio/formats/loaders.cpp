// The table of built readers: one line a format. A code without a line is refused like a
// format without a reader.
#include "../loaders.h"

// Reader headers, one a line.
#include "jpeg.h"

namespace {

const TLvFormatLoader kLoaders[] = {
    // {code, &LoadXXX}, one a line
    {ioJPEG, &LoadJPEG},
    {ioUnknown, nullptr},
};

}  // namespace

const TLvFormatLoader* FindFormatLoader(TIOFileType code) {
  for (const auto& l : kLoaders)
    if (l.Load && l.FileType == code) return &l;
  return nullptr;
}
