#pragma once
// The TIFF reader: header, directory chain, the tags that drive decoding and the
// parameter record; the pixels of the selected page are assembled by tiffassemble.*.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../bitmap.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"
#include "../jpeg.h"
#include "../../metadata/tiffifd.h"

struct TLvLoadContext;

struct TTIFFColor {
  uint16_t R, G, B;
};

class TTIFFReaderContext {
 public:
  TTIFFReaderContext();

  int32_t ImageWidth = 0, ImageHeight = 0;
  int32_t SamplesPerPixel = 1, BitsPerSample = 1, RowsPerStrip = 0, TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1,
           SampleFormat = 1;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  int32_t StripOffsets_Num = 0, StripByteCounts_Num = 0, TileOffsets_Num = 0, TileByteCounts_Num = 0;
  std::vector<TRGB> ColorMap;
  int32_t ColorMap_Num = 0;
  std::vector<TTIFFColor> TransferFunction;
  int32_t Transferfunction_Num = 0;
  int32_t Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  int64_t JPEGTablesSize = 0;
  int32_t T4Options = 0, T6Options = 0, FillOrder = 1;
  std::string Software;
  int32_t YCbCrSubSampling[2] = {0, 0};
  int32_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
  int32_t JPEGLosslessPredictors[7] = {}, JPEGPointTransforms[7] = {}, JPEGQTables[7] = {},
          JPEGDCTables[7] = {}, JPEGACTables[7] = {};
  bool LittleEndian = true;
  TIOParams* RefParams = nullptr;
  TLvMask* AlphaChannel = nullptr;
  bool IgnoreAlpha = false;
  int32_t ExtraSamples = 0;
  int32_t ExtraSamplesCount = 0;
  int32_t ExtraSamplesVal[10] = {};
  std::unique_ptr<TLvTIFFIFDReader> MainIFD, ExifIFD, GpsIFD, InteropIFD;
  // The JPEG decoder kept from one JPEG block of a page to the next.
  TLvJPEGDecompressorSlot jpgDecompressor;

  // The whole read. Answers whether the header and the wanted page's directory were read
  // (the abort flag tells the caller about everything else).
  bool ReadStream(TLvBitmap* Bitmap, TLvStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                  bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                  std::unique_ptr<TLvMask>& AlphaChannel, bool ParamsOnly, TProgressRec& Progress,
                  TIOParams& IOParams);

 private:
  bool ReadHeader(TLvStream& Stream, const TTIFFHeader* ProvidedHeader, uint64_t& firstIFD);
  bool ReadDecodingTags(TProgressRec& Progress);
  void FillParams(TLvStream& Stream, int numi, TIOParams& p);
  bool DecodeJPEGThumbnail(TLvBitmap& Bitmap, TLvStream& Stream);
};

// The reader procedure: one context for one call.
void ReadTIFFStream(TLvBitmap* Bitmap, TLvStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                    bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                    std::unique_ptr<TLvMask>& AlphaChannel, bool ParamsOnly, TProgressRec& Progress,
                    TIOParams& IOParams);

// Number of pages in the main directory chain (0 when the data is not TIFF).
int CountTIFFPages(TLvStream& Stream);

// The dispatcher's TIFF load.
void LoadTIFF(TLvLoadContext& ctx);
