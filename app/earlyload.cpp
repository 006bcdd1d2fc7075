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
  });
}

TLvEarlyLoad::~TLvEarlyLoad() { Wait(); }

void TLvEarlyLoad::Wait() {
  if (!thread_.joinable()) return;
  thread_.join();
  done_ = true;
}
