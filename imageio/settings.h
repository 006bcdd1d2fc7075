#pragma once
// The global settings object: read by the loading frame and the readers, built once at
// start-up with the defaults below.
#include <cstdint>
#include <string>

enum TLvImagingEngine { lvenAuto, lvenNative, lvenDLL, lvenWIC, lvenLegacy, lvenNone };
enum TLvMakerNotesHandling { lvmhDecodeOrDiscardRaw, lvmhDecodeOrMaintainRaw, lvmhMaintainRawOnly, lvmhDiscard };
enum TLvInteroperabilityIndexUsage { lviiNone, lviiApplyOnly, lviiApplyAndReset };
// Where a DICOM image's window comes from when the file gives none (or, for 8-bit data, always
// with lvwsCalculateFromActualPixels).
enum TLvDICOMWindowingStrategy { lvwsUseProvidedPixelRanges, lvwsCalculateFromBitsStored, lvwsCalculateFromActualPixels };

// The colour value that stands for "no colour".
constexpr uint32_t clNone = 0x1FFFFFFF;
constexpr uint32_t clWhite = 0xFFFFFF;

// Physical memory plus the free space of the folder that file-backed pictures go to, at four
// bytes a pixel; at least 256 megapixels.
int64_t LvDefaultMaxImagePixels();

struct TLvGlobalSettings {
  int DefaultDpiX = 300;
  int DefaultDpiY = 300;
  bool UseRelativeStreams = false;
  bool EnableCMS = false;
  bool UseCMYKProfile = true;
  int RedToGrayCoef = 21;
  int GreenToGrayCoef = 71;
  int BlueToGrayCoef = 8;
  uint32_t EMFBackgroundColor = clNone;
  int MetafileMaxSide = 8000;
  int64_t MetafileMaxPixels = 64000000;
  TLvImagingEngine ActiveJPEGEngine = lvenAuto;
  TLvImagingEngine ActivePNGEngine = lvenAuto;
  TLvImagingEngine JPEG2000Engine = lvenAuto;
  TLvImagingEngine CameraRAWEngine = lvenAuto;
  std::string WICFileTypes;
  int ObjectsTIFFTag = 40101;
  TLvMakerNotesHandling EXIFMakerNotesHandling = lvmhDecodeOrDiscardRaw;
  TLvInteroperabilityIndexUsage EXIFInteroperabilityIndexUsage = lviiApplyAndReset;
  int64_t JPEG2000SliceMemoryThreshold = 300000000;
  // Threads the JPEG 2000 decoder may use (0: one a core).
  int JPEG2000Threads = 0;
  // Threads the TIFF reader decodes strips and tiles on (0: one a core, at most 8).
  int TIFFThreads = 0;
  // Threads the Photoshop reader decodes channels and layers on, and the layer merge composes
  // rows on (0: one a core).
  int LayerThreads = 0;
  bool EnableAdjustOrientation = false;
  TLvDICOMWindowingStrategy DICOMWindowingStrategy = lvwsCalculateFromActualPixels;
  bool DICOMKeepMainImageTag = false;  // the pixel data element joins DICOM_Tags
  int DefaultJPEGQuality = 80;

  // Largest picture a reader may allocate, in pixels: what this machine can hold in memory
  // and file-backed storage at four bytes a pixel (LvDefaultMaxImagePixels). Fuzzers set it low.
  int64_t MaxImagePixels = LvDefaultMaxImagePixels();
  // Pixels above this many bytes go to a file-backed container (0: total memory / 1.1).
  int64_t BitmapMinFileSize = 0;
  // A memory container may move to a file when memory cannot be had.
  bool AllowFileBitmaps = true;
};

TLvGlobalSettings& LvGlobalSettings();
