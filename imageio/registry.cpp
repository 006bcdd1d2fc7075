#include "registry.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "errors.h"
#include "loaders.h"
#include "settings.h"

namespace {

// Built-in entries: the dispatcher knows their load operations itself. Their read
// function only says that the format can be read, and their content test answers no:
// the detection below holds the real tests.
void BuiltInReadMarker(TLvStream&, TLvBitmap*, TIOParams&, TProgressRec&, bool) {}
void BuiltInWriteMarker(TLvStream&, TLvBitmap*, TIOParams&, TProgressRec&) {}
bool BuiltInTry(TLvStream&, TIOFileType) { return false; }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The imaging service of the desktop platform does not exist here: its entries are not
// registered and its content tests answer no.
constexpr bool kImagingServicePresent = false;

struct Registry {
  std::vector<std::unique_ptr<TLvFileFormatInfo>> formats;
  std::recursive_mutex lock;
};

void AddBuiltIn(Registry& r, TIOFileType code, const char* name, const char* exts, bool read, bool write) {
  auto f = std::make_unique<TLvFileFormatInfo>();
  f->FileType = code;
  f->FullName = name;
  f->Extensions = exts;
  f->InternalFormat = true;
  f->ReadFunction = read ? &BuiltInReadMarker : nullptr;
  f->WriteFunction = write ? &BuiltInWriteMarker : nullptr;
  f->TryFunction = &BuiltInTry;
  r.formats.push_back(std::move(f));
}

Registry& TheRegistry() {
  static Registry* reg = [] {
    auto* r = new Registry;
    AddBuiltIn(*r, ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true);
    AddBuiltIn(*r, ioGIF, "GIF Image", "GIF", true, true);
    AddBuiltIn(*r, ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true);
    AddBuiltIn(*r, ioPCX, "PaintBrush", "PCX", true, true);
    AddBuiltIn(*r, ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true);
    AddBuiltIn(*r, ioBMPRAW, "Raw Bitmap", "", true, true);
    AddBuiltIn(*r, ioICO, "Windows Icon", "ICO", true, true);
    AddBuiltIn(*r, ioCUR, "Windows Cursor", "CUR", true, false);
    AddBuiltIn(*r, ioPNG, "Portable Network Graphics", "PNG", true, true);
    AddBuiltIn(*r, ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true);
    AddBuiltIn(*r, ioWMF, "Windows Metafile", "WMF", true, false);
    AddBuiltIn(*r, ioEMF, "Enhanced Metafile", "EMF", true, false);
    AddBuiltIn(*r, ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true);
    AddBuiltIn(*r, ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true);
    AddBuiltIn(*r, ioWBMP, "Wireless Bitmap", "WBMP", true, true);
    AddBuiltIn(*r, ioJP2, "JPEG2000", "JP2", true, true);
    AddBuiltIn(*r, ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true);
    AddBuiltIn(*r, ioPS, "PostScript", "PS;EPS", false, true);
    AddBuiltIn(*r, ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true);
    AddBuiltIn(*r, ioDCX, "Multipage PCX", "DCX", true, true);
    AddBuiltIn(*r, ioRAW, "Camera Raw Image",
               "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;"
               "K25;ERF;CAM;CS1;DC2;DCS;FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
               true, false);
    AddBuiltIn(*r, ioPSD, "Photoshop PSD", "PSD;PSB", true, true);
    AddBuiltIn(*r, ioLVV, "Vector Objects File", "LVV", true, true);
    AddBuiltIn(*r, ioALL, "Vector Advanced File", "ALL", true, true);
    AddBuiltIn(*r, ioLYR, "Lorvane Layers", "LVL;LORVANE;LYR", true, true);
    AddBuiltIn(*r, ioSVG, "Scalable Vector Graphics", "SVG", true, true);
    if (kImagingServicePresent) {
      AddBuiltIn(*r, ioHDP, "Microsoft HD Photo", "HDP;WDP;JXR", true, true);
      AddBuiltIn(*r, ioDDS, "DirectDraw Surface", "DDS", true, true);
      AddBuiltIn(*r, ioHEIF, "High Efficiency Image File", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", true, true);
      AddBuiltIn(*r, ioWEBP, "WebP", "WEBP", true, false);
      AddBuiltIn(*r, ioOTHERWIC, "Other Windows Images", "", true, false);
    } else {
      // The photo formats the service would decode have libraries of their own here
      // (imageio/services/); its other containers have none.
      AddBuiltIn(*r, ioHEIF, "High Efficiency Image File", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", true, false);
      AddBuiltIn(*r, ioWEBP, "WebP", "WEBP", true, true);
    }
    return r;
  }();
  return *reg;
}

bool ExtensionInList(const std::string& list, const std::string& extUpper) {
  if (extUpper.empty()) return false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (LvUpperCase(list.substr(start, end - start)) == extUpper) return true;
    start = end + 1;
  }
  return false;
}

// The entry of the "other images" code takes its extensions from the setting.
void RefreshOtherImagesEntry(TLvFileFormatInfo& f) {
  if (f.FileType != ioOTHERWIC) return;
  std::string s;
  for (char c : LvGlobalSettings().WICFileTypes)
    if (c != '*' && c != '.') s += c;
  f.Extensions = LvUpperCase(s);
}

bool MatchesMask(const std::string& extUpper, const char* masks) {
  // Masks of the form "*.EXT;*.EXT"; compared without regard to case.
  std::string m = masks;
  size_t start = 0;
  while (start < m.size()) {
    size_t end = m.find(';', start);
    if (end == std::string::npos) end = m.size();
    std::string one = m.substr(start, end - start);
    if (one.size() > 2 && one.compare(0, 2, "*.") == 0 && LvUpperCase(one.substr(2)) == extUpper) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string LvUpperCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ExtensionOf(const std::string& fileName) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return fileName.substr(dot + 1);
}

std::string TLvFileFormatInfo::SuitableExtension() const {
  return Lower(Extensions.substr(0, Extensions.find(';')));
}

int GetFileFormatCount() {
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  return static_cast<int>(r.formats.size());
}

const TLvFileFormatInfo* GetFileFormat(int index) {
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  if (index < 0 || index >= static_cast<int>(r.formats.size())) return nullptr;
  return r.formats[static_cast<size_t>(index)].get();
}

void RegisterFileFormat(const TLvFileFormatInfo& info) {
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  r.formats.push_back(std::make_unique<TLvFileFormatInfo>(info));
}

const TLvFileFormatInfo* FileFormatInfoByType(TIOFileType code) {
  if (code == ioUnknown) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  for (auto& f : r.formats)
    if (f->FileType == code) {
      RefreshOtherImagesEntry(*f);
      return f.get();
    }
  return nullptr;
}

const TLvFileFormatInfo* FileFormatInfoByExtension(const std::string& extension) {
  std::string ext = extension;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  std::string up = LvUpperCase(ext);
  if (up.empty()) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  const std::string& wic = LvGlobalSettings().WICFileTypes;
  if (!wic.empty() && (wic + ";").find("." + up + ";") != std::string::npos) {
    for (auto& f : r.formats)
      if (f->FileType == ioOTHERWIC) {
        RefreshOtherImagesEntry(*f);
        return f.get();
      }
  }
  for (auto& f : r.formats) {
    RefreshOtherImagesEntry(*f);
    if (ExtensionInList(f->Extensions, up)) return f.get();
  }
  return nullptr;
}

TIOFileType FormatFromExtension(const std::string& fileName) {
  std::string ext = ExtensionOf(fileName);
  if (ext.empty()) return ioUnknown;
  if (const TLvFileFormatInfo* f = FileFormatInfoByExtension(ext)) return f->FileType;
  std::string up = LvUpperCase(ext);
  if (MatchesMask(up, "*.MPEG;*.MPG;*.MP4;*.MKV")) return ioMPEG;
  if (MatchesMask(up, "*.WMV")) return ioWMV;
  return ioUnknown;
}

TIOFileType DetectFileFormat(const std::string& FileName, int Mode) {
  if (FileName.empty()) return ioUnknown;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FileName, ec)) return ioUnknown;
  TIOFileType c = ioUnknown;
  try {
    TLvFileStream fs(FileName);
    c = DetectStreamFormat(fs);
  } catch (...) {
    c = ioUnknown;
  }
  std::string ext = ExtensionOf(FileName);
  const TLvFileFormatInfo* info = FileFormatInfoByExtension(ext);
  if (info && info->FileType == ioRAW) {
    if (c == ioTIFF) return ioRAW;
    if (c == ioOTHERWIC && Mode != 0) return ioRAW;
  }
  if (info && !info->InternalFormat) return info->FileType;
  if (Mode == 1 && c != ioUnknown) {
    if (info) {
      if (c == ioICO || c == ioCUR) return info->FileType;
      if (c != info->FileType) return ioUnknown;
    } else if (!(c == ioAVI && LvUpperCase(ext) == "AVI")) {
      return ioUnknown;
    }
  }
  if (Mode == 2 && c == ioUnknown && info) return info->FileType;
  return c;
}
