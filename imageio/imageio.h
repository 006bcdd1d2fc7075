#pragma once
// TImageIO: the loading front. Decides which format a file holds, runs that format's
// load operation into the destination container and the parameter record, and reports
// start, progress and end of the work to a bound view.
#include <functional>
#include <memory>
#include <string>

#include "bitmap.h"
#include "filetypes.h"
#include "params.h"
#include "progress.h"
#include "result.h"
#include "stream.h"

enum TLvIOWorkType {
  lvftBeforeLoad = 0,
  lvftAfterLoad = 1,
  lvftBeforeSave = 2,
  lvftAfterSave = 3,
  lvftBeforeAcquire = 4,
  lvftAfterAcquire = 5,
  lvftBeforeOther = 6,
  lvftAfterOther = 7,
  lvftAborted = 8
};

enum TLvProgressTask { lvtUnknown, lvtLoading };

struct TLvFormatDescriptor;
using TLvFormatLoader = TLvFormatDescriptor;
struct TLvLoadContext;
struct TLvFileFormatInfo;
class TLvLayerList;

// What a view offers the IO bound to it. The view in view/ implements this; imageio knows
// nothing else of it.
class TLvIOView {
 public:
  virtual ~TLvIOView() = default;
  // The view's current image; switches to the image layer when the current layer holds no
  // bitmap, and answers null when there is still none.
  virtual TLvBitmap* IOCurrentBitmap() = 0;
  virtual void IONotify(TLvIOWorkType kind) = 0;
  // The image changed: recompute and repaint.
  virtual void IOImageChanged() = 0;
  // Clears the view's modified flag (when it has a single layer).
  virtual void IOClearModified() = 0;
  // The background colour found in a file (PNG bKGD) becomes the view's background.
  virtual void IOSetBackground(uint32_t color) { (void)color; }
  // The view's layer list, where readers that deliver layers put them; null for a view
  // without one.
  virtual TLvLayerList* IOLayers() { return nullptr; }
};

class TImageIO {
 public:
  explicit TImageIO(TLvBitmap* destination = nullptr);
  explicit TImageIO(TLvIOView* view);
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // The destination: the bound view's current image, else the bitmap given.
  TLvBitmap* LvBitmap();
  void SetLvBitmap(TLvBitmap* b) { bitmap_ = b; }
  TLvIOView* AttachedView() const { return view_; }

  TIOParams Params;
  bool Aborting = false;
  TLvProgressEvent OnProgress;                  // the view's progress handler
  std::function<void(void* Sender)> OnFinishWork;
  bool AutoAdjustDPI = false;
  bool WicFastLoading = false;
  bool AsyncMode = false;
  bool StreamHeaders = false;
  TLvProgressTask ProgressTask = lvtUnknown;
  uint32_t Background = 0xFFFFFF;  // background colour found in the last file, 0xBBGGRR
  // A background colour found in a file also becomes the bound view's background.
  bool ChangeBackground = false;

  // Why the last load or probe stopped (lvlrSuccess when it did not), with the warnings it
  // survived. Kept until the next load starts.
  const TLvLoadStatus& LoadStatus() const { return status_; }

  // The Open command's entry: by extension, then by content when bCheckUnknown.
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown);
  // With a known code (0 = detect).
  bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  bool LoadFromFileAuto(const std::string& FileName);
  bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
  bool LoadFromStream(TLvStream& Stream, TIOFileType FileFormat = 0);
  // The parameter probe: fills Params only.
  bool ParamsFromFile(const std::string& FileName, TIOFileType Format = 0);
  bool ParamsFromStream(TLvStream& Stream, TIOFileType Format = 0);

  // One format's load operation, by code: the file form opens the file and runs the
  // stream form's worker. Answers as the format's success test says.
  bool LoadFromFileFormatOp(const std::string& FileName, TIOFileType code);
  bool LoadFromStreamFormatOp(TLvStream& Stream, TIOFileType code);

  bool LoadFromFileBMP(const std::string& n) { return LoadFromFileFormatOp(n, ioBMP); }
  bool LoadFromStreamBMP(TLvStream& s) { return LoadFromStreamFormatOp(s, ioBMP); }
  bool LoadFromFileICO(const std::string& n) { return LoadFromFileFormatOp(n, ioICO); }
  bool LoadFromStreamICO(TLvStream& s) { return LoadFromStreamFormatOp(s, ioICO); }
  bool LoadFromFileCUR(const std::string& n) { return LoadFromFileFormatOp(n, ioCUR); }
  bool LoadFromStreamCUR(TLvStream& s) { return LoadFromStreamFormatOp(s, ioCUR); }
  bool LoadFromFilePXM(const std::string& n) { return LoadFromFileFormatOp(n, ioPXM); }
  bool LoadFromStreamPXM(TLvStream& s) { return LoadFromStreamFormatOp(s, ioPXM); }
  bool LoadFromFileWBMP(const std::string& n) { return LoadFromFileFormatOp(n, ioWBMP); }
  bool LoadFromStreamWBMP(TLvStream& s) { return LoadFromStreamFormatOp(s, ioWBMP); }
  bool LoadFromFileBMPRAW(const std::string& n) { return LoadFromFileFormatOp(n, ioBMPRAW); }
  bool LoadFromStreamBMPRAW(TLvStream& s) { return LoadFromStreamFormatOp(s, ioBMPRAW); }
  int LoadFromFileTIFF(const std::string& n);   // page count, -1 when aborted
  int LoadFromStreamTIFF(TLvStream& s);
  int LoadFromFileGIF(const std::string& n);    // frame count
  int LoadFromStreamGIF(TLvStream& s);
  bool LoadFromFileJpeg(const std::string& n) { return LoadFromFileFormatOp(n, ioJPEG); }
  bool LoadFromStreamJpeg(TLvStream& s) { return LoadFromStreamFormatOp(s, ioJPEG); }
  bool LoadFromFilePNG(const std::string& n) { return LoadFromFileFormatOp(n, ioPNG); }
  bool LoadFromStreamPNG(TLvStream& s) { return LoadFromStreamFormatOp(s, ioPNG); }
  bool LoadFromFilePCX(const std::string& n) { return LoadFromFileFormatOp(n, ioPCX); }
  bool LoadFromStreamPCX(TLvStream& s) { return LoadFromStreamFormatOp(s, ioPCX); }
  bool LoadFromFileDCX(const std::string& n) { return LoadFromFileFormatOp(n, ioDCX); }
  bool LoadFromStreamDCX(TLvStream& s) { return LoadFromStreamFormatOp(s, ioDCX); }
  bool LoadFromFileTGA(const std::string& n) { return LoadFromFileFormatOp(n, ioTGA); }
  bool LoadFromStreamTGA(TLvStream& s) { return LoadFromStreamFormatOp(s, ioTGA); }
  bool LoadFromFilePSD(const std::string& n) { return LoadFromFileFormatOp(n, ioPSD); }
  bool LoadFromStreamPSD(TLvStream& s) { return LoadFromStreamFormatOp(s, ioPSD); }
  // Append: the file's layers go after the bound view's layers instead of replacing them.
  bool LoadFromFileLYR(const std::string& n, bool Append = false);
  bool LoadFromStreamLYR(TLvStream& s, bool Append = false);
  bool LoadFromFileJP2(const std::string& n) { return LoadFromFileFormatOp(n, ioJP2); }
  bool LoadFromStreamJP2(TLvStream& s) { return LoadFromStreamFormatOp(s, ioJP2); }
  bool LoadFromFileJ2K(const std::string& n) { return LoadFromFileFormatOp(n, ioJ2K); }
  bool LoadFromStreamJ2K(TLvStream& s) { return LoadFromStreamFormatOp(s, ioJ2K); }
  bool LoadFromFileRAW(const std::string& n) { return LoadFromFileFormatOp(n, ioRAW); }
  bool LoadFromStreamRAW(TLvStream& s) { return LoadFromStreamFormatOp(s, ioRAW); }
  bool LoadFromFileDICOM(const std::string& n) { return LoadFromFileFormatOp(n, ioDICOM); }
  bool LoadFromStreamDICOM(TLvStream& s) { return LoadFromStreamFormatOp(s, ioDICOM); }

  // Raises "Unexpected Error (#11021)" for a kind that does not start work.
  void NotifyWorkStart(TLvIOWorkType kind);
  // Tells the view, reports 100 and raises OnFinishWork.
  void NotifyWorkFinish(TLvIOWorkType kind);

 private:
  void DoProgress(void* Sender, int per);
  // The destination must exist: raises "Active layer does not contain a bitmap" for a view
  // without one and "Bitmap is not valid" for an IO without one.
  void CommonLoadPreparation();
  void RefuseNoReader(TIOFileType code);
  // Aborting, the aborted notification, and false: a load refused before any reader ran.
  bool Refuse(TLvLoadResult why, const std::string& message);
  // A file stream over name; a file that cannot be opened is recorded before the error passes on.
  std::unique_ptr<TLvFileStream> OpenFile(const std::string& name);
  TLvLoadContext MakeContext(TLvStream& s, TLvBitmap* bmp, TIOParams& params, TProgressRec& progress,
                             bool paramsOnly, const std::string& fileName, TIOFileType code);
  // What a load step found that the front keeps (a background colour).
  void ApplyFound(TLvLoadContext& ctx);
  // The record's reason for a read that set Aborting without one, or raised an error.
  void SettleStatus(const char* error);
  // Vector-object codes raise; SVG takes its registered alternative.
  TIOFileType ResolveSpecialCode(TIOFileType code);
  bool RunWorker(TLvStream& Stream, const std::string& FileName, TIOFileType code,
                 const TLvFormatLoader& loader, int W, int H);
  bool FileOp(const std::string& FileName, TIOFileType code, int W, int H);
  bool StreamOp(TLvStream& Stream, TIOFileType code, int W, int H);
  bool GenericLoad(TLvStream* stream, const std::string& FileName, const TLvFileFormatInfo& info);
  bool ParamsProbe(TLvStream& Stream, const std::string& FileName, TIOFileType code, bool isStream);

  TLvBitmap* bitmap_ = nullptr;
  TLvIOView* view_ = nullptr;
  int lastResult_ = 0;  // the count answered by the last loader (TIFF pages, GIF frames)
  TLvLoadStatus status_;
  bool appendLayers_ = false;  // for the layer-file load under way
};
