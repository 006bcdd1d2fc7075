/*
 * Keeps one process-wide table of image formats and works out a file's format from its name, its
 * content or both. TheRegistry fills the table from the format descriptors on first use,
 * RegisterFileFormat appends to it, and the functions that walk or grow it hold its lock. Lookups
 * go from the first row down, so an earlier row wins over a later one with the same type or
 * extension. DetectFileFormat weighs the extension's entry against what DetectStreamFormat finds,
 * and its Mode decides which of the two prevails.
 */
#include "registry.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "errors.h"
#include "formats.h"
#include "settings.h"

namespace {

// Built-in entries: the dispatcher knows their load operations itself. Their read
// function only says that the format can be read, and their content test answers no:
// the detection below holds the real tests.
void BuiltInReadMarker(TLvStream&, TLvBitmap*, TIOParams&, TProgressRec&, bool) {}
void BuiltInWriteMarker(TLvStream&, TLvBitmap*, TIOParams&, TProgressRec&) {}
bool BuiltInTry(TLvStream&, TIOFileType) { return false; }

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The imaging service of the desktop platform does not exist here: its entries are not
// registered and its content tests answer no.
constexpr bool kImagingServicePresent = false;

// Entries are held by pointer so that they keep their address when the vector grows; callers go on
// using the returned pointers after the lock is released.
struct Registry {
  std::vector<std::unique_ptr<TLvFileFormatInfo>> formats;
  std::recursive_mutex lock;
};

// The registry rows come from the format descriptors, in their order.
Registry& TheRegistry() {
  // The static initialiser runs once even when several threads arrive together. The object is
  // never deleted, so entry pointers stay valid until the process ends.
  static Registry* reg = [] {
    auto* r = new Registry;
    for (const TLvFormatDescriptor* d : LvFormatDescriptors()) {
      if (d->Flags & lvfUnregistered) continue;
      const bool service = d->Flags & lvfImagingService;
      // With no imaging service, a format that depends on it gets a row only when a library of our
      // own can read it.
      if (service && !kImagingServicePresent && !(d->Flags & lvfOwnLibrary)) continue;
      auto f = std::make_unique<TLvFileFormatInfo>();
      f->FileType = d->FileType;
      f->FullName = d->FullName;
      f->Extensions = d->Extensions;
      f->InternalFormat = true;
      bool write = d->Flags & lvfWrite;
      if ((d->Flags & lvfServiceReadOnly) && kImagingServicePresent) write = false;
      // Our own libraries only read.
      if (service && !kImagingServicePresent) write = false;
      f->ReadFunction = (d->Flags & lvfRead) ? &BuiltInReadMarker : nullptr;
      f->WriteFunction = write ? &BuiltInWriteMarker : nullptr;
      f->TryFunction = &BuiltInTry;
      r->formats.push_back(std::move(f));
    }
    return r;
  }();
  return *reg;
}

// Compares whole fields, so "JP" does not match "JPG;JPEG". For "JPEG" the fields start at 0 and
// 4; a further step would set start to 9, past the size of 8, and end the loop.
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
  // Dropping '*' and '.' turns masks such as "*.abc;*.def" into the list "ABC;DEF". The lookups
  // call this before they use an entry, so a changed setting takes effect at the next lookup.
  if (f.FileType != ioOTHERWIC) return;
  std::string s;
  for (char c : LvGlobalSettings().WICFileTypes)
    if (c != '*' && c != '.') s += c;
  f.Extensions = LvUpperCase(s);
}

}  // namespace

std::string LvUpperCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ExtensionOf(const std::string& fileName) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension. A name that ends
  // in a dot also gives "".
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

// The entry is copied and appended without a check for duplicates, so it cannot displace an
// earlier row that has the same type or extension.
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
  // The dot and the added ";" make this a whole-mask match: ".TIF;" is not found in "*.TIFF;". A
  // hit puts the ioOTHERWIC entry ahead of the row order, even when another row lists the same
  // extension.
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
  // Video files have no registry rows; their descriptors still name their extensions.
  std::string up = LvUpperCase(ext);
  for (const auto& [e, code] : LvUnregisteredExtensions())
    if (LvUpperCase(e) == up) return code;
  return ioUnknown;
}

TIOFileType DetectFileFormat(const std::string& FileName, int Mode) {
  if (FileName.empty()) return ioUnknown;
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!std::filesystem::is_regular_file(FileName, ec)) return ioUnknown;
  TIOFileType c = ioUnknown;
  try {
    TLvFileStream fs(FileName);
    c = DetectStreamFormat(fs);
  } catch (...) {
    // A file that cannot be opened or read counts as unrecognised content, so Mode 2 can still
    // fall back on its extension.
    c = ioUnknown;
  }
  std::string ext = ExtensionOf(FileName);
  const TLvFileFormatInfo* info = FileFormatInfoByExtension(ext);
  if (info && info->FileType == ioRAW) {
    // Raw camera files are often built on TIFF, so here the extension decides in every mode.
    if (c == ioTIFF) return ioRAW;
    if (c == ioOTHERWIC && Mode != 0) return ioRAW;
  }
  // A format added with InternalFormat false is chosen by extension alone, whatever the content
  // says and in every mode.
  if (info && !info->InternalFormat) return info->FileType;
  if (Mode == 1 && c != ioUnknown) {
    if (info) {
      // Icon and cursor content is accepted under any extension the registry knows, and the
      // extension's type is returned. For other content the two types must agree.
      if (c == ioICO || c == ioCUR) return info->FileType;
      if (c != info->FileType) return ioUnknown;
    } else if (!(c == ioAVI && LvUpperCase(ext) == "AVI")) {
      return ioUnknown;
    }
  }
  if (Mode == 2 && c == ioUnknown && info) return info->FileType;
  return c;
}
