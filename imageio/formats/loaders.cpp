// The table of built readers: one line a format. A code without a line is refused like a
// format without a reader.
#include "../loaders.h"

// Reader headers, one a line.
#include "bmp.h"
#include "pcx.h"
#include "tga.h"
#include "bmpraw.h"
#include "pxm.h"
#include "wbmp.h"
#include "tiff/tiff.h"
#include "jpeg.h"
#include "gif/gif.h"
#include "png.h"
#include "ico.h"
#include "jpeg2000.h"
#include "../services/heif.h"
#include "../services/webp.h"
#include "psd/psd.h"

namespace {

const TLvFormatLoader kLoaders[] = {
    // {code, &LoadXXX}, one a line
    {ioBMP, &LoadBMP},
    //
    {ioPCX, &LoadPCX},
    {ioDCX, &LoadDCX},
    {ioTGA, &LoadTGA},
    {ioBMPRAW, &LoadBMPRAW},
    //
    {ioPXM, &LoadPXM},
    //
    {ioWBMP, &LoadWBMP},
    //
    {ioTIFF, &LoadTIFF},
    //
    {ioJPEG, &LoadJPEG},
    //
    {ioGIF, &LoadGIF},
    //
    {ioPNG, &LoadPNG},
    //
    {ioICO, &LoadICO},
    {ioCUR, &LoadCUR},
    //
    {ioJP2, &LoadJ2000},
    {ioJ2K, &LoadJ2000},
    //
    {ioWEBP, &LoadWEBP},
    {ioHEIF, &LoadHEIF},
    //
    {ioPSD, &LoadPSD},
    {ioUnknown, nullptr},
};

}  // namespace

const TLvFormatLoader* FindFormatLoader(TIOFileType code) {
  for (const auto& l : kLoaders)
    if (l.Load && l.FileType == code) return &l;
  return nullptr;
}
