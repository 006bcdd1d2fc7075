#pragma once
// TIOParams: the record of everything a file says about its image beyond the pixels.
// Common fields live here; each format's fields live in its group under params/.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bitmap.h"
#include "filetypes.h"
#include "iptc.h"
#include "params/bmp.h"
#include "params/bmpraw.h"
#include "params/common.h"
#include "params/dicom.h"
#include "params/exif.h"
#include "params/gif.h"
#include "params/ico.h"
#include "params/j2000.h"
#include "params/jpeg.h"
#include "params/layers.h"
#include "params/media.h"
#include "params/pcx.h"
#include "params/png.h"
#include "params/psd.h"
#include "params/pxm.h"
#include "params/raw.h"
#include "params/tga.h"
#include "params/tiff.h"

enum TLvDpiUpdate { dpiResetToDefault, dpiCheckValidity };

// Every field group, for code that treats them alike.
#define LV_PARAM_GROUPS(X)                                                                    \
  X(TIOParamsBMP) X(TIOParamsICO) X(TIOParamsPXM) X(TIOParamsBMPRAW) X(TIOParamsTIFF)         \
  X(TIOParamsEXIF) X(TIOParamsGIF) X(TIOParamsPCX) X(TIOParamsTGA) X(TIOParamsPSD)            \
  X(TIOParamsJPEG) X(TIOParamsPNG) X(TIOParamsJ2000) X(TIOParamsRAW) X(TIOParamsMedia)        \
  X(TIOParamsDICOM) X(TIOParamsLYR)

class TIOParams : public TIOParamsBMP, public TIOParamsICO, public TIOParamsPXM,
                  public TIOParamsBMPRAW, public TIOParamsTIFF, public TIOParamsEXIF,
                  public TIOParamsGIF, public TIOParamsPCX, public TIOParamsTGA,
                  public TIOParamsPSD, public TIOParamsJPEG, public TIOParamsPNG,
                  public TIOParamsJ2000, public TIOParamsRAW, public TIOParamsMedia,
                  public TIOParamsDICOM, public TIOParamsLYR {
 public:
  // owner: the bitmap whose size the full reset takes (may be null).
  explicit TIOParams(TLvBitmap* owner = nullptr);
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  void SetDefaultParams();
  // Clears the chosen metadata before a read; the empty set means all items.
  void ResetInfo(const TLvMetaInfoItems& ResetItems = {});
  void ResetEXIF() { TIOParamsEXIF::ResetEXIF(); }
  // A copy of every field; the link to the owner is not copied.
  void Assign(const TIOParams& Source);
  void UpdateDpi(double XRes, double YRes);
  void UpdateDpi(TLvDpiUpdate what);
  // Every field of every group, by name.
  void VisitFields(TLvFieldVisitor& v) const;

  std::string Filename;
  TIOFileType FileType = 0;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int Width = 0;
  int Height = 0;
  int OriginalWidth = 0;
  int OriginalHeight = 0;
  int LoadToWidth = 0;
  int LoadToHeight = 0;
  bool AutoScaleImport = false;
  bool GetThumbnail = false;
  bool GetMetaData = true;
  bool IsResource = false;
  bool EnableAdjustOrientation = false;
  bool NativePixelFormat = false;
  std::vector<TRGB> ColorMap;
  int ColorMapCount() const { return static_cast<int>(ColorMap.size()); }
  double ImageQuality = 0.8;
  bool Lossless = false;
  std::map<std::string, std::string> Dict;
  TLvIPTCInfoList IPTC_Info;
  std::string XMP_Info;
  // Colour profiles as their raw ICC bytes; empty means none.
  std::vector<uint8_t> InputICCProfile;
  std::vector<uint8_t> OutputICCProfile;
  std::vector<uint8_t> DefaultICCProfile;
  // Annotations read from the file (kept as raw blocks).
  std::vector<uint8_t> ImagingAnnot;
  std::vector<std::vector<uint8_t>> ImageAnnot;

  int DpiX() const { return fDpiX; }
  int DpiY() const { return fDpiY; }
  void SetDpiX(int v) { UpdateDpi(v, -1); }
  void SetDpiY(int v) { UpdateDpi(-1, v); }
  void SetDpi(int v) { UpdateDpi(v, v); }

  // ImageIndex and the four format indices share one value, as do ImageCount and its
  // four format counts: writing any of them writes all.
  int ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int v) { fImageIndex = v; }
  int TIFF_ImageIndex() const { return fImageIndex; }
  void SetTIFF_ImageIndex(int v) { fImageIndex = v; }
  int GIF_ImageIndex() const { return fImageIndex; }
  void SetGIF_ImageIndex(int v) { fImageIndex = v; }
  int ICO_ImageIndex() const { return fImageIndex; }
  void SetICO_ImageIndex(int v) { fImageIndex = v; }
  int CUR_ImageIndex() const { return fImageIndex; }
  void SetCUR_ImageIndex(int v) { fImageIndex = v; }
  int ImageCount() const { return fImageCount; }
  void SetImageCount(int v) { fImageCount = v; }
  int TIFF_ImageCount() const { return fImageCount; }
  void SetTIFF_ImageCount(int v) { fImageCount = v; }
  int GIF_ImageCount() const { return fImageCount; }
  void SetGIF_ImageCount(int v) { fImageCount = v; }
  int AVI_FrameCount() const { return fImageCount; }
  void SetAVI_FrameCount(int v) { fImageCount = v; }
  int MEDIAFILE_FrameCount() const { return fImageCount; }
  void SetMEDIAFILE_FrameCount(int v) { fImageCount = v; }

 private:
  TLvBitmap* owner_;
  int fDpiX = 300;
  int fDpiY = 300;
  int fImageIndex = 0;
  int fImageCount = 0;
};
