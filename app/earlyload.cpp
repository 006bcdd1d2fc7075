#include "earlyload.h"

#include <QFile>

#include "browse.h"
#include "registry.h"

TLvEarlyLoad::TLvEarlyLoad(const QString& argument) : argument_(argument) {
  LvSplitImageIndex(argument, Name, Index);
  if (!LvIsExistingFile(Name)) return;
  const std::string name = QFile::encodeName(Name).toStdString();
  TIOFileType code = FormatFromExtension(name);
  if (code == ioUnknown) code = DetectFileFormat(name, 0);
  // Layered files put their layers into the view they are read for: they wait for it.
  if (code == ioPSD || code == ioLYR) return;
  // The picture goes into a view: the view's storage and its format rules from the start.
  Bitmap.SetLocation(lvTBitmap);
  IO.Params.SetImageIndex(Index);
  thread_ = std::thread([this, name] {
    try {
      Ok = IO.LoadFromFile(name, true);
    } catch (const std::exception& e) {
      Threw = true;
      Error = e.what();
    } catch (...) {
      Threw = true;
      Error = "Unknown error";
    }
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> g(lock_);
      finished_ = true;
      then = std::move(then_);
    }
    if (then) then();
  });
}

void TLvEarlyLoad::WhenDone(std::function<void()> then) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (thread_.joinable() && !finished_) {
      then_ = std::move(then);
      return;
    }
  }
  then();
}

TLvEarlyLoad::~TLvEarlyLoad() { Wait(); }

void TLvEarlyLoad::Wait() {
  if (!thread_.joinable()) return;
  thread_.join();
  done_ = true;
}
