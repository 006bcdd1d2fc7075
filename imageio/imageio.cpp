/*
 * Loads pictures from files and streams into a bitmap or a view's current picture, and probes them
 * for their parameters alone. The load entries settle the name, image index and format, then pass
 * on to RunWorker, which uses a built-in loader, or to GenericLoad, which calls the read function
 * of a registry row. These steps share Params, status_ and Aborting: Aborting carries the verdict
 * and status_ the reason. The status is settled before the finish notification goes out, so
 * handlers can read it there. Loads pass a reader's exceptions on to the caller, while the probe
 * turns them into a status.
 */
#include "imageio.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "errors.h"
#include "loaders.h"
#include "stream.h"
#include "registry.h"
#include "settings.h"

namespace {

// The error_code form answers false for paths that cannot be examined, where the plain form would
// throw.
bool IsRegularFile(const std::string& name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(name, ec);
}

bool Exists(const std::string& name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::exists(name, ec);
}

// "name::N" asks for image N of the file. "::" may also be part of a real file name: the
// suffix is split off only when the whole name names no existing file and the text after
// the last "::" is a decimal number.
bool SplitImageIndex(const std::string& full, std::string& name, int& index) {
  // Set before any test, so callers can go on with name whatever the answer is. "a.tif::3" gives
  // "a.tif" and 3, while "a.tif::x" stays whole.
  name = full;
  size_t at = full.rfind("::");
  if (at == std::string::npos || Exists(full)) return false;
  std::string tail = full.substr(at + 2);
  // Nine digits reach 999999999, which fits an int, so stoi below cannot overflow.
  if (tail.empty() || tail.size() > 9) return false;
  for (char c : tail)
    if (c < '0' || c > '9') return false;
  index = std::stoi(tail);
  name = full.substr(0, at);
  return true;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && LvUpperCase(s.substr(0, n)) == LvUpperCase(prefix);
}

// Names that need services this system does not have: internet addresses, portable
// devices, and pictures inside archives. They are treated as unreadable.
bool IsUnreadableName(const std::string& name) {
  if (StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "https://") || StartsWithNoCase(name, "ftp://"))
    return true;
  if (StartsWithNoCase(name, "WPD:")) return true;
  // After this prefix only a drive letter and a colon are accepted, as in \\?\C:; other device
  // paths are refused.
  if (name.compare(0, 4, "\\\\?\\") == 0) {
    bool drive = name.size() >= 6 && std::isalpha(static_cast<unsigned char>(name[4])) && name[5] == ':';
    if (!drive) return true;
  }
  static const char* kArchives[] = {".zip", ".zipx", ".epub", ".7z", ".bzip2", ".bz2", ".gzip",
                                    ".cab", ".rar", ".tar", ".iso", ".chm", ".lzh"};
  // Lower-casing byte by byte keeps the length, so positions found in low are valid in name too.
  std::string low = name;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* a : kArchives) {
    size_t n = std::strlen(a);
    // Every occurrence is tried, since an early one may belong to a longer name part. In
    // "a.zip/b.jpg" the match ends at the slash and "a.zip" is tested; a folder of that name is no
    // regular file and so does not make the name unreadable.
    for (size_t at = low.find(a); at != std::string::npos; at = low.find(a, at + 1)) {
      size_t end = at + n;
      if (end < low.size() && (low[end] == '/' || low[end] == '\\') && IsRegularFile(name.substr(0, end)))
        return true;
    }
  }
  return false;
}

// Video files without a registry row, by their extension ("*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV").
bool IsMediaExtension(const std::string& ext) {
  // Compared in upper case on both sides, so the case used in the table or in the file name does
  // not matter.
  std::string u = LvUpperCase(ext);
  for (const auto& [e, code] : LvUnregisteredExtensions())
    if (LvUpperCase(e) == u) return true;
  return false;
}

// The loader of a code; the PDF variants load through the PDF row.
const TLvFormatLoader* LoaderFor(TIOFileType code) { return FindFormatLoader(code); }

// Nearest-neighbour stretch of one axis so that both resolutions agree.
void AdjustDPI(TLvBitmap& bmp, TIOParams& params) {
  int dx = params.DpiX(), dy = params.DpiY();
  // Nothing is done when the resolutions agree already or when one of them is unknown; this also
  // keeps the divisions below from dividing by zero.
  if (dx == dy || bmp.IsEmpty() || dx <= 0 || dy <= 0) return;
  int w = bmp.Width(), h = bmp.Height();
  double nw = w, nh = h;
  // The axis with the lower resolution is enlarged, so no pixels are lost: at 200 by 100 dpi, a
  // height of 500 becomes 500 * 200 / 100 = 1000.
  if (dx > dy) nh = std::round(double(h) * dx / dy);
  else nw = std::round(double(w) * dy / dx);
  // Tested as double, before the conversion to int could overflow.
  if (nw < 1 || nh < 1 || nw > INT_MAX || nh > INT_MAX) return;
  int64_t limit = LvGlobalSettings().MaxImagePixels;
  // A limit of 0 or less means no limit. A picture that would grow past the limit is left as it
  // is, with its resolutions unequal.
  if (limit > 0 && nw * nh > double(limit)) return;
  TLvPixelFormat f = bmp.PixelFormat();
  int bits = bmp.BitCount();
  TLvBitmap src;
  src.SetLocation(lvMemory);
  // The copy is the source of the stretch and also the way back if the new size cannot be
  // allocated.
  src.Assign(bmp);
  bool hadAlpha = bmp.HasAlphaChannel();
  if (!bmp.Allocate(int(nw), int(nh), f)) {
    bmp.Assign(src);
    return;
  }
  // The palette is copied over again after the allocation, because the stretched pixels are still
  // indices into it.
  for (int i = 0; i < 256; ++i) bmp.SetPalette(i, src.Palette(i));
  bmp.SetPaletteUsed(src.PaletteUsed());
  auto stretch = [](TLvBitmap& from, TLvBitmap& to, int bitsPerPixel) {
    int fw = from.Width(), fh = from.Height(), tw = to.Width(), th = to.Height();
    for (int y = 0; y < th; ++y) {
      // Rounds down, so sy stays below fh: stretching 2 rows to 4 takes source rows 0, 0, 1, 1.
      int sy = int(int64_t(y) * fh / th);
      std::vector<uint8_t> row(from.GetScanline(sy), from.GetScanline(sy) + from.RowLen());
      uint8_t* d = to.GetScanline(y);
      if (bitsPerPixel == 1) {
        // The loop below only sets bits, so the row must start out as zeros.
        std::memset(d, 0, static_cast<size_t>(to.RowLen()));
        for (int x = 0; x < tw; ++x) {
          int sx = int(int64_t(x) * fw / tw);
          // The leftmost pixel is the highest bit: pixel 10 lies in byte 1 under the mask 0x80 >>
          // 2 = 0x20.
          if (row[sx >> 3] & (0x80 >> (sx & 7))) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
      } else {
        int bpp = bitsPerPixel / 8;
        for (int x = 0; x < tw; ++x) {
          int sx = int(int64_t(x) * fw / tw);
          std::memcpy(d + int64_t(x) * bpp, row.data() + int64_t(sx) * bpp, static_cast<size_t>(bpp));
        }
      }
    }
  };
  stretch(src, bmp, bits);
  // The alpha channel is stretched the same way, at 8 bits a pixel, to stay aligned with the
  // picture.
  if (hadAlpha && src.HasAlphaChannel()) stretch(*src.AlphaChannel(), *bmp.AlphaChannel(), 8);
  // Both axes now have the higher resolution, and the record takes the new size with it.
  int d = std::max(dx, dy);
  params.UpdateDpi(d, d);
  params.Width = bmp.Width();
  params.Height = bmp.Height();
}

}  // namespace

// An object works either on a fixed bitmap or on a view; the other pointer stays unset and the
// methods below test view_ first.
TImageIO::TImageIO(TLvBitmap* destination) : Params(destination), bitmap_(destination) {}
TImageIO::TImageIO(TLvIOView* view) : Params(nullptr), view_(view) {}

// The view is asked anew on each call, because its current picture can change during a load, for
// example when layers are placed. The answer can be null.
TLvBitmap* TImageIO::LvBitmap() {
  if (view_) return view_->IOCurrentBitmap();
  return bitmap_;
}

// ---- notifications and progress

void TImageIO::DoProgress(void* Sender, int per) {
  // Exceptions from the handler are dropped here, so a faulty progress display cannot break off a
  // load.
  if (!OnProgress) return;
  try {
    OnProgress(Sender, per);
  } catch (...) {
  }
}

// Accepts only the "before" kinds and throws for others. The loading task is set before the view
// is told, so the view already sees it.
void TImageIO::NotifyWorkStart(TLvIOWorkType kind) {
  if (kind != lvftBeforeLoad && kind != lvftBeforeSave && kind != lvftBeforeAcquire && kind != lvftBeforeOther)
    throw ELvException("Unexpected Error (#11021)");
  if (kind == lvftBeforeLoad) ProgressTask = lvtLoading;
  if (view_) view_->IONotify(kind);
}

// Progress goes to 100 after failures too, so that a display can close. The task is cleared last,
// which lets the handlers still see what kind of work has ended.
void TImageIO::NotifyWorkFinish(TLvIOWorkType kind) {
  if (view_) view_->IONotify(kind);
  DoProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
  ProgressTask = lvtUnknown;
}

// Throws when there is nothing to load into. Callers skip it for ioLYR.
void TImageIO::CommonLoadPreparation() {
  if (view_) {
    if (!view_->IOCurrentBitmap()) throw ELvException("Active layer does not contain a bitmap");
  } else if (!bitmap_) {
    throw ELvException("Bitmap is not valid");
  }
}

// Ends a load before any reader has run. It returns false so that callers can write "return
// Refuse(...)"; earlier status is cleared first.
bool TImageIO::Refuse(TLvLoadResult why, const std::string& message) {
  status_.Clear();
  status_.Set(why, message);
  Aborting = true;
  NotifyWorkFinish(lvftAborted);
  return false;
}

// Turns the general SVG code into a registered one, ioSVG3 before ioSVG2; with neither registered
// the code stays as it is. The vector and "all" codes cannot be loaded and throw.
TIOFileType TImageIO::ResolveSpecialCode(TIOFileType code) {
  if (code == ioLVV || code == ioALL) throw ELvException("LvVect is Unavailable");
  if (code == ioSVG) {
    if (FileFormatInfoByType(ioSVG3)) return ioSVG3;
    if (FileFormatInfoByType(ioSVG2)) return ioSVG2;
  }
  return code;
}

static std::string FormatName(TIOFileType code) {
  const TLvFileFormatInfo* f = FileFormatInfoByType(code);
  return f ? f->FullName : "format " + std::to_string(code);
}

// Records the reason as lvlrCannotOpen and then lets the exception go on. SettleStatus leaves that
// reason in place when an outer handler catches the exception.
std::unique_ptr<TLvFileStream> TImageIO::OpenFile(const std::string& name) {
  try {
    return std::make_unique<TLvFileStream>(name);
  } catch (const std::exception& e) {
    status_.Clear();
    status_.Set(lvlrCannotOpen, e.what());
    throw;
  }
}

// Fills in a reason only where none was recorded, so the more exact one from a reader is kept.
// With a null error it acts only if the load was aborted.
void TImageIO::SettleStatus(const char* error) {
  if (status_.Failed()) return;
  if (error) status_.Set(lvlrInvalidData, error);
  else if (Aborting) status_.Set(lvlrInvalidData, "The file could not be read");
}

// Also empties the parameter record, so that it does not go on describing the picture loaded
// before.
void TImageIO::RefuseNoReader(TIOFileType code) {
  status_.Clear();
  status_.Set(lvlrNoReader, FormatName(code) + " files are recognised but not read by this build");
  Aborting = true;
  Params.ResetInfo();
  Params.Filename.clear();
  Params.FileType = ioUnknown;
  NotifyWorkFinish(lvftAborted);
}

// ---- the worker

TLvLoadContext TImageIO::MakeContext(TLvStream& s, TLvBitmap* bmp, TIOParams& params, TProgressRec& progress,
                                     bool paramsOnly, const std::string& fileName, TIOFileType code) {
  // Gathers the object's settings for a loader. The context refers to the caller's stream,
  // parameters and progress, so it must not outlive them. A null bmp goes with paramsOnly in the
  // probe.
  TLvLoadContext ctx{s, bmp, params, progress, paramsOnly, fileName};
  ctx.FileType = code;
  ctx.StreamHeaders = StreamHeaders;
  ctx.HasView = view_ != nullptr;
  ctx.ViewLayers = view_ && view_->IOLayers();
  ctx.AppendLayers = appendLayers_;
  ctx.Background = Background;
  return ctx;
}

// Passes on what the loader reported beyond the pixels. Layers need a view that has a layer list;
// the background is kept here in any case but reaches the view only when ChangeBackground is set.
void TImageIO::ApplyFound(TLvLoadContext& ctx) {
  if (ctx.LayersFound && view_)
    if (TLvLayerList* list = view_->IOLayers()) LvPlaceLayers(*list, ctx.Layers, ctx.LayersPlace);
  if (!ctx.BackgroundFound) return;
  Background = ctx.Background;
  if (view_ && ChangeBackground) view_->IOSetBackground(Background);
}

// The common path of the built-in loaders: notify, reset the record, run the loader, take over its
// results, adjust the resolution, notify again. A loader reports failure either by setting
// Aborting through the progress record or by throwing; both end with a settled status and a finish
// notification.
bool TImageIO::RunWorker(TLvStream& Stream, const std::string& FileName, TIOFileType code,
                         const TLvFormatLoader& loader, int W, int H) {
  lastResult_ = 0;
  status_.Clear();
  TLvBitmap* bmp = LvBitmap();
  if (!bmp) {
    NotifyWorkFinish(lvftAfterLoad);
    return !Aborting;
  }
  // From here on the loader decides: the flag stays false unless a failure or a cancel sets it
  // through progress.
  Aborting = false;
  TProgressRec progress;
  InitProgress(progress, this, &Aborting, [this](void* s, int per) { DoProgress(s, per); }, &status_);
  try {
    NotifyWorkStart(lvftBeforeLoad);
    Params.ResetInfo();
    // Otherwise an alpha channel of the previous picture could stay attached to the new one.
    bmp->RemoveAlphaChannel();
    // The TIFF reader seeks a lot over small directories.
    std::unique_ptr<TLvBufferedReadStream> buffered;
    TLvStream* s = &Stream;
    if (code == ioTIFF) {
      buffered = std::make_unique<TLvBufferedReadStream>(Stream, 8192, false);
      s = buffered.get();
    }
    TLvLoadContext ctx = MakeContext(*s, bmp, Params, progress, false, FileName, code);
    ctx.TargetWidth = W;
    ctx.TargetHeight = H;
    loader.Load(ctx);
    buffered.reset();
    lastResult_ = ctx.Result;
    // Must come before the bitmap is fetched again, because placing layers can change which
    // picture is current.
    ApplyFound(ctx);
    // Layers given to the view may have replaced the picture the step started from.
    if (ctx.LayersFound) bmp = LvBitmap();
    if (!bmp) throw ELvException("Active layer does not contain a bitmap");
    if (AutoAdjustDPI && code != ioWBMP) AdjustDPI(*bmp, Params);
    // Written after the load, so a loader that throws leaves no new name or type in the record.
    Params.Filename = FileName;
    Params.FileType = LvRecordedFileType(code);
    if (view_) view_->IOImageChanged();
    // Cleared after the view has been told of the change: a freshly loaded picture counts as
    // unmodified.
    bmp->Modified = false;
    if (view_) view_->IOClearModified();
  } catch (const std::exception& e) {
    // Settled before the notification, so that finish handlers find the reason; the exception then
    // goes on to the caller.
    SettleStatus(e.what());
    NotifyWorkFinish(lvftAfterLoad);
    throw;
  } catch (...) {
    SettleStatus("The reader failed");
    NotifyWorkFinish(lvftAfterLoad);
    throw;
  }
  SettleStatus(nullptr);
  NotifyWorkFinish(lvftAfterLoad);
  return !Aborting;
}

// Looks up the loader before opening the file, so a format without one is refused without touching
// the disk. W and H are the wanted size, -1 for none.
bool TImageIO::FileOp(const std::string& FileName, TIOFileType code, int W, int H) {
  if (code != ioLYR) CommonLoadPreparation();
  const TLvFormatLoader* loader = LoaderFor(code);
  if (!loader) {
    lastResult_ = -1;
    RefuseNoReader(code);
    return false;
  }
  // Stays true while the file is opened, so a failed open leaves the object marked as aborted;
  // RunWorker clears it.
  Aborting = true;
  auto fs = OpenFile(FileName);
  return RunWorker(*fs, FileName, code, *loader, W, H);
}

// Works on the caller's stream from wherever it stands and passes an empty file name, which also
// ends up in Params.Filename.
bool TImageIO::StreamOp(TLvStream& Stream, TIOFileType code, int W, int H) {
  if (code != ioLYR) CommonLoadPreparation();
  const TLvFormatLoader* loader = LoaderFor(code);
  if (!loader) {
    lastResult_ = -1;
    RefuseNoReader(code);
    return false;
  }
  return RunWorker(Stream, std::string(), code, *loader, W, H);
}

bool TImageIO::LoadFromFileFormatOp(const std::string& FileName, TIOFileType code) {
  return FileOp(FileName, code, -1, -1);
}

bool TImageIO::LoadFromStreamFormatOp(TLvStream& Stream, TIOFileType code) {
  return StreamOp(Stream, code, -1, -1);
}

// appendLayers_ is a member because MakeContext reads it deep inside the call; it is reset on the
// throwing path too, so that a later load does not append by accident.
bool TImageIO::LoadFromFileLYR(const std::string& n, bool Append) {
  appendLayers_ = Append;
  // Saved here because RunWorker overwrites the name with that of the appended file.
  const std::string before = Params.Filename;
  bool ok = false;
  try {
    ok = LoadFromFileFormatOp(n, ioLYR);
  } catch (...) {
    appendLayers_ = false;
    throw;
  }
  appendLayers_ = false;
  // Appending to a picture that came from a file keeps that file's name.
  if (Append && !before.empty()) Params.Filename = before;
  return ok;
}

bool TImageIO::LoadFromStreamLYR(TLvStream& s, bool Append) {
  appendLayers_ = Append;
  bool ok = false;
  try {
    ok = LoadFromStreamFormatOp(s, ioLYR);
  } catch (...) {
    appendLayers_ = false;
    throw;
  }
  appendLayers_ = false;
  return ok;
}

// Answers the reader's own result, or -1 when the load failed.
int TImageIO::LoadFromFileTIFF(const std::string& n) {
  bool ok = FileOp(n, ioTIFF, -1, -1);
  return ok ? lastResult_ : -1;
}
int TImageIO::LoadFromStreamTIFF(TLvStream& s) {
  bool ok = StreamOp(s, ioTIFF, -1, -1);
  return ok ? lastResult_ : -1;
}
// Unlike the TIFF entries, the load's verdict is not looked at: the answer is the result the GIF
// reader left, or -1 when there is no GIF loader.
int TImageIO::LoadFromFileGIF(const std::string& n) {
  FileOp(n, ioGIF, -1, -1);
  return lastResult_;
}
int TImageIO::LoadFromStreamGIF(TLvStream& s) {
  StreamOp(s, ioGIF, -1, -1);
  return lastResult_;
}

// ---- the generic path: formats added to the registry by other components

bool TImageIO::GenericLoad(TLvStream* stream, const std::string& FileName, const TLvFileFormatInfo& info) {
  // The record is emptied before anything can fail, so a refused file leaves no details of the
  // previous picture.
  Aborting = true;
  status_.Clear();
  Params.ResetInfo();
  Params.Filename.clear();
  Params.FileType = ioUnknown;
  if (!info.ReadFunction) {
    status_.Set(lvlrNoReader, info.FullName + " files are recognised but not read by this build");
    NotifyWorkFinish(lvftAborted);
    return false;
  }
  TProgressRec progress;
  InitProgress(progress, this, &Aborting, [this](void* s, int per) { DoProgress(s, per); }, &status_);
  // Throws before the start notification, so a missing bitmap leads to no unpaired notice.
  CommonLoadPreparation();
  TLvBitmap* bmp = LvBitmap();
  if (!bmp) {
    NotifyWorkFinish(lvftAfterLoad);
    return false;
  }
  NotifyWorkStart(lvftBeforeLoad);
  bool r = false;
  try {
    std::unique_ptr<TLvFileStream> fs;
    // A null stream means that the file is opened here; fs then owns it until the end of the try
    // block.
    if (!stream) {
      fs = OpenFile(FileName);
      stream = fs.get();
    }
    Aborting = false;
    // Name and type are filled in before the reader runs, so it finds them in Params; RunWorker
    // sets them afterwards.
    Params.Filename = FileName;
    Params.FileType = info.FileType;
    info.ReadFunction(*stream, bmp, Params, progress, false);
    if (AutoAdjustDPI) AdjustDPI(*bmp, Params);
    if (view_) view_->IOImageChanged();
    bmp->Modified = false;
    if (view_) view_->IOClearModified();
    r = !Aborting;
  } catch (const std::exception& e) {
    SettleStatus(e.what());
    NotifyWorkFinish(lvftAfterLoad);
    throw;
  } catch (...) {
    SettleStatus("The reader failed");
    NotifyWorkFinish(lvftAfterLoad);
    throw;
  }
  SettleStatus(nullptr);
  NotifyWorkFinish(lvftAfterLoad);
  return r;
}

// ---- the entries

bool TImageIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  // Tries the format of the extension first and, if that fails and bCheckUnknown is set, the
  // format found in the content. PNG data in a file named .jpg thus fail once and then load. An
  // exception from the first attempt goes to the caller without a second one.
  Aborting = true;
  std::string name;
  int index = 0;
  if (SplitImageIndex(FileName, name, index)) Params.SetImageIndex(index);
  if (IsUnreadableName(name)) {
    status_.Clear();
    status_.Set(lvlrCannotOpen, "Internet addresses, devices and archives are not read: " + name);
    NotifyWorkFinish(lvftAborted);
    return false;
  }
  // AVI is recognised by its extension right here, without FormatFromExtension.
  TIOFileType a = LvUpperCase(ExtensionOf(name)) == "AVI" ? ioAVI : FormatFromExtension(name);
  bool r = false;
  TIOFileType b = ioUnknown;
  if (a != ioUnknown) r = LoadFromFile(name, a);
  if (!r && bCheckUnknown) {
    b = DetectFileFormat(name, 0);
    // The same format is not tried twice.
    if (b != a) {
      // When the content names no format, the reader the extension chose knows best why
      // the file failed.
      const TLvLoadStatus byExtension = status_;
      r = LoadFromFile(name, b);
      if (!r && b == ioUnknown && a != ioUnknown && byExtension.Failed()) status_ = byExtension;
    }
  }
  // Neither the extension nor the content named a format, so this message replaces whatever the
  // attempts left.
  if (a == ioUnknown && (!bCheckUnknown || b == ioUnknown)) {
    status_.Clear();
    status_.Set(lvlrUnknownFormat, Exists(name) ? "The file holds no picture format this program knows"
                                                : "No such file: " + name);
    NotifyWorkFinish(lvftAborted);
  }
  return r;
}

// Loads with a given format, or with the detected one for ioUnknown, and picks the path: video
// service, registry read function or built-in loader. Without a bitmap it answers false at once
// and leaves the status as it was.
bool TImageIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  if (!LvBitmap()) return false;
  // The wanted size is passed on only when automatic scaling is on and the value is positive; -1
  // stands for no wish.
  int W = (Params.AutoScaleImport && Params.LoadToWidth > 0) ? Params.LoadToWidth : -1;
  int H = (Params.AutoScaleImport && Params.LoadToHeight > 0) ? Params.LoadToHeight : -1;
  std::string name;
  int index = 0;
  if (SplitImageIndex(FileName, name, index)) Params.SetImageIndex(index);
  if (name.empty()) return Refuse(lvlrCannotOpen, "No file name was given");
  if (IsUnreadableName(name))
    return Refuse(lvlrCannotOpen, "Internet addresses, devices and archives are not read: " + name);
  if (FileFormat == ioUnknown) {
    FileFormat = DetectFileFormat(name, 0);
    if (FileFormat == ioUnknown)
      return Refuse(lvlrUnknownFormat, Exists(name) ? "The file holds no picture format this program knows"
                                                    : "No such file: " + name);
  }
  if (FileFormat != ioLYR) CommonLoadPreparation();
  FileFormat = ResolveSpecialCode(FileFormat);
  // Looked up after the special codes are resolved, so that SVG finds the row of its actual
  // reader.
  const TLvFileFormatInfo* info = FileFormatInfoByType(FileFormat);
  if (FileFormat == ioAVI || (!info && IsMediaExtension(ExtensionOf(name)))) {
    // Video files: the media service hands out one frame.
    if (FileFormat != ioAVI) FileFormat = LvUpperCase(ExtensionOf(name)) == "WMV" ? ioWMV : ioMPEG;
    const TLvFormatLoader* l = LoaderFor(FileFormat);
    // WMV and MPEG stand in for each other when just one of them has a loader; AVI has no such
    // substitute.
    if (!l && FileFormat != ioAVI) l = LoaderFor(FileFormat == ioWMV ? ioMPEG : ioWMV);
    if (!l) return Refuse(lvlrNoReader, "Video files are recognised but not read by this build");
    Aborting = true;
    auto fs = OpenFile(name);
    return RunWorker(*fs, name, FileFormat, *l, W, H);
  }
  if (!info && !LoaderFor(FileFormat)) return Refuse(lvlrNoReader, FormatName(FileFormat) + " files are not read by this build");
  if (info && !info->InternalFormat) return GenericLoad(nullptr, name, *info);
  // An internal format without a dispatch row is read through its registry function as well.
  if (info && !HasDispatchRow(FileFormat)) return GenericLoad(nullptr, name, *info);
  bool ok = FileOp(name, FileFormat, W, H);
  if (FileFormat == ioTIFF) return ok && lastResult_ >= 0;
  // A GIF counts as loaded when its reader gave a result above 0, whatever the abort flag says.
  if (FileFormat == ioGIF) return lastResult_ > 0;
  return ok;
}

// Detects the format before loading instead of trying the extension first. An unreadable name is
// passed on as ioUnknown, and the entry it goes to refuses it with the reason.
bool TImageIO::LoadFromFileAuto(const std::string& FileName) {
  std::string name;
  int index = 0;
  if (SplitImageIndex(FileName, name, index)) Params.SetImageIndex(index);
  TIOFileType code = IsUnreadableName(name) ? ioUnknown : DetectFileFormat(name, 2);
  return LoadFromFile(name, code);
}

// Does no detection: ioUnknown answers false with Aborting set.
bool TImageIO::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
  Aborting = true;
  if (FileFormat != ioUnknown) return LoadFromFile(FileName, FileFormat);
  return false;
}

// The stream counterpart of the file entry. With no name to go by, an unknown format is found from
// the data alone, and video files get no special path. The wanted size is used here without asking
// AutoScaleImport.
bool TImageIO::LoadFromStream(TLvStream& Stream, TIOFileType FileFormat) {
  if (!LvBitmap()) return false;
  int W = Params.LoadToWidth > 0 ? Params.LoadToWidth : -1;
  int H = Params.LoadToHeight > 0 ? Params.LoadToHeight : -1;
  if (FileFormat == ioUnknown) {
    FileFormat = DetectStreamFormat(Stream);
    if (FileFormat == ioUnknown) return Refuse(lvlrUnknownFormat, "The data hold no picture format this program knows");
  }
  if (FileFormat != ioLYR) CommonLoadPreparation();
  FileFormat = ResolveSpecialCode(FileFormat);
  const TLvFileFormatInfo* info = FileFormatInfoByType(FileFormat);
  if (!info && !LoaderFor(FileFormat)) {
    Aborting = true;
    status_.Clear();
    status_.Set(lvlrNoReader, FormatName(FileFormat) + " data are not read by this build");
    return false;
  }
  if (info && !info->InternalFormat) return GenericLoad(&Stream, std::string(), *info);
  if (info && !HasDispatchRow(FileFormat)) return GenericLoad(&Stream, std::string(), *info);
  return StreamOp(Stream, FileFormat, W, H);
}

// ---- the parameter probe

bool TImageIO::ParamsProbe(TLvStream& Stream, const std::string& FileName, TIOFileType code, bool isStream) {
  // Runs a reader in its parameters-only mode, with no bitmap and no progress handler. Built-in
  // loaders come first, then the read functions of external formats. The answer is true only if
  // the reader returned normally and did not abort.
  Params.FileType = code;
  Params.ResetInfo();
  status_.Clear();
  TProgressRec progress;
  InitProgress(progress, this, &Aborting, nullptr, &status_);
  bool ok = false;
  {
    // The buffer lives in this inner block, so it is gone before the result is judged and the
    // finish notification is sent.
    TLvBufferedReadStream bs(Stream, 8192, false);
    Aborting = false;
    const TLvFormatLoader* loader = LoaderFor(code);
    const TLvFileFormatInfo* info = FileFormatInfoByType(code);
    try {
      if (loader) {
        TLvLoadContext ctx = MakeContext(bs, nullptr, Params, progress, true, FileName, code);
        loader->Load(ctx);
        ok = true;
      } else if (info && !info->InternalFormat && info->ReadFunction) {
        info->ReadFunction(bs, nullptr, Params, progress, true);
        ok = true;
      }
    } catch (const std::exception& e) {
      // The exception stops here: callers of the probe get false and a status.
      status_.Set(lvlrInvalidData, e.what());
      ok = false;
    } catch (...) {
      ok = false;
    }
    if (!loader && !(info && !info->InternalFormat && info->ReadFunction))
      status_.Set(lvlrNoReader, FormatName(code) + " files are recognised but not read by this build");
  }
  if (!ok || Aborting) {
    SettleStatus(nullptr);
    if (!status_.Failed()) status_.Set(lvlrInvalidData, "The file could not be read");
    // The type was set in advance for the reader; a failed probe takes it back.
    Params.FileType = ioUnknown;
    ok = false;
  }
  // A stream has no name: the record keeps the one it had.
  if (!isStream) Params.Filename = FileName;
  // Done after failures too, so the record's resolution has been checked either way.
  Params.UpdateDpi(dpiCheckValidity);
  NotifyWorkFinish(lvftAfterOther);
  return ok;
}

// Answers false with a status for unreadable names and unknown formats, without a finish
// notification. A file that cannot be opened makes OpenFile throw.
bool TImageIO::ParamsFromFile(const std::string& FileName, TIOFileType Format) {
  std::string name;
  int index = 0;
  if (SplitImageIndex(FileName, name, index)) Params.SetImageIndex(index);
  status_.Clear();
  if (IsUnreadableName(name)) {
    status_.Set(lvlrCannotOpen, "Internet addresses, devices and archives are not read: " + name);
    return false;
  }
  if (Format == ioUnknown) Format = DetectFileFormat(name, 2);
  if (Format == ioUnknown) {
    status_.Set(lvlrUnknownFormat, Exists(name) ? "The file holds no picture format this program knows"
                                                : "No such file: " + name);
    return false;
  }
  auto fs = OpenFile(name);
  return ParamsProbe(*fs, name, Format, false);
}

// Detects the format from the data when none is given; the empty name is not stored, because the
// probe is told that this is a stream.
bool TImageIO::ParamsFromStream(TLvStream& Stream, TIOFileType Format) {
  status_.Clear();
  if (Format == ioUnknown) Format = DetectStreamFormat(Stream);
  if (Format == ioUnknown) {
    status_.Set(lvlrUnknownFormat, "The data hold no picture format this program knows");
    return false;
  }
  return ParamsProbe(Stream, std::string(), Format, true);
}
