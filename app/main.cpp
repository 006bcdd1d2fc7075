// lorvane [--help] [--version] [FILE [FILE2]]: the two synchronized windows. FILE is opened
// as the Open command would; FILE2 goes to view 2 to be compared with it.
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "browse.h"
#include "cmdline.h"
#include "earlyload.h"
#include "forms.h"
#include "registry.h"
#include "settings.h"

namespace {

// Without a display Qt stops the process with an error of its own; say it plainly instead.
bool HaveDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-platform" || a == "--platform" || a.rfind("-platform=", 0) == 0 || a.rfind("--platform=", 0) == 0)
      return true;
  }
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The answers that need no window come before anything of Qt.
  const TLvCommandLine cl = LvParseCommandLine(LvWithoutQtOptions(std::vector<std::string>(argv + 1, argv + argc)));
  switch (cl.Action) {
    case TLvCommandLine::Help:
      std::fputs(LvHelpText().c_str(), stdout);
      return 0;
    case TLvCommandLine::Version:
      std::fputs(LvVersionText().c_str(), stdout);
      return 0;
    case TLvCommandLine::Usage:
      std::fprintf(stderr, "lorvane: %s\n%s", cl.Error.c_str(), LvUsageLine().c_str());
      return 2;
    case TLvCommandLine::Run:
      break;
  }
  if (!HaveDisplay(argc, argv)) {
    std::fprintf(stderr, "lorvane: no display (DISPLAY is not set); run it from a desktop session\n");
    return 1;
  }

  // The settings and the format registry exist before any window.
  LvGlobalSettings();
  GetFileFormatCount();

  // The first file is read while Qt starts and the windows are made.
  std::unique_ptr<TLvEarlyLoad> early;
  if (!cl.Files.empty()) early = std::make_unique<TLvEarlyLoad>(QString::fromLocal8Bit(cl.Files[0].c_str()));

  TLvApplication app(argc, argv);
  QStringList files;
  for (const std::string& f : cl.Files) {
    const QString file = QString::fromLocal8Bit(f.c_str());
    QString name;
    int index = 0;
    LvSplitImageIndex(file, name, index);
    if (!LvIsExistingFile(name)) std::fprintf(stderr, "lorvane: %s: no such file\n", f.c_str());
    files << file;
  }
  TLvWindowPair windows = CreateWindowPair();
  windows.FormMain->show();
  if (!files.isEmpty()) {
    TFormMain* main = windows.FormMain.get();
    auto open = [main, files, &early] {
      main->SetStartReading(false);
      main->OpenFromCommandLine(files, early.get());
      early.reset();
    };
    if (early && early->Started()) {
      // The windows draw themselves while the file is still being read; the picture follows.
      main->SetStartReading(true);
      early->WhenDone([main, open] { QMetaObject::invokeMethod(main, open, Qt::QueuedConnection); });
    } else {
      QTimer::singleShot(0, main, open);
    }
  }
  const int code = app.exec();
  early.reset();
  return code;
}
