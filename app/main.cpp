// lorvane [FILE]: the two synchronized windows; FILE is opened as the Open command would.
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <cstdio>

#include "application.h"
#include "forms.h"
#include "registry.h"
#include "settings.h"

int main(int argc, char** argv) {
  // The settings and the format registry exist before any window.
  LvGlobalSettings();
  GetFileFormatCount();

  TLvApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments().mid(1);
  if (args.size() > 1 || (!args.isEmpty() && args[0].startsWith(QLatin1Char('-')))) {
    std::fprintf(stderr, "usage: lorvane [FILE]\n");
    return 2;
  }
  TLvWindowPair windows = CreateWindowPair();
  windows.FormMain->show();
  if (!args.isEmpty()) {
    const QString file = args[0];
    if (!QFileInfo(file).isFile())
      std::fprintf(stderr, "lorvane: %s: no such file\n", qPrintable(file));
    TFormMain* main = windows.FormMain.get();
    QTimer::singleShot(0, main, [main, file] { main->OpenFile(file); });
  }
  return app.exec();
}
